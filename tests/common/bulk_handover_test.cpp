// When a relay beside a busy thread is told to move: only after a whole
// window in which its thread ran for nine tenths or more of the time, once
// per such window, and never where the thread's CPU time cannot be read.
#include "common/bulk_handover.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace vx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct BusyCase {
  const char* name;
  // Per step: the time since the previous step and the CPU the thread spent
  // meanwhile (nullopt: the system cannot tell); the turns expected.
  struct Step {
    std::chrono::microseconds wall;
    std::optional<std::chrono::microseconds> cpu;
    bool turn;
  };
  std::vector<Step> steps;
  int clock_reads;  // the thread's clock is read once per window, not per call
};

TEST(BusyWatch, ATurnOncePerWindowInWhichTheThreadRanNineTenthsOfTheTime) {
  const std::vector<BusyCase> cases = {
      {"the first window only starts the count", {{1ms, 1ms, false}, {10ms, 10ms, true}}, 2},
      {"busy: one turn per window, asked for once",
       {{1ms, 1ms, false}, {10ms, 10ms, true}, {1ms, 1ms, false}, {1ms, 1ms, false}, {10ms, 10ms, true}},
       3},
      {"nine tenths exactly is busy", {{1ms, 1ms, false}, {10ms, 9ms, true}}, 2},
      {"below nine tenths is not", {{1ms, 1ms, false}, {10ms, 8900us, false}, {10ms, 5ms, false}}, 3},
      {"a busy window after a quiet one", {{1ms, 1ms, false}, {20ms, 2ms, false}, {10ms, 10ms, true}}, 3},
      {"within a window nothing is measured", {{1ms, 1ms, false}, {5ms, 5ms, false}, {4ms, 4ms, false}}, 1},
      {"no CPU time: never busy", {{1ms, std::nullopt, false}, {10ms, std::nullopt, false}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BusyWatch watch;
    auto now = Clock::time_point{} + 1h;
    std::chrono::nanoseconds cpu{};
    int asked = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      now += s.wall;
      if (s.cpu) cpu += *s.cpu;
      const bool turn = watch.take_turn(now, [&]() -> std::optional<std::chrono::nanoseconds> {
        ++asked;
        if (!s.cpu) return std::nullopt;
        return cpu;
      });
      EXPECT_EQ(turn, s.turn) << "step " << i;
    }
    EXPECT_EQ(asked, c.clock_reads);
  }
}

TEST(BulkMeter, ARateOrAVolumeInBigChunksMakesBulk) {
  {
    BulkMeter m;  // small chunks, fast: the rate
    bool bulk = false;
    for (int i = 0; i < 64 && !bulk; ++i) bulk = m.add(kBulkBytes / 64);
    EXPECT_TRUE(bulk);
  }
  {
    BulkMeter m;  // keep-alive requests: far below the rate, never bulk
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(m.add(100));
  }
  {
    BulkMeter m;  // big chunks: bulk by kBulkVolume at the latest
    std::size_t moved = 0;
    bool bulk = false;
    while (!bulk && moved <= kBulkVolume) {
      bulk = m.add(kBigChunk);
      moved += kBigChunk;
    }
    EXPECT_TRUE(bulk);
    EXPECT_LE(moved, kBulkVolume);
  }
}

}  // namespace
}  // namespace vx
