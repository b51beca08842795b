// The driver (both router protocols side by side, then STUN), the STUN
// discovery and the NAT-PMP mapping, on Asio UDP.
#include "orvelline-client/src/net/dial.hpp"
#include "common/ascii.hpp"
#include "common/handover.hpp"
#include "orvelline-client/src/nat/messages.hpp"
#include "orvelline-client/src/nat/nat.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "platform/os.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

namespace vx::nat {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

#ifndef VX_STUN_SERVERS
// The built-in STUN servers when the build defines none. configured_stun_servers falls back to
// this list when the environment variable is unset or empty.
#define VX_STUN_SERVERS "stun1.velmorix.example:19302,stun2.velmorix.example:19302"
#endif

namespace {

// One reply wait lasts this long: there is one wait per STUN server and one per NAT-PMP port
// tried.
constexpr auto kReplyWait = 3s;
// A completion token that returns the error code (and the size) as a tuple instead of throwing, so
// a timeout or a receive error becomes a value.
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// Splits at commas, trims spaces only (not tabs) and drops empty items: " a:1, ,b:2" gives "a:1"
// and "b:2", and text of only commas gives an empty list.
std::vector<std::string> split_servers(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = ascii::trim(text.substr(0, comma), " ");
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

// The outcome of a datagram wait: a datagram of `size` bytes from `sender`,
// the end of the limit, or a receive error.
struct Received {
  std::size_t size = 0;
  udp::endpoint sender;
  bool timed_out = false;
  boost::system::error_code error;
};

// Ends the coroutine when its caller has cancelled it: what the cancelled
// operations report then is no outcome of ours to log.
asio::awaitable<void> stop_if_cancelled() {
  // Needed after awaits that report cancellation as a value (as_tuple) or swallow it (attempt);
  // without it the caller would carry on as if nothing had happened.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<Received> receive_until(udp::socket& socket, asio::steady_timer& timer, std::span<std::uint8_t> buf) {
  // Zeroes the buffer, then races the receive against the timer, and whichever finishes first
  // cancels the other. The timer is never reset here, so a caller looping over foreign datagrams
  // keeps one deadline instead of waiting kReplyWait for each datagram.
  std::fill(buf.begin(), buf.end(), std::uint8_t{0});
  Received r;
  auto result = co_await (socket.async_receive_from(asio::buffer(buf.data(), buf.size()), r.sender, as_tuple) ||
                          timer.async_wait(as_tuple));
  // Index 1 means the timer finished first; its own error code is ignored.
  if (result.index() == 1) {
    r.timed_out = true;
  } else {
    auto [ec, n] = std::get<0>(result);
    r.error = ec;
    r.size = n;
  }
  // A cancelled caller gets an exception instead of a Received that describes the aborted
  // operations.
  co_await stop_if_cancelled();
  co_return r;
}

std::string ipv4_text(const asio::ip::address& a) { return a.to_string(); }

// The addresses of `server` ("host:port"), in the resolver's order.
struct Lookup {
  std::string server;
  std::vector<udp::endpoint> operator()() const {
    // The port is whatever follows the last colon. A server text with no colon at all fails before
    // any lookup.
    const auto colon = server.rfind(':');
    if (colon == std::string::npos) throw Error(fmt::format("failed to resolve STUN server {}", server), {"missing port"});
    // A private io_context for a synchronous resolve, because this job runs on the pool and not on
    // the caller's executor.
    asio::io_context ctx;
    udp::resolver resolver(ctx);
    boost::system::error_code ec;
    auto results = resolver.resolve(server.substr(0, colon), server.substr(colon + 1), ec);
    if (ec) throw Error(fmt::format("failed to resolve STUN server {}", server), {io_error_text(ec)});
    std::vector<udp::endpoint> out;
    // Keeps every entry, in the resolver's order; lookup_ipv4 chooses among them.
    for (const auto& entry : results) out.push_back(entry.endpoint());
    return out;
  }
};

// The first IPv4 address of `server`, looked up on the pool.
asio::awaitable<udp::endpoint> lookup_ipv4(asio::any_io_executor pool, std::string server) {
  // Never on the I/O thread: without a pool the lookup cannot run.
  if (!pool) throw Error(fmt::format("failed to resolve STUN server {}", server), {"no blocking executor"});
  Lookup job{server};
  // The job runs on the pool and its result comes back to this coroutine. The first IPv4 entry
  // wins, and a server that resolves only to IPv6 addresses fails.
  const auto endpoints = co_await on_pool(pool, std::move(job));
  for (const auto& ep : endpoints) {
    if (ep.address().is_v4()) co_return ep;
  }
  throw Error(fmt::format("no IPv4 address for STUN server {}", server));
}

// What one method ended with: a value on success, otherwise an error message or timed_out. Only
// limited sets timed_out.
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::string error;  // outermost message when it failed
  bool timed_out = false;
};

template <typename T>
asio::awaitable<Outcome<T>> attempt(std::function<asio::awaitable<T>()> method) {
  Outcome<T> out;
  try {
    // Every exception is caught, including one caused by cancellation, and reduced to the message
    // Error::from gives it.
    out.value.emplace(co_await method());
  } catch (...) {
    out.error = Error::from(std::current_exception()).message();
  }
  co_return out;
}

// Runs `method` under `limit`; never throws. At the limit the method is
// cancelled where it stands (its sockets close with its frame).
template <typename T>
asio::awaitable<Outcome<T>> limited(std::function<asio::awaitable<T>()> method, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Races the method against the timer. If the timer finishes first, the || cancels the attempt,
  // and the outcome carries only timed_out, with no error message.
  auto r = co_await (attempt<T>(std::move(method)) || timer.async_wait(as_tuple));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  Outcome<T> out;
  out.timed_out = true;
  co_return out;
}

}  // namespace

std::vector<std::string> configured_stun_servers() {
  const char* env = std::getenv(kStunServersEnv);
  // An environment value that is set but empty counts as unset.
  if (env && *env) return split_servers(env);
  return split_servers(VX_STUN_SERVERS);
}

asio::awaitable<NatMapping> traverse(std::uint16_t internal_port, Methods methods, Limits limits) {
  log::info(kLogTarget, "trying all NAT traversal methods (UPnP + NAT-PMP + STUN)",
            {log::field("internal_port", internal_port)});
  // Both router methods run at once and this waits for both, so the phase lasts up to the longer
  // of the two limits. Because limited never throws, neither method cancels the other.
  auto [upnp, natpmp] = co_await (limited<NatMapping>(methods.upnp, limits.upnp) &&
                                  limited<NatMapping>(methods.natpmp, limits.natpmp));
  // limited swallows cancellation, so without this check a cancelled caller would go on to STUN.
  co_await stop_if_cancelled();
  // When both router methods mapped a port, UPnP wins and the NAT-PMP result is discarded.
  if (upnp.value) {
    log::info(kLogTarget, "NAT traversal succeeded via UPnP (TCP)", {log::field("port", upnp.value->external_port)});
    co_return std::move(*upnp.value);
  }
  if (natpmp.value) {
    log::info(kLogTarget, "NAT traversal succeeded via NAT-PMP (TCP)",
              {log::field("port", natpmp.value->external_port)});
    co_return std::move(*natpmp.value);
  }
  // An outcome without a value either timed out or carries an error message.
  if (upnp.timed_out) {
    log::debug(kLogTarget, "UPnP timed out");
  } else {
    log::debug(kLogTarget, fmt::format("UPnP failed: {}", upnp.error));
  }
  if (natpmp.timed_out) {
    log::debug(kLogTarget, "NAT-PMP timed out");
  } else {
    log::debug(kLogTarget, fmt::format("NAT-PMP failed: {}", natpmp.error));
  }
  log::info(kLogTarget, "TCP NAT traversal failed, trying STUN discovery for QUIC/UDP fallback");

  // STUN starts only after both router methods have ended without a mapping, and it gets a limit
  // of its own.
  auto stun = co_await limited<StunMapping>(methods.stun, limits.stun);
  co_await stop_if_cancelled();
  if (stun.value) {
    const StunMapping& s = *stun.value;
    log::info(kLogTarget, "NAT traversal succeeded via STUN (QUIC/UDP)",
              {log::field("external_ip", s.external_ip), log::field("external_port", s.external_port),
               log::field("local_port", s.local_port)});
    // The STUN ports fill both the stun field and the top-level ports; there is no gateway and
    // upnp stays false.
    co_return NatMapping{"quic", s, nullptr, s.external_port, s.local_port, false};
  }
  if (stun.timed_out) {
    log::debug(kLogTarget, "STUN timed out");
  } else {
    log::debug(kLogTarget, fmt::format("STUN failed: {}", stun.error));
  }
  throw Error("all NAT traversal methods failed (UPnP + NAT-PMP + STUN)");
}

asio::awaitable<NatMapping> try_nat_traversal(std::uint16_t internal_port, NatOptions options) {
  // Each lambda captures internal_port and options by value, so every call works on its own copy.
  // STUN is given local port 0, which lets the system choose.
  Methods methods{
      [=]() { return map_port_upnp(internal_port, options); },
      [=]() { return map_port_natpmp(internal_port, options); },
      [=]() { return discover_stun_mapping(0, options); },
  };
  co_return co_await traverse(internal_port, std::move(methods));
}

asio::awaitable<NatMapping> try_nat_traversal(std::uint16_t internal_port, asio::any_io_executor blocking) {
  // Fields left unset keep NatOptions' defaults: the configured STUN servers, the guessed NAT-PMP
  // gateway and the SSDP multicast target.
  NatOptions options;
  options.blocking = std::move(blocking);
  return try_nat_traversal(internal_port, std::move(options));
}

asio::awaitable<StunMapping> discover_stun_mapping(std::uint16_t local_port, NatOptions options) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  boost::system::error_code ec;
  // open and bind share one error code, and bind runs only when open succeeded.
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), local_port), ec);
  if (ec) throw Error("failed to bind UDP socket for STUN", {io_error_text(ec)});
  const udp::endpoint local = socket.local_endpoint(ec);
  if (ec) throw Error(io_error_text(ec));
  // With local_port 0 the system picks a port, so the bound port is read back; 0 might become
  // 53211, and that is the value reported.
  local_port = local.port();
  log::info(kLogTarget, "STUN: discovering external mapping", {log::field("local_port", local_port)});

  struct Answer {
    std::string ip;
    std::uint16_t port;
  };
  std::vector<Answer> answers;
  // One buffer serves every receive; receive_until zeroes it each time.
  std::array<std::uint8_t, kStunReceiveBuffer> buf{};
  // Servers are asked one after another, through the same socket, each with a fresh random
  // transaction id.
  for (const std::string& server : options.stun_servers) {
    StunTransactionId id{};
    // Without random bytes the whole discovery fails instead of sending a predictable id.
    if (!os::random_bytes(id.data(), id.size())) throw Error("no secure random source for STUN");
    const auto request = stun_binding_request(id);
    // A failed or IPv6-only lookup is not caught here, so it ends the whole discovery, not just
    // this server's turn.
    const udp::endpoint target = co_await lookup_ipv4(options.blocking, server);

    // A send error skips to the next server.
    co_await socket.async_send_to(asio::buffer(request), target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      log::debug(kLogTarget, fmt::format("STUN send failed: {}", io_error_text(ec)), {log::field("server", server)});
      continue;
    }
    // One timer per server, so foreign or stale datagrams never stretch the wait past kReplyWait.
    asio::steady_timer timer(ex, kReplyWait);
    std::optional<std::variant<StunAddress, std::string>> parsed;
    while (true) {
      const Received got = co_await receive_until(socket, timer, buf);
      if (got.timed_out) {
        log::debug(kLogTarget, "STUN: timeout", {log::field("server", server)});
        break;
      }
      if (got.error) {
        log::debug(kLogTarget, fmt::format("STUN: recv error: {}", io_error_text(got.error)),
                   {log::field("server", server)});
        break;
      }
      const std::span<const std::uint8_t> datagram(buf.data(), got.size);
      // A datagram that does not match this id, such as an earlier server's late answer, is
      // ignored and the wait goes on.
      if (!stun_answers_request(datagram, id)) continue;  // another request's answer, or foreign
      // The first matching datagram ends the wait, whether or not it parses.
      parsed = parse_stun_response(datagram);
      break;
    }
    // Nothing parsed means a timeout or a receive error, and both were logged already.
    if (!parsed) continue;
    if (const auto* message = std::get_if<std::string>(&*parsed)) {
      log::debug(kLogTarget, fmt::format("STUN: parse error: {}", *message), {log::field("server", server)});
      continue;
    }
    const auto& mapped = std::get<StunAddress>(*parsed);
    log::info(kLogTarget, "STUN: discovered mapping",
              {log::field("server", server), log::field("ip", mapped.ip), log::field("port", mapped.port)});
    answers.push_back({mapped.ip, mapped.port});
  }

  // Only the first two answers are compared; any later ones are collected but not used.
  if (answers.size() < 2) throw Error(fmt::format("STUN: need responses from 2 servers, got {}", answers.size()));
  const Answer& first = answers[0];
  const Answer& second = answers[1];
  // Both requests left the same local socket, so different external ports mean the router maps per
  // destination.
  if (first.port != second.port) {
    throw Error(fmt::format(
        "STUN: port-dependent NAT detected (server1={}, server2={}). QUIC P2P not viable \u2014 external port "
        "changes per destination.",
        first.port, second.port));
  }
  // A differing IP only causes a warning; the first server's IP is the one reported.
  if (first.ip != second.ip) {
    log::warn(kLogTarget, fmt::format("STUN: different IPs from servers ({} vs {}), using first", first.ip, second.ip));
  }
  log::info(kLogTarget, "STUN: Endpoint Independent Mapping detected \u2014 QUIC P2P viable",
            {log::field("external_ip", first.ip), log::field("external_port", first.port),
             log::field("local_port", local_port)});
  co_return StunMapping{first.ip, local_port, first.port};
}

