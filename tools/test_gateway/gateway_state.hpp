#pragma once
// The gateway-wide state behind TestGateway: one I/O context on one thread,
// so none of the protocol state needs a lock. Only the published state
// (records, counters, the control log) is shared with callers on other
// threads, under `mu`.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/as_tuple.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <variant>

#include "orvelline-protocol/src/message.hpp"
#include "tools/test_gateway/test_gateway.hpp"
#include "tools/test_gateway/text.hpp"

namespace vx::test_gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kControlLogMax = 10000;
inline constexpr std::size_t kStreamLogMax = 10000;

// The counters of Stats (all but last_error).
#define VX_GW_COUNTERS(X)                                                                          \
  X(clients_total) X(clients_connected) X(tunnels_open) X(streams_total) X(streams_open)           \
  X(bytes_to_client) X(bytes_from_client) X(frames_to_client) X(frames_from_client)                \
  X(syn_acks_received) X(fins_received) X(rsts_received) X(fins_sent) X(rsts_sent)                 \
  X(window_updates_sent) X(window_updates_received) X(pings_sent) X(pongs_received)                \
  X(pings_answered) X(control_received) X(control_invalid) X(unknown_stream_frames)                \
  X(flow_violations) X(protocol_errors) X(requests_held)

enum class C : int {
#define VX_GW_ENUM(name) name,
  VX_GW_COUNTERS(VX_GW_ENUM)
#undef VX_GW_ENUM
  count_
};

// Wakes every coroutine waiting on it. Waiters re-check their condition in a
// loop; everything runs on one thread, so no wake-up can be missed between
// the check and the wait.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  awaitable<void> wait() { co_await timer_.async_wait(nothrow); }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

struct Client;

// One tunnel: its public port and whose it is.
struct Tunnel {
  explicit Tunnel(const asio::any_io_executor& ex) : acceptor(ex) {}
  std::string id;
  std::string subdomain;
  std::string url;
  tcp::acceptor acceptor;
  std::uint64_t client_id = 0;
  bool open = true;
};

// A request an answer policy decides on.
using Request = std::variant<orvelline::AuthRequest, orvelline::TunnelRequest>;

// A request kept unanswered by AnswerPolicy::Hold.
struct HeldRequest {
  std::weak_ptr<Client> client;
  Request request;
};

struct TestGateway::Impl {
  explicit Impl(Options o);

  // --- set up before the thread starts; fixed afterwards
  // Options::io_threads: each context served by one thread of its own.
  // Declared before `io`: what `io` still holds when it is destroyed (the
  // connections) has its sockets there.
  std::vector<std::unique_ptr<asio::io_context>> conn_io;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> conn_work;
  std::vector<std::thread> conn_threads;
  unsigned conn_threads_done = 0;  // guarded by mu
  asio::io_context io;
  Options opts;
  tcp::acceptor listen_acceptor{io};
  tcp::acceptor admin_acceptor{io};
  tcp::endpoint listen_ep;
  std::optional<tcp::endpoint> admin_ep;
  std::thread thread;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::size_t block_size = 0;  // visitor read blocks

  // --- owned by the gateway thread
  bool stopping = false;
  std::uint64_t next_client_id = 1;
  std::uint64_t next_tunnel_id = 1;
  std::map<std::uint64_t, std::shared_ptr<Client>> live_clients;
  std::map<std::string, std::shared_ptr<Tunnel>> live_tunnels;  // by tunnel id
  std::vector<std::shared_ptr<tcp::socket>> admin_sockets;
  std::mt19937_64 rng{std::random_device{}()};
  AnswerPolicy auth_policy;
  AnswerPolicy tunnel_policy;
  AnnouncePolicy announce_policy;
  std::deque<HeldRequest> held;  // oldest first

  // --- shared with other threads
  std::array<std::atomic<std::uint64_t>, static_cast<int>(C::count_)> counters{};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::uint64_t version = 0;  // bumped on every published change
  std::string last_error;
  std::map<std::uint64_t, ClientInfo> client_records;
  std::vector<TunnelInfo> tunnel_records;  // in creation order
  std::deque<std::string> control_log;
  std::deque<StreamRecord> stream_log;
  std::uint64_t stream_log_dropped = 0;  // records that fell off the front
  bool run_returned = false;
  std::atomic<bool> stopped{false};

  // counters and published state
  void add(C c, std::uint64_t n = 1) { counters[static_cast<int>(c)].fetch_add(n, std::memory_order_relaxed); }
  void sub(C c, std::uint64_t n = 1) { counters[static_cast<int>(c)].fetch_sub(n, std::memory_order_relaxed); }
  template <typename F>
  void publish(F&& f) {
    {
      std::lock_guard lk(mu);
      f();
      ++version;
    }
    cv.notify_all();
  }
  void log(const std::string& line) {
    if (opts.on_log) opts.on_log(line);
  }
  void event(const ojson& j) {
    if (opts.on_event) opts.on_event(dump(j));
  }
  void protocol_error(const std::string& text) {
    add(C::protocol_errors);
    publish([&] { last_error = text; });
    log(text);
  }
  Stats stats() const;
  Received received_now(std::size_t n) const;

  template <typename Aw>
  void spawn(Aw&& aw) {
    asio::co_spawn(io, std::forward<Aw>(aw), [this](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log(std::string("internal error: ") + ex.what());
      }
    });
  }
  // Runs `aw` on the gateway thread and waits for its result.
  template <typename T>
  T run_sync(awaitable<T> aw, T when_stopped) {
    if (stopped.load()) return when_stopped;
    return asio::co_spawn(io, std::move(aw), asio::use_future).get();
  }

  // lifecycle (lifecycle.cpp)
  void start();
  void stop();
  void shutdown_all();
  awaitable<std::optional<tcp::socket>> accept_next(tcp::acceptor& acceptor);
  awaitable<void> accept_clients();
  std::shared_ptr<Client> newest_client();

  // answer policies (answers.cpp)
  AnswerPolicy take_policy(bool tunnel);
  AnnouncePolicy take_announce_policy();
  std::size_t release(bool tunnel, std::size_t n);

  // what the client sent on its streams (client.cpp): records are numbered
  // from the first one ever made; these run under `mu`.
  std::uint64_t add_stream_record(StreamRecord r);
  StreamRecord* stream_record(std::uint64_t seq);

  // tunnels and their public ports (public_ports.cpp)
  std::string generate_subdomain();
  void close_tunnel(const std::shared_ptr<Tunnel>& t, const std::string& reason);
  void send_tunnel_closed(Client& c, const std::string& tunnel_id, const std::string& reason);

  // admin port (admin.cpp)
  awaitable<void> accept_admin();
  awaitable<void> admin_session(std::shared_ptr<tcp::socket> sock);
  awaitable<std::string> run_command(std::string line, bool* quit);
  awaitable<PingResult> do_ping(std::chrono::milliseconds timeout);
  awaitable<std::optional<TunnelInfo>> do_wait_tunnel(std::size_t n, std::chrono::milliseconds timeout);
};

}  // namespace vx::test_gateway
