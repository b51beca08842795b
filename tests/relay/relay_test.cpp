// The local relay against real services on loopback. A TCP connection stands
// in for the visitor's stream: the test holds one end, the relay the other.

#include "orvelline-client/src/relay/relay.hpp"
#include "orvelline-client/src/net/dial.hpp"
#include "common/error.hpp"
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
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// ---- line parsing -----------------------------------------------------------

struct RequestCase {
  const char* line;
  std::optional<RequestLine> want;
};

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

TEST(Replies, ExactBytes) {
  EXPECT_EQ(kNoData502Response.size(), 140u);
  EXPECT_EQ(connect_failure_response("Connection refused (os error 111)"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 69\r\n"
            "Connection: close\r\n\r\nFailed to connect to local service: Connection refused (os error 111)");
  // The length counts bytes, not characters.
  EXPECT_NE(connect_failure_response("\xC3\xA9").find("Content-Length: 38\r\n"), std::string::npos);
}

// ---- the relay ---------------------------------------------------------------

struct Captured {
  std::optional<RelayOutcome> outcome;
  std::optional<std::string> error;
};

// `head`: bytes taken from the visitor's socket before the relay.
asio::awaitable<Captured> capture_relay(tcp::socket far, std::string local_addr, std::string head = {}) {
  Captured c;
  try {
    // Built before the co_await: g++ 12 destroys a braced temporary inside
    // a co_await expression twice.
    SocketVisitor visitor{std::move(far), orvelline::Bytes::copy_from(head), 7};
    c.outcome = co_await proxy_stream(std::move(visitor), std::move(local_addr));
  } catch (const Error& e) {
    c.error = e.message();
  }
  co_return c;
}

// Every relay case runs on the program's runtime (a context built for one
// thread, where the relay uses no strand) and on a context run by three
// threads (where it does; ThreadSanitizer runs this suite).
class RelayTest : public IoFixture, public ::testing::WithParamInterface<int> {
 protected:
  RelayTest() : IoFixture(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Runtime, RelayTest, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? std::string("OneThread") : std::string("ThreeThreads");
                         });

// One visitor exchange through the relay with a service that reads the
// request up to `until`, waits `delay`, answers and closes; the visitor
// sends the request and reads to the end.
struct Exchange {
  Captured relay;
  std::string served;  // what the service read
  std::string seen;    // what the visitor read
};

asio::awaitable<Exchange> one_exchange(std::string request, std::string until, std::string response,
                                       std::chrono::milliseconds delay = 0ms, std::string head = {}) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor service = listen_loopback(ex);
  auto pair = co_await socket_pair();
  auto serve = [&]() -> asio::awaitable<std::string> {
    tcp::socket s = co_await service.async_accept(asio::use_awaitable);
    std::string buf;
    std::string got = co_await read_until_text(s, buf, until);
    if (delay > 0ms) co_await sleep_for(delay);
    co_await write_text(s, response);
    s.close();
    co_return got;
  };
  auto visit = [&]() -> asio::awaitable<std::string> {
    co_await write_text(pair.near, request);
    std::string got = co_await read_all(pair.near);
    pair.near.shutdown(tcp::socket::shutdown_send);
    co_return got;
  };
  auto [relay, served, seen] =
      co_await (capture_relay(std::move(pair.far), addr_of(service), std::move(head)) && serve() && visit());
  co_return Exchange{std::move(relay), std::move(served), std::move(seen)};
}

