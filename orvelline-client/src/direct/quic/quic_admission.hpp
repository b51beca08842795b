#pragma once
// Who may open a QUIC connection, decided before any state is made for it.
//
// A visitor's address is proven by a Retry token: sealed with a key made
// when the endpoint starts, bound to the visitor's address and to the
// connection ids of the exchange, valid for a few seconds. Handshakes from
// addresses nobody has proven yet are allowed up to a threshold (so a visitor
// normally saves the extra round trip); beyond it every new visitor is asked
// to prove its address first. Spoofed Initials can therefore hold at most the
// unproven handshake slots, never those of proven visitors nor established
// connections.
//
// Sans I/O: the endpoint asks, sends what it is told and reports back.
#include <ngtcp2/ngtcp2.h>

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace vx::direct {

// Established connections (and proven handshakes), in total and per address.
inline constexpr std::size_t kMaxConnections = 1024;
inline constexpr std::size_t kMaxConnectionsPerAddress = 32;
// Handshakes in flight from unproven addresses, in total and per address,
// before new ones must prove their address with a Retry.
inline constexpr std::size_t kRetryThreshold = 64;
inline constexpr std::size_t kRetryThresholdPerAddress = 4;
// Handshakes in flight from proven addresses, in total and per address.
inline constexpr std::size_t kMaxHalfOpen = 256;
inline constexpr std::size_t kMaxHalfOpenPerAddress = 8;
inline constexpr std::uint64_t kRetryTokenLifetimeSecs = 10;

// Fills p[0..n) from the system's random source; throws vx::Error when it fails.
void random_bytes(std::uint8_t* p, std::size_t n);

struct AdmissionLimits {
  std::size_t connections = kMaxConnections;
  std::size_t per_address = kMaxConnectionsPerAddress;
  std::size_t unproven = kRetryThreshold;
  std::size_t unproven_per_address = kRetryThresholdPerAddress;
  std::size_t half_open = kMaxHalfOpen;
  std::size_t half_open_per_address = kMaxHalfOpenPerAddress;
};

// What a connection holds of the budget.
enum class Slot { None, Unproven, Proven, Established };

class ConnectionBudget {
 public:
  enum class Verdict { Admit, Retry, Refuse };
  struct Counts {
    std::size_t unproven = 0, proven = 0, established = 0;
  };

  explicit ConnectionBudget(AdmissionLimits limits = {}) : limits_(limits) {}

  // A new connection attempt from `a`; `proven` when it carries a valid
  // Retry token. On Admit, `slot` is what the connection now holds.
  Verdict admit(const boost::asio::ip::address& a, bool proven, Slot& slot);
  // The handshake completed, which proves the address as well. False when
  // the address or the server is at its connection limit: the slot is given
  // back (None) and the connection must be refused.
  bool establish(const boost::asio::ip::address& a, Slot& slot);
  // The connection is gone; `slot` becomes None.
  void release(const boost::asio::ip::address& a, Slot& slot);

  Counts counts() const { return total_; }
  // Proven handshakes and established connections of `a`.
  std::size_t held_by(const boost::asio::ip::address& a) const;
  std::size_t addresses() const { return by_address_.size(); }

 private:
  struct PerAddress {
    std::size_t unproven = 0, proven = 0, held = 0;  // held: proven + established
  };
  bool full_for(const PerAddress& p) const;
  void tidy(const boost::asio::ip::address& a);

  AdmissionLimits limits_;
  Counts total_;
  std::map<boost::asio::ip::address, PerAddress> by_address_;
};

// Retry tokens sealed with this endpoint's own secret.
class RetryTokens {
 public:
  RetryTokens();  // a fresh random secret
  explicit RetryTokens(const std::array<std::uint8_t, 32>& secret) : secret_(secret) {}

  static bool looks_like_retry_token(std::span<const std::uint8_t> token);
  // The token of a Retry to `remote` that names `retry_scid` as the new
  // connection id, for the Initial whose destination id was `odcid`. Empty
  // when it cannot be made.
  std::string make(std::uint32_t version, const boost::asio::ip::udp::endpoint& remote, const ngtcp2_cid& retry_scid,
                   const ngtcp2_cid& odcid, ngtcp2_tstamp now) const;
  // The original destination id when `token` was made here for `remote` and
  // for `dcid` (the destination id of the Initial that carries it) no longer
  // than the lifetime ago.
  std::optional<ngtcp2_cid> verify(std::span<const std::uint8_t> token, std::uint32_t version,
                                   const boost::asio::ip::udp::endpoint& remote, const ngtcp2_cid& dcid,
                                   ngtcp2_tstamp now) const;

 private:
  std::array<std::uint8_t, 32> secret_{};
};

}  // namespace vx::direct
