#include "orvelline-client/src/webui/server.hpp"

#include "common/task_group.hpp"
#include "orvelline-client/src/net/dial.hpp"
#include "orvelline-client/src/storage/storage.hpp"
#include "platform/interrupt.hpp"
#include "platform/listen_socket.hpp"
#include "common/log.hpp"
#include "platform/terminal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <csignal>
#include <exception>
#include <optional>
#include <utility>

namespace vx::webui {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A request's header block; longer ones end the connection.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// Bodies that nobody reads (other endpoints, refused requests) are read and
// dropped up to this size, so the connection can go on; beyond it the
// connection ends after the reply.
constexpr std::uint64_t kDiscardLimit = 16ull * 1024 * 1024;

using HeadParser = http::request_parser<http::empty_body>;

RequestHead head_of(const http::request<http::empty_body>& req) {
  auto field = [&](auto name) -> std::optional<std::string> {
    auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return std::string(it->value());
  };
  RequestHead h;
  h.method = std::string(req.method_string());
  OriginForm target = origin_form(req.target());
  h.target = std::move(target.target);
  h.target_authority = std::move(target.authority);
  h.host = field(http::field::host);
  h.host_repeated = req.count(http::field::host) > 1;
  h.origin = field(http::field::origin);
  h.sec_fetch_site = field(beast::string_view("Sec-Fetch-Site"));
  h.sec_fetch_mode = field(beast::string_view("Sec-Fetch-Mode"));
  h.sec_fetch_dest = field(beast::string_view("Sec-Fetch-Dest"));
  h.content_type = field(http::field::content_type);
  h.accept = field(http::field::accept);
  return h;
}

// Reads the body after `head` and drops it. False when the connection
// cannot go on (a read error, or a body over the discard limit).
asio::awaitable<bool> discard_body(tcp::socket& socket, beast::flat_buffer& buffer, HeadParser& head) {
  if (head.is_done()) co_return true;
  if (head.content_length() && *head.content_length() > kDiscardLimit) co_return false;
  http::request_parser<http::buffer_body> sink(std::move(head));
  sink.body_limit(kDiscardLimit);
  char chunk[16 * 1024];
  while (!sink.is_done()) {
    sink.get().body().data = chunk;
    sink.get().body().size = sizeof chunk;
    auto [ec, n] = co_await http::async_read(socket, buffer, sink, kTuple);
    if (ec == http::error::need_buffer) continue;
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> write_reply(tcp::socket& socket, unsigned version, bool keep_alive, Reply reply) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  res.body() = std::move(reply.body);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(socket, res, kTuple);
  co_return !ec;
}

asio::awaitable<void> drain(tcp::socket& socket) {
  char chunk[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Ends a connection whose peer may still be sending: our side is shut
// down first and what still arrives is read for a moment, so that closing
// does not reset the connection before the peer has read the reply.
asio::awaitable<void> linger_close(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) co_await (drain(socket) || sleep_for(2000ms));
  socket.close(ec);
}

// The reply to one request whose header has been read; the body is read
// (JSON endpoints, within the limit) or dropped. `close` is set when the
// connection cannot carry another request.
asio::awaitable<Reply> answer(tcp::socket& socket, beast::flat_buffer& buffer, HeadParser& parser, Api& api,
                              bool& close) {
  const RequestHead head = head_of(parser.get());
  std::optional<Route> to_run;
  std::string body;
  bool body_read = false;
  Reply reply;

  if (auto refused = refuse_foreign(head)) {
    reply = std::move(*refused);
  } else {
    auto routed = route(head.method, head.target);
    if (auto* refusal = std::get_if<Reply>(&routed)) {
      reply = std::move(*refusal);
    } else {
      Route r = std::move(std::get<Route>(routed));
      if (!r.json_body) {
        to_run = std::move(r);
      } else if (!head.content_type || !json_content_type(*head.content_type)) {
        reply = missing_json_content_type();
      } else if (parser.content_length() && *parser.content_length() > kMaxJsonBody) {
        reply = body_too_large();
      } else {
        http::request_parser<http::string_body> full(std::move(parser));
        full.body_limit(kMaxJsonBody);
        body_read = true;
        auto [ec, n] = co_await http::async_read(socket, buffer, full, kTuple);
        if (ec == http::error::body_limit) {
          reply = body_too_large();
          close = true;
        } else if (ec) {
          reply = body_unreadable(ec.message());
          close = true;
        } else {
          body = std::move(full.get().body());
          to_run = std::move(r);
        }
      }
    }
  }
  if (!body_read && !co_await discard_body(socket, buffer, parser)) close = true;
  if (to_run) reply = co_await api.handle(std::move(*to_run), std::move(body), head);
  co_return reply;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Api> api) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::flat_buffer buffer;
  bool linger = false;
  for (;;) {
    HeadParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the JSON endpoints check their own
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kTuple);
    if (ec) {
      // A request that is not HTTP gets one reply; a connection that ends
      // between requests gets none.
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::operation_aborted) {
        co_await write_reply(socket, 11, false, text_reply(400, "Bad Request"));
        linger = true;
      }
      break;
    }
    const unsigned version = parser.get().version();
    bool keep_alive = parser.get().keep_alive();
    bool close = false;
    Reply reply = co_await answer(socket, buffer, parser, *api, close);
    keep_alive = keep_alive && !close;
    if (!co_await write_reply(socket, version, keep_alive, std::move(reply))) break;
    if (!keep_alive) {
      linger = close;
      if (!close) socket.shutdown(tcp::socket::shutdown_send, ignored);
      break;
    }
  }
  if (linger) co_await linger_close(socket);
  socket.close(ignored);
}

