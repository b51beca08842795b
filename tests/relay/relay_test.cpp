// The local relay against real services on loopback. The visitor's stream
// comes through a client session whose gateway end the test holds
// (visitor_stream.hpp).

#include "orvelline-client/src/relay/relay.hpp"
#include "orvelline-client/src/net/dial.hpp"
#include "common/error.hpp"
#include "tests/relay/relay_fixture.hpp"
#include "tests/relay/visitor_stream.hpp"
#include "tests/support/loopback.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/strand.hpp>

#include <cstring>
#include <random>

namespace vx {
namespace {

using namespace vx::test;
using namespace vx::relay_test;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// ---- line parsing -----------------------------------------------------------

struct RequestCase {
  const char* line;
  std::optional<RequestLine> want;
};

// Each line goes through parse_request_line and must give exactly the wanted method and path, or
// no result. The cases show that the line is split on a single space, so "GET\t/x HTTP/1.1" gives
// the method "GET\t/x" and the path "HTTP/1.1". A line with only one word ("GET", "QUIT") or with
// nothing gives no result.
TEST(ParseRequestLine, Table) {
  const RequestCase cases[] = {
      {"GET /index.html HTTP/1.1\r\n", RequestLine{"GET", "/index.html"}},
      {"POST /a?b=c HTTP/1.0", RequestLine{"POST", "/a?b=c"}},
      {"GET  /x HTTP/1.1\r\n", RequestLine{"GET", ""}},         // two spaces: empty path
      {"  DELETE /y  \r\n", RequestLine{"DELETE", "/y"}},       // trimmed at both ends
      {"\xC2\xA0GET /u\xE3\x80\x80", RequestLine{"GET", "/u"}},  // Unicode white space trimmed
      {"OPTIONS *", RequestLine{"OPTIONS", "*"}},
      {"GET\t/x\r\n", std::nullopt},  // a tab does not split
      {"GET\t/x HTTP/1.1\r\n", RequestLine{"GET\t/x", "HTTP/1.1"}},
      {"GET\r\n", std::nullopt},
      {"QUIT\r\n", std::nullopt},
      {"", std::nullopt},
      {"\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_request_line(c.line), c.want) << "line: " << c.line;
  }
}

struct StatusCase {
  const char* line;
  std::optional<std::uint16_t> want;
};

// The status code is the second word of the line and must fit in 16 bits. A plus sign or leading
// zeros are accepted, while a minus sign, a bare plus, other characters or a missing code give no
// result. A greeting from another protocol, or a line with no space, gives no code.
TEST(ParseStatusCode, Table) {
  const StatusCase cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200},
      {"HTTP/1.1 404\r\n", 404},            // no reason phrase
      {"HTTP/1.1 +204 No Content", 204},    // leading plus
      {"HTTP/1.1 0200 OK", 200},            // leading zero
      {"HTTP/1.1 65535 X", 65535},
      {"HTTP/1.1 65536 X", std::nullopt},   // above 16 bits
      {"HTTP/1.1 99999999999999999999 X", std::nullopt},
      {"HTTP/1.1  200 OK", std::nullopt},   // two spaces: empty code
      {"HTTP/1.1 -1 X", std::nullopt},
      {"HTTP/1.1 + X", std::nullopt},
      {"HTTP/1.1 20x OK", std::nullopt},
      {"220 smtp.example ESMTP", std::nullopt},
      {"SSH-2.0-OpenSSH_9.2\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_status_code(c.line), c.want) << "line: " << c.line;
  }
}

// The failure reply's Content-Length is the byte length of its body. That body is the 36-byte
// prefix "Failed to connect to local service: " plus the error text, so the 33-byte refusal text
// gives 69, and "é" (two bytes in UTF-8) gives 38.
TEST(Replies, ExactBytes) {
  EXPECT_EQ(kNoData502Response.size(), 140u);
  EXPECT_EQ(connect_failure_response("Connection refused (os error 111)"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 69\r\n"
            "Connection: close\r\n\r\nFailed to connect to local service: Connection refused (os error 111)");
  // The length counts bytes, not characters.
  EXPECT_NE(connect_failure_response("\xC3\xA9").find("Content-Length: 38\r\n"), std::string::npos);
}

}  // namespace

// ---- the relay ---------------------------------------------------------------

namespace relay_test {

// Turns an Error thrown by proxy_stream into its message, so a case can check either an outcome or
// an error. Exceptions of any other type still propagate to the caller.
asio::awaitable<Captured> capture_relay(orvelline::MuxStream far, std::string local_addr) {
  Captured c;
  try {
    c.outcome = co_await proxy_stream(std::move(far), std::move(local_addr));
  } catch (const Error& e) {
    c.error = e.message();
  }
  co_return c;
}

// The service, the visitor and the relay run side by side, and the result is only assembled once
// all three have finished.
asio::awaitable<Exchange> one_exchange(std::string request, std::string until, std::string response,
                                       std::chrono::milliseconds delay, std::string head) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor service = listen_loopback(ex);
  auto pair = co_await visitor_stream(7, std::move(head));
  // The service returns only what it read up to `until`. It then closes its whole socket after
  // answering, which is the end of response the relay copies to the visitor.
  auto serve = [&]() -> asio::awaitable<std::string> {
    tcp::socket s = co_await service.async_accept(asio::use_awaitable);
    std::string buf;
    std::string got = co_await read_until_text(s, buf, until);
    if (delay > 0ms) co_await sleep_for(delay);
    co_await write_text(s, response);
    s.close();
    co_return got;
  };
  // The visitor half-closes only after reading to the end, so its request direction stays open for
  // the whole answer; that shutdown then lets the relay's request side end.
  auto visit = [&]() -> asio::awaitable<std::string> {
    co_await write_text(pair.near, request);
    std::string got = co_await read_all(pair.near);
    pair.near.shutdown(tcp::socket::shutdown_send);
    co_return got;
  };
  auto [relay, served, seen] =
      co_await (capture_relay(std::move(pair.far), addr_of(service)) && serve() && visit());
  co_return Exchange{std::move(relay), std::move(served), std::move(seen)};
}

}  // namespace relay_test

namespace {

// Every RelayTest case runs twice, once on a context with one thread and once on a context with
// three threads, named so the two runs can be told apart in the output.
INSTANTIATE_TEST_SUITE_P(Runtime, RelayTest, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? std::string("OneThread") : std::string("ThreeThreads");
                         });

// A plain HTTP exchange: request line, status, byte counts and duration.
asio::awaitable<void> http_exchange() {
  const std::string request = "GET /index.html HTTP/1.1\r\nHost: example\r\nAccept: */*\r\n\r\n";
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  // The 120 ms delay before the service answers is what the elapsed_ms check below relies on.
  auto [relay, served, seen] = co_await one_exchange(request, "\r\n\r\n", response, 120ms);

  EXPECT_EQ(served, request);
  EXPECT_EQ(seen, response);
  EXPECT_FALSE(relay.error);
  // Without an outcome there is nothing more to inspect, and the missing value has already been
  // reported by the error check above.
  if (!relay.outcome) co_return;
  const RelayOutcome& o = *relay.outcome;
  EXPECT_EQ(o.stream_id, 7u);
  EXPECT_EQ(o.request, (RequestLine{"GET", "/index.html"}));
  EXPECT_EQ(o.status, 200);
  EXPECT_GE(o.elapsed_ms, 120u);
  // req_bytes counts what follows the request line: the headers (15 bytes), Accept (13 bytes) and
  // the blank line (2 bytes) give 30. resp_bytes likewise excludes the 17-byte status line,
  // leaving 19 + 2 + 5 = 26.
  EXPECT_EQ(o.req_bytes, request.size() - std::strlen("GET /index.html HTTP/1.1\r\n"));
  EXPECT_EQ(o.resp_bytes, response.size() - std::strlen("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(o.req_err);
  EXPECT_FALSE(o.resp_err);
}

TEST_P(RelayTest, HttpExchangeGivesRequestLineAndStatus) { run(http_exchange()); }

// Bytes that arrived on the stream before the relay started: they reach the
// service first, and the first line is observed across both parts.
asio::awaitable<void> bytes_already_read() {
  const std::string head = "GET /pre";
  const std::string rest = "fix HTTP/1.1\r\nHost: example\r\n\r\n";
  const std::string response = "HTTP/1.1 204 No Content\r\n\r\n";
  // `head` reaches the relay as bytes already read from the stream before it started. The visitor
  // then sends only `rest`.
  auto [relay, served, seen] = co_await one_exchange(rest, "\r\n\r\n", response, 0ms, head);
  EXPECT_EQ(served, head + rest);
  EXPECT_EQ(seen, response);
  CO_REQUIRE(relay.outcome);
  // The path "/pre" + "fix" shows that the request line was joined across the already-read part
  // and what followed it.
  EXPECT_EQ(relay.outcome->request, (RequestLine{"GET", "/prefix"}));
  EXPECT_EQ(relay.outcome->status, 204);
  // Only "Host: example\r\n\r\n" (17 bytes) follows the joined request line, so that is all
  // req_bytes counts.
  EXPECT_EQ(relay.outcome->req_bytes, std::strlen("Host: example\r\n\r\n"));
}

TEST_P(RelayTest, SocketBytesAlreadyReadGoFirst) { run(bytes_already_read()); }

// A service that speaks first (SMTP-like greeting) reaches the visitor before
// the visitor has sent a byte.
asio::awaitable<void> service_speaks_first() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor service = listen_loopback(ex);
  auto pair = co_await visitor_stream();

  auto serve = [&]() -> asio::awaitable<std::string> {
    tcp::socket s = co_await service.async_accept(asio::use_awaitable);
    co_await write_text(s, "220 mail.test ESMTP ready\r\n");
    std::string buf;
    // The service answers only after reading a whole command line, so the greeting must reach the
    // visitor before the visitor writes anything.
    std::string cmd = co_await read_until_text(s, buf, "\r\n");
    co_await write_text(s, "221 bye\r\n");
    s.close();
    co_return cmd;
  };
  auto visit = [&]() -> asio::awaitable<std::string> {
    std::string buf;
    std::string greeting = co_await read_until_text(pair.near, buf, "\r\n");
    co_await write_text(pair.near, "QUIT\r\n");
    std::string rest = co_await read_all(pair.near);
    pair.near.shutdown(tcp::socket::shutdown_send);
    // Bytes that the greeting read took past its line stay in buf, so they are appended here
    // rather than lost.
    co_return greeting + buf + rest;
  };
  auto [relay, cmd, seen] = co_await (capture_relay(std::move(pair.far), addr_of(service)) && serve() && visit());
  EXPECT_EQ(cmd, "QUIT\r\n");
  EXPECT_EQ(seen, "220 mail.test ESMTP ready\r\n221 bye\r\n");
  CO_REQUIRE(relay.outcome.has_value());
  EXPECT_FALSE(relay.outcome->request);  // "QUIT" has no path
  EXPECT_EQ(relay.outcome->status, 0);   // "220 mail.test" is no status code
}

TEST_P(RelayTest, ServiceThatSpeaksFirst) { run(service_speaks_first()); }

// Nothing listens: the visitor gets the connect-failure reply and FIN, the
// relay reports the error.
asio::awaitable<void> connect_failure(std::string local_addr, std::string want_error) {
  // The visitor never half-closes here: the relay sends the failure reply and ends the stream on
  // its own, which is where read_all stops.
  auto pair = co_await visitor_stream();
  auto visit = [&]() -> asio::awaitable<std::string> {
    co_await write_text(pair.near, "GET / HTTP/1.1\r\n\r\n");
    co_return co_await read_all(pair.near);
  };
  auto [relay, seen] = co_await (capture_relay(std::move(pair.far), local_addr) && visit());
  EXPECT_FALSE(relay.outcome);
  EXPECT_EQ(relay.error, want_error);
  EXPECT_EQ(seen, connect_failure_response(want_error));
}

TEST_P(RelayTest, ServiceDownGivesConnectFailureReply) {
  const std::string refused = io_error_text(asio::error::connection_refused);
  // ReservedPort gives an address where nothing listens, so the connection is refused, and the
  // expected text comes from the same error code the system reports.
  ReservedPort down;
  run(connect_failure(down.addr(), refused));
}

TEST_P(RelayTest, MalformedLocalAddressGivesConnectFailureReply) {
  // The three addresses in turn: one without a port, one whose port is above 16 bits, and one with
  // a non-numeric port name. All run one after another on the same fixture.
  run(connect_failure("127.0.0.1", "invalid socket address"));
  run(connect_failure("localhost:99999", "invalid port value"));
  run(connect_failure("localhost:http", "invalid port value"));
}

TEST_P(RelayTest, ServiceDownReplyExactBytes) {
  // The reply's bytes spelled out once, independent of the builder.
  auto scenario = [&]() -> asio::awaitable<void> {
    // The visitor sends nothing at all; the relay still dials, fails and sends the reply, which
    // read_all collects up to the stream's end.
    auto pair = co_await visitor_stream();
    ReservedPort down;
    std::string addr = down.addr();
    auto [relay, seen] = co_await (capture_relay(std::move(pair.far), addr) && read_all(pair.near));
    // "Connection refused (os error 111)" on Linux: the system's text and code.
    const std::string body = "Failed to connect to local service: " + io_error_text(asio::error::connection_refused);
    EXPECT_EQ(seen, "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
  run(scenario());
}

// The service accepts and closes without a byte: the fixed 502 reply.
asio::awaitable<void> closes_without_answer(bool visitor_sends) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor service = listen_loopback(ex);
  auto pair = co_await visitor_stream();
  // The service writes nothing. It waits for the visitor's end of input, so it closes only once
  // the relay has passed that end on.
  auto serve = [&]() -> asio::awaitable<std::string> {
    tcp::socket s = co_await service.async_accept(asio::use_awaitable);
    std::string got = co_await read_all(s);  // until the visitor's end of input arrives
    s.close();
    co_return got;
  };
  auto visit = [&]() -> asio::awaitable<std::string> {
    if (visitor_sends) co_await write_text(pair.near, "GET /missing HTTP/1.1\r\n\r\n");
    // The visitor half-closes right after its optional request, which is what lets the service's
    // read_all finish.
    pair.near.shutdown(tcp::socket::shutdown_send);
    co_return co_await read_all(pair.near);
  };
  auto [relay, served, seen] = co_await (capture_relay(std::move(pair.far), addr_of(service)) && serve() && visit());
  // A service that closes without sending a single byte makes the relay answer with its fixed 502
  // reply and record 502 as the status. Both visitor variants expect this.
  EXPECT_EQ(seen, kNoData502Response);
  CO_REQUIRE(relay.outcome.has_value());
  EXPECT_EQ(relay.outcome->status, 502);
  if (visitor_sends) {
    EXPECT_EQ(served, "GET /missing HTTP/1.1\r\n\r\n");
    EXPECT_EQ(relay.outcome->request, (RequestLine{"GET", "/missing"}));
  } else {
    // When the visitor sent nothing, the service read nothing and no request line was recorded.
    EXPECT_EQ(served, "");
    EXPECT_FALSE(relay.outcome->request);
  }
}

TEST_P(RelayTest, ServiceClosesWithoutAnswer) { run(closes_without_answer(true)); }
TEST_P(RelayTest, VisitorSendsNothingAndServiceClosesGives502) { run(closes_without_answer(false)); }

// The service closes at once, before the visitor writes: still the 502 reply.
asio::awaitable<void> closes_at_once() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor service = listen_loopback(ex);
  auto pair = co_await visitor_stream();
  // The service closes right after accepting, so the service closes before the visitor has written
  // anything at all.
  auto serve = [&]() -> asio::awaitable<void> {
    tcp::socket s = co_await service.async_accept(asio::use_awaitable);
    s.close();
  };
  auto visit = [&]() -> asio::awaitable<std::string> {
    std::string got = co_await read_all(pair.near);
    pair.near.shutdown(tcp::socket::shutdown_send);
    co_return got;
  };
  auto [relay, seen] = co_await (capture_relay(std::move(pair.far), addr_of(service)) && serve() && visit());
  EXPECT_EQ(seen, kNoData502Response);
  CO_REQUIRE(relay.outcome.has_value());
  EXPECT_EQ(relay.outcome->status, 502);
  EXPECT_FALSE(relay.outcome->request);
}

TEST_P(RelayTest, ServiceClosesAtOnce) { run(closes_at_once()); }

// Only a status line, then close: no 502, the status counts.
asio::awaitable<void> status_line_only() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor service = listen_loopback(ex);
  auto pair = co_await visitor_stream();
  auto serve = [&]() -> asio::awaitable<void> {
    tcp::socket s = co_await service.async_accept(asio::use_awaitable);
    std::string buf;
    co_await read_until_text(s, buf, "\r\n\r\n");
    // A status line with no headers is still a response byte, so no 502 is sent and the service's
    // own status is kept.
    co_await write_text(s, "HTTP/1.1 404\r\n");
    s.close();
  };
  auto visit = [&]() -> asio::awaitable<std::string> {
    co_await write_text(pair.near, "HEAD /gone HTTP/1.1\r\n\r\n");
    std::string got = co_await read_all(pair.near);
    pair.near.shutdown(tcp::socket::shutdown_send);
    co_return got;
  };
  auto [relay, seen] = co_await (capture_relay(std::move(pair.far), addr_of(service)) && serve() && visit());
  EXPECT_EQ(seen, "HTTP/1.1 404\r\n");
  CO_REQUIRE(relay.outcome.has_value());
  EXPECT_EQ(relay.outcome->status, 404);
  // Nothing follows the status line, and resp_bytes excludes that line, so it is zero.
  EXPECT_EQ(relay.outcome->resp_bytes, 0u);
}

TEST_P(RelayTest, StatusLineOnly) { run(status_line_only()); }

// The visitor's FIN reaches the service as end of input while the service has
// not answered yet; the service answers after it.
asio::awaitable<void> visitor_half_close() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor service = listen_loopback(ex);
  auto pair = co_await visitor_stream();
  auto serve = [&]() -> asio::awaitable<std::string> {
    tcp::socket s = co_await service.async_accept(asio::use_awaitable);
    // The service reads until the visitor's end of input arrives through the relay. Only then does
    // it answer, which proves that the FIN went through while the response direction stayed open.
    std::string got = co_await read_all(s);
    co_await write_text(s, "HTTP/1.1 200 OK\r\n\r\nreceived " + std::to_string(got.size()));
    s.close();
    co_return got;
  };
  auto visit = [&]() -> asio::awaitable<std::string> {
    co_await write_text(pair.near, "PUT /upload HTTP/1.0\r\n\r\nsome body");
    pair.near.shutdown(tcp::socket::shutdown_send);
    co_return co_await read_all(pair.near);
  };
  auto [relay, served, seen] = co_await (capture_relay(std::move(pair.far), addr_of(service)) && serve() && visit());
  EXPECT_EQ(served, "PUT /upload HTTP/1.0\r\n\r\nsome body");
  // 33 is the length of what the service read: the 22-byte request line, the 2-byte blank line and
  // the 9-byte body.
  EXPECT_EQ(seen, "HTTP/1.1 200 OK\r\n\r\nreceived 33");
  CO_REQUIRE(relay.outcome.has_value());
  EXPECT_EQ(relay.outcome->request, (RequestLine{"PUT", "/upload"}));
  EXPECT_EQ(relay.outcome->status, 200);
}

