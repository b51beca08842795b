#pragma once
// The loopback fixture of the C++ tests: an io_context run by one thread (as
// the program runs its relays) or by several (for ThreadSanitizer), a
// coroutine runner with a hang guard, loopback listeners and socket pairs,
// read and write helpers and a one-shot event.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "tests/support/co_require.hpp"

// <windows.h> (through Asio) defines `near` and `far` as empty macros; the
// socket pairs' ends carry those names.
#ifdef _WIN32
#undef near
#undef far
#endif

namespace vx::test {

namespace asio = boost::asio;
using asio::ip::tcp;
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Only a guard against hangs (sanitizer builds are slow); never a timing.
inline constexpr auto kHangGuard = std::chrono::seconds(180);

class IoFixture : public ::testing::Test {
 protected:
  // Three threads by default; a context built for one thread (concurrency
  // hint 1) is run by that one thread, as the program runs its workers.
  explicit IoFixture(int threads = 3)
      : io_(threads == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT), work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoFixture() override { stop_threads(); }

  // Stops the pool's threads and waits for them (once); a fixture whose
  // tests also run contexts of their own stops these first, so that no task
  // still finishing here posts to a context already gone.
  void stop_threads() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Runs a coroutine on the pool and waits for it; a hang aborts the process
  // with a message rather than blocking the test run.
  template <typename T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (f.wait_for(kHangGuard) != std::future_status::ready) {
      ADD_FAILURE() << "scenario did not finish";
      std::fprintf(stderr, "hang guard expired in %s\n",
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
      std::fflush(stderr);
      std::abort();
    }
    return f.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A listening socket on 127.0.0.1 at a free port.
inline tcp::acceptor listen_loopback(const asio::any_io_executor& ex) {
  tcp::acceptor a(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a;
}

inline std::string addr_of(const tcp::acceptor& a) {
  return "127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

// A loopback port on which nothing listens: held by a bound socket that
// does not listen, so connections are refused and no other test can take the
// port while it is held.
class ReservedPort {
 public:
  ReservedPort() : socket_(io_) {
    socket_.open(tcp::v4());
    socket_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

struct SocketPair {
  tcp::socket near;  // the test's side
  tcp::socket far;   // handed to the code under test
};

// A connected pair made at once (outside a coroutine).
inline SocketPair make_socket_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket near(io);
  near.connect(acceptor.local_endpoint());
  tcp::socket far = acceptor.accept();
  return SocketPair{std::move(near), std::move(far)};
}

inline asio::awaitable<SocketPair> socket_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor a = listen_loopback(ex);
  tcp::socket near(ex);
  co_await near.async_connect(a.local_endpoint(), asio::use_awaitable);
  tcp::socket far = co_await a.async_accept(asio::use_awaitable);
  co_return SocketPair{std::move(near), std::move(far)};
}

// Reads until end of input (or an error); returns what came.
template <typename Stream>
asio::awaitable<std::string> read_all(Stream& s) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

// Reads until `delim` has arrived; returns everything read so far.
template <typename Stream>
asio::awaitable<std::string> read_until_text(Stream& s, std::string& buffer, std::string_view delim) {
  auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buffer), std::string(delim), kNoThrow);
  std::string head = buffer.substr(0, ec ? buffer.size() : n);
  buffer.erase(0, head.size());
  co_return head;
}

template <typename Stream>
asio::awaitable<void> write_text(Stream& s, std::string_view text) {
  co_await asio::async_write(s, asio::buffer(text.data(), text.size()), asio::use_awaitable);
}

// A one-shot event between coroutines on any threads: wait() returns once
// set() has been called, before or after the wait began. One waiter.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : ch_(ex, 1) {}
  void set() { ch_.try_send(true); }
  asio::awaitable<void> wait() { co_await ch_.async_receive(kNoThrow); }

 private:
  vx::Channel<bool> ch_;
};

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace vx::test
