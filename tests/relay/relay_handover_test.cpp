// A relay of a gateway stream starts beside the session's socket and moves
// to its stream's own thread once it carries bulk, or once the session's
// thread is busy: a short exchange never runs there, a download, an upload
// and both at once move (also while one direction waits for room to write),
// so do small requests beside a busy session thread, and every byte arrives
// in order with the outcome counted over both parts.
// g++ 12 reports a false -Wmismatched-new-delete for coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tests/support/fake_gateway.hpp"
#include "orvelline-client/src/relay/relay.hpp"
#include "orvelline-protocol/src/session.hpp"
#include "platform/socket_move.hpp"
#include "tests/support/loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace vx {
namespace {

using namespace vx::test;
using namespace boost::asio::experimental::awaitable_operators;

// The stream's own thread: counts the handlers it ran, as it runs them.
struct BulkThread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::atomic<std::size_t> handled{0};
  std::thread thread{[this] {
    while (io.run_one()) ++handled;
  }};
  ~BulkThread() { stop(); }
  void stop() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4093 + seed) & 0xff);
  return s;
}

struct HandoverCase {
  const char* name;
  std::size_t upload;    // bytes the visitor sends behind its request line
  std::size_t download;  // bytes the service sends behind its status line
  bool echo;             // the service sends back what it reads, as it reads it
  bool moves;            // the relay is expected on the stream's thread
  // The visitor reads only once it has sent everything, and the stream's
  // window is small: the answer's write soon waits for window.
  bool send_first = false;
  // The session's thread is kept busy meanwhile, and the visitor's bytes
  // come in small pieces, a little apart: requests of a keep-alive
  // connection beside a busy session thread.
  bool busy = false;
};

constexpr std::uint32_t kId = 1;
const std::string kRequestLine = "PUT /data HTTP/1.1\r\n";
const std::string kStatusLine = "HTTP/1.1 200 OK\r\n";

asio::awaitable<void> relay_through_session(HandoverCase c, asio::any_io_executor bulk,
                                            const std::atomic<std::size_t>& bulk_handled) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor service = listen_loopback(ex);
  auto pair = co_await socket_pair();  // near: the gateway; far: the client's connection
  if (c.send_first) {
    // Small buffers on the way, so that a stalled upload soon stalls the visitor.
    pair.near.set_option(asio::socket_base::send_buffer_size(64 * 1024));
    pair.far.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  }
  orvelline::SessionConfig config;
  config.streams = {bulk};
  config.streams_start_on_io = true;
  if (c.send_first) config.initial_stream_window = 64 * 1024;
  orvelline::Session session =
      orvelline::Session::create(std::move(pair.far), orvelline::SessionRole::Client, config);
  auto incoming = session.take_incoming_rx();
  co_await send_raw(pair.near, data_frame(kId, "", kSyn));
  std::optional<orvelline::MuxStream> stream = co_await incoming.recv();
  CO_REQUIRE(stream.has_value());
  EXPECT_TRUE(stream->get_executor() == ex) << c.name;
  EXPECT_TRUE(stream->bulk_executor() == bulk) << c.name;

  const std::string up = kRequestLine + pattern(c.upload, 1);
  const std::string down = c.echo ? up : kStatusLine + pattern(c.download, 2);

  std::optional<RelayOutcome> outcome;
  auto relay = [&]() -> asio::awaitable<void> {
    // Started where the program starts it: the stream's executor.
    outcome = co_await asio::co_spawn(ex, proxy_stream(std::move(*stream), addr_of(service)), asio::use_awaitable);
  };
  std::string served;
  auto serve = [&]() -> asio::awaitable<void> {
    tcp::socket s = co_await service.async_accept(asio::use_awaitable);
    std::vector<char> buf(64 * 1024);
    if (!c.echo) co_await write_text(s, down);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
      if (ec) break;
      served.append(buf.data(), n);
      if (c.echo) co_await write_text(s, std::string_view(buf.data(), n));
    }
    s.shutdown(tcp::socket::shutdown_send);
  };
  std::string seen;
  bool fin = false;
  bool over = false;
  auto burn = [&]() -> asio::awaitable<void> {
    while (c.busy && !over) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
      while (std::chrono::steady_clock::now() < until) {
      }
      co_await asio::post(ex, asio::use_awaitable);
    }
  };
  auto gateway = [&]() -> asio::awaitable<void> {
    auto send = [&]() -> asio::awaitable<void> {
      // Beside the busy thread, small pieces a little apart until the relay
      // has moved (as long as a slow machine needs), then the rest at once.
      asio::steady_timer pause(ex);
      for (std::size_t at = 0; at < up.size();) {
        const bool trickle = c.busy && bulk_handled.load() == 0;
        const std::size_t piece = trickle ? 100 : 48 * 1024;
        co_await send_raw(pair.near, data_frame(kId, std::string_view(up).substr(at, piece)));
        at += piece;
        if (trickle) {
          pause.expires_after(std::chrono::milliseconds(3));
          co_await pause.async_wait(asio::use_awaitable);
        }
      }
      co_await send_raw(pair.near, data_frame(kId, "", kFin));
    };
    auto receive = [&]() -> asio::awaitable<void> {
      while (!fin) {
        auto f = co_await read_frame(pair.near);
        CO_REQUIRE(f.has_value());
        if (f->type != kData || f->stream_id != kId) continue;
        seen += f->payload;
        if (f->flags & kFin) fin = true;
        if (c.send_first && !f->payload.empty()) {
          co_await send_raw(pair.near, window_update_frame(kId, static_cast<std::uint32_t>(f->payload.size())));
        }
        CO_REQUIRE(!(f->flags & kRst));
      }
    };
    if (c.send_first) {
      co_await send();
      co_await receive();
    } else {
      co_await (send() && receive());
    }
    over = true;
  };
  co_await (relay() && serve() && gateway() && burn());

  EXPECT_TRUE(fin) << c.name;
  EXPECT_EQ(served.size(), up.size()) << c.name;
  EXPECT_TRUE(served == up) << c.name << ": the service got other bytes";
  EXPECT_EQ(seen.size(), down.size()) << c.name;
  EXPECT_TRUE(seen == down) << c.name << ": the visitor got other bytes";
  CO_REQUIRE(outcome.has_value());
  EXPECT_EQ(outcome->stream_id, kId);
  EXPECT_EQ(outcome->req_bytes, c.upload) << c.name;
  EXPECT_EQ(outcome->resp_bytes, down.size() - (c.echo ? kRequestLine.size() : kStatusLine.size())) << c.name;
  if (!c.echo) {
    EXPECT_EQ(outcome->status, 200) << c.name;
  }
  EXPECT_FALSE(outcome->req_err) << c.name << ": " << *outcome->req_err;
  EXPECT_FALSE(outcome->resp_err) << c.name << ": " << *outcome->resp_err;
}

