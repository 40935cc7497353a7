#include "client/KelvoWaitGroup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace client {
namespace {

using namespace std::chrono_literals;

TEST(KelvoWaitGroup, DisabledDoesNothing) {
  KelvoWaitGroup group;
  group.Add(3);
  group.Wait();  // returns at once
  group.SetEnabled(true);
  group.Wait();  // the slots added while off were never counted
}

TEST(KelvoWaitGroup, EnabledWaitsForEverySlot) {
  KelvoWaitGroup group(true);
  group.Add(2);
  auto waiter = std::async(std::launch::async, [&] { group.Wait(); });
  group.Done();
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  group.Done();
  EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
}

TEST(KelvoWaitGroup, SwitchingOffReleasesWaiters) {
  KelvoWaitGroup group(true);
  group.Add(1);
  auto waiter = std::async(std::launch::async, [&] { group.Wait(); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  group.SetEnabled(false);
  EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
  group.Done();  // late reports after the switch are ignored
}

}  // namespace
}  // namespace client
