#include "orvelline-client/src/direct/https/https_server.hpp"

#include "common/task_group.hpp"
#include "orvelline-client/src/direct/https/https_first_read.hpp"
#include "orvelline-client/src/net/dial.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "platform/listen_socket.hpp"
#include "platform/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace vx::direct {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using TlsStream = ssl::stream<tcp::socket>;
using boost::system::error_code;

constexpr std::string_view kTarget = "velmorix::p2p_server";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRelayBuffer = 8192;  // per direction

// The listening socket of one start(), and the pause after an accept error.
struct Listener {
  Listener(tcp::acceptor a, asio::any_io_executor ex) : acceptor(std::move(a)), pause(ex) {}
  tcp::acceptor acceptor;
  asio::steady_timer pause;
  bool stopping = false;

  // Frees the port at once; the accept loop sees `stopping` when it wakes.
  void close() {
    stopping = true;
    error_code ignored;
    acceptor.close(ignored);
    pause.cancel();
  }
};

bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  return (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" + std::to_string(ep.port());
}

// Sends the TLS close_notify without waiting for the visitor's. Asio's own
// shutdown would go on to read the visitor's close_notify, which clashes
// with the visitor direction's read and waits for a visitor that may never
// send one; so for the moment the engine runs the shutdown it is told that
// the visitor's has arrived: it writes the alert and is done. Reads go on
// afterwards as before (only writing ends with a close_notify).
template <typename Token>
auto async_send_close_notify(TlsStream& tls, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [](auto handler, TlsStream* stream) {
        SSL* ssl = stream->native_handle();
        const int before = SSL_get_shutdown(ssl);
        SSL_set_shutdown(ssl, before | SSL_RECEIVED_SHUTDOWN);
        stream->async_shutdown(std::move(handler));  // runs SSL_shutdown before it returns
        SSL_set_shutdown(ssl, (SSL_get_shutdown(ssl) & ~SSL_RECEIVED_SHUTDOWN) | (before & SSL_RECEIVED_SHUTDOWN));
      },
      token, &tls);
}

// Joins the visitor's TLS stream and the local connection until both
// directions have ended. A direction that reaches the end of its source
// passes the end on (local: shutdown of the sending side; visitor:
// close_notify, then the end of the TCP stream) and finishes; an error in
// either closes both. No byte either way for `idle` closes both too.
class Relay {
 public:
  Relay(TlsStream& visitor, tcp::socket& local, std::chrono::milliseconds idle)
      : visitor_(visitor), local_(local), idle_(idle), timer_(local.get_executor()), last_(Clock::now()) {}

  asio::awaitable<void> visitor_to_local() {
    co_await copy(visitor_, local_, [this]() -> asio::awaitable<void> {
      error_code ignored;
      local_.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    });
  }

  asio::awaitable<void> local_to_visitor() {
    co_await copy(local_, visitor_, [this]() -> asio::awaitable<void> {
      // The close_notify tells the visitor that the reply is complete, not
      // cut (a reply delimited by the end of the connection).
      co_await async_send_close_notify(visitor_, kNoThrow);
      error_code ignored;
      visitor_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  // Ends with the two directions.
  asio::awaitable<void> watch_idle() {
    bool fired = false;
    while (running_ > 0) {
      timer_.expires_at(fired ? Clock::time_point::max() : last_ + idle_);
      co_await timer_.async_wait(kNoThrow);
      if (running_ == 0) break;
      if (!fired && Clock::now() - last_ >= idle_) {
        fired = true;
        abort();
      }
    }
  }

 private:
  // Copies until the end of `from` (then `at_end` passes it on) or an error
  // (then both connections close).
  template <typename From, typename To, typename AtEnd>
  asio::awaitable<void> copy(From& from, To& to, AtEnd at_end) {
    std::unique_ptr<char[]> buf(new char[kRelayBuffer]);
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), kRelayBuffer), kNoThrow);
      if (n > 0) {
        last_ = Clock::now();
        auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.get(), n), kNoThrow);
        if (wec) {
          abort();
          break;
        }
        last_ = Clock::now();
      }
      if (!ec) continue;
      if (is_end_of_stream(ec)) {
        co_await at_end();
      } else {
        abort();
      }
      break;
    }
    direction_done();
  }

  void abort() {
    error_code ignored;
    local_.close(ignored);
    visitor_.next_layer().close(ignored);
  }

  void direction_done() {
    if (--running_ == 0) timer_.cancel();
  }

  TlsStream& visitor_;
  tcp::socket& local_;
  std::chrono::milliseconds idle_;
  asio::steady_timer timer_;
  Clock::time_point last_;
  int running_ = 2;
};

}  // namespace

