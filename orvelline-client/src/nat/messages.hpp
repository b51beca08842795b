#pragma once
// The datagrams of NAT traversal, built and read without sockets: STUN
// Binding (request and success response), NAT-PMP TCP mapping (request and
// reply) and the SSDP search with its answer. Every reader takes bytes
// straight from the network and never reads past them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vx::nat {

// ---- STUN ----------------------------------------------------------------

inline constexpr std::size_t kStunHeaderSize = 20;
inline constexpr std::size_t kStunReceiveBuffer = 1500;
using StunTransactionId = std::array<std::uint8_t, 12>;

// The 20-byte Binding request with the given transaction id.
std::array<std::uint8_t, kStunHeaderSize> stun_binding_request(const StunTransactionId& id);

// False for a datagram of 20 bytes or more whose magic cookie or transaction
// id is not the request's: such a datagram is discarded, not parsed.
bool stun_answers_request(std::span<const std::uint8_t> datagram, const StunTransactionId& id);

struct StunAddress {
  std::string ip;  // dotted quad
  std::uint16_t port = 0;
};
// The mapped address of a Binding success response (MAPPED-ADDRESS or
// XOR-MAPPED-ADDRESS, whichever IPv4 one comes first), or the parse error's
// message.
std::variant<StunAddress, std::string> parse_stun_response(std::span<const std::uint8_t> datagram);

// ---- NAT-PMP --------------------------------------------------------------

inline constexpr std::size_t kNatPmpReplySize = 16;

// The 12-byte "map TCP" request.
std::array<std::uint8_t, 12> natpmp_map_tcp_request(std::uint16_t internal_port, std::uint16_t suggested_port,
                                                    std::uint32_t lifetime_secs);

struct NatPmpReply {
  std::uint16_t result_code = 0;
  std::uint16_t mapped_port = 0;
  std::uint32_t lifetime = 0;
};
// The fields read from a reply, or nothing when fewer than 16 bytes came.
std::optional<NatPmpReply> read_natpmp_reply(std::span<const std::uint8_t> datagram);

// The router guessed from our own address: its last octet replaced by 1.
std::array<std::uint8_t, 4> guess_gateway(std::array<std::uint8_t, 4> local);

// ---- SSDP -----------------------------------------------------------------

// The search datagram, byte for byte.
std::string_view ssdp_search_request();

// The LOCATION of an SSDP answer (HTTP/1.1 200 status line, header names
// matched without regard to case, values trimmed), or nothing for any other
// datagram, for an answer whose ST names no InternetGatewayDevice, and for a
// location holding control bytes.
std::optional<std::string> ssdp_answer_location(std::string_view datagram);

// The host and port of an http:// URL ("host" without brackets for an IPv6
// literal; port 80 when none is given), or nothing when it is not one.
struct UrlHost {
  std::string host;
  std::uint16_t port = 80;
  bool ipv6 = false;
};
std::optional<UrlHost> http_url_host(std::string_view url);

}  // namespace vx::nat
