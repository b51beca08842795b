#include "orvelline-client/src/command_mode/tunnel.hpp"

#include "orvelline-client/src/gateway/gateway.hpp"

#include "common/executor.hpp"
#include "orvelline-client/src/console/console.hpp"
#include "orvelline-client/src/relay/relay_log.hpp"
#include "platform/interrupt.hpp"
#include "common/log.hpp"
#include "platform/terminal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <exception>
#include <variant>

namespace vx {
namespace {

namespace asio = boost::asio;
using orvelline::ControlMessage;
using orvelline::MuxStream;
using orvelline::Session;

constexpr std::string_view kTarget = "velmorix::tunnel";

// What the loop does with one control message; false ends the loop.
bool handle_control(const ControlMessage& msg) {
  if (msg.is<orvelline::HeartbeatAck>()) {
    log::debug(kTarget, "heartbeat ack received");
  } else if (auto* ic = msg.get_if<orvelline::IncomingConnection>()) {
    log::debug(kTarget, "incoming connection notification",
               {log::field("tunnel_id", ic->tunnel_id), log::field("stream_id", ic->stream_id)});
  } else if (auto* tc = msg.get_if<orvelline::TunnelClosed>()) {
    print_warning("Tunnel closed: " + tc->reason);
    return false;
  } else if (auto* uu = msg.get_if<orvelline::UsageUpdate>()) {
    log::debug(kTarget, "usage update",
               {log::field("requests_count", uu->requests_count), log::field("bytes_in", uu->bytes_in),
                log::field("bytes_out", uu->bytes_out)});
  } else if (log::enabled(kTarget, log::Level::Debug)) {
    log::debug(kTarget, "unhandled control message", {log::field("other", msg.diagnostic())});
  }
  return true;
}

// The relay runs detached on its stream's executor (the session's thread; a
// relay that carries bulk moves on to a relay thread).
void spawn_relay(MuxStream stream, const std::string& local_addr, const std::string& label) {
  const std::uint32_t id = stream.id();
  log::debug(kTarget, "accepted incoming stream, spawning proxy", {log::field("stream_id", id)});
  auto ex = stream.get_executor();
  asio::co_spawn(ex, relay_and_log(std::move(stream), local_addr, label, kTarget), asio::detached);
}

// Runs on a strand: the two waits and their cancellation never run at the
// same time on different threads.
asio::awaitable<void> serve_receivers(orvelline::ControlReceiver& control, orvelline::IncomingReceiver& incoming,
                                      const std::string& local_addr, const std::string& label) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Wait for whichever comes first. When both have something by the time
    // the other is cancelled, both results are used: nothing taken is lost.
    auto [order, control_ex, message, incoming_ex, stream] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, control.recv(), asio::deferred),
                                                         asio::co_spawn(ex, incoming.recv(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    bool control_done = !control_ex;
    bool incoming_done = !incoming_ex;
    // The winner's own failure (not a cancellation) ends the loop.
    if ((order[0] == 0 && control_ex) || (order[0] == 1 && incoming_ex)) co_return;

    for (std::size_t which : order) {
      if (which == 0 && control_done) {
        if (!message) co_return;  // the session has ended
        if (!handle_control(*message)) co_return;
      } else if (which == 1 && incoming_done) {
        if (!stream) co_return;  // the session has ended
        spawn_relay(std::move(*stream), local_addr, label);
      }
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
}

// Ctrl+C, watched from before the tunnel block is shown: a press as soon as
// it appears is queued for the race below instead of ending the process.
using CtrlC = os::InterruptWatch;

// The control loop as one branch of the race against Ctrl+C: 0 when it ended.
asio::awaitable<int> control_branch(Session& session, std::string local_addr, std::string label) {
  co_await control_loop(session, std::move(local_addr), std::move(label));
  co_return 0;
}

asio::awaitable<int> ctrl_c_branch(CtrlC& ctrl_c) {
  try {
    // Failing to watch for Ctrl+C counts as Ctrl+C.
    if (ctrl_c.watching()) co_await ctrl_c.wait();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    // So does a failed wait.
  }
  co_return 1;
}

// Branch 0: the control loop ended; branch 1: Ctrl+C.
asio::awaitable<std::size_t> race_ctrl_c(Session& session, std::string local_addr, std::string label, CtrlC& ctrl_c) {
  using namespace asio::experimental::awaitable_operators;
  auto winner =
      co_await (control_branch(session, std::move(local_addr), std::move(label)) || ctrl_c_branch(ctrl_c));
  co_return winner.index();
}

}  // namespace

asio::awaitable<void> control_loop(Session& session, std::string local_addr, std::string label) {
  orvelline::ControlReceiver control = session.take_control_rx();
  orvelline::IncomingReceiver incoming = session.take_incoming_rx();
  try {
    auto strand = make_serial_executor(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, serve_receivers(control, incoming, local_addr, label), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the race against Ctrl+C was lost
    log::debug(kTarget, std::string("control loop ended: ") + e.what());
  } catch (const std::exception& e) {
    log::debug(kTarget, std::string("control loop ended: ") + e.what());
  }
}

asio::awaitable<void> run_tunnel(std::optional<std::string> subdomain, std::string server, ApiKey api_key,
                                 std::string local_host, std::uint16_t local_port, std::string kind) {
  const std::string local_addr = local_host + ":" + std::to_string(local_port);

  std::optional<GatewayConnection> connection;
  try {
    connection.emplace(co_await connect_to_gateway(std::move(server), std::move(api_key)));
  } catch (...) {
    Error e = Error::from(std::current_exception());
    print_error("Authentication failed: " + e.message());
    throw;
  }
  Session session = std::move(connection->session);
  connection.reset();

  std::optional<TunnelAssignment> tunnel;
  try {
    tunnel = co_await request_tunnel(session, "http", std::move(subdomain), local_port);
  } catch (...) {
    Error e = Error::from(std::current_exception());
    print_error("Tunnel request failed: " + e.message());
    throw;
  }

  // The race runs on a strand of its own (the loser's cancellation must not
  // run beside the winner's completion on another thread).
  auto strand = make_serial_executor(co_await asio::this_coro::executor);
  CtrlC ctrl_c(strand);
  print_tunnel_established(tunnel->url, tunnel->subdomain, kind, local_host, local_port);
  const std::size_t winner = co_await asio::co_spawn(
      strand, race_ctrl_c(session, local_addr, tunnel->subdomain, ctrl_c), asio::use_awaitable);
  if (winner == 0) {
    print_error("Connection to server lost");
  } else {
    term::write_stderr("\n  Shutting down gracefully...\n");
    try {
      co_await session.go_away("client disconnect");
    } catch (...) {
      // Best effort: a session that can no longer send has nothing to tell.
    }
  }
}

}  // namespace vx
