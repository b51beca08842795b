#pragma once
// The gateway connection: dial, authenticate, ask for a tunnel.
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

}  // namespace vx
