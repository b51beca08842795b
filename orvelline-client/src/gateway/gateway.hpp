#pragma once
// The gateway connection: dial, authenticate, ask for a tunnel. The replies
// are judged by pure functions (message in, outcome out), so that a caller
// that owns the control receiver itself (the tunnel manager, which may see an
// IncomingConnection first) judges them the same way.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvelline-client/src/storage/api_key.hpp"
#include "orvelline-protocol/src/session.hpp"
#include "common/error.hpp"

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
boost::asio::awaitable<GatewayConnection> connect_to_gateway(std::string server, ApiKey api_key);

// The error "auth failed: <text>".
Error auth_failed_error(std::string_view text);

// What an accepted authentication told.
struct AuthAccepted {
  std::optional<std::string> tier;
  std::optional<std::string> observed_ip;
};

// The reply to AuthRequest: accepted, or the error "unexpected auth response"
// (another message) or "auth failed: <text>" ("unknown error" when the
// gateway gave none).
std::variant<AuthAccepted, Error> judge_auth_response(const orvelline::ControlMessage& reply);

// What the gateway assigned for a tunnel.
struct TunnelAssignment {
  std::string tunnel_id;
  std::string url;
  std::string subdomain;
};

// The reply to TunnelRequest: the assignment, or the error "unexpected tunnel
// response" (another message, or a success without its three members) or
// "tunnel failed: <text>" ("unknown error" when the gateway gave none).
std::variant<TunnelAssignment, Error> judge_tunnel_response(const orvelline::ControlMessage& reply);

// The request for one tunnel of `protocol` ("http" or "tcp").
orvelline::TunnelRequest tunnel_request(std::string protocol, std::optional<std::string> subdomain,
                                        std::uint16_t local_port);

// Sends tunnel_request and takes the next control message as its reply.
// Throws vx::Error: the protocol error's message, "server closed connection
// during tunnel setup", or the error of judge_tunnel_response.
boost::asio::awaitable<TunnelAssignment> request_tunnel(orvelline::Session& session, std::string protocol,
                                                        std::optional<std::string> subdomain,
                                                        std::uint16_t local_port);

}  // namespace vx
