/*
 * Replays one HTTP/3 request to a local HTTP/1.1 service and streams the answer back.
 * proxy_h3_request turns the host's first label into a route through the shared, mutex-guarded
 * RouteTable, then serve filters the visitor's fields, holds or streams the body, opens a TCP
 * connection and skips interim answers. Failures before the answer's head is sent become a 502;
 * later ones throw and are logged by proxy_h3_request. While serve runs, the stream's on_fail hook
 * closes the local socket, so a visitor who leaves also ends the local exchange.
 */
#include "orvelline-client/src/direct/quic/h3_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <set>

#include "common/ascii.hpp"
#include "orvelline-client/src/direct/text.hpp"
#include "orvelline-client/src/net/dial.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace vx::direct {
namespace {

constexpr std::string_view kTarget = "velmorix::p2p_quic_server";
// Capacity of the buffer that each read of the local answer's body fills before it is sent on as
// one data piece.
constexpr std::size_t kPiece = 64 * 1024;


// Names are compared exactly, so callers must pass lower-case names; forwarded_response_fields
// lowers them first.
bool hop_by_hop(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade" || name == "te";
}

// Fields grouped by name in the order of each name's first appearance.
std::vector<Field> grouped(const std::vector<Field>& fields) {
  std::vector<Field> out;
  std::vector<bool> taken(fields.size(), false);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (taken[i]) continue;
    // Starting at i collects every later field with the same name. For example, a, b, a, c becomes
    // a, a, b, c.
    for (std::size_t j = i; j < fields.size(); ++j) {
      if (!taken[j] && fields[j].first == fields[i].first) {
        taken[j] = true;
        out.push_back(fields[j]);
      }
    }
  }
  return out;
}

