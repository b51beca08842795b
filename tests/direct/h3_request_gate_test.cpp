// The request stream gate: which frames reach the HTTP/3 layer as they came,
// which are replaced, and that every byte the visitor sent is either passed
// on or counted as replaced (so flow control gets all of it back).
#include "orvelline-client/src/direct/quic/h3_request_gate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vx::direct {
namespace {

std::string frame(std::uint8_t type, std::size_t len, char fill = 'f') {
  std::string f(1, static_cast<char>(type));
  if (len < 64) {
    f += static_cast<char>(len);
  } else {  // four-byte variable-length integer
    f += static_cast<char>(0x80 | (len >> 24));
    f += static_cast<char>(len >> 16);
    f += static_cast<char>(len >> 8);
    f += static_cast<char>(len);
  }
  return f + std::string(len, fill);
}

struct Passed {
  std::string layer;  // what the layer got
  std::size_t real = 0, replaced = 0;
  bool oversized = false;
};

// Feeds `stream` in pieces of `step` bytes.
Passed feed(const std::string& stream, std::size_t step, std::uint64_t limit = 100) {
  RequestStreamGate g(limit);
  Passed r;
  for (std::size_t i = 0; i < stream.size(); i += step) {
    const std::string piece = stream.substr(i, step);
    for (const auto& p : g.feed({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()})) {
      r.layer.append(reinterpret_cast<const char*>(p.data), p.len);
      if (p.real) r.real += p.len;
    }
    r.replaced += g.replaced();
  }
  r.oversized = g.oversized();
  return r;
}

const std::string kStandIn("\x01\x08\x00\x00\xd1\xc1\xd7\x50\x01x", 10);

TEST(RequestStreamGate, FramesWithinTheLimitPassUnchanged) {
  const std::string stream = frame(0x21, 5) + frame(0x01, 100, 'h') + frame(0x00, 3000, 'd') + frame(0x01, 40, 't');
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    const Passed r = feed(stream, step);
    EXPECT_EQ(r.layer, stream) << step;
    EXPECT_EQ(r.real, stream.size()) << step;
    EXPECT_EQ(r.replaced, 0u) << step;
    EXPECT_FALSE(r.oversized);
  }
}

TEST(RequestStreamGate, AnOversizedRequestBecomesAStandInAndTheRestIsDropped) {
  const std::string stream = frame(0x01, 101, 'h') + frame(0x00, 5000, 'd');
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1000}, stream.size()}) {
    const Passed r = feed(stream, step);
    EXPECT_EQ(r.layer, kStandIn) << step;
    EXPECT_EQ(r.real, 0u) << step;
    EXPECT_EQ(r.replaced, stream.size()) << step;
    EXPECT_TRUE(r.oversized) << step;
  }
  // Unknown frames before it pass as they are.
  const Passed r = feed(frame(0x21, 4) + frame(0x01, 5000), 9);
  EXPECT_EQ(r.layer, frame(0x21, 4) + kStandIn);
  EXPECT_TRUE(r.oversized);
}

TEST(RequestStreamGate, OversizedTrailersBecomeAnEmptySection) {
  const std::string head = frame(0x01, 50, 'h'), body = frame(0x00, 20, 'd');
  const std::string stream = head + body + frame(0x01, 400, 't');
  for (std::size_t step : {std::size_t{1}, std::size_t{64}, stream.size()}) {
    const Passed r = feed(stream, step);
    EXPECT_EQ(r.layer, head + body + std::string("\x01\x02\x00\x00", 4)) << step;
    EXPECT_EQ(r.real + r.replaced, stream.size()) << step;
    EXPECT_FALSE(r.oversized) << step;
  }
}

}  // namespace
}  // namespace vx::direct
