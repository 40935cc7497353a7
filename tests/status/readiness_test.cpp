#include "status/readiness.h"

#include <gtest/gtest.h>

namespace status {
namespace {

TEST(Readiness, ReadyOnlyAfterTheLaunchWaveWithAChannelUpAndDegradedWithoutAll) {
  const struct {
    bool waveOver;
    int up;
    int all;
    bool ready;
    std::string reason;
  } cases[] = {
      {false, 0, 2, false, "starting: the tunnels are being launched (0 of 2 channels up)"},
      {false, 2, 2, false, "starting: the tunnels are being launched (2 of 2 channels up)"},
      {true, 2, 2, true, "ready"},
      {true, 1, 2, true, "degraded (1 of 2 channels up)"},
      {true, 1, 3, true, "degraded (1 of 3 channels up)"},
      {true, 0, 2, false, "no channel is up (0 of 2 channels up)"},
  };
  for (const auto& c : cases) {
    const Readiness readiness = readinessOf(c.waveOver, c.up, c.all);
    EXPECT_EQ(readiness.Ready, c.ready);
    EXPECT_EQ(readiness.Reason, c.reason);
  }
}

}  // namespace
}  // namespace status
