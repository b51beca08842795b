// The local relay against real services on loopback, for what it carries:
// first lines in pieces, at and beyond the limit and not UTF-8, a reset in
// mid-response, and large and many echoes at once. The set-up is
// relay_fixture.hpp (the relay cases of relay_test.cpp share it).

#include "orvelline-client/src/relay/relay.hpp"
#include "orvelline-client/src/net/dial.hpp"
#include "common/error.hpp"
#include "tests/relay/relay_fixture.hpp"
#include "tests/relay/visitor_stream.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/wine.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/strand.hpp>

#include <cstring>
#include <random>
#include <vector>

namespace vx {
namespace {

using namespace vx::test;
using namespace vx::relay_test;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// The first line arrives in pieces: the pieces pass at once, they are not
// held back until the line feed.
asio::awaitable<void> split_first_line() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor service = listen_loopback(ex);
  auto pair = co_await visitor_stream();
  auto serve = [&]() -> asio::awaitable<std::string> {
    tcp::socket s = co_await service.async_accept(asio::use_awaitable);
    std::string first;
    char c[16];
    // "GE" must arrive while the visitor still waits for our go-ahead.
    while (first.size() < 2) {
      std::size_t n = co_await s.async_read_some(asio::buffer(c, 2 - first.size()), asio::use_awaitable);
      first.append(c, n);
    }
    co_await write_text(s, "ok\r\n");  // go-ahead for the rest of the line
    std::string buf;
    std::string rest = co_await read_until_text(s, buf, "\r\n\r\n");
    co_await write_text(s, "HTTP/1.1 301 Moved\r\n\r\n");
    s.close();
    co_return first + rest;
  };
  auto visit = [&]() -> asio::awaitable<std::string> {
    co_await write_text(pair.near, "GE");
    std::string buf;
    std::string ok = co_await read_until_text(pair.near, buf, "\r\n");
    co_await write_text(pair.near, "T /a HT");
    co_await sleep_for(20ms);
    co_await write_text(pair.near, "TP/1.1\r\nHost: h\r\n\r\n");
    std::string rest = co_await read_all(pair.near);
    pair.near.shutdown(tcp::socket::shutdown_send);
    co_return ok + buf + rest;
  };
  auto [relay, served, seen] = co_await (capture_relay(std::move(pair.far), addr_of(service)) && serve() && visit());
  EXPECT_EQ(served, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(seen, "ok\r\nHTTP/1.1 301 Moved\r\n\r\n");
  CO_REQUIRE(relay.outcome.has_value());
  EXPECT_EQ(relay.outcome->request, (RequestLine{"GET", "/a"}));
  // The status comes from the service's first line ("ok"), which holds none.
  EXPECT_EQ(relay.outcome->status, 0);
}

TEST_P(RelayTest, FirstLineInPiecesPassesAtOnce) { run(split_first_line()); }

// First lines at and beyond the limit: forwarded unchanged either way; only a
// line within the limit yields a request line or a status.
asio::awaitable<void> long_first_lines(std::size_t request_line_len, std::size_t status_line_len,
                                       bool want_parsed) {
  // "GET /aaa...a HTTP/1.1\r\n" of exactly request_line_len bytes.
  std::string request = "GET /" + std::string(request_line_len - 16, 'a') + " HTTP/1.1\r\n";
  std::string status = "HTTP/1.1 200 " + std::string(status_line_len - 15, 'r') + "\r\n";
  request += "Host: h\r\n\r\n";
  const std::string response = status + "\r\nbody";
  EXPECT_EQ(request.find("\r\n") + 2, request_line_len);
  EXPECT_EQ(status.size(), status_line_len);

  auto [relay, served, seen] = co_await one_exchange(request, "\r\n\r\n", response);
  EXPECT_EQ(served, request);
  EXPECT_EQ(seen, response);
  CO_REQUIRE(relay.outcome.has_value());
  if (want_parsed) {
    EXPECT_TRUE(relay.outcome->request.has_value());
    EXPECT_EQ(relay.outcome->status, 200);
  } else {
    EXPECT_FALSE(relay.outcome->request.has_value());
    EXPECT_EQ(relay.outcome->status, 0);
  }
  // Counts still start behind the whole first line.
  EXPECT_EQ(relay.outcome->req_bytes, request.size() - request_line_len);
  EXPECT_EQ(relay.outcome->resp_bytes, response.size() - status_line_len);
}

TEST_P(RelayTest, FirstLineAtLimitIsParsed) { run(long_first_lines(kFirstLineLimit, kFirstLineLimit, true)); }
TEST_P(RelayTest, FirstLineBeyondLimitPassesUnparsed) {
  run(long_first_lines(kFirstLineLimit + 1, kFirstLineLimit + 1, false));
  run(long_first_lines(200000, 300000, false));
}

// Bytes that are not UTF-8 pass unchanged and give no request line or status;
// an answer without any line feed counts as the first line.
asio::awaitable<void> odd_first_lines() {
  const std::string request = "G\xFF\xFET /x HTTP/1.1\r\n\x01\x02\r\n";
  const std::string response = "\xFFHTTP 200 no line feed at all";
  auto [relay, served, seen] = co_await one_exchange(request, "\x02\r\n", response);
  EXPECT_EQ(served, request);
  EXPECT_EQ(seen, response);
  CO_REQUIRE(relay.outcome.has_value());
  EXPECT_FALSE(relay.outcome->request);
  EXPECT_EQ(relay.outcome->status, 0);
  EXPECT_EQ(relay.outcome->resp_bytes, 0u);
}

TEST_P(RelayTest, NonUtf8AndLineFeedFreeLinesPassUnchanged) { run(odd_first_lines()); }

// The service resets its connection in mid-response: the visitor's stream
// still ends with FIN, and the response direction reports the error.
asio::awaitable<void> reset_mid_response() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor service = listen_loopback(ex);
  auto pair = co_await visitor_stream();
  Event go(ex);
  auto serve = [&]() -> asio::awaitable<void> {
    tcp::socket s = co_await service.async_accept(asio::use_awaitable);
    std::string got = co_await read_all(s);
    co_await write_text(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npart");
    co_await go.wait();  // until the visitor has seen "part"
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();  // RST
  };
  auto visit = [&]() -> asio::awaitable<std::string> {
    co_await write_text(pair.near, "GET /big HTTP/1.1\r\n\r\n");
    pair.near.shutdown(tcp::socket::shutdown_send);
    std::string buf;
    std::string head = co_await read_until_text(pair.near, buf, "part");
    go.set();
    std::string rest = co_await read_all(pair.near);
    co_return head + buf + rest;
  };
  auto [relay, seen] = co_await (capture_relay(std::move(pair.far), addr_of(service)) && serve() && visit());
  EXPECT_EQ(seen, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npart");
  CO_REQUIRE(relay.outcome.has_value());
  EXPECT_EQ(relay.outcome->status, 200);
  EXPECT_FALSE(relay.outcome->req_err);
  // Wine now and then hands the service's reset on as a plain end of stream
  // (Windows and Linux report the reset).
  if (!relay.outcome->resp_err && vxtest::running_under_wine()) co_return;
  CO_REQUIRE(relay.outcome->resp_err.has_value());
  const std::string reset = "os error " + std::to_string(asio::error::connection_reset);  // 104 on Linux
  EXPECT_NE(relay.outcome->resp_err->find(reset), std::string::npos) << *relay.outcome->resp_err;
}

TEST_P(RelayTest, ServiceResetMidResponse) { run(reset_mid_response()); }

// ---- both directions at full speed ---------------------------------------------

std::string pseudo_random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// An echo service: every byte comes back while the visitor is still sending.
// A relay that waited for one direction before the other would stall here.
asio::awaitable<void> echo_service(tcp::socket s) {
  char buf[32768];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), kNoThrow);
      if (wec) break;
    }
    if (ec) break;
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<std::string> echo_visitor(GatewayEnd& near, std::string payload) {
  auto send = [&]() -> asio::awaitable<void> {
    for (std::size_t off = 0; off < payload.size(); off += 100000) {
      co_await write_text(near, std::string_view(payload).substr(off, 100000));
    }
    near.shutdown(tcp::socket::shutdown_send);
  };
  co_return co_await (send() && read_all(near));
}

asio::awaitable<void> echo_many(int visitors, std::size_t bytes_each) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor service = listen_loopback(ex);
  const std::string addr = addr_of(service);

