#include "orvelline-client/src/manager/event_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>

#include "orvelline-client/src/console/console.hpp"
#include "orvelline-client/src/gateway/gateway.hpp"
#include "orvelline-client/src/manager/negotiation.hpp"
#include "orvelline-client/src/manager/routing.hpp"
#include "common/log.hpp"

namespace vx::manager {
namespace {

namespace asio = boost::asio;
using orvelline::ControlMessage;
using orvelline::Session;

constexpr std::string_view kTarget = "velmorix::tunnel_manager";
constexpr auto kDisconnectPause = std::chrono::milliseconds(200);

std::string error_text(const std::exception_ptr& p) { return Error::from(p).message(); }

// The one tunnel request sent and not yet answered.
struct PendingRequest {
  std::string protocol;
  std::uint16_t local_port = 0;
  std::string local_host;
  ReplySender<TunnelInfo> reply;
};

class EventLoop {
 public:
  EventLoop(Session session, ManagerOptions options, std::shared_ptr<TunnelManager::CommandChannel> commands)
      : session_(std::move(session)), options_(std::move(options)), commands_(std::move(commands)) {}

  asio::awaitable<void> run() {
    control_ = session_.take_control_rx();
    incoming_ = session_.take_incoming_rx();
    auto ex = co_await asio::this_coro::executor;
    std::unique_ptr<DirectPath> direct;
    if (options_.direct_path) direct = options_.direct_path(ex);
    router_ = std::make_unique<StreamRouter>(ex, tunnels_);
    p2p_ = std::make_unique<DirectNegotiation>(
        tunnels_, options_.p2p_domain, options_.nat_traversal, std::move(direct),
        [this](ControlMessage m) { return session_.send_control(std::move(m)); });
    while (end_ == End::Running) co_await turn();
    finish();
  }

 private:
  // The next command; nothing once every handle is gone. A cancelled wait
  // throws and takes nothing.
  asio::awaitable<std::optional<ManagerCommand>> next_command() {
    auto [ec, command] = co_await commands_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::nullopt;
    if (ec) throw boost::system::system_error(ec);
    co_return std::move(command);
  }

