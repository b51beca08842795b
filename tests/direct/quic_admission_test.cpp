// Who may open a QUIC connection: the handshake and connection budget, and
// the Retry tokens that prove an address. No sockets.
#include "orvelline-client/src/direct/quic/quic_admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::direct {
namespace {

namespace ip = boost::asio::ip;
using Verdict = ConnectionBudget::Verdict;

ip::address addr(const char* a) { return ip::make_address(a); }

// Small limits so every bound is reached in a few steps.
AdmissionLimits small() {
  AdmissionLimits l;
  l.connections = 6;
  l.per_address = 3;
  l.unproven = 4;
  l.unproven_per_address = 2;
  l.half_open = 4;
  l.half_open_per_address = 2;
  return l;
}

TEST(ConnectionBudget, UnprovenHandshakesPastTheThresholdAreAskedToProveTheirAddress) {
  ConnectionBudget b(small());
  std::vector<Slot> slots(8);
  // Two per address, four in all; then Retry, from old and new addresses alike.
  EXPECT_EQ(b.admit(addr("10.0.0.1"), false, slots[0]), Verdict::Admit);
  EXPECT_EQ(b.admit(addr("10.0.0.1"), false, slots[1]), Verdict::Admit);
  EXPECT_EQ(b.admit(addr("10.0.0.1"), false, slots[2]), Verdict::Retry);
  EXPECT_EQ(b.admit(addr("10.0.0.2"), false, slots[3]), Verdict::Admit);
  EXPECT_EQ(b.admit(addr("10.0.0.3"), false, slots[4]), Verdict::Admit);
  EXPECT_EQ(b.admit(addr("10.0.0.4"), false, slots[5]), Verdict::Retry);
  EXPECT_EQ(slots[2], Slot::None);
  EXPECT_EQ(slots[0], Slot::Unproven);
  EXPECT_EQ(b.counts().unproven, 4u);
  // A proven visitor is served all the same, from an address the spoofer named too.
  Slot real;
  EXPECT_EQ(b.admit(addr("10.0.0.1"), true, real), Verdict::Admit);
  EXPECT_EQ(real, Slot::Proven);
  // Unproven handshakes that time out give their slots back.
  b.release(addr("10.0.0.1"), slots[0]);
  EXPECT_EQ(slots[0], Slot::None);
  EXPECT_EQ(b.admit(addr("10.0.0.4"), false, slots[5]), Verdict::Admit);
}

TEST(ConnectionBudget, SpoofedHandshakesHoldNothingOfTheAddressTheyName) {
  AdmissionLimits l = small();
  l.unproven = 100;
  l.unproven_per_address = 100;
  ConnectionBudget b(l);
  std::vector<Slot> spoofed(50);
  for (auto& s : spoofed) ASSERT_EQ(b.admit(addr("192.0.2.7"), false, s), Verdict::Admit);
  EXPECT_EQ(b.held_by(addr("192.0.2.7")), 0u);
  Slot real;
  EXPECT_EQ(b.admit(addr("192.0.2.7"), true, real), Verdict::Admit);
  EXPECT_TRUE(b.establish(addr("192.0.2.7"), real));
  EXPECT_EQ(b.held_by(addr("192.0.2.7")), 1u);
}

TEST(ConnectionBudget, ProvenHandshakesAreBoundedApartFromEstablishedConnections) {
  AdmissionLimits l = small();
  l.connections = 100;
  l.per_address = 100;
  ConnectionBudget b(l);
  Slot s[6];
  EXPECT_EQ(b.admit(addr("10.0.0.1"), true, s[0]), Verdict::Admit);
  EXPECT_EQ(b.admit(addr("10.0.0.1"), true, s[1]), Verdict::Admit);
  EXPECT_EQ(b.admit(addr("10.0.0.1"), true, s[2]), Verdict::Refuse);  // two half-open per address
  EXPECT_EQ(b.admit(addr("10.0.0.2"), true, s[2]), Verdict::Admit);
  EXPECT_EQ(b.admit(addr("10.0.0.3"), true, s[3]), Verdict::Admit);
  EXPECT_EQ(b.admit(addr("10.0.0.4"), true, s[4]), Verdict::Refuse);  // four in all
  // Once established they leave the half-open budget.
  EXPECT_TRUE(b.establish(addr("10.0.0.1"), s[0]));
  EXPECT_EQ(s[0], Slot::Established);
  EXPECT_EQ(b.counts().proven, 3u);
  EXPECT_EQ(b.counts().established, 1u);
  EXPECT_EQ(b.admit(addr("10.0.0.1"), true, s[4]), Verdict::Admit);
}

TEST(ConnectionBudget, ConnectionLimitsInTotalAndPerAddress) {
  ConnectionBudget b(small());  // 6 in all, 3 per address
  std::vector<Slot> s(10);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(b.admit(addr("10.0.0.1"), true, s[i]), Verdict::Admit);
    ASSERT_TRUE(b.establish(addr("10.0.0.1"), s[i]));
  }
  EXPECT_EQ(b.admit(addr("10.0.0.1"), true, s[3]), Verdict::Refuse);
  EXPECT_EQ(b.admit(addr("10.0.0.1"), false, s[3]), Verdict::Refuse);  // would be refused once done
  // An unproven handshake whose address filled up meanwhile is refused when it completes.
  ConnectionBudget c(small());
  Slot early, p1, p2, p3;
  ASSERT_EQ(c.admit(addr("10.0.0.9"), false, early), Verdict::Admit);
  for (Slot* p : {&p1, &p2, &p3}) {
    ASSERT_EQ(c.admit(addr("10.0.0.9"), true, *p), Verdict::Admit);
    ASSERT_TRUE(c.establish(addr("10.0.0.9"), *p));
  }
  EXPECT_FALSE(c.establish(addr("10.0.0.9"), early));
  EXPECT_EQ(early, Slot::None);
  EXPECT_EQ(c.counts().unproven, 0u);
  // The server as a whole: three more from another address fill it.
  for (int i = 4; i < 7; ++i) {
    ASSERT_EQ(b.admit(addr("10.0.0.2"), true, s[i]), Verdict::Admit);
    ASSERT_TRUE(b.establish(addr("10.0.0.2"), s[i]));
  }
  EXPECT_EQ(b.admit(addr("10.0.0.3"), true, s[7]), Verdict::Refuse);
  b.release(addr("10.0.0.2"), s[4]);
  EXPECT_EQ(b.admit(addr("10.0.0.3"), true, s[7]), Verdict::Admit);
}