struct P2pServer::Shared {
  Shared(asio::any_io_executor e, HttpsLimits l) : ex(std::move(e)), limits(l), accept_tasks(ex), connections(ex) {}

  std::optional<std::string> route(const std::string& subdomain) const {
    std::shared_lock lock(routes_mutex);
    auto it = routes.find(subdomain);
    if (it == routes.end()) return std::nullopt;
    return it->second;
  }

  asio::any_io_executor ex;
  HttpsLimits limits;
  HttpsCertTable certs;  // read by the TLS context's client-hello callback
  mutable std::shared_mutex routes_mutex;
  std::unordered_map<std::string, std::string> routes;  // subdomain -> local address
  std::shared_ptr<Listener> listener;                    // while running
  std::uint16_t bound_port = 0;
  TaskGroup accept_tasks;
  TaskGroup connections;
};

namespace {

using Shared = P2pServer::Shared;

void connection_error(const std::string& peer, std::string_view text) {
  log::debug(kTarget, "P2P connection error: " + std::string(text), {log::field("peer_addr", peer)});
}

asio::awaitable<void> serve_connection(std::shared_ptr<Shared> shared, std::shared_ptr<ssl::context> ctx,
                                       tcp::socket socket, std::string peer) {
  const HttpsLimits limits = shared->limits;
  const auto ex = socket.get_executor();
  TlsStream tls(std::move(socket), *ctx);
  asio::steady_timer timer(ex);

  timer.expires_after(limits.handshake);
  auto handshake = co_await (tls.async_handshake(ssl::stream_base::server, kNoThrow) || timer.async_wait(kNoThrow));
  const error_code hs_ec = handshake.index() == 1 ? error_code(asio::error::timed_out) : std::get<0>(std::get<0>(handshake));
  if (hs_ec) {
    log::debug(kTarget, "TLS handshake failed: " + io_error_text(hs_ec), {log::field("peer_addr", peer)});
    co_return;
  }

  std::string first(kFirstReadSize, '\0');
  timer.expires_after(limits.first_read);
  auto read = co_await (tls.async_read_some(asio::buffer(first), kNoThrow) || timer.async_wait(kNoThrow));
  if (read.index() == 1) {
    connection_error(peer, io_error_text(asio::error::timed_out));
    co_return;
  }
  auto [read_ec, n] = std::get<0>(read);
  if (read_ec) {
    if (!is_end_of_stream(read_ec)) connection_error(peer, io_error_text(read_ec));
    co_return;  // a visitor that closes before sending anything is no error
  }
  first.resize(n);

  const FirstReadVerdict verdict =
      judge_first_read(first, [&](const std::string& subdomain) { return shared->route(subdomain); });
  if (verdict.action != FirstReadAction::kRelay) {
    auto [ec, written] = co_await asio::async_write(tls, asio::buffer(fixed_reply(verdict.action)), kNoThrow);
    if (ec) {
      connection_error(peer, io_error_text(ec));
      co_return;
    }
    co_await async_send_close_notify(tls, kNoThrow);
    co_return;
  }

  log::debug(kTarget, "P2P proxying request",
             {log::field("peer_addr", peer), log::field("subdomain", verdict.subdomain),
              log::field("local_addr", verdict.local_addr)});
  std::optional<tcp::socket> local;
  try {
    local.emplace(co_await connect_tcp(verdict.local_addr));
  } catch (const std::exception&) {
    local.reset();
  }
  if (!local) {
    connection_error(peer, "failed to connect to local service");
    co_return;
  }
  error_code ignored;
  local->set_option(tcp::no_delay(true), ignored);
  auto [ec, written] = co_await asio::async_write(*local, asio::buffer(first), kNoThrow);
  if (ec) {
    connection_error(peer, io_error_text(ec));
    co_return;
  }
  std::string().swap(first);  // a long relay keeps no copy of the first read
  Relay relay(tls, *local, limits.idle);
  co_await (relay.visitor_to_local() && relay.local_to_visitor() && relay.watch_idle());
}

asio::awaitable<void> accept_loop(std::shared_ptr<Shared> shared, std::shared_ptr<Listener> listener,
                                  std::shared_ptr<ssl::context> ctx) {
  for (;;) {
    auto [ec, socket] = co_await listener->acceptor.async_accept(kNoThrow);
    if (listener->stopping) break;
    if (ec) {
      // EMFILE and the like would otherwise make the loop spin.
      log::warn(kTarget, "P2P accept error: " + io_error_text(ec));
      listener->pause.expires_after(shared->limits.accept_pause);
      co_await listener->pause.async_wait(kNoThrow);
      if (listener->stopping) break;
      continue;
    }
    error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // already gone
    socket.set_option(tcp::no_delay(true), peer_ec);
    shared->connections.spawn(serve_connection(shared, ctx, std::move(socket), endpoint_text(peer)));
  }
  log::info(kTarget, "P2P HTTPS server shutting down");
}

}  // namespace