  auto accept_loop = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < visitors; ++i) {
      tcp::socket s = co_await service.async_accept(asio::use_awaitable);
      asio::co_spawn(ex, echo_service(std::move(s)), boost::asio::detached);
    }
  };
  auto one = [&](int i) -> asio::awaitable<bool> {
    auto pair = co_await visitor_stream();
    std::string payload = "ECHO /" + std::to_string(i) + " X\n" + pseudo_random_bytes(bytes_each, i);
    auto [relay, got] = co_await (capture_relay(std::move(pair.far), addr) && echo_visitor(pair.near, payload));
    bool ok = got == payload && relay.outcome && relay.outcome->request &&
              relay.outcome->request->path == "/" + std::to_string(i) && !relay.outcome->req_err &&
              !relay.outcome->resp_err;
    co_return ok;
  };

  // All visitors at once, each through its own relay.
  std::vector<std::future<bool>> results;
  for (int i = 0; i < visitors; ++i) results.push_back(asio::co_spawn(ex, one(i), asio::use_future));
  co_await accept_loop();
  for (int i = 0; i < visitors; ++i) {
    while (results[i].wait_for(0s) != std::future_status::ready) co_await sleep_for(5ms);
    EXPECT_TRUE(results[i].get()) << "visitor " << i;
  }
}