TEST(ConnectionBudget, ReleasingEverythingLeavesNothingBehind) {
  ConnectionBudget b(small());
  std::vector<std::pair<ip::address, Slot>> held;
  for (const char* a : {"10.0.0.1", "10.0.0.2", "::1"}) {
    for (bool proven : {false, true}) {
      Slot s;
      if (b.admit(addr(a), proven, s) == Verdict::Admit) held.emplace_back(addr(a), s);
    }
  }
  ASSERT_TRUE(b.establish(held[1].first, held[1].second));
  ASSERT_FALSE(held.empty());
  for (auto& [a, s] : held) {
    b.release(a, s);
    b.release(a, s);  // twice is harmless
  }
  EXPECT_EQ(b.counts().unproven + b.counts().proven + b.counts().established, 0u);
  EXPECT_EQ(b.addresses(), 0u);
}

ngtcp2_cid cid(std::uint8_t fill, std::size_t len = 18) {
  std::vector<std::uint8_t> bytes(len, fill);
  ngtcp2_cid c;
  ngtcp2_cid_init(&c, bytes.data(), bytes.size());
  return c;
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(RetryTokens, BoundToTheAddressTheIdsAndAShortLifetime) {
  const RetryTokens tokens;
  const ip::udp::endpoint visitor(addr("203.0.113.5"), 50000);
  const ngtcp2_cid retry_scid = cid(0x11), odcid = cid(0x22, 8);
  const ngtcp2_tstamp t0 = 1000 * NGTCP2_SECONDS;
  const std::string token = tokens.make(NGTCP2_PROTO_VER_V1, visitor, retry_scid, odcid, t0);
  ASSERT_FALSE(token.empty());
  EXPECT_TRUE(RetryTokens::looks_like_retry_token(bytes(token)));

  auto back = tokens.verify(bytes(token), NGTCP2_PROTO_VER_V1, visitor, retry_scid, t0 + NGTCP2_SECONDS);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(ngtcp2_cid_eq(&*back, &odcid));

  std::string tampered = token;
  tampered[tampered.size() / 2] ^= 1;
  const RetryTokens other;
  struct Case {
    const char* name;
    std::optional<ngtcp2_cid> got;
  };
  const Case refused[] = {
      {"another address", tokens.verify(bytes(token), NGTCP2_PROTO_VER_V1,
                                        ip::udp::endpoint(addr("203.0.113.6"), 50000), retry_scid, t0)},
      {"another port", tokens.verify(bytes(token), NGTCP2_PROTO_VER_V1, ip::udp::endpoint(addr("203.0.113.5"), 50001),
                                     retry_scid, t0)},
      {"another id than the Retry gave", tokens.verify(bytes(token), NGTCP2_PROTO_VER_V1, visitor, cid(0x33), t0)},
      {"past its lifetime",
       tokens.verify(bytes(token), NGTCP2_PROTO_VER_V1, visitor, retry_scid,
                     t0 + (kRetryTokenLifetimeSecs + 1) * NGTCP2_SECONDS)},
      {"made by another endpoint", other.verify(bytes(token), NGTCP2_PROTO_VER_V1, visitor, retry_scid, t0)},
      {"tampered with", tokens.verify(bytes(tampered), NGTCP2_PROTO_VER_V1, visitor, retry_scid, t0)},
      {"cut short", tokens.verify(bytes(token.substr(0, 20)), NGTCP2_PROTO_VER_V1, visitor, retry_scid, t0)},
      {"only the magic byte", tokens.verify(bytes(token.substr(0, 1)), NGTCP2_PROTO_VER_V1, visitor, retry_scid, t0)},
      {"empty", tokens.verify({}, NGTCP2_PROTO_VER_V1, visitor, retry_scid, t0)},
  };
  for (const auto& c : refused) EXPECT_FALSE(c.got.has_value()) << c.name;
  EXPECT_FALSE(RetryTokens::looks_like_retry_token(bytes(std::string("\x36regular"))));
}

}  // namespace
}  // namespace vx::direct