namespace {

// The router's address guessed from the local address on the route to the
// Internet (a connected UDP socket; nothing is sent).
asio::ip::address_v4 detect_gateway(asio::any_io_executor ex) {
  const std::string context = "failed to detect gateway for NAT-PMP";
  udp::socket probe(ex);
  boost::system::error_code ec;
  probe.open(udp::v4(), ec);
  if (!ec) probe.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) throw Error(context, {"failed to bind UDP socket", io_error_text(ec)});
  // Connecting a UDP socket only picks a route and a local address. The fixed public destination
  // stands for the Internet, and nothing is sent.
  probe.connect(udp::endpoint(asio::ip::make_address_v4("8.8.8.8"), 53), ec);
  if (ec) throw Error(context, {"failed to determine route to internet", io_error_text(ec)});
  const auto local = probe.local_endpoint(ec);
  if (ec) throw Error(context, {io_error_text(ec)});
  if (!local.address().is_v4())
    throw Error(context, {"IPv6 local address not supported for NAT-PMP gateway detection"});
  // The last octet of that local address is replaced by 1.
  return asio::ip::address_v4(guess_gateway(local.address().to_v4().to_bytes()));
}

}  // namespace

asio::awaitable<NatMapping> map_port_natpmp(std::uint16_t internal_port, NatOptions options) {
  auto ex = co_await asio::this_coro::executor;
  log::info(kLogTarget, "attempting NAT-PMP port mapping", {log::field("internal_port", internal_port)});
  asio::ip::address gateway;
  // The override must be a numeric address; no name lookup is done.
  if (options.natpmp_gateway) {
    boost::system::error_code ec;
    gateway = asio::ip::make_address(*options.natpmp_gateway, ec);
    if (ec) throw Error("failed to detect gateway for NAT-PMP", {"not an address: " + *options.natpmp_gateway});
  } else {
    gateway = detect_gateway(ex);
  }
  log::debug(kLogTarget, "NAT-PMP: using gateway", {log::field("gateway_ip", ipv4_text(gateway))});

  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) throw Error("failed to bind UDP socket for NAT-PMP", {io_error_text(ec)});
  const udp::endpoint target(gateway, options.natpmp_port);

  // The buffer is sized to a reply, so at most 16 bytes ever reach read_natpmp_reply.
  std::array<std::uint8_t, kNatPmpReplySize> buf{};
  // The mapping ports are offered as suggested external ports in order. The router may map another
  // port, and mapped_port reports it.
  for (const std::uint16_t port : kMappingPorts) {
    const auto request = natpmp_map_tcp_request(internal_port, port, kMappingLeaseSecs);
    co_await socket.async_send_to(asio::buffer(request), target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      log::debug(kLogTarget, fmt::format("NAT-PMP: send failed: {}", io_error_text(ec)));
      continue;
    }
    asio::steady_timer timer(ex, kReplyWait);
    Received got;
    do {
      got = co_await receive_until(socket, timer, buf);
    } while (!got.timed_out && !got.error && got.sender.address() != gateway);
    // A timeout or a receive error ends the whole attempt without trying the next port, because a
    // gateway that does not answer is taken to lack NAT-PMP.
    if (got.timed_out) {
      log::debug(kLogTarget, "NAT-PMP: timed out (gateway may not support NAT-PMP)",
                 {log::field("external_port", port)});
      break;
    }
    if (got.error) {
      log::debug(kLogTarget, fmt::format("NAT-PMP: recv error: {}", io_error_text(got.error)));
      break;
    }
    const auto reply = read_natpmp_reply(std::span<const std::uint8_t>(buf.data(), got.size));
    if (!reply) {
      log::debug(kLogTarget, fmt::format("NAT-PMP: response too short ({} < 16)", got.size),
                 {log::field("len", got.size)});
      // A short reply, like a refusal below, moves on to the next port.
      continue;
    }
    if (reply->result_code != 0) {
      log::debug(kLogTarget, fmt::format("NAT-PMP: mapping denied (result code {})", reply->result_code),
                 {log::field("result_code", reply->result_code), log::field("external_port", port)});
      continue;
    }
    log::info(kLogTarget, "NAT-PMP port mapping created",
              {log::field("mapped_port", reply->mapped_port), log::field("lifetime", reply->lifetime)});
    // The mapped port from the reply, which may differ from the one suggested.
    co_return NatMapping{"tcp", std::nullopt, nullptr, reply->mapped_port, internal_port, false};
  }
  // Reached when every port was refused or got a short reply, or after a timeout or a receive
  // error.
  throw Error("NAT-PMP port mapping failed");
}

}  // namespace vx::nat
