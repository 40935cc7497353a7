#include "client/KelvoWaitGroup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace client {
namespace {

using namespace std::chrono_literals;

// Waits on another thread, so that a Wait that blocks fails the test
// rather than hanging it.
std::future<void> waitOn(KelvoWaitGroup& group) {
  return std::async(std::launch::async, [&group] { group.Wait(); });
}

TEST(KelvoWaitGroup, DisabledDoesNothing) {
  KelvoWaitGroup group;
  EXPECT_FALSE(group.IsEnabled());
  group.Add(3);
  EXPECT_EQ(waitOn(group).wait_for(10s), std::future_status::ready);
  group.SetEnabled(true);
  // The slots added while off were never counted ...
  EXPECT_EQ(waitOn(group).wait_for(10s), std::future_status::ready);
  // ... while one added now is.
  group.Add(1);
  auto waiter = waitOn(group);
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  group.Done();
  EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
}

TEST(KelvoWaitGroup, ExtraDoneCallsDoNotUncountALaterSlot) {
  KelvoWaitGroup group(true);
  group.Add(1);
  group.Done();
  group.Done();  // a report too many
  group.Add(1);
  auto waiter = waitOn(group);
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  group.Done();
  EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
}

TEST(KelvoWaitGroup, EnabledWaitsForEverySlot) {
  KelvoWaitGroup group(true);
  group.Add(2);
  auto waiter = waitOn(group);
  group.Done();
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  group.Done();
  EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
}

TEST(KelvoWaitGroup, SwitchingOffReleasesWaiters) {
  KelvoWaitGroup group(true);
  group.Add(1);
  auto waiter = waitOn(group);
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  group.SetEnabled(false);
  EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
  group.Done();  // late reports after the switch are ignored
}

}  // namespace
}  // namespace client
