#include "orvelline-client/src/manager/routing.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvelline-client/src/app/console.hpp"
#include "orvelline-client/src/relay/relay.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"

namespace vx::manager {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "velmorix::tunnel_manager";

}  // namespace

std::variant<Route, std::size_t> only_tunnel_route(const SharedMaps& maps) {
  // local_addrs stays locked while tunnel_subdomains is read: the loop adds
  // and removes a tunnel's entries of both together, so the only subdomain
  // belongs to the only address.
  return maps.local_addrs->locked([&](const auto& addrs) -> std::variant<Route, std::size_t> {
    if (addrs.size() != 1) return addrs.size();
    Route route{addrs.begin()->second, {}};
    route.label = maps.tunnel_subdomains->locked(
        [](const auto& subs) { return subs.empty() ? std::string("unknown") : subs.begin()->second; });
    return route;
  });
}

asio::awaitable<void> route_incoming_stream(orvelline::MuxStream stream, std::uint32_t stream_id, SharedMaps maps) {
  std::optional<std::string> tunnel_id = maps.incoming_connections->take(stream_id);
  if (!tunnel_id) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < kAnnouncementRetries && !tunnel_id; ++i) {
      timer.expires_after(kAnnouncementRetryDelay);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      tunnel_id = maps.incoming_connections->take(stream_id);
    }
  }

  Route route;
  if (tunnel_id) {
    std::optional<std::string> addr = maps.local_addrs->get(*tunnel_id);
    route.label = maps.tunnel_subdomains->get(*tunnel_id).value_or("unknown");
    if (!addr) {
      log::warn(kTarget, "no local address for stream", {log::field("stream_id", stream_id)});
      co_return;  // the stream is dropped: the gateway sees it reset
    }
    route.local_addr = std::move(*addr);
  } else {
    auto fallback = only_tunnel_route(maps);
    if (auto* count = std::get_if<std::size_t>(&fallback)) {
      log::warn(kTarget, "no IncomingConnection for stream with " + std::to_string(*count) + " tunnels, dropping",
                {log::field("stream_id", stream_id)});
      co_return;
    }
    route = std::move(std::get<Route>(fallback));
  }

  log::debug(kTarget, "routing stream to local service",
             {log::field("stream_id", stream_id), log::field("local_addr", route.local_addr)});
  try {
    // The visitor is made before the co_await: g++ 12 mishandles temporaries
    // with destructors inside a co_await expression.
    Visitor visitor(std::move(stream));
    RelayOutcome out = co_await proxy_stream(std::move(visitor), std::move(route.local_addr));
    if (out.request) print_request_log(route.label, out.request->method, out.request->path, out.status, out.elapsed_ms);
  } catch (...) {
    log::debug(kTarget, "proxy error: " + Error::from(std::current_exception()).message(),
               {log::field("stream_id", stream_id)});
  }
}

}  // namespace vx::manager