// A target that can stand in a request line: visible characters only.
bool valid_target(std::string_view t) {
  // Bytes 0x21..0x7E only. Space, controls and bytes of 0x80 and above fail one of the two tests,
  // whether char is signed or not.
  return std::all_of(t.begin(), t.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

}  // namespace

void RouteTable::add(const std::string& subdomain, const std::string& local_addr) {
  std::lock_guard lock(mu_);
  // A second add for the same subdomain replaces its address.
  routes_[subdomain] = local_addr;
}
void RouteTable::remove(const std::string& subdomain) {
  std::lock_guard lock(mu_);
  routes_.erase(subdomain);
}
std::optional<std::string> RouteTable::find(const std::string& subdomain) const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller holds nothing inside the map once the lock is released.
  if (auto it = routes_.find(subdomain); it != routes_.end()) return it->second;
  return std::nullopt;
}

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::string request_host(const H3RequestHead& head) {
  if (!head.authority.empty()) {
    std::string_view a = head.authority;
    if (auto at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
    if (!a.empty() && a.front() == '[') {
      const auto close = a.find(']');
      return std::string(close == std::string_view::npos ? a : a.substr(0, close + 1));
    }
    return std::string(a.substr(0, a.find(':')));
  }
  for (const auto& [n, v] : head.fields) {
    if (n != "host") continue;
    if (!visible_ascii(v)) return {};
    return v.substr(0, v.find(':'));
  }
  return {};
}

std::string local_method(std::string_view m) {
  // The match is case-sensitive, so "get" is also sent as GET.
  for (std::string_view known : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"})
    if (m == known) return std::string(m);
  return "GET";
}

std::string log_path(const H3RequestHead& head) {
  // A head with neither scheme nor path logs no path. "/a?b=1" logs as "/a", and "?x" logs as "/".
  if (head.scheme.empty() && head.path.empty()) return {};
  std::string p = head.path.substr(0, head.path.find('?'));
  return p.empty() ? "/" : p;
}

std::optional<std::uint64_t> declared_length(const std::vector<Field>& fields) {
  std::optional<std::uint64_t> len;
  for (const auto& [n, v] : fields) {
    if (n != "content-length") continue;
    // At most 19 digits keeps std::stoull inside 64 bits. A single malformed field makes the whole
    // length unknown.
    if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const std::uint64_t x = std::stoull(v);
    // Repeats of one value are accepted: "5", "5" gives 5, while "5", "6" gives nullopt.
    if (len && *len != x) return std::nullopt;
    len = x;
  }
  return len;
}

std::vector<Field> forwarded_request_fields(const std::vector<Field>& fields) {
  std::vector<Field> out;
  std::string cookie;
  std::size_t cookie_at = std::string::npos;
  bool accept = false;
  for (const auto& [n, v] : grouped(fields)) {
    if (n.empty() || n[0] == ':' || n == "host" || hop_by_hop(n) || n == "content-length" || n == "expect") continue;
    if (!visible_ascii(v)) continue;
    if (n == "cookie") {
      // The first cookie reserves a slot at its position, which is filled after the loop. For
      // example, cookie a=1, x: y, cookie b=2 groups to cookie, cookie, x and yields "cookie: a=1;
      // b=2" before x.
      if (cookie_at == std::string::npos) {
        cookie_at = out.size();
        out.emplace_back("cookie", "");
      } else {
        cookie += "; ";
      }
      cookie += v;
      continue;
    }
    if (n == "accept") accept = true;
    out.emplace_back(n, v);
  }
  if (cookie_at != std::string::npos) out[cookie_at].second = std::move(cookie);
  // The added accept goes after every forwarded field.
  if (!accept) out.emplace_back("accept", "*/*");
  return out;
}

bool fits_local_request(const std::vector<Field>& fields) {
  return std::all_of(fields.begin(), fields.end(), [](const Field& f) {
    return f.first.size() <= kMaxLocalFieldSize && f.second.size() <= kMaxLocalFieldSize;
  });
}

std::vector<Field> forwarded_response_fields(const std::vector<Field>& fields) {
  std::set<std::string> named;  // fields the connection field lists
  bool chunked = false;
  // Names are compared in lower case here. For example, "Connection: keep-alive, X-Foo" also drops
  // any x-foo field.
  for (const auto& [n, v] : fields) {
    const auto ln = ascii::lower(n);
    if (ln == "transfer-encoding") chunked = true;
    if (ln != "connection") continue;
    std::string_view list = v;
    while (!list.empty()) {
      auto comma = list.find(',');
      const auto tok = ascii::trim(list.substr(0, comma), ascii::kSpaceTab);
      if (!tok.empty()) named.insert(ascii::lower(tok));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  std::vector<Field> lowered;
  // Lowering before grouping makes "Set-Cookie" and "set-cookie" fall into one group.
  for (const auto& [n, v] : fields) lowered.emplace_back(ascii::lower(n), v);
  std::vector<Field> out;
  for (auto& [n, v] : grouped(lowered)) {
    if (hop_by_hop(n) || named.count(n) || (chunked && n == "content-length") || !visible_ascii(v)) continue;
    out.emplace_back(std::move(n), std::move(v));
  }
  out.emplace_back("x-tunnel-mode", "p2p-quic");
  return out;
}

namespace {

// 502 with no fields and a text body, then the end.
asio::awaitable<void> reply_502(H3Stream& stream, std::string body) {
  stream.send_head(502, {});
  co_await stream.send_data(std::move(body));
  stream.finish();
}

// 431: the request's header fields are more than this server takes. Nothing
// of the request reaches the local service.
asio::awaitable<void> reply_431(H3Stream& stream) {
  stream.send_head(431, {});
  co_await stream.send_data("Request header fields too large");
  stream.finish();
}

asio::awaitable<void> serve(H3Stream& stream, const std::string& local_addr) {
  const auto& head = stream.head();
  const auto forwarded = forwarded_request_fields(head.fields);
  // Checked before any body is read, so an oversized request sends nothing to the local service.
  if (!fits_local_request(forwarded)) {
    stream.stop_reading();
    co_await reply_431(stream);
    co_return;
  }
  const auto length = declared_length(head.fields);

  // Without a declared length the body is held (up to the limit) before
  // anything reaches the local service, and sent with its length.
  std::string held;
  if (!length) {
    while (auto piece = co_await stream.read_body()) {
      // Each piece is consumed before the limit check, including a piece that causes the stream to
      // be refused.
      stream.consume(piece->size());
      // For example, 63 MiB held plus a 2 MiB piece exceeds the 64 MiB limit and is answered 413.
      // A refused hold is answered 503 instead.
      const bool too_large = held.size() + piece->size() > kUnsizedBodyLimit;
      if (too_large || !stream.hold(piece->size())) {
        // Beyond the cap, or beyond what this visitor's address may hold at once.
        stream.stop_reading();
        stream.send_head(too_large ? 413 : 503, {});
        stream.finish();
        co_return;
      }
      held += *piece;
    }
  }

  std::string target = head.path.empty() ? "/" : head.path;
  http::request<http::empty_body> req;
  req.version(11);
  req.method_string(local_method(head.method));
  std::string host = local_addr;
  if (host.size() > 3 && host.compare(host.size() - 3, 3, ":80") == 0) host.resize(host.size() - 3);
  req.set(http::field::host, host);
  for (const auto& [n, v] : forwarded) req.insert(n, v);
  const std::uint64_t body_len = length ? *length : held.size();
  // An unsized, empty body sends no content-length, whereas a declared 0 is sent as "0".
  if (length || !held.empty()) req.set(http::field::content_length, std::to_string(body_len));

  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  // The hook captures sock, a local of this frame, by reference. Clearing it on every exit,
  // including by exception, keeps a later failure from touching a destroyed socket.
  struct ClearHook {
    H3Stream& s;
    ~ClearHook() { s.on_fail(nullptr); }
  } clear_hook{stream};
  boost::beast::flat_buffer buf;
  std::optional<http::response_parser<http::buffer_body>> parser;
  std::optional<std::string> local_error;
  try {
    // Checked inside the try block, so an invalid target becomes a 502 and not an escaped
    // exception.
    if (!valid_target(target)) throw Error("invalid request target");
    req.target(target);
    sock = co_await vx::connect_tcp(local_addr);
    // A visitor who leaves ends the local exchange too.
    stream.on_fail([&sock] {
      boost::system::error_code ignored;
      sock.close(ignored);
    });
    http::request_serializer<http::empty_body> sr(req);
    // The empty_body serializer writes only the head; body bytes follow raw on the socket.
    co_await http::async_write_header(sock, sr, asio::use_awaitable);
    if (length) {
      std::uint64_t sent = 0;
      while (auto piece = co_await stream.read_body()) {
        co_await asio::async_write(sock, asio::buffer(*piece), asio::use_awaitable);
        sent += piece->size();
        stream.consume(piece->size());
      }
      // Any total other than the declared length throws, whether the body is shorter or longer.
      if (sent != *length) throw Error("request body shorter than its length");
    } else if (!held.empty()) {
      co_await asio::async_write(sock, asio::buffer(held), asio::use_awaitable);
      // Swapping frees the held memory before release_held returns this visitor's share.
      std::string().swap(held);
      stream.release_held();
    }
    // Interim answers (100, 103) are skipped; the first final one counts.
    for (;;) {
      // A parser reads only one message, so each interim answer needs a fresh one. skip(true)
      // tells Beast that a HEAD answer has no body.
      parser.emplace();
      parser->body_limit(boost::none);
      parser->header_limit(64 * 1024);
      if (head.method == "HEAD") parser->skip(true);
      co_await http::async_read_header(sock, buf, *parser, asio::use_awaitable);
      const unsigned s = parser->get().result_int();
      // Statuses below 100, 200 and above, and 101 end the loop. For example, 100 followed by 200
      // yields the 200.
      if (s < 100 || s >= 200 || s == 101) break;
    }
  } catch (const boost::system::system_error& e) {
    local_error = vx::io_error_text(e.code());
  } catch (const Error& e) {
    local_error = e.message();
  }
  if (local_error) {
    // If the visitor's stream has failed (its hook closed the socket), no one can receive a 502.
    // The error is rethrown, and proxy_h3_request logs it.
    if (stream.failed()) throw Error(*local_error);
    co_await reply_502(stream, "Local service error: " + *local_error);
    co_return;
  }

  auto& res = parser->get();
  std::vector<Field> fields;
  for (const auto& f : res.base()) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  stream.send_head(res.result_int(), forwarded_response_fields(fields));
  std::vector<char> piece(kPiece);
  // Each round points the body at the whole buffer. need_buffer only means the buffer is full. got
  // is the capacity minus what is left, so with 10 KiB unused, 54 KiB are sent.
  while (!parser->is_done()) {
    res.body().data = piece.data();
    res.body().size = piece.size();
    auto [ec, n] = co_await http::async_read(sock, buf, *parser, asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    // The head has already gone out here, so errors end the stream by exception instead of
    // producing a 502.
    if (ec) throw Error(vx::io_error_text(ec));
    const std::size_t got = piece.size() - res.body().size;
    if (got > 0) co_await stream.send_data(std::string(piece.data(), got));
  }
  stream.finish();
}

}  // namespace

asio::awaitable<void> proxy_h3_request(H3Stream stream, std::shared_ptr<RouteTable> routes) {
  const auto& head = stream.head();
  if (head.too_large) {
    // Answered before the failure is reported, as for any request the
    // HTTP/3 layer cannot take. The rest of the stream is read and dropped
    // below the layer, so that clients that only read the answer once
    // they have sent everything get it.
    try {
      // Send failures are swallowed, so the oversized request is always logged below.
      co_await reply_431(stream);
    } catch (const std::exception&) {
    }
    log::debug(kTarget, "H3 resolve request error: request header section over " +
                            std::to_string(kMaxFieldSectionSize) + " bytes");
    co_return;
  }
  const std::string host = request_host(head);
  // An empty host gives an empty subdomain. subdomain_of keeps text up to the first '.', so
  // "app.example.com" gives "app".
  const std::string subdomain(subdomain_of(host));
  log::debug(kTarget, "H3 request",
             {log::field("host", host), log::field("subdomain", subdomain), log::field("method", head.method),
              log::field("path", log_path(head))});
  try {
    const auto local_addr = routes->find(subdomain);
    if (!local_addr) {
      co_await reply_502(stream, "No route for host");
      co_return;
    }
    co_await serve(stream, *local_addr);
  } catch (const std::exception&) {
    log::debug(kTarget, std::string("H3 request error: ") + Error::from(std::current_exception()).message());
  }
}

}  // namespace vx::direct
