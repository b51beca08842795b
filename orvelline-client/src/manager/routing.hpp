#pragma once
// Routing of incoming streams: the gateway opens a stream for every visitor
// and announces separately (IncomingConnection) which tunnel it belongs to.
// The loop's StreamRouter pairs the two: a stream whose announcement came
// first is routed at once; one that came first waits (a timer, never a
// blocked loop) up to kAnnouncementWait for it, then takes the one-tunnel
// fallback. The relay is started with the route resolved from the loop's
// tunnel table.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "orvelline-client/src/manager/announcements.hpp"
#include "orvelline-client/src/manager/tunnel_table.hpp"
#include "orvelline-protocol/src/stream.hpp"

namespace vx::manager {

// How long a stream that came before its announcement waits for it.
inline constexpr std::chrono::milliseconds kAnnouncementWait{100};

// Relays a routed stream and shows its console line; never throws.
using StartRelay = std::function<void(orvelline::MuxStream stream, Route route)>;
// The program's: a detached relay on the stream's executor.
StartRelay detached_relay();

// Lives on the loop's executor; every call is made there. A stream that
// cannot be routed is dropped, which resets it; so are the streams still
// waiting when the router goes.
class StreamRouter {
 public:
  using Clock = AnnouncementTable::Clock;

  // `tunnels` must outlive the router. `now` is the announcements' clock,
  // replaceable in tests.
  StreamRouter(boost::asio::any_io_executor loop, const TunnelTable& tunnels, StartRelay relay = detached_relay(),
               AnnouncementTable announcements = AnnouncementTable(),
               std::function<Clock::time_point()> now = &Clock::now);
  ~StreamRouter();
  StreamRouter(const StreamRouter&) = delete;
  StreamRouter& operator=(const StreamRouter&) = delete;

  // A stream the gateway opened.
  void stream(orvelline::MuxStream stream);
  // The gateway's IncomingConnection.
  void announced(std::uint32_t stream_id, std::string tunnel_id);

  // Announcements not claimed yet (bounded by the table), streams waiting.
  std::size_t announcements() const noexcept { return core_->announcements.size(); }
  std::size_t waiting() const noexcept { return core_->waiting.size(); }

 private:
  struct Waiting {
    orvelline::MuxStream stream;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  // What the wait timers reach while the router lives.
  struct Core {
    const TunnelTable* tunnels;
    StartRelay relay;
    AnnouncementTable announcements;
    std::function<Clock::time_point()> now;
    std::unordered_map<std::uint32_t, Waiting> waiting;

    void route(orvelline::MuxStream stream, const std::string* tunnel_id);
    void expire(std::uint32_t stream_id, const boost::asio::steady_timer* timer);
  };

  boost::asio::any_io_executor loop_;
  std::shared_ptr<Core> core_;
};

}  // namespace vx::manager
