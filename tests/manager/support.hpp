#pragma once
// What the manager tests share: a scripted gateway driven frame by frame,
// local HTTP services with a fixed body, curl visitors, answers of manager
// operations captured as text, and the captured standard output (log events
// and console lines).
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "orvelline-client/src/manager/tunnel_manager.hpp"
#include "orvelline-client/src/webui/tunnel_json.hpp"
#include "common/log.hpp"
#include "tests/support/fake_gateway.hpp"
#include "tests/support/log_capture.hpp"

namespace vx::test {

using namespace asio::experimental::awaitable_operators;
using manager::TunnelInfo;
using manager::TunnelManager;

// Runs scenarios on a strand of the fixture's pool, so their own waits in
// parallel never run at the same time on two threads.
class ManagerFixture : public IoFixture {
 protected:
  explicit ManagerFixture(int threads = 3) : IoFixture(threads) {}

  template <typename T>
  T run_serial(asio::awaitable<T> a) {
    return run(asio::co_spawn(asio::make_strand(io_), std::move(a), asio::use_awaitable));
  }
};

// How often the injected NAT traversal of test_options() was called (its
// options have no direct path, so that the manager never tries one: never).
inline std::atomic<int> nat_traversal_calls{0};

// Options for tests: NAT traversal is never the real one; this one fails at
// once. No DirectPath: tests of the direct path add their own.
inline manager::ManagerOptions test_options() {
  manager::ManagerOptions o;
  o.p2p_domain = "example.test";
  o.nat_traversal = [](std::uint16_t) -> asio::awaitable<manager::NatMapping> {
    ++nat_traversal_calls;
    throw Error("no router in tests");
    co_return manager::NatMapping{};
  };
  return o;
}

// ---- answers as text ----------------------------------------------------------

// "ok", the typed form of a record, or "error: <text>".
inline asio::awaitable<std::string> text_of(asio::awaitable<void> op) {
  try {
    co_await std::move(op);
    co_return "ok";
  } catch (const Error& e) {
    co_return "error: " + e.message();
  }
}
inline asio::awaitable<std::string> text_of(asio::awaitable<TunnelInfo> op) {
  try {
    co_return webui::to_typed_json(co_await std::move(op));
  } catch (const Error& e) {
    co_return "error: " + e.message();
  }
}

inline asio::awaitable<std::string> text_of(asio::awaitable<std::vector<TunnelInfo>> op) {
  try {
    co_return webui::typed_json_array(co_await std::move(op));
  } catch (const Error& e) {
    co_return "error: " + e.message();
  }
}

inline asio::awaitable<std::string> text_of(asio::awaitable<std::string> op) { co_return co_await std::move(op); }

// An operation started in a task of its own; its answer is taken later.
class Started {
 public:
  template <typename Op>
  Started(const asio::any_io_executor& ex, Op op) : answer_(std::make_shared<vx::Channel<std::string>>(ex, 1)) {
    asio::co_spawn(ex, text_of(std::move(op)), [a = answer_](std::exception_ptr, std::string s) { a->try_send(s); });
  }
  // The answer, or "" when none has come yet.
  std::string poll() {
    if (!taken_.empty()) return taken_;
    std::string s;
    if (answer_->try_receive(s) == vx::Channel<std::string>::Received::item) taken_ = s;
    return taken_;
  }
  asio::awaitable<std::string> answer() {
    if (!poll().empty()) co_return taken_;
    auto [ec, s] = co_await answer_->async_receive(kNoThrow);
    taken_ = s;
    co_return taken_;
  }

 private:
  std::shared_ptr<vx::Channel<std::string>> answer_;
  std::string taken_;
};

// ---- a scripted gateway ----------------------------------------------------------

// The gateway's side of one connection, driven by the test: every frame the
// client sends is read here, by hand.
class ScriptedGateway {
 public:
  explicit ScriptedGateway(const asio::any_io_executor& ex) : acceptor_(listen_loopback(ex)), socket_(ex) {}

  std::string addr() const { return addr_of(acceptor_); }

  // Takes an already connected socket as the client's connection.
  void adopt(tcp::socket s) { socket_ = std::move(s); }

  // Accepts the client and answers its AuthRequest.
  asio::awaitable<void> accept_and_auth() {
    socket_ = co_await acceptor_.async_accept(asio::use_awaitable);
    auto auth = co_await next_control();
    EXPECT_TRUE(auth && auth->find("\"type\":\"auth_request\"") != std::string::npos);
    co_await send(control_frame(kAuthOk));
  }

  // The next frame (SYN+ACK, data, RST, WindowUpdate, ... in arrival order).
  asio::awaitable<std::optional<RawFrame>> next_frame() { co_return co_await read_frame(socket_); }

  // The next Control frame's JSON text; other frames are kept in `others`.
  asio::awaitable<std::optional<std::string>> next_control() {
    for (;;) {
      auto f = co_await read_frame(socket_);
      if (!f) co_return std::nullopt;
      if (f->type == kControl) co_return f->payload;
      others.push_back(std::move(*f));
    }
  }

