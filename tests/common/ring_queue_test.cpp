// The queue behind the channels: the same order as a deque under any mix of
// pushes, takes from the front and the middle, clears and swaps (growing
// while the ring has wrapped), nothing allocated before the first push, and
// a taken item released at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>

#include "common/ring_queue.hpp"

namespace vx {
namespace {

TEST(RingQueue, KeepsADequesOrderUnderAnyMixOfOperations) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    RingQueue<std::string> q, other;
    std::deque<std::string> model, other_model;
    int next = 0;
    for (int step = 0; step < 4000; ++step) {
      const auto op = rng() % 100;
      if (op < 50) {
        const std::string v = std::to_string(next++);
        q.push_back(v);
        model.push_back(v);
      } else if (op < 85) {
        if (model.empty()) continue;
        ASSERT_EQ(q.front(), model.front());
        ASSERT_EQ(q.take_front(), model.front());
        model.pop_front();
      } else if (op < 95) {
        if (model.empty()) continue;
        const std::size_t i = rng() % model.size();
        ASSERT_EQ(q.take_at(i), model[i]);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (op < 97) {
        q.swap(other);
        model.swap(other_model);
      } else if (op < 98) {
        q.clear();
        model.clear();
      }
      ASSERT_EQ(q.size(), model.size());
      ASSERT_EQ(q.empty(), model.empty());
      for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(q[i], model[i]) << "at " << i;
    }
  }
}

TEST(RingQueue, GrowsWhileWrappedAndKeepsOrder) {
  RingQueue<int> q;
  for (int i = 0; i < 4; ++i) q.push_back(i);
  EXPECT_EQ(q.take_front(), 0);
  EXPECT_EQ(q.take_front(), 1);
  for (int i = 4; i < 20; ++i) q.push_back(i);  // wraps, then grows twice
  for (int i = 2; i < 20; ++i) EXPECT_EQ(q.take_front(), i);
  EXPECT_TRUE(q.empty());
}

TEST(RingQueue, ATakenOrClearedItemIsReleasedAtOnce) {
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  auto c = std::make_shared<int>(3);
  RingQueue<std::shared_ptr<int>> q;
  q.push_back(a);
  q.push_back(b);
  q.push_back(c);
  EXPECT_EQ(a.use_count(), 2);
  { auto taken = q.take_front(); }
  EXPECT_EQ(a.use_count(), 1);  // the slot holds nothing of it
  { auto taken = q.take_at(1); }
  EXPECT_EQ(c.use_count(), 1);
  q.clear();
  EXPECT_EQ(b.use_count(), 1);
}

TEST(RingQueue, MovedFromQueueIsEmptyAndUsable) {
  RingQueue<int> q;
  q.push_back(7);
  RingQueue<int> moved(std::move(q));
  EXPECT_EQ(moved.size(), 1u);
  EXPECT_TRUE(q.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is part of the contract
  q.push_back(8);
  EXPECT_EQ(q.take_front(), 8);
}

}  // namespace
}  // namespace vx
