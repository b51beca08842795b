/*
 * Implements the client side of the gateway handshake: dial TCP, open a client Session, send
 * AuthRequest, then read one control message and judge it. request_tunnel follows the same
 * send-then-read shape for TunnelRequest on an already authenticated session. Both turn a session
 * that ends mid-handshake into a fixed error text, and the judge functions turn replies into
 * either a value or an Error that the coroutines rethrow.
 */
#include "orvelline-client/src/gateway/gateway.hpp"

#include "build_config.hpp"
#include "common/utf8.hpp"
#include "orvelline-client/src/net/dial.hpp"
#include "common/log.hpp"

#include <utility>
#include <vector>

namespace vx {
namespace {

namespace asio = boost::asio;
using orvelline::ControlMessage;
using orvelline::Session;

constexpr std::string_view kTarget = "velmorix::tunnel";
constexpr const char* kClosedDuringAuth = "server closed connection during auth";
constexpr const char* kClosedDuringTunnelSetup = "server closed connection during tunnel setup";

// Sends one message of the handshake. A session that has already ended
// (the gateway closed the connection) fails the send with the same text as
// the missing reply would: which of the two sees the end first is timing.
asio::awaitable<void> send_handshake(Session& session, ControlMessage message, const char* closed_text) {
  try {
    co_await session.send_control(std::move(message));
  } catch (const orvelline::ProtocolError& e) {
    // Only the shutdown kind is translated; every other protocol error reaches the caller
    // unchanged.
    if (e.kind() != orvelline::ProtocolErrorKind::SessionShutdown) throw;
    throw Error(closed_text);
  }
}

}  // namespace

Error auth_failed_error(std::string_view text) { return Error("auth failed: " + std::string(text)); }

asio::awaitable<GatewayConnection> connect_to_gateway(std::string server, ApiKey api_key) {
  log::info(kTarget, "connecting to " + utf8::escape_controls(server) + "...");
  // Lookup and connection failures propagate from connect_tcp with their own text.
  asio::ip::tcp::socket socket = co_await connect_tcp(server);
  log::debug(kTarget, "connected to server");

  Session session = Session::create(std::move(socket), orvelline::SessionRole::Client);
  orvelline::AuthRequest request;
  // The key is revealed only at this point, to fill the request sent to the gateway.
  request.api_key = api_key.reveal();
  request.client_version = build::kClientVersion;
  // Offers gzip as the only compression the client accepts.
  request.compression = std::vector<std::string>{"gzip"};
  co_await send_handshake(session, std::move(request), kClosedDuringAuth);

  std::optional<ControlMessage> reply = co_await session.recv_control();
  // An empty result means the session ended before any reply came, which is reported with the same
  // text as a failed send.
  if (!reply) throw Error(kClosedDuringAuth);
  auto judged = judge_auth_response(*reply);
  // An Error outcome is thrown as a copy; the variant then holds AuthAccepted, so the std::get
  // below cannot fail.
  if (auto* e = std::get_if<Error>(&judged)) throw *e;
  auto& auth = std::get<AuthAccepted>(judged);
  log::debug(kTarget, "authenticated successfully",
             {log::field("tier", log::debug_form(auth.tier)), log::field("observed_ip", log::debug_form(auth.observed_ip))});
  // Only the session and the observed address are kept; the tier is used only in the log line
  // above.
  co_return GatewayConnection{std::move(session), std::move(auth.observed_ip)};
}

std::variant<AuthAccepted, Error> judge_auth_response(const ControlMessage& reply) {
  const auto* auth = reply.get_if<orvelline::AuthResponse>();
  if (!auth) return Error("unexpected auth response");
  // A refusal with no error text reads "auth failed: unknown error".
  if (!auth->success) return auth_failed_error(auth->error.value_or("unknown error"));
  return AuthAccepted{auth->tier, auth->observed_ip};
}

std::variant<TunnelAssignment, Error> judge_tunnel_response(const ControlMessage& reply) {
  const auto* resp = reply.get_if<orvelline::TunnelResponse>();
  if (!resp) return Error("unexpected tunnel response");
  if (!resp->success) return Error("tunnel failed: " + resp->error.value_or("unknown error"));
  // A success missing any of the three fields counts as an unexpected reply, since no assignment
  // could be built from it.
  if (!resp->tunnel_id || !resp->url || !resp->subdomain) return Error("unexpected tunnel response");
  return TunnelAssignment{*resp->tunnel_id, *resp->url, *resp->subdomain};
}

orvelline::TunnelRequest tunnel_request(std::string protocol, std::optional<std::string> subdomain,
                                        std::uint16_t local_port) {
  orvelline::TunnelRequest request;
  request.subdomain = std::move(subdomain);
  request.protocol = std::move(protocol);
  request.local_port = local_port;
  return request;
}

asio::awaitable<TunnelAssignment> request_tunnel(Session& session, std::string protocol,
                                                 std::optional<std::string> subdomain, std::uint16_t local_port) {
  co_await send_handshake(session, tunnel_request(std::move(protocol), std::move(subdomain), local_port),
                          kClosedDuringTunnelSetup);
  // The next control message is taken as the reply whatever it is; any other message, for example
  // an IncomingConnection, is judged "unexpected tunnel response".
  std::optional<ControlMessage> reply = co_await session.recv_control();
  if (!reply) throw Error(kClosedDuringTunnelSetup);
  auto judged = judge_tunnel_response(*reply);
  if (auto* e = std::get_if<Error>(&judged)) throw *e;
  co_return std::get<TunnelAssignment>(std::move(judged));
}

}  // namespace vx