  asio::awaitable<void> send(const std::string& bytes) { co_await send_raw(socket_, bytes); }
  asio::awaitable<void> control(std::string_view json) { co_await send(control_frame(json)); }
  asio::awaitable<void> announce(std::string_view tunnel_id, std::uint32_t stream_id) {
    co_await control(R"({"type":"incoming_connection","tunnel_id":")" + std::string(tunnel_id) +
                     R"(","stream_id":)" + std::to_string(stream_id) + R"(,"remote_addr":"203.0.113.9:5000"})");
  }
  // Answers the pending TunnelRequest with a tunnel of this id and subdomain.
  asio::awaitable<void> grant(std::string_view id, std::string_view subdomain) {
    co_await control(R"({"type":"tunnel_response","success":true,"tunnel_id":")" + std::string(id) +
                     R"(","url":"http://)" + std::string(subdomain) + R"(.example.test","subdomain":")" +
                     std::string(subdomain) + R"(","error":null})");
  }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  std::vector<RawFrame> others;

 private:
  tcp::acceptor acceptor_;
  tcp::socket socket_;
};

// What a visitor stream got back, read off the scripted gateway's socket.
struct StreamEnd {
  bool syn_ack = false;
  std::string data;
  bool fin = false;
  bool rst = false;
};

inline asio::awaitable<StreamEnd> read_stream_end(ScriptedGateway& gw, std::uint32_t id) {
  StreamEnd end;
  for (;;) {
    auto f = co_await gw.next_frame();
    if (!f) co_return end;
    if (f->stream_id != id || f->type != kData) {
      gw.others.push_back(std::move(*f));
      continue;
    }
    if ((f->flags & (kSyn | kAck)) == (kSyn | kAck)) end.syn_ack = true;
    end.data += f->payload;
    if (f->flags & kFin) end.fin = true;
    if (f->flags & kRst) end.rst = true;
    if (end.fin || end.rst) co_return end;
  }
}

// Opens stream `id` with a GET request and reads its frames until FIN or
// RST; Control frames on the way are kept in the gateway's `others`.
inline asio::awaitable<StreamEnd> visit_stream(ScriptedGateway& gw, std::uint32_t id, bool announce_first = false,
                                               std::string_view tunnel_id = "") {
  if (announce_first) co_await gw.announce(tunnel_id, id);
  co_await gw.send(data_frame(id, "", kSyn) + data_frame(id, "GET /x HTTP/1.1\r\nHost: v\r\n\r\n"));
  co_return co_await read_stream_end(gw, id);
}

// ---- local services and visitors -----------------------------------------------

// A local HTTP service on 127.0.0.1: every connection gets `body` in a
// complete reply after its request head; with `close_at_once` it closes
// every connection without a byte. Stops when destroyed.
class LocalService {
 public:
  LocalService(const asio::any_io_executor& ex, std::string body, bool close_at_once = false)
      : acceptor_(std::make_shared<tcp::acceptor>(listen_loopback(ex))) {
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(ex, serve(acceptor_, std::move(body), close_at_once, connections_), asio::detached);
  }
  ~LocalService() {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_->load(); }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> a, std::string body, bool close_at_once,
                                     std::shared_ptr<std::atomic<int>> count) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto [ec, s] = co_await a->async_accept(kNoThrow);
      if (ec) co_return;
      ++*count;
      if (close_at_once) continue;  // the socket closes here
      asio::co_spawn(ex, answer(std::move(s), body), asio::detached);
    }
  }
  static asio::awaitable<void> answer(tcp::socket s, std::string body) {
    std::string buf;
    co_await read_until_text(s, buf, "\r\n\r\n");
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(reply), kNoThrow);
    s.shutdown(tcp::socket::shutdown_send, ec);
    co_await read_all(s);
  }

  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<std::atomic<int>> connections_ = std::make_shared<std::atomic<int>>(0);
  std::uint16_t port_ = 0;
};

struct CurlReply {
  long status = 0;
  std::string body;
  std::string error;  // curl's error text when the transfer failed
};

// One GET with libcurl on the calling thread (blocking: call it from a
// thread of its own, never from the fixture's pool). `resolve` is a
// "host:port:address" entry and `ca_pem` the only CA trusted, when given.
inline CurlReply curl_get_url(const std::string& url, const std::string& resolve = "",
                              const std::string& ca_pem = "", long timeout_seconds = 30) {
  CurlReply r;
  CURL* c = curl_easy_init();
  curl_slist* resolves = resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str());
  curl_blob ca{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (resolves) curl_easy_setopt(c, CURLOPT_RESOLVE, resolves);
  if (!ca_pem.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t n, size_t m, void* out) {
    static_cast<std::string*>(out)->append(p, n * m);
    return n * m;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(c);
  curl_slist_free_all(resolves);
  return r;
}

// The same for http://127.0.0.1:<port><path>.
inline CurlReply curl_get(std::uint16_t port, const std::string& path = "/") {
  return curl_get_url("http://127.0.0.1:" + std::to_string(port) + path);
}

// ---- standard output ------------------------------------------------------------

// Log events at DEBUG and console lines written while it lives, as text.
class Output : public LogCapture {
 public:
  // Everything captured (ends the capture).
  const std::string& text() { return stop(); }
};

inline bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

}  // namespace vx::test
