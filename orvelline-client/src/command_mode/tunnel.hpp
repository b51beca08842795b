#pragma once
// The gateway connection and the command-mode tunnel: connect to the gateway,
// authenticate, ask for one tunnel, and relay every stream the gateway opens
// to the local service until Ctrl+C, the gateway closing the tunnel, or the
// connection ending.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvelline-protocol/src/session.hpp"
#include "platform/error.hpp"

namespace vx {

// An authenticated gateway connection; the caller owns the session.
struct GatewayConnection {
  orvelline::Session session;
  std::optional<std::string> observed_ip;  // the client's address as the gateway saw it
};

// Connects to `server` ("host:port"), starts a client session over the
// connection and authenticates with `api_key`. Prints nothing. Throws
// vx::Error (or orvelline::ProtocolError, which is one) with the lookup or
// connection error's text, the protocol error's message, "server closed
// connection during auth", "unexpected auth response" or "auth failed: ...".
boost::asio::awaitable<GatewayConnection> connect_to_gateway(std::string server, std::string api_key);

// The error "auth failed: <text>".
Error auth_failed_error(std::string_view text);

// What the gateway assigned for a tunnel.
struct TunnelAssignment {
  std::string tunnel_id;
  std::string url;
  std::string subdomain;
};

// Asks for one tunnel (protocol "http") and waits for the answer. Throws
// vx::Error: the protocol error's message, "server closed connection during
// tunnel setup", "unexpected tunnel response" or "tunnel failed: ...".
boost::asio::awaitable<TunnelAssignment> request_tunnel(orvelline::Session& session,
                                                        std::optional<std::string> subdomain,
                                                        std::uint16_t local_port);

// Takes the session's receivers and serves them: every incoming stream gets a
// detached relay to `local_addr` (console lines tagged with `label`), control
// messages are logged. Returns when the gateway sends TunnelClosed (after the
// warning line) or the session ends. Never throws.
boost::asio::awaitable<void> control_loop(orvelline::Session& session, std::string local_addr, std::string label);

// Runs one tunnel in the console. Returns normally on every end after the
// tunnel block was printed (Ctrl+C, tunnel closed, connection lost). A failed
// connect/authentication or tunnel request is printed as an error line and
// then thrown as vx::Error.
boost::asio::awaitable<void> run_tunnel(std::optional<std::string> subdomain, std::string server,
                                        std::string api_key, std::string local_host,
                                        std::uint16_t local_port);

}  // namespace vx