// Keep-alive replies of many sizes on one stream, each one write of the
// service, around the sizes of the relay's read blocks (kRelayReadMin, which
// doubles while reads fill their room): every reply reaches the visitor
// whole and in order, whether one read drained it or it took several, a
// short one after a long one included, and the counts hold over all of them.
asio::awaitable<void> keep_alive_replies() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor service = listen_loopback(ex);
  auto pair = co_await visitor_stream();
  const std::vector<std::size_t> sizes = {1,      kRelayReadMin - 1, kRelayReadMin,     kRelayReadMin + 1,
                                          1000,   3 * kRelayReadMin + 7, kRelayReadMax + 1, 5,
                                          kRelayReadMin};
  std::vector<std::string> replies;
  std::size_t total = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    replies.push_back(pseudo_random_bytes(sizes[i], static_cast<unsigned>(i)));
    total += sizes[i];
  }
  auto serve = [&]() -> asio::awaitable<std::size_t> {
    tcp::socket s = co_await service.async_accept(asio::use_awaitable);
    std::string buf;
    std::size_t requests = 0;
    for (const auto& reply : replies) {
      std::string request = co_await read_until_text(s, buf, "\r\n\r\n");
      if (request.empty()) break;
      ++requests;
      co_await write_text(s, reply);
    }
    s.close();
    co_return requests;
  };
  auto visit = [&]() -> asio::awaitable<int> {
    std::string got;
    int whole = 0;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      co_await write_text(pair.near, "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
      while (got.size() < replies[i].size()) {
        std::string chunk = co_await pair.near.read();
        if (chunk.empty()) break;
        got += chunk;
      }
      if (got == replies[i]) ++whole;
      EXPECT_EQ(got.size(), replies[i].size()) << "reply " << i;
      got.erase(0, replies[i].size());
    }
    pair.near.shutdown(tcp::socket::shutdown_send);
    got += co_await read_all(pair.near);
    EXPECT_EQ(got, "") << "bytes after the last reply";
    co_return whole;
  };
  auto [relay, requests, whole] = co_await (capture_relay(std::move(pair.far), addr_of(service)) && serve() && visit());
  EXPECT_EQ(requests, replies.size());
  EXPECT_EQ(whole, static_cast<int>(replies.size()));
  CO_REQUIRE(relay.outcome.has_value());
  EXPECT_EQ(relay.outcome->request, (RequestLine{"GET", "/0"}));
  EXPECT_FALSE(relay.outcome->req_err);
  EXPECT_FALSE(relay.outcome->resp_err);
  // Counted behind the service's first line, which runs to its first line feed.
  std::string all;
  for (const auto& r : replies) all += r;
  const std::size_t lf = all.find('\n');
  EXPECT_EQ(relay.outcome->resp_bytes, lf == std::string::npos ? 0 : total - (lf + 1));
}

TEST_P(RelayTest, KeepAliveRepliesAroundTheReadBlocksSizes) { run(keep_alive_replies()); }

TEST_P(RelayTest, LargeEchoBothDirectionsAtOnce) { run(echo_many(1, 16 * 1024 * 1024)); }
TEST_P(RelayTest, ManyConcurrentRelays) { run(echo_many(40, 200000)); }

TEST_P(RelayTest, ManyLargeEchoesAtOnce) { run(echo_many(8, 4 * 1024 * 1024)); }

}  // namespace
}  // namespace vx