P2pServer::P2pServer(asio::any_io_executor ex, std::uint16_t port, HttpsLimits limits)
    : shared_(std::make_shared<Shared>(std::move(ex), limits)), port_(port) {}

P2pServer::~P2pServer() {
  if (shared_->listener) shared_->listener->close();
}

void P2pServer::start() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  tls::configure(native);  // TLS 1.2 at least, the process-wide suites and groups
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);  // no client certificates
  select_certificate_by_name(native, &shared_->certs);

  const tcp::endpoint endpoint(asio::ip::address_v4::any(), port_);
  tcp::acceptor acceptor(shared_->ex);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // A stopped server's port can be bound again while its relays still run
  // (Linux), and no other listener can share it (never SO_REUSEPORT).
  if (!ec) claim_port(acceptor, ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw Error(io_error_text(ec));
  const std::uint16_t bound = acceptor.local_endpoint(ec).port();

  log::info(kTarget, "P2P HTTPS server started", {log::field("port", bound)});
  if (shared_->listener) shared_->listener->close();
  auto listener = std::make_shared<Listener>(std::move(acceptor), shared_->ex);
  shared_->listener = listener;
  shared_->bound_port = bound;
  shared_->accept_tasks.spawn(accept_loop(shared_, std::move(listener), std::move(ctx)));
}

void P2pServer::load_cert(std::string_view subdomain, std::string_view base_domain, std::string_view cert_pem,
                          std::string_view key_pem) {
  std::string fqdn = std::string(subdomain) + "." + std::string(base_domain);
  auto key = CertifiedKey::from_pem(cert_pem, key_pem);
  shared_->certs.insert(fqdn, std::move(key));
  log::info(kTarget, "P2P cert loaded", {log::field("fqdn", fqdn)});
}

void P2pServer::add_route(std::string subdomain, std::string local_addr) {
  {
    std::unique_lock lock(shared_->routes_mutex);
    shared_->routes.insert_or_assign(subdomain, local_addr);
  }
  log::debug(kTarget, "P2P route added", {log::field("subdomain", subdomain), log::field("local_addr", local_addr)});
}

void P2pServer::remove_route(std::string_view subdomain) {
  std::size_t removed = 0;
  {
    std::unique_lock lock(shared_->routes_mutex);
    removed = shared_->routes.erase(std::string(subdomain));
  }
  removed += shared_->certs.remove_subdomain(subdomain);
  if (removed > 0) log::debug(kTarget, "P2P route removed", {log::field("subdomain", subdomain)});
}

void P2pServer::stop() {
  std::shared_ptr<Listener> listener = std::move(shared_->listener);
  if (!listener) return;
  listener->close();
  log::info(kTarget, "P2P HTTPS server stopped");
}

bool P2pServer::running() const { return shared_->listener != nullptr; }

std::uint16_t P2pServer::port() const { return shared_->listener ? shared_->bound_port : port_; }

std::size_t P2pServer::connection_count() const { return shared_->connections.size(); }

asio::awaitable<void> P2pServer::wait_connections() { co_await shared_->connections.wait(); }

std::optional<std::string> P2pServer::route(const std::string& subdomain) const { return shared_->route(subdomain); }

std::size_t P2pServer::cert_count() const { return shared_->certs.size(); }

}  // namespace vx::direct
