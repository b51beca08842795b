/*
 * Pairs each stream the gateway opens with the tunnel id announced for it, whichever of the two
 * arrives first, and hands the stream and its resolved route to a relay function. All mutable
 * state sits in a shared Core: claimed-later announcements, parked streams with their timers, the
 * tunnel table, the relay and the clock. stream() either claims a stored announcement or parks the
 * stream and spawns a wait that holds only a weak pointer to Core. announced() either releases a
 * parked stream or stores the announcement. A wait that runs out routes its stream through the
 * one-tunnel fallback.
 */
#include "orvelline-client/src/manager/routing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvelline-client/src/relay/relay_log.hpp"
#include "common/log.hpp"

namespace vx::manager {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "velmorix::tunnel_manager";

}  // namespace

StartRelay detached_relay() {
  // The relay runs as a detached coroutine on the stream's own executor, so the router returns at
  // once and the relay does not depend on the router staying alive.
  return [](orvelline::MuxStream stream, Route route) {
    auto ex = stream.get_executor();
    asio::co_spawn(ex, relay_and_log(std::move(stream), std::move(route.local_addr), std::move(route.label), kTarget),
                   asio::detached);
  };
}

StreamRouter::StreamRouter(asio::any_io_executor loop, const TunnelTable& tunnels, StartRelay relay,
                           AnnouncementTable announcements, std::function<Clock::time_point()> now)
    : loop_(std::move(loop)),
      core_(std::make_shared<Core>(Core{&tunnels, std::move(relay), std::move(announcements), std::move(now), {}})) {}

StreamRouter::~StreamRouter() {
  // The waits end without routing (their core is gone); the streams drop.
  for (auto& [id, w] : core_->waiting) w.timer->cancel();
}

void StreamRouter::stream(orvelline::MuxStream stream) {
  const std::uint32_t id = stream.id();
  // An announcement that came first is taken out of the table here, and the stream is routed
  // synchronously without any timer.
  if (std::optional<std::string> tunnel_id = core_->announcements.take(id, core_->now())) {
    core_->route(std::move(stream), &*tunnel_id);
    return;
  }
  // The timer is shared between the waiting entry, so announced() can cancel it, and the wait
  // coroutine, which keeps it alive until the wait ends.
  auto timer = std::make_shared<asio::steady_timer>(loop_, kAnnouncementWait);
  // A second stream with the same id replaces the first, whose stream is dropped; the old timer
  // still fires, but expire() sees a different timer and does nothing.
  core_->waiting.insert_or_assign(id, Waiting{std::move(stream), timer});
  // The values are parameters, not lambda captures, so they are copied into the coroutine frame
  // and outlive the temporary lambda.
  auto wait = [](std::weak_ptr<Core> core, std::uint32_t id,
                 std::shared_ptr<asio::steady_timer> timer) -> asio::awaitable<void> {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // announced in time, or the router is gone
    // The timer's address identifies this particular wait for expire().
    if (auto c = core.lock()) c->expire(id, timer.get());
  };
  asio::co_spawn(loop_, wait(core_, id, std::move(timer)), asio::detached);
}

void StreamRouter::announced(std::uint32_t stream_id, std::string tunnel_id) {
  auto it = core_->waiting.find(stream_id);
  if (it == core_->waiting.end()) {
    core_->announcements.insert(stream_id, std::move(tunnel_id), core_->now());
    return;
  }
  // The stream is moved out before erase destroys the entry; cancelling the timer makes its wait
  // end with an error code and return.
  orvelline::MuxStream stream = std::move(it->second.stream);
  it->second.timer->cancel();
  core_->waiting.erase(it);
  core_->route(std::move(stream), &tunnel_id);
}

void StreamRouter::Core::expire(std::uint32_t id, const asio::steady_timer* timer) {
  auto it = waiting.find(id);
  // A wait whose stream was announced just as its timer ran out, or that a
  // later stream of the same id replaced, has nothing to do.
  if (it == waiting.end() || it->second.timer.get() != timer) return;
  orvelline::MuxStream stream = std::move(it->second.stream);
  waiting.erase(it);
  route(std::move(stream), nullptr);
}

// A null tunnel_id means no announcement came in time. For example, with two tunnels only_route()
// returns 2, and the stream is dropped with the warning "...with 2 tunnels, dropping".
void StreamRouter::Core::route(orvelline::MuxStream stream, const std::string* tunnel_id) {
  const std::uint32_t stream_id = stream.id();
  Route route;
  if (tunnel_id) {
    std::optional<Route> found = tunnels->route(*tunnel_id);
    if (!found) {
      log::warn(kTarget, "no local address for stream", {log::field("stream_id", stream_id)});
      return;  // the stream is dropped: the gateway sees it reset
    }
    route = std::move(*found);
  } else {
    auto fallback = tunnels->only_route();
    if (auto* count = std::get_if<std::size_t>(&fallback)) {
      log::warn(kTarget, "no IncomingConnection for stream with " + std::to_string(*count) + " tunnels, dropping",
                {log::field("stream_id", stream_id)});
      return;
    }
    route = std::move(std::get<Route>(fallback));
  }
  log::debug(kTarget, "routing stream to local service",
             {log::field("stream_id", stream_id), log::field("local_addr", route.local_addr)});
  // The relay takes ownership of both the stream and the route.
  relay(std::move(stream), std::move(route));
}

}  // namespace vx::manager
