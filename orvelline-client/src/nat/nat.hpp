#pragma once
// NAT traversal: asks the router for a TCP port mapping through UPnP IGD and
// NAT-PMP side by side and, when neither gives one, learns through STUN
// whether the UDP mapping is endpoint-independent.
//
// Threads: everything runs in the calling coroutine on its executor (the I/O
// worker), except the STUN name lookups (the blocking executor passed in)
// and the miniupnpc calls (a thread of their own per call, which owns its
// data, so that a time limit can abandon it).
//
// Log target "velmorix::nat".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx::nat {

inline constexpr const char* kLogTarget = "velmorix::nat";

// The external ports asked of the router, in this order, and the lease or
// lifetime in seconds asked for every mapping.
inline constexpr std::array<std::uint16_t, 2> kMappingPorts{443, 8443};
inline constexpr std::uint32_t kMappingLeaseSecs = 3600;
inline constexpr const char* kUpnpMappingDescription = "Velmorix P2P Tunnel";

// The run-time override of the STUN servers: comma-separated host:port.
inline constexpr const char* kStunServersEnv = "VELMORIX_STUN_SERVERS";

struct StunMapping {
  std::string external_ip;  // dotted quad, as the first server saw it
  std::uint16_t local_port = 0;
  std::uint16_t external_port = 0;
};

// The router that accepted a UPnP mapping (its description's URLs and
// service). Nothing uses it after the mapping; dropping it sends nothing.
struct UpnpGateway;
// The description URL the router's search answer named.
const std::string& gateway_location(const UpnpGateway& gateway);

struct NatMapping {
  std::string transport;  // "tcp" (UPnP, NAT-PMP) or "quic" (STUN)
  std::optional<StunMapping> stun;
  std::shared_ptr<const UpnpGateway> gateway;  // UPnP only
  std::uint16_t external_port = 0;
  std::uint16_t internal_port = 0;
  bool upnp = false;
};

// The STUN servers: VELMORIX_STUN_SERVERS when set and not empty, else the
// built-in pair.
std::vector<std::string> configured_stun_servers();

// What the methods need beyond their argument. The defaults are the real
// network; tests replace the targets with their own responders.
struct NatOptions {
  boost::asio::any_io_executor blocking;  // name lookups run here (required for STUN)
  std::vector<std::string> stun_servers = configured_stun_servers();
  // NAT-PMP: the router's address and port; unset = the guessed gateway, 5351.
  std::optional<std::string> natpmp_gateway;
  std::uint16_t natpmp_port = 5351;
  // UPnP: where the SSDP search goes.
  std::string ssdp_address = "239.255.255.250";
  std::uint16_t ssdp_port = 1900;
};

// Tries the three methods (see the module comment). Gives the UPnP mapping,
// else the NAT-PMP one, else the STUN result as transport "quic"; fails with
// vx::Error "all NAT traversal methods failed (UPnP + NAT-PMP + STUN)".
// Takes up to about 8 s when a router maps the port, about 18 s in all.
boost::asio::awaitable<NatMapping> try_nat_traversal(std::uint16_t internal_port, NatOptions options);

// The same with the real network and the configured STUN servers; lookups
// on `blocking`. Use this form inside coroutines: g++ 12 miscompiles an
// aggregate temporary holding strings (such as NatOptions{...}) built in a
// co_await operand (it is relocated bitwise; its strings then point into the
// coroutine frame).
boost::asio::awaitable<NatMapping> try_nat_traversal(std::uint16_t internal_port,
                                                     boost::asio::any_io_executor blocking);

// One method each; each fails with a vx::Error of its own.
boost::asio::awaitable<NatMapping> map_port_upnp(std::uint16_t internal_port, NatOptions options);
boost::asio::awaitable<NatMapping> map_port_natpmp(std::uint16_t internal_port, NatOptions options);
boost::asio::awaitable<StunMapping> discover_stun_mapping(std::uint16_t local_port, NatOptions options);

// The driver's steps with the methods and limits given, for tests of its
// ordering and limits without a network.
struct Methods {
  std::function<boost::asio::awaitable<NatMapping>()> upnp;
  std::function<boost::asio::awaitable<NatMapping>()> natpmp;
  std::function<boost::asio::awaitable<StunMapping>()> stun;
};
struct Limits {
  std::chrono::milliseconds upnp{8000};
  std::chrono::milliseconds natpmp{5000};
  std::chrono::milliseconds stun{10000};
};
boost::asio::awaitable<NatMapping> traverse(std::uint16_t internal_port, Methods methods, Limits limits = {});

}  // namespace vx::nat
