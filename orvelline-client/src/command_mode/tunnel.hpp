#pragma once
// The command-mode tunnel: connect to the gateway, authenticate, ask for one
// tunnel, and relay every stream the gateway opens to the local service until
// Ctrl+C, the gateway closing the tunnel, or the connection ending.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvelline-client/src/storage/api_key.hpp"
#include "orvelline-protocol/src/session.hpp"

namespace vx {

// Takes the session's receivers and serves them: every incoming stream gets a
// detached relay to `local_addr` (console lines tagged with `label`), control
// messages are logged. Returns when the gateway sends TunnelClosed (after the
// warning line) or the session ends. Never throws.
boost::asio::awaitable<void> control_loop(orvelline::Session& session, std::string local_addr, std::string label);

// Runs one tunnel in the console. Returns normally on every end after the
// tunnel block was printed (Ctrl+C, tunnel closed, connection lost). A failed
// connect/authentication or tunnel request is printed as an error line and
// then thrown as vx::Error. `kind` ("http" or "tcp") is what the tunnel block
// calls the local service; the gateway is asked for the same tunnel either way.
boost::asio::awaitable<void> run_tunnel(std::optional<std::string> subdomain, std::string server,
                                        ApiKey api_key, std::string local_host,
                                        std::uint16_t local_port, std::string kind = "http");

}  // namespace vx
