/*
 * Admission accounting for QUIC connections, plus stateless retry tokens. ConnectionBudget counts
 * unproven handshakes, proven (address-validated, half-open) ones and established connections,
 * both in total and per address. admit hands out a Slot, establish moves it to Established, and
 * release undoes the counters that the caller's Slot records. Per-address entries are erased once
 * all their counts reach zero. RetryTokens generates and verifies tokens with ngtcp2's crypto
 * helpers, using a secret drawn at construction.
 */
#include "orvelline-client/src/direct/quic/quic_admission.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include "common/error.hpp"
#include "platform/os.hpp"

namespace vx::direct {

void random_bytes(std::uint8_t* p, std::size_t n) {
  if (!os::random_bytes(p, n)) throw Error("random source failed");
}

bool ConnectionBudget::full_for(const PerAddress& p) const {
  // Unproven handshakes are left out of both sums; held counts only proven and established slots.
  // With per_address 4, an address holding 4 is full.
  return total_.proven + total_.established >= limits_.connections || p.held >= limits_.per_address;
}

void ConnectionBudget::tidy(const boost::asio::ip::address& a) {
  auto it = by_address_.find(a);
  // Erases an entry only when it has no unproven, proven or held counts left, so map entries don't
  // pile up for idle addresses.
  if (it != by_address_.end() && it->second.unproven == 0 && it->second.proven == 0 && it->second.held == 0)
    by_address_.erase(it);
}

ConnectionBudget::Verdict ConnectionBudget::admit(const boost::asio::ip::address& a, bool proven, Slot& slot) {
  slot = Slot::None;
  // The [] operator may create an entry; every non-admit path calls tidy to remove it again.
  auto& p = by_address_[a];
  Verdict v = Verdict::Admit;
  if (full_for(p)) {
    v = Verdict::Refuse;
  } else if (!proven) {
    // Unproven handshakes never count against the address they claim: a
    // spoofer naming a real visitor's address cannot use up its share.
    if (total_.unproven >= limits_.unproven || p.unproven >= limits_.unproven_per_address) v = Verdict::Retry;
  } else if (total_.proven >= limits_.half_open || p.proven >= limits_.half_open_per_address) {
    v = Verdict::Refuse;
  }
  if (v != Verdict::Admit) {
    tidy(a);
    return v;
  }
  if (proven) {
    ++total_.proven;
    ++p.proven;
    ++p.held;
    slot = Slot::Proven;
  } else {
    ++total_.unproven;
    ++p.unproven;
    slot = Slot::Unproven;
  }
  return v;
}

bool ConnectionBudget::establish(const boost::asio::ip::address& a, Slot& slot) {
  // Calling establish again on an established slot returns true without counting twice.
  if (slot == Slot::Established) return true;
  if (slot == Slot::None) return false;
  auto& p = by_address_[a];
  // A proven slot is already in held, so it moves to established without a new check.
  if (slot == Slot::Proven) {
    --total_.proven;
    --p.proven;
    ++total_.established;
    slot = Slot::Established;
    return true;
  }
  --total_.unproven;
  --p.unproven;
  // An unproven slot was never in held, so the full check runs now. If the address already holds
  // per_address connections, the slot is dropped and false is returned.
  if (full_for(p)) {
    slot = Slot::None;
    tidy(a);
    return false;
  }
  ++total_.established;
  ++p.held;
  slot = Slot::Established;
  return true;
}

void ConnectionBudget::release(const boost::asio::ip::address& a, Slot& slot) {
  auto it = by_address_.find(a);
  if (slot == Slot::None || it == by_address_.end()) {
    slot = Slot::None;
    return;
  }
  auto& p = it->second;
  // Each case undoes exactly the increments that admit or establish made for that slot.
  switch (slot) {
    case Slot::Unproven:
      --total_.unproven;
      --p.unproven;
      break;
    case Slot::Proven:
      --total_.proven;
      --p.proven;
      --p.held;
      break;
    case Slot::Established:
      --total_.established;
      --p.held;
      break;
    case Slot::None:
      break;
  }
  slot = Slot::None;
  tidy(a);
}

std::size_t ConnectionBudget::held_by(const boost::asio::ip::address& a) const {
  auto it = by_address_.find(a);
  return it == by_address_.end() ? 0 : it->second.held;
}

// ---- Retry tokens -----------------------------------------------------------

namespace {
// ngtcp2 time is in nanoseconds, so the lifetime is scaled by NGTCP2_SECONDS.
constexpr ngtcp2_duration kTokenLifetime = kRetryTokenLifetimeSecs * NGTCP2_SECONDS;

const ngtcp2_sockaddr* sa(const boost::asio::ip::udp::endpoint& ep) {
  return reinterpret_cast<const ngtcp2_sockaddr*>(ep.data());
}
}  // namespace

// The secret is random for each instance, so tokens from another instance fail to verify. If the
// random source fails, construction throws.
RetryTokens::RetryTokens() { random_bytes(secret_.data(), secret_.size()); }

bool RetryTokens::looks_like_retry_token(std::span<const std::uint8_t> token) {
  // The first byte separates retry tokens from other token kinds.
  return !token.empty() && token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
}

std::string RetryTokens::make(std::uint32_t version, const boost::asio::ip::udp::endpoint& remote,
                              const ngtcp2_cid& retry_scid, const ngtcp2_cid& odcid, ngtcp2_tstamp now) const {
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> buf{};
  const auto n = ngtcp2_crypto_generate_retry_token(buf.data(), secret_.data(), secret_.size(), version, sa(remote),
                                                    static_cast<ngtcp2_socklen>(remote.size()), &retry_scid, &odcid,
                                                    now);
  // A failed generation returns an empty string.
  if (n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
}

std::optional<ngtcp2_cid> RetryTokens::verify(std::span<const std::uint8_t> token, std::uint32_t version,
                                              const boost::asio::ip::udp::endpoint& remote, const ngtcp2_cid& dcid,
                                              ngtcp2_tstamp now) const {
  if (!looks_like_retry_token(token)) return std::nullopt;
  ngtcp2_cid odcid{};
  // The token must match the remote address and dcid and be within its lifetime. On success, the
  // original destination connection ID stored in the token is returned.
  if (ngtcp2_crypto_verify_retry_token(&odcid, token.data(), token.size(), secret_.data(), secret_.size(), version,
                                       sa(remote), static_cast<ngtcp2_socklen>(remote.size()), &dcid, kTokenLifetime,
                                       now) != 0)
    return std::nullopt;
  return odcid;
}

}  // namespace vx::direct
