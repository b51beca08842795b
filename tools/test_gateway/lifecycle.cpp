// The gateway's life: binding its ports, the thread, accepting clients,
// stopping.
#include <boost/asio/post.hpp>

#include "platform/socket_move.hpp"
#include "common/error.hpp"
#include "tools/test_gateway/client.hpp"

namespace vx::test_gateway {

// Clamps the options before anything uses them: for example a read_size of 1000 becomes 4096, and
// a window_update_threshold of 0 becomes 1, capped at half the initial stream window.
TestGateway::Impl::Impl(Options o) : opts(std::move(o)) {
  if (opts.read_size < 4096) opts.read_size = 4096;
  if (opts.read_size > ov::MAX_FRAME_PAYLOAD) opts.read_size = ov::MAX_FRAME_PAYLOAD;
  if (opts.queue_limit < 64 * 1024) opts.queue_limit = 64 * 1024;
  if (opts.window_update_threshold == 0) opts.window_update_threshold = 1;
  if (opts.window_update_threshold > kInitialStreamWindow / 2) opts.window_update_threshold = kInitialStreamWindow / 2;
  // Read blocks come from the program's block pool; a power-of-two read size
  // gives up a few bytes so that the block stays in its size class.
  block_size = ov::pooled_block_size(opts.read_size);
  // A reply option wins over the matching reject option; with neither set, the policy keeps its
  // default value.
  if (opts.auth_reply) {
    auth_policy = AnswerPolicy::reply(*opts.auth_reply);
  } else if (opts.reject_auth) {
    auth_policy = AnswerPolicy::reject(*opts.reject_auth);
  }
  if (opts.tunnel_reply) {
    tunnel_policy = AnswerPolicy::reply(*opts.tunnel_reply);
    tunnel_policy.open_tunnel = false;
  } else if (opts.reject_tunnel) {
    tunnel_policy = AnswerPolicy::reject(*opts.reject_tunnel);
  }

  // Each step runs only if the one before succeeded, and the first error throws vx::Error naming
  // the address; reuse_address lets the port be bound again while old connections from an earlier
  // run linger.
  const auto bind = [](tcp::acceptor& acc, const tcp::endpoint& ep, const char* what) {
    boost::system::error_code ec;
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw vx::Error(std::string("cannot listen on the ") + what + " address " + endpoint_text(ep) + ": " +
                            ec.message());
  };
  const auto lep = parse_endpoint(opts.listen, "listen");
  bind(listen_acceptor, lep, "listen");
  // Reads back the bound endpoint, so a listen address with port 0 reports the port the system
  // actually chose.
  listen_ep = listen_acceptor.local_endpoint();
  if (!opts.admin.empty()) {
    const auto aep = parse_endpoint(opts.admin, "admin");
    // A non-loopback admin address throws before anything is bound to it.
    if (!aep.address().is_loopback()) {
      throw vx::Error("the admin port must be on a loopback address, not " + opts.admin);
    }
    bind(admin_acceptor, aep, "admin");
    admin_ep = admin_acceptor.local_endpoint();
  }
}

void TestGateway::Impl::start() {
  // Each connection context runs on its own thread; when run() returns, the thread counts itself
  // under mu and notifies cv, so stop() can wait for all of them with a timeout.
  for (unsigned i = 0; i < opts.io_threads; ++i) {
    conn_io.push_back(std::make_unique<asio::io_context>(1));
    conn_work.push_back(asio::make_work_guard(*conn_io.back()));
    conn_threads.emplace_back([this, &ctx = *conn_io.back()] {
      ctx.run();
      {
        std::lock_guard lk(mu);
        ++conn_threads_done;
      }
      cv.notify_all();
    });
  }
  // The work guard keeps io.run() from returning while the accept loops sit idle; stop() resets it
  // to let the run end.
  work.emplace(asio::make_work_guard(io));
  spawn(accept_clients());
  if (admin_ep) spawn(accept_admin());
  thread = std::thread([this] {
    io.run();
    {
      std::lock_guard lk(mu);
      run_returned = true;
    }
    cv.notify_all();
  });
}

void TestGateway::Impl::stop() {
  // The exchange makes stop() run once: a second call returns at once, and run_sync sees stopped
  // and skips the gateway thread.
  if (stopped.exchange(true)) return;
  // Posted so that shutdown_all runs on the gateway thread, which owns the unlocked protocol
  // state.
  asio::post(io, [this] { shutdown_all(); });
  work.reset();
  {
    std::unique_lock lk(mu);
    // Waits up to 5 s for io.run() to return on its own; if it does not, io.stop() abandons any
    // handlers still pending.
    if (!cv.wait_for(lk, std::chrono::seconds(5), [&] { return run_returned; })) {
      lk.unlock();
      io.stop();
    }
  }
  if (thread.joinable()) thread.join();
  // The I/O threads end once the closes and aborted operations that the
  // connections' ends sent there have run (bounded like the gateway's own).
  conn_work.clear();
  {
    std::unique_lock lk(mu);
    // Same bounded wait for the connection threads, which only finish once conn_work is cleared.
    if (!cv.wait_for(lk, std::chrono::seconds(5), [&] { return conn_threads_done == conn_threads.size(); })) {
      lk.unlock();
      for (auto& c : conn_io) c->stop();
    }
  }
  for (auto& t : conn_threads) t.join();
  conn_threads.clear();
}

void TestGateway::Impl::shutdown_all() {
  stopping = true;
  boost::system::error_code ec;
  listen_acceptor.close(ec);
  admin_acceptor.close(ec);
  for (auto& s : admin_sockets) s->close(ec);
  admin_sockets.clear();
  // Iterates over copies, so ending a client or closing a tunnel can change the live maps without
  // breaking the loop.
  auto clients = live_clients;
  for (auto& [id, c] : clients) c->end("the gateway stopped", false);
  auto tunnels = live_tunnels;
  for (auto& [id, t] : tunnels) close_tunnel(t, "the gateway stopped");
}

std::shared_ptr<Client> TestGateway::Impl::newest_client() {
  // Ids only grow, so walking the map in reverse tries the highest id first; closed clients and
  // clients waiting to close after a flush are skipped, and nullptr means none qualifies.
  for (auto it = live_clients.rbegin(); it != live_clients.rend(); ++it) {
    if (it->second->open && !it->second->shut_after_flush) return it->second;
  }
  return nullptr;
}

// The next connection on `acceptor`; nothing once the gateway stops or the
// acceptor is closed. Other failures (e.g. out of descriptors) pause briefly
// and try again.
awaitable<std::optional<tcp::socket>> TestGateway::Impl::accept_next(tcp::acceptor& acceptor) {
  while (!stopping) {
    auto [ec, sock] = co_await acceptor.async_accept(nothrow);
    // An abort or a stopping gateway ends the loop; any other error waits 50 ms and tries again.
    if (stopping || ec == asio::error::operation_aborted) break;
    if (!ec) co_return std::move(sock);
    asio::steady_timer pause(io);
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(nothrow);
  }
  co_return std::nullopt;
}

awaitable<void> TestGateway::Impl::accept_clients() {
  for (;;) {
    std::optional<tcp::socket> accepted = co_await accept_next(listen_acceptor);
    if (!accepted) break;
    tcp::socket sock = std::move(*accepted);
    boost::system::error_code oec;
    sock.set_option(tcp::no_delay(true), oec);
    const auto rep = sock.remote_endpoint(oec);
    // A peer that has already gone makes remote_endpoint fail; its socket is dropped and no client
    // id is used up.
    if (oec) continue;
    // Round robin by id: with 2 contexts, client 5 goes to context 1; with no I/O threads the
    // socket stays on io.
    const std::size_t io_index = conn_io.empty() ? 0 : next_client_id % conn_io.size();
    if (!conn_io.empty()) vx::move_socket(sock, conn_io[io_index]->get_executor());
    auto c = std::make_shared<Client>(*this, std::move(sock), next_client_id++);
    c->io_index = io_index;
    c->remote = endpoint_text(rep);
    c->remote_ip = rep.address().to_string();
    live_clients[c->id] = c;
    add(C::clients_total);
    add(C::clients_connected);
    publish([&] {
      ClientInfo info;
      info.id = c->id;
      info.remote = c->remote;
      client_records[c->id] = std::move(info);
    });
    ojson e;
    e["event"] = "client_connected";
    e["client"] = c->id;
    e["remote"] = c->remote;
    event(e);
    // Both coroutines start on the gateway thread, and each keeps the client alive while it runs.
    spawn([c] { return c->reader(); });
    spawn([c] { return c->writer(); });
  }
}

Stats TestGateway::Impl::stats() const {
  Stats s;
// One relaxed load per counter; last_error is read afterwards under mu, so the two are not a
// single snapshot.
#define VX_GW_LOAD(name) s.name = counters[static_cast<int>(C::name)].load(std::memory_order_relaxed);
  VX_GW_COUNTERS(VX_GW_LOAD)
#undef VX_GW_LOAD
  std::lock_guard lk(mu);
  s.last_error = last_error;
  return s;
}

}  // namespace vx::test_gateway
