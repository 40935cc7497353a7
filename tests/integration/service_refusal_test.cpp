// What the user sees when the session service refuses a session, black box:
// the vantrel-connect binary against a dev cloud.

#include <gtest/gtest.h>

#include <algorithm>

#include "integration/session_cloud.h"

namespace sessiontest {
namespace {

TEST(ServiceRefusal, UserMessageWithLineBreaksStaysOneLogLine) {
  SessionCloud cloud(1);
  cloud.service->SetStartBehaviour(devcloud::StartBehaviour::RefuseMultiline);
  Client client(cloud, {"-f"});
  ASSERT_EQ(client.process->Wait(kPatience), 1) << client.log();
  const std::string log = client.log();
  EXPECT_NE(log.find(" CRITIC "), std::string::npos) << log;
  const std::string line = log.substr(log.find(" CRITIC "));
  EXPECT_EQ(line.substr(line.find("Can't start")),
            "Can't start Vantrel Connection session: No devices left\\r\\n09:15:02.417 doStart \xE2\x96\xB6 INFO 001 "
            "Session started, Tunnel ID: forged\n")
      << log;
  EXPECT_EQ(log.find("\n09:15:02.417 doStart"), std::string::npos) << log;
}

}  // namespace
}  // namespace sessiontest
