// A visitor stream the gateway resets ends its relay at once: nothing more
// is sent on the stream and the local service sees its connection closed,
// whether the relay was copying a trickle or waiting for send window.

#include "tests/support/fake_gateway.hpp"
#include "orvelline-client/src/relay/relay.hpp"
#include "orvelline-protocol/src/session.hpp"
#include "tests/support/loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>

namespace vx {
namespace {

using namespace vx::test;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the local service does once the request has arrived.
enum class Service {
  Trickle,  // 100 bytes every 25 ms, as an event stream does
  Flood,    // as fast as it can, so the relay soon waits for send window
  Silent,   // a first answer, then nothing (a long poll)
};

struct ResetCase {
  const char* name;
  Service service;
};

// The gateway's side reads frames from the client until `done` says stop.
// Counts the Data bytes on stream 1 and remembers the frames that came after
// the Pong of the ping sent right behind the RST: the session handled the
// RST before that ping, so whatever follows the Pong was sent after it.
struct GatewayView {
  std::uint64_t data_bytes = 0;
  bool pong_seen = false;
  std::vector<RawFrame> after_pong;
};

asio::awaitable<void> run_relay(orvelline::MuxStream stream, std::string local, std::atomic<bool>& ended,
                                Event& done) {
  try {
    co_await proxy_stream(std::move(stream), std::move(local));
  } catch (...) {
  }
  ended = true;
  done.set();
}

asio::awaitable<void> reset_ends_relay(ResetCase c) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor service = listen_loopback(ex);
  auto pair = co_await socket_pair();  // near: the gateway; far: the client's connection
  orvelline::Session session = orvelline::Session::create(std::move(pair.far), orvelline::SessionRole::Client);
  auto incoming = session.take_incoming_rx();

  co_await send_raw(pair.near, data_frame(1, "", kSyn) + data_frame(1, "GET /events HTTP/1.1\r\n\r\n"));
  std::optional<orvelline::MuxStream> stream = co_await incoming.recv();
  CO_REQUIRE(stream.has_value());

  Event relay_done(ex);
  std::atomic<bool> relay_ended{false};
  asio::co_spawn(ex, run_relay(std::move(*stream), addr_of(service), relay_ended, relay_done), asio::detached);

  tcp::socket local = co_await service.async_accept(asio::use_awaitable);
  std::string request;
  co_await read_until_text(local, request, "\r\n\r\n");
  std::atomic<bool> local_closed{false};
  Clock::time_point closed_at{};

  // The service writes until it sees its connection closed (or 5 s pass).
  auto serve = [&]() -> asio::awaitable<void> {
    const std::string chunk(c.service == Service::Flood ? 65536 : 500, 'e');
    const auto give_up = Clock::now() + 5s;
    while (!local_closed && Clock::now() < give_up) {
      auto [ec, n] = co_await asio::async_write(local, asio::buffer(chunk), kNoThrow);
      if (ec) break;
      if (c.service == Service::Trickle) co_await sleep_for(25ms);
      if (c.service == Service::Silent) {
        while (!local_closed && Clock::now() < give_up) co_await sleep_for(25ms);
      }
    }
  };
  auto watch_close = [&]() -> asio::awaitable<void> {
    char buf[256];
    for (;;) {
      auto [ec, n] = co_await local.async_read_some(asio::buffer(buf), kNoThrow);
      if (ec) break;
    }
    closed_at = Clock::now();
    local_closed = true;
  };

  GatewayView view;
  Clock::time_point reset_at{};
  auto gateway = [&]() -> asio::awaitable<void> {
    // Let response bytes flow: a trickle for a while, a flood until the
    // whole send window is spent (the gateway grants no more).
    const std::uint64_t before_reset = c.service == Service::Flood ? orvelline::INITIAL_STREAM_WINDOW : 500;
    while (view.data_bytes < before_reset) {
      auto f = co_await read_frame(pair.near);
      CO_REQUIRE(f.has_value());
      if (f->type == kData && f->stream_id == 1) view.data_bytes += f->payload.size();
    }
    // (Named first: g++ 12 mishandles braced temporaries in a co_await.)
    RawFrame ping{kPing, 0, 0, std::string("\0\0\0\x2a", 4)};
    const std::string reset_then_ping = data_frame(1, "", kRst) + encode_frame(ping);
    co_await send_raw(pair.near, reset_then_ping);
    reset_at = Clock::now();
    // Watch the wire for half a second after the RST.
    asio::steady_timer deadline(ex, 500ms);
    auto read_on = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto f = co_await read_frame(pair.near);
        if (!f) co_return;
        if (view.pong_seen && f->stream_id == 1) view.after_pong.push_back(*f);
        if (f->type == kPing && (f->flags & kPong)) view.pong_seen = true;
      }
    };
    co_await (read_on() || deadline.async_wait(asio::use_awaitable));
  };

  co_await (serve() && watch_close() && gateway());

  EXPECT_TRUE(view.pong_seen) << c.name;
  EXPECT_TRUE(view.after_pong.empty()) << c.name << ": " << view.after_pong.size()
                                       << " frames on the reset stream after its RST";
  EXPECT_TRUE(local_closed) << c.name << ": the local connection stayed open";
  if (local_closed) {
    EXPECT_LT(closed_at - reset_at, 500ms) << c.name;
  }
  asio::steady_timer guard(ex, 5s);
  co_await (relay_done.wait() || guard.async_wait(asio::use_awaitable));
  EXPECT_TRUE(relay_ended) << c.name << ": the relay did not end";
}

// The program's runtime: one thread.
class RelayResetTest : public IoFixture, public ::testing::WithParamInterface<ResetCase> {
 protected:
  RelayResetTest() : IoFixture(1) {}
};

TEST_P(RelayResetTest, AGatewayResetEndsTheRelayAndClosesTheLocalConnection) { run(reset_ends_relay(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Cases, RelayResetTest,
                         ::testing::Values(ResetCase{"trickle", Service::Trickle}, ResetCase{"flood", Service::Flood},
                                           ResetCase{"silent", Service::Silent}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vx