// A plain HTTP exchange: request line, status, byte counts and duration.
asio::awaitable<void> http_exchange() {
  const std::string request = "GET /index.html HTTP/1.1\r\nHost: example\r\nAccept: */*\r\n\r\n";
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  auto [relay, served, seen] = co_await one_exchange(request, "\r\n\r\n", response, 120ms);

  EXPECT_EQ(served, request);
  EXPECT_EQ(seen, response);
  EXPECT_FALSE(relay.error);
  if (!relay.outcome) co_return;
  const RelayOutcome& o = *relay.outcome;
  EXPECT_EQ(o.stream_id, 7u);
  EXPECT_EQ(o.request, (RequestLine{"GET", "/index.html"}));
  EXPECT_EQ(o.status, 200);
  EXPECT_GE(o.elapsed_ms, 120u);
  EXPECT_EQ(o.req_bytes, request.size() - std::strlen("GET /index.html HTTP/1.1\r\n"));
  EXPECT_EQ(o.resp_bytes, response.size() - std::strlen("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(o.req_err);
  EXPECT_FALSE(o.resp_err);
}

TEST_P(RelayTest, HttpExchangeGivesRequestLineAndStatus) { run(http_exchange()); }

// A socket visitor whose first bytes were read before the relay: they reach
// the service first, and the first line is observed across both parts.
asio::awaitable<void> bytes_already_read() {
  const std::string head = "GET /pre";
  const std::string rest = "fix HTTP/1.1\r\nHost: example\r\n\r\n";
  const std::string response = "HTTP/1.1 204 No Content\r\n\r\n";
  auto [relay, served, seen] = co_await one_exchange(rest, "\r\n\r\n", response, 0ms, head);
  EXPECT_EQ(served, head + rest);
  EXPECT_EQ(seen, response);
  CO_REQUIRE(relay.outcome);
  EXPECT_EQ(relay.outcome->request, (RequestLine{"GET", "/prefix"}));
  EXPECT_EQ(relay.outcome->status, 204);
  EXPECT_EQ(relay.outcome->req_bytes, std::strlen("Host: example\r\n\r\n"));
}

TEST_P(RelayTest, SocketBytesAlreadyReadGoFirst) { run(bytes_already_read()); }

// A service that speaks first (SMTP-like greeting) reaches the visitor before
// the visitor has sent a byte.
asio::awaitable<void> service_speaks_first() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor service = listen_loopback(ex);
  auto pair = co_await socket_pair();

  auto serve = [&]() -> asio::awaitable<std::string> {
    tcp::socket s = co_await service.async_accept(asio::use_awaitable);
    co_await write_text(s, "220 mail.test ESMTP ready\r\n");
    std::string buf;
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
  auto pair = co_await socket_pair();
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
  ReservedPort down;
  run(connect_failure(down.addr(), refused));
}

TEST_P(RelayTest, MalformedLocalAddressGivesConnectFailureReply) {
  run(connect_failure("127.0.0.1", "invalid socket address"));
  run(connect_failure("localhost:99999", "invalid port value"));
  run(connect_failure("localhost:http", "invalid port value"));
}

TEST_P(RelayTest, ServiceDownReplyExactBytes) {
  // The reply's bytes spelled out once, independent of the builder.
  auto scenario = [&]() -> asio::awaitable<void> {
    auto pair = co_await socket_pair();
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
  auto pair = co_await socket_pair();
  auto serve = [&]() -> asio::awaitable<std::string> {
    tcp::socket s = co_await service.async_accept(asio::use_awaitable);
    std::string got = co_await read_all(s);  // until the visitor's end of input arrives
    s.close();
    co_return got;
  };
  auto visit = [&]() -> asio::awaitable<std::string> {
    if (visitor_sends) co_await write_text(pair.near, "GET /missing HTTP/1.1\r\n\r\n");
    pair.near.shutdown(tcp::socket::shutdown_send);
    co_return co_await read_all(pair.near);
  };
  auto [relay, served, seen] = co_await (capture_relay(std::move(pair.far), addr_of(service)) && serve() && visit());
  EXPECT_EQ(seen, kNoData502Response);
  CO_REQUIRE(relay.outcome.has_value());
  EXPECT_EQ(relay.outcome->status, 502);
  if (visitor_sends) {
    EXPECT_EQ(served, "GET /missing HTTP/1.1\r\n\r\n");
    EXPECT_EQ(relay.outcome->request, (RequestLine{"GET", "/missing"}));
  } else {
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
  auto pair = co_await socket_pair();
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
  auto pair = co_await socket_pair();
  auto serve = [&]() -> asio::awaitable<void> {
    tcp::socket s = co_await service.async_accept(asio::use_awaitable);
    std::string buf;
    co_await read_until_text(s, buf, "\r\n\r\n");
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
  EXPECT_EQ(relay.outcome->resp_bytes, 0u);
}

TEST_P(RelayTest, StatusLineOnly) { run(status_line_only()); }

// The visitor's FIN reaches the service as end of input while the service has
// not answered yet; the service answers after it.
asio::awaitable<void> visitor_half_close() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor service = listen_loopback(ex);
  auto pair = co_await socket_pair();
  auto serve = [&]() -> asio::awaitable<std::string> {
    tcp::socket s = co_await service.async_accept(asio::use_awaitable);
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
  auto pair = co_await socket_pair();
  auto serve = [&]() -> asio::awaitable<std::string> {
    tcp::socket s = co_await service.async_accept(asio::use_awaitable);
    std::string buf;
    std::string head = co_await read_until_text(s, buf, "\r\n");
    co_await write_text(s, "HTTP/1.1 200 OK\r\n\r\ndone");
    s.shutdown(tcp::socket::shutdown_send);
    std::string rest = co_await read_all(s);
    co_return head + buf + rest;
  };
  auto visit = [&]() -> asio::awaitable<std::string> {
    co_await write_text(pair.near, "GET /a HTTP/1.1\r\n");
    std::string got = co_await read_all(pair.near);  // ends with the relay's FIN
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
  EXPECT_EQ(relay.outcome->req_bytes, 10u);
}

TEST_P(RelayTest, ServiceFinFirstVisitorKeepsSending) { run(service_half_close()); }

// The first line arrives in pieces: the pieces pass at once, they are not
// held back until the line feed.
asio::awaitable<void> split_first_line() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor service = listen_loopback(ex);
  auto pair = co_await socket_pair();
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

bool running_under_wine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

// The service resets its connection in mid-response: the visitor's stream
// still ends with FIN, and the response direction reports the error.
asio::awaitable<void> reset_mid_response() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor service = listen_loopback(ex);
  auto pair = co_await socket_pair();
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
  if (!relay.outcome->resp_err && running_under_wine()) co_return;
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

asio::awaitable<std::string> echo_visitor(tcp::socket& near, std::string payload) {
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
    auto pair = co_await socket_pair();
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

TEST_P(RelayTest, LargeEchoBothDirectionsAtOnce) { run(echo_many(1, 16 * 1024 * 1024)); }
TEST_P(RelayTest, ManyConcurrentRelays) { run(echo_many(40, 200000)); }

TEST_P(RelayTest, ManyLargeEchoesAtOnce) { run(echo_many(8, 4 * 1024 * 1024)); }

}  // namespace
}  // namespace vx
