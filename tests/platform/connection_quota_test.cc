/*
 * Exercises a connection quota that caps slots per user and in all, where a slot stays taken until
 * its last copy is dropped and each refusal reports whether it begins a new burst, along with the
 * counts held.
 */
#include "platform/xpc/connection_quota.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::xpc {
namespace {

// Slots per user and in all, each held until its last copy goes; the first refusal after a
// slot was had begins a burst.
TEST(ConnectionQuota, CapsEachUserAndEverybodyUntilSlotsAreReleased) {
  // As the checks below bear out, this allows three slots in all and two per user.
  auto quota = ConnectionQuota::create(3, 2);
  std::vector<ConnectionQuota::Slot> held;
  held.push_back(quota->take(1));
  held.push_back(quota->take(1));
  ASSERT_TRUE(held[0] && held[1]);
  ConnectionQuota::Refusal refusal;
  EXPECT_FALSE(quota->take(1, &refusal)) << "past the user's cap";
  EXPECT_TRUE(refusal.firstOfBurst);
  EXPECT_EQ(refusal.heldByUser, 2u);
  EXPECT_FALSE(quota->take(1, &refusal));
  EXPECT_FALSE(refusal.firstOfBurst) << "the same burst";

  held.push_back(quota->take(2));
  ASSERT_TRUE(held[2]);
  EXPECT_FALSE(quota->take(3, &refusal)) << "past the cap in all";
  EXPECT_TRUE(refusal.firstOfBurst);
  EXPECT_EQ(refusal.heldByUser, 0u);
  EXPECT_EQ(refusal.heldInAll, 3u);

  ConnectionQuota::Slot copy = held[0];
  held[0] = nullptr;
  EXPECT_FALSE(quota->take(3)) << "a copy still holds the slot";
  // Dropping the last copy frees user 1's first slot, while held[1] still keeps the other, hence
  // the count of 1.
  copy = nullptr;
  EXPECT_EQ(quota->held(1), 1u);
  held[0] = quota->take(3);
  EXPECT_TRUE(held[0]) << "room again once the last copy went";
  held.clear();
  EXPECT_EQ(quota->held(1), 0u);
  held.push_back(quota->take(1));
  held.push_back(quota->take(1));
  EXPECT_FALSE(quota->take(1, &refusal));
  EXPECT_TRUE(refusal.firstOfBurst) << "a new burst once the user had a slot again";
}

}  // namespace
}  // namespace platform::xpc