TEST_P(RelayTest, VisitorFinReachesService) { run(visitor_half_close()); }

// The service ends its sending first and keeps reading; the visitor sees FIN
// and can still send; the service gets those bytes.
asio::awaitable<void> service_half_close() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor service = listen_loopback(ex);
  auto pair = co_await visitor_stream();
  auto serve = [&]() -> asio::awaitable<std::string> {
    tcp::socket s = co_await service.async_accept(asio::use_awaitable);
    std::string buf;
    std::string head = co_await read_until_text(s, buf, "\r\n");
    co_await write_text(s, "HTTP/1.1 200 OK\r\n\r\ndone");
    // The service stops sending but keeps reading, so the relay must pass on the service's FIN
    // while still copying the visitor's bytes the other way.
    s.shutdown(tcp::socket::shutdown_send);
    std::string rest = co_await read_all(s);
    co_return head + buf + rest;
  };
  auto visit = [&]() -> asio::awaitable<std::string> {
    co_await write_text(pair.near, "GET /a HTTP/1.1\r\n");
    std::string got = co_await read_all(pair.near);  // ends with the relay's FIN
    // These bytes are sent after the visitor has seen the relay's FIN. They must still reach the
    // service.
    co_await write_text(pair.near, "late bytes");
    pair.near.shutdown(tcp::socket::shutdown_send);
    co_return got;
  };
  auto [relay, served, seen] = co_await (capture_relay(std::move(pair.far), addr_of(service)) && serve() && visit());
  EXPECT_EQ(seen, "HTTP/1.1 200 OK\r\n\r\ndone");
  EXPECT_EQ(served, "GET /a HTTP/1.1\r\nlate bytes");
  CO_REQUIRE(relay.outcome.has_value());
  EXPECT_FALSE(relay.outcome->req_err);
  EXPECT_FALSE(relay.outcome->resp_err);
  // The request line "GET /a HTTP/1.1\r\n" is not counted, so req_bytes is only the 10 late bytes.
  EXPECT_EQ(relay.outcome->req_bytes, 10u);
}

TEST_P(RelayTest, ServiceFinFirstVisitorKeepsSending) { run(service_half_close()); }

}  // namespace
}  // namespace vx
