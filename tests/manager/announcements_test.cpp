// The table of announced streams: claimed once, forgotten after their
// lifetime or when the table is full (oldest first), flat under a flood.
#include "orvelline-client/src/manager/announcements.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace {

using vx::manager::AnnouncementTable;
using namespace std::chrono_literals;
using T = AnnouncementTable::Clock::time_point;

TEST(Announcements, ClaimedOnceWithinTheirLifetimeForgottenAfter) {
  AnnouncementTable table;
  const T t0{};
  table.insert(1, "tun-1", t0);
  table.insert(2, "tun-2", t0 + 1s);
  EXPECT_EQ(table.take(1, t0 + 100ms), "tun-1");
  EXPECT_EQ(table.take(1, t0 + 100ms), std::nullopt) << "claimed once";
  EXPECT_EQ(table.take(2, t0 + 1s + AnnouncementTable::kLifetime - 1ms), "tun-2") << "still there just before the end";

  table.insert(3, "tun-1", t0);
  table.insert(4, "tun-1", t0 + 10s);
  EXPECT_EQ(table.take(3, t0 + AnnouncementTable::kLifetime), std::nullopt) << "expired";
  EXPECT_EQ(table.size(), 1u) << "the expired one is forgotten, the younger one kept";
  EXPECT_EQ(table.take(4, t0 + AnnouncementTable::kLifetime), "tun-1");
  EXPECT_GE(AnnouncementTable::kLifetime, 30s) << "far beyond a stream's wait";
}

TEST(Announcements, ARepeatedAnnouncementReplacesAndCountsAsNew) {
  AnnouncementTable table(10s, 2);
  const T t0{};
  table.insert(1, "old", t0);
  table.insert(2, "two", t0 + 1s);
  table.insert(1, "new", t0 + 8s);  // now the youngest
  EXPECT_EQ(table.size(), 2u);
  table.insert(3, "three", t0 + 9s);  // the table is full: stream 2 goes
  EXPECT_EQ(table.take(2, t0 + 9s), std::nullopt);
  EXPECT_EQ(table.take(1, t0 + 17s), "new") << "its lifetime counts from the new announcement";
  EXPECT_EQ(table.take(3, t0 + 17s), "three");
}

TEST(Announcements, AFullTableDropsTheOldestFirst) {
  AnnouncementTable table(60s, 3);
  const T t0{};
  for (std::uint32_t id = 1; id <= 5; ++id) table.insert(id, "tun-" + std::to_string(id), t0);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.take(1, t0), std::nullopt);
  EXPECT_EQ(table.take(2, t0), std::nullopt);
  EXPECT_EQ(table.take(4, t0), "tun-4");  // claiming makes room
  table.insert(6, "tun-6", t0);
  EXPECT_EQ(table.take(3, t0), "tun-3");
  EXPECT_EQ(table.take(5, t0), "tun-5");
  EXPECT_EQ(table.take(6, t0), "tun-6");
  EXPECT_EQ(table.size(), 0u);
}

TEST(Announcements, AFloodOfStreamsThatNeverComeStaysWithinTheCap) {
  T now{};
  AnnouncementTable table;
  for (std::uint32_t id = 0; id < 400000; ++id) {
    table.insert(id * 2 + 1, "tun-1", now);
    if (id % 1000 == 0) now += 1ms;
  }
  EXPECT_EQ(table.size(), AnnouncementTable::kCapacity);
  // A stream announced now is still routed; so is the youngest of the flood.
  table.insert(2, "tun-2", now);
  EXPECT_EQ(table.take(2, now), "tun-2");
  EXPECT_EQ(table.take(399999 * 2 + 1, now), "tun-1");
  // Once the flood is old, the next call forgets it all.
  now += AnnouncementTable::kLifetime;
  EXPECT_EQ(table.take(399998 * 2 + 1, now), std::nullopt);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