  // One wait on the three sources. The waits that lose are cancelled; one
  // that completed before its cancellation took effect still delivers, and
  // every delivered item is handled, in the order the waits completed.
  asio::awaitable<void> turn() {
    auto ex = co_await asio::this_coro::executor;
    auto [order, command_ex, command, control_ex, message, incoming_ex, stream] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, next_command(), asio::deferred),
                                                         asio::co_spawn(ex, control_.recv(), asio::deferred),
                                                         asio::co_spawn(ex, incoming_.recv(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    for (std::size_t which : order) {
      if (end_ != End::Running) break;
      if (which == 0 && !command_ex) {
        if (!command) {
          end(End::HandlesGone);  // nothing is sent
        } else {
          co_await handle(std::move(*command));
        }
      } else if (which == 1 && !control_ex) {
        if (!message) {
          end(End::ServerGone);
        } else {
          co_await handle(std::move(*message));
        }
      } else if (which == 2 && !incoming_ex) {
        // The session ends both of its sources at once: the end of either
        // one is the connection's end.
        if (!stream) {
          end(End::ServerGone);
        } else {
          router_->stream(std::move(*stream));
        }
      } else if (order[0] == which) {
        // The first wait failed on its own (the others were cancelled by the
        // group): it would fail again at once, so its source has ended.
        end(which == 0 ? End::HandlesGone : End::ServerGone);
      }
    }
  }

  // Why the loop ends.
  enum class End { Running, HandlesGone, ServerGone, Disconnected };

  void end(End why) { end_ = why; }

  // The loop's end: later commands fail "tunnel manager shut down", queued
  // ones lose their replies.
  void finish() {
    commands_->close();
    if (end_ == End::ServerGone) {
      if (pending_) {
        PendingRequest p = std::move(*pending_);
        pending_.reset();
        p.reply.send(Error("server disconnected"));
      }
      log::info(kTarget, "server disconnected");
    }
    log::debug(kTarget, "tunnel manager event loop ended");
    if (disconnect_reply_) disconnect_reply_.send(Done{});
  }

  // ---- commands ----

  asio::awaitable<void> handle(ManagerCommand command) {
    if (auto* c = std::get_if<AddTunnel>(&command)) {
      co_await add_tunnel(std::move(*c));
    } else if (auto* c = std::get_if<RemoveTunnel>(&command)) {
      co_await remove_tunnel(std::move(*c));
    } else if (auto* c = std::get_if<ListTunnels>(&command)) {
      c->reply.send(tunnels_.infos());
    } else if (auto* c = std::get_if<EnableP2p>(&command)) {
      co_await guarded(p2p_->enable(std::move(*c)));
    } else if (auto* c = std::get_if<Disconnect>(&command)) {
      co_await disconnect(std::move(*c));
    }
  }

  asio::awaitable<void> add_tunnel(AddTunnel c) {
    if (pending_) {
      c.reply.send(Error("another tunnel request is already in progress"));
      co_return;
    }
    // Messages are made before the co_await: g++ 12 mishandles temporaries
    // with destructors inside a co_await expression.
    ControlMessage request(tunnel_request(c.protocol, std::move(c.subdomain), c.local_port));
    try {
      co_await session_.send_control(std::move(request));
    } catch (...) {
      c.reply.send(Error("failed to send tunnel request: " + error_text(std::current_exception())));
      co_return;
    }
    pending_ = PendingRequest{std::move(c.protocol), c.local_port, std::move(c.local_host), std::move(c.reply)};
  }

  asio::awaitable<void> remove_tunnel(RemoveTunnel c) {
    std::optional<std::string> subdomain = co_await leave(c.tunnel_id);
    if (!subdomain) {
      c.reply.send(Error("tunnel not found"));
      co_return;
    }
    print_tunnel_disconnected(*subdomain);
    try {
      ControlMessage close(orvelline::TunnelClose{c.tunnel_id});
      co_await session_.send_control(std::move(close));
    } catch (...) {
      // The tunnel is gone here either way.
    }
    c.reply.send(Done{});
  }

  asio::awaitable<void> disconnect(Disconnect c) {
    std::vector<std::string> subdomains;
    for (const auto& t : tunnels_) subdomains.push_back(t.info.subdomain);
    print_disconnected(subdomains);
    p2p_->stop_servers();
    for (const auto& t : tunnels_) {
      try {
        ControlMessage close(orvelline::TunnelClose{t.info.tunnel_id});
        co_await session_.send_control(std::move(close));
      } catch (...) {
        log::warn(kTarget, "failed to send TunnelClose on disconnect: " + error_text(std::current_exception()),
                  {log::field("tid", t.info.tunnel_id)});
      }
    }
    try {
      std::string reason = "client disconnect";
      co_await session_.go_away(std::move(reason));
    } catch (...) {
      // Nothing more can be told to a session that no longer sends.
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, kDisconnectPause);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    disconnect_reply_ = std::move(c.reply);
    end(End::Disconnected);
  }

  // ---- control messages ----

  asio::awaitable<void> handle(ControlMessage message) {
    if (message.is<orvelline::TunnelResponse>()) {
      if (auto id = tunnel_response(message)) co_await guarded(p2p_->automatic(std::move(*id)));
    } else if (message.is<orvelline::HeartbeatAck>()) {
      log::debug(kTarget, "heartbeat ack");
    } else if (message.is<orvelline::UsageUpdate>()) {
      // Usage counters are not shown.
    } else if (auto* m = message.get_if<orvelline::IncomingConnection>()) {
      router_->announced(m->stream_id, std::move(m->tunnel_id));
    } else if (auto* m = message.get_if<orvelline::TunnelClosed>()) {
      log::warn(kTarget, "tunnel closed by server",
                {log::field("tunnel_id", m->tunnel_id), log::field("reason", m->reason)});
      co_await leave(m->tunnel_id);
    } else if (co_await handled_by_p2p(message)) {
      // The direct path's messages.
    } else if (log::enabled(kTarget, log::Level::Debug)) {
      // The direct-path messages too when this build has no direct path.
      log::debug(kTarget, "unhandled control message", {log::field("other", message.diagnostic())});
    }
    co_return;
  }

  // Takes the tunnel out of the table (its routes, key and transport go with
  // its record) and off the direct-path servers, so that visitors who still
  // know the direct address cannot reach it either. Its subdomain; nothing
  // when the tunnel is not known.
  asio::awaitable<std::optional<std::string>> leave(const std::string& tunnel_id) {
    std::optional<TunnelRecord> gone = tunnels_.remove(tunnel_id);
    if (!gone) co_return std::nullopt;
    std::string subdomain = gone->info.subdomain;
    co_await guarded(p2p_->forget(tunnel_id, subdomain));
    co_return subdomain;
  }

  // A direct-path step that throws (it should not) is logged; the loop goes on.
  asio::awaitable<void> guarded(asio::awaitable<void> step) {
    std::exception_ptr failed;
    try {
      co_await std::move(step);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) log::warn(kTarget, "direct path step failed: " + error_text(failed));
  }

  asio::awaitable<bool> handled_by_p2p(const ControlMessage& message) {
    bool handled = false;
    std::exception_ptr failed;
    try {
      handled = co_await p2p_->handle(message);
    } catch (...) {
      failed = std::current_exception();
      handled = true;
    }
    if (failed) log::warn(kTarget, "direct path step failed: " + error_text(failed));
    co_return handled;
  }

  // The pending request's answer; the new tunnel's id when one was added.
  std::optional<std::string> tunnel_response(const ControlMessage& message) {
    if (!pending_) {
      log::debug(kTarget, "received TunnelResponse with no pending request");
      return std::nullopt;
    }
    PendingRequest p = std::move(*pending_);
    pending_.reset();
    TunnelInfo info;
    auto judged = judge_tunnel_response(message);
    if (auto* assigned = std::get_if<TunnelAssignment>(&judged)) {
      info.tunnel_id = std::move(assigned->tunnel_id);
      info.subdomain = std::move(assigned->subdomain);
      info.url = std::move(assigned->url);
    } else if (const auto& response = *message.get_if<orvelline::TunnelResponse>(); response.success) {
      // Unlike command mode, the manager takes a success without its texts:
      // each missing one is the empty text (a missing id is the empty id).
      info.tunnel_id = response.tunnel_id.value_or("");
      info.subdomain = response.subdomain.value_or("");
      info.url = response.url.value_or("");
    } else {
      p.reply.send(std::get<Error>(std::move(judged)));
      return std::nullopt;
    }
    info.protocol = std::move(p.protocol);
    info.local_port = p.local_port;
    info.local_host = std::move(p.local_host);
    tunnels_.add(info);
    std::string id = info.tunnel_id;
    p.reply.send(std::move(info));
    return id;  // the automatic direct-path attempt follows
  }

  Session session_;
  ManagerOptions options_;
  std::shared_ptr<TunnelManager::CommandChannel> commands_;
  orvelline::ControlReceiver control_;
  orvelline::IncomingReceiver incoming_;
  TunnelTable tunnels_;  // in the order they were added
  std::optional<PendingRequest> pending_;
  std::unique_ptr<StreamRouter> router_;    // on tunnels_
  std::unique_ptr<DirectNegotiation> p2p_;  // on tunnels_
  ReplySender<Done> disconnect_reply_;
  End end_ = End::Running;
};

}  // namespace

asio::awaitable<void> run_event_loop(Session session, ManagerOptions options,
                                     std::shared_ptr<TunnelManager::CommandChannel> commands) {
  auto keep = commands;
  try {
    EventLoop loop(std::move(session), std::move(options), std::move(commands));
    co_await loop.run();
  } catch (...) {
    // Nothing in the loop throws; should anything, the manager still ends
    // the way every caller can see.
    log::debug(kTarget, "tunnel manager event loop ended");
    keep->close();
  }
}

}  // namespace vx::manager