// Accept errors that pass (no descriptor free right now, a connection
// aborted before it was taken): accepting goes on after a pause.
bool passing(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

tcp::acceptor bind_loopback(asio::any_io_executor ex, std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  tcp::acceptor acceptor(std::move(ex));
  acceptor.open(endpoint.protocol());
  claim_port(acceptor);
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor;
}

asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<Api> api) {
  TaskGroup connections(co_await asio::this_coro::executor);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (!ec) {
      connections.spawn(serve_connection(std::move(socket), api));
      continue;
    }
    if (passing(ec)) {
      co_await sleep_for(100ms);
      continue;
    }
    log::error(kLogTarget, "UI server error: " + io_error_text(ec));
    break;
  }
  connections.cancel();
  co_await connections.wait();
}

asio::awaitable<void> run_ui_server(std::string server_addr, std::uint16_t ui_port, asio::any_io_executor io,
                                    asio::any_io_executor blocking) {
  // Ctrl+C is watched from the start; failing to watch counts as Ctrl+C.
  os::InterruptWatch ctrl_c(co_await asio::this_coro::executor);

  std::optional<ApiKey> key;
  try {
    key = load_api_key();
  } catch (const std::exception&) {
    // No key, or one that cannot be read: not logged in.
  }
  UiState initial;
  initial.server_addr = std::move(server_addr);
  initial.api_key = std::move(key);
  SharedUiState state(io, std::move(initial));

  tcp::acceptor acceptor = bind_loopback(io, ui_port);
  log::info(kLogTarget, "UI server listening on http://127.0.0.1:" + std::to_string(ui_port));
  auto api = std::make_shared<Api>(state, io, blocking);
  asio::co_spawn(io, serve(std::move(acceptor), std::move(api)), [](std::exception_ptr failure) {
    if (failure) log::error(kLogTarget, "UI server error: " + Error::from(failure).message());
  });

  if (ctrl_c.watching()) {
    try {
      co_await ctrl_c.wait();
    } catch (const boost::system::system_error&) {
      // A failed wait counts as Ctrl+C.
    }
  }
  term::write_stderr("\n  Shutting down gracefully...\n");

  std::optional<manager::TunnelManager> manager;
  {
    auto s = co_await state.lock();
    manager = std::exchange(s->manager, std::nullopt);
  }
  if (!manager) co_return;
  co_await asio::co_spawn(io, disconnect_within(std::move(*manager), kShutdownDisconnectLimit), asio::use_awaitable);
  log::info(kLogTarget, "tunnels disconnected gracefully");
}

}  // namespace vx::webui