class RelayHandoverTest : public IoFixture, public ::testing::WithParamInterface<HandoverCase> {
 protected:
  RelayHandoverTest() : IoFixture(1) {}
  // Every thread stops before any context goes.
  ~RelayHandoverTest() override {
    stop_threads();
    bulk_.stop();
  }
  BulkThread bulk_;
};

TEST_P(RelayHandoverTest, SmallExchangesStayBesideTheSocketAndBulkMovesWithEveryByteInOrder) {
  // A relay moves to its stream's thread only where a socket can follow it;
  // elsewhere (Windows) relays start on their stream's thread and stay there.
  if (!kSocketsMove) GTEST_SKIP() << "sockets stay on the context they were made on here";
  const HandoverCase c = GetParam();
  run(relay_through_session(c, bulk_.io.get_executor(), bulk_.handled));
  // Whatever the relay did on the stream's thread was over before the
  // scenario ended; what ran there is counted once its thread has stopped.
  stop_threads();
  bulk_.stop();
  if (c.moves) {
    EXPECT_GT(bulk_.handled.load(), 0u) << c.name << ": the relay never moved";
  } else {
    EXPECT_EQ(bulk_.handled.load(), 0u) << c.name << ": a short exchange moved";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayHandoverTest,
    ::testing::Values(HandoverCase{"request", 200, 2000, false, false},
                      HandoverCase{"download", 0, 8 * 1024 * 1024 + 17, false, true},
                      HandoverCase{"upload", 8 * 1024 * 1024 + 17, 100, false, true},
                      HandoverCase{"echo", 4 * 1024 * 1024 + 17, 0, true, true},
                      // The answer waits for window while the upload becomes
                      // bulk, and the visitor grants window only once its
                      // upload is through: a relay that moved only after that
                      // write ended would wait for ever.
                      HandoverCase{"answer waits for window", 6 * 1024 * 1024, 1024 * 1024, false, true, true},
                      // Small, but the session's thread has no room for it.
                      HandoverCase{"requests beside a busy session thread", 100000, 2000, false, true, false, true}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace vx
