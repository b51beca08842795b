// UPnP in a build without miniupnpc (the Windows build): the method fails at
// once, so the driver goes on with NAT-PMP and STUN.
#include "orvelline-client/src/nat/nat.hpp"
#include "common/error.hpp"

namespace vx::nat {

struct UpnpGateway {
  std::string location;
};

const std::string& gateway_location(const UpnpGateway& gateway) { return gateway.location; }

boost::asio::awaitable<NatMapping> map_port_upnp(std::uint16_t, NatOptions) {
  throw Error("UPnP not available in this build");
  co_return NatMapping{};
}

}  // namespace vx::nat
