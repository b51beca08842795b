#include "orvelline-client/src/relay/relay.hpp"
#include "common/bulk_handover.hpp"

#include "common/executor.hpp"
#include "common/transfer.hpp"
#include "common/utf8.hpp"
#include "orvelline-client/src/net/dial.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "platform/os.hpp"
#include "platform/socket_move.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <tuple>
#include <utility>

namespace vx {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "velmorix::local_proxy";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// ---- text helpers ---------------------------------------------------------

// The first two pieces of a trimmed line split at U+0020.
bool first_two_pieces(std::string_view line, std::string_view& first, std::string_view& second) {
  std::string_view t = utf8::trim(line);
  auto sp = t.find(' ');
  if (sp == std::string_view::npos) return false;
  first = t.substr(0, sp);
  std::string_view rest = t.substr(sp + 1);
  second = rest.substr(0, rest.find(' '));
  return true;
}

// ---- the relay ------------------------------------------------------------

// Whether the calling thread (the session's, where relays start) has been
// busy of late (BusyWatch).
bool take_busy_turn() {
  thread_local BusyWatch watch;
  return watch.take_turn(std::chrono::steady_clock::now(), os::thread_cpu_time);
}

struct Direction {
  std::uint64_t total = 0;
  std::optional<std::string> error;
};

// What each direction has done so far: it survives the hand-over.
struct RequestState {
  Direction d;
  bool done = false;
  BulkMeter meter;
  orvelline::Bytes pending;  // the rest of a chunk whose write was cut short
};

// The read block of the service-to-visitor direction: reads fill it from the
// front and each read's bytes are split off as the next frame's payload.
class ReadBlock {
 public:
  // Room for the next read; `want` is the size class of a fresh block.
  std::span<std::uint8_t> space(std::size_t want) {
    const std::size_t size = orvelline::pooled_block_size(want);
    // What is left of the block serves the next read while it holds at least
    // half the size asked for; otherwise a fresh block.
    if (buf_.spare_capacity() == 0 || buf_.spare_capacity() < size / 2) buf_ = orvelline::BytesMut(size);
    return buf_.spare();
  }
  orvelline::Bytes take(std::size_t n) {
    buf_.commit(n);
    return buf_.split_to(n);
  }
  // Before waiting for input: the block goes (or back to the pool).
  void release() { buf_ = orvelline::BytesMut(); }

 private:
  orvelline::BytesMut buf_;
};

// The visitor's stream, as the relay's directions use it.

std::uint32_t stream_id_of(const orvelline::MuxStream& s) { return s.id(); }

// Whether the visitor's end of input was a reset: the gateway's RST on a
// stream (a visitor that went away).
bool reset_by_visitor(const orvelline::MuxStream& s) { return s.reset_by_peer(); }

// The next bytes from the visitor without waiting, when at hand.
orvelline::Bytes try_read_visitor(orvelline::MuxStream& s) { return s.try_read_chunk(); }

// The next bytes from the visitor (never empty), or the error or end.
// With `cut`, the wait can be cut short by the hand-over.
asio::awaitable<std::pair<boost::system::error_code, orvelline::Bytes>> read_visitor(orvelline::MuxStream& s,
                                                                                    asio::cancellation_signal* cut) {
  if (cut) {
    auto [ec, chunk] = co_await s.async_read_chunk(asio::bind_cancellation_slot(cut->slot(), kNoThrow));
    co_return std::pair{ec, std::move(chunk)};
  }
  auto [ec, chunk] = co_await s.async_read_chunk(kNoThrow);
  co_return std::pair{ec, std::move(chunk)};
}

// Writes all of `chunk` to the visitor (Data frames sharing its storage);
// `chunk` keeps what was not written (an error, or a wait `cut` short).
asio::awaitable<boost::system::error_code> write_visitor(orvelline::MuxStream& s, orvelline::Bytes& chunk,
                                                         asio::cancellation_signal* cut) {
  while (s.try_write_chunk(chunk) > 0 && !chunk.empty()) {
  }
  while (!chunk.empty()) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (cut) {
      std::tie(ec, n) = co_await s.async_write_chunk(chunk, asio::bind_cancellation_slot(cut->slot(), kNoThrow));
    } else {
      std::tie(ec, n) = co_await s.async_write_chunk(chunk, kNoThrow);
    }
    if (ec) co_return ec;
    chunk.advance(n);
  }
  co_return boost::system::error_code{};
}

// Writes one of the relay's own replies to the visitor.
asio::awaitable<boost::system::error_code> write_reply(orvelline::MuxStream& s, std::string_view reply) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(reply.data(), reply.size()), kNoThrow);
  co_return ec;
}

// Writes all of `chunk` to a socket in non-blocking mode: at once when the
// socket takes it, the rest once it has room. `chunk` keeps what was not
// written (an error, or a wait `cut` short).
asio::awaitable<boost::system::error_code> write_all(tcp::socket& s, orvelline::Bytes& chunk,
                                                     asio::cancellation_signal* cut) {
  boost::system::error_code ec = asio::error::would_block;
  std::size_t n = 0;
  if (s.non_blocking()) n = s.write_some(asio::buffer(chunk.data(), chunk.size()), ec);
  chunk.advance(n);
  if (!ec && chunk.empty()) co_return ec;
  if (ec && ec != asio::error::would_block) co_return ec;
  const auto rest = asio::buffer(chunk.data(), chunk.size());
  boost::system::error_code wec;
  std::size_t w = 0;
  if (cut) {
    std::tie(wec, w) = co_await asio::async_write(s, rest, vx::transfer_all_at_once,
                                                  asio::bind_cancellation_slot(cut->slot(), kNoThrow));
  } else {
    std::tie(wec, w) = co_await asio::async_write(s, rest, vx::transfer_all_at_once, kNoThrow);
  }
  chunk.advance(w);
  co_return wec;
}

asio::awaitable<boost::system::error_code> finish_sending(orvelline::MuxStream& s) {
  auto [ec] = co_await s.async_shutdown(kNoThrow);
  co_return ec;
}

// Visitor to local service. Ends at the visitor's end of input (the service's
// sending side is then shut down) or at the first error. When the visitor
// reset the stream, the other direction is stopped too (`reset` tells it):
// nobody reads what the service would send, and the service's connection is
// closed as soon as the relay ends.
//
// Returns early, with `st` kept, when the relay moves (`h`).
asio::awaitable<void> copy_request(orvelline::MuxStream& from, tcp::socket& to, FirstLine& first, bool& reset,
                                   RequestState& st, BulkHandover& h) {
  if (st.done) co_return;
  Direction& d = st.d;
  asio::cancellation_signal* cut = h.enabled ? &h.request_wait : nullptr;
  for (;;) {
    if (h.wanted) co_return;
    boost::system::error_code rec;
    // The rest of a chunk cut short comes first; it was counted already.
    orvelline::Bytes chunk = std::exchange(st.pending, {});
    if (chunk.empty()) {
      chunk = try_read_visitor(from);
      if (chunk.empty()) {
        h.request_waiting = true;
        auto [ec, c] = co_await read_visitor(from, cut);
        h.request_waiting = false;
        if (c.empty() && h.cut_short(ec)) co_return;
        rec = ec;
        chunk = std::move(c);
      }
      if (!chunk.empty()) {
        first.feed(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        d.total += chunk.size();
      }
    }
    if (!chunk.empty()) {
      const std::size_t n = chunk.size();
      h.request_waiting = true;
      auto wec = co_await write_all(to, chunk, cut);
      h.request_waiting = false;
      if (!chunk.empty() && h.cut_short(wec)) {
        st.pending = std::move(chunk);
        co_return;
      }
      if (wec) {
        d.error = io_error_text(wec);
        break;
      }
      if (st.meter.add(n) || (h.enabled && take_busy_turn())) h.want();
    }
    if (rec) {
      if (rec == asio::error::eof) {
        first.end_of_input();
      } else {
        d.error = io_error_text(rec);
      }
      break;
    }
  }
  st.done = true;
  boost::system::error_code ignored;
  if (reset_by_visitor(from)) {
    reset = true;
    to.cancel(ignored);  // ends the other direction's wait for the service
  }
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// Local service to visitor. Sends the no-data reply when the service sent
// nothing at all, and always ends with FIN on the visitor's stream.
//
// A read that did not fill its room found the socket drained: the next one
// waits for input first (holding no buffer meanwhile) and then reads without
// another wait. A read that filled its room reads again at once, larger.
struct ResponseState {
  Direction d;
  bool done = false;
  ReadBlock block;
  std::size_t want = kRelayReadMin;
  bool drained = true;
  bool status_seen = false;
  BulkMeter meter;
  orvelline::Bytes pending;  // the rest of a chunk whose write was cut short
};

// A wait for the service's input, cut short by the hand-over when enabled.
template <typename Op>
auto service_wait(BulkHandover& h, Op&& op) {
  return h.enabled ? op(asio::bind_cancellation_slot(h.response_wait.slot(), kNoThrow)) : op(kNoThrow);
}

//
// Returns early, with `st` kept, when the relay moves (`h`).
asio::awaitable<void> copy_response(tcp::socket& from, orvelline::MuxStream& to, FirstLine& first,
                                    std::uint32_t stream_id, std::uint16_t& status, const bool& reset,
                                    ResponseState& st, BulkHandover& h) {
  if (st.done) co_return;
  Direction& d = st.d;
  ReadBlock& block = st.block;
  std::size_t& want = st.want;
  bool& drained = st.drained;
  bool& status_seen = st.status_seen;
  asio::cancellation_signal* cut = h.enabled ? &h.response_wait : nullptr;
  for (;;) {
    if (reset) {
      d.error = "stream closed";
      break;
    }
    if (h.wanted) co_return;
    boost::system::error_code rec;
    std::size_t n = 0;
    std::span<std::uint8_t> space;
    if (!st.pending.empty()) {
      // The rest of a chunk cut short by the hand-over: written below.
    } else if (drained && from.non_blocking()) {
      block.release();
      h.response_waiting = true;
      auto [wec] = co_await service_wait(h, [&](auto token) { return from.async_wait(tcp::socket::wait_read, token); });
      h.response_waiting = false;
      if (reset) continue;
      if (h.cut_short(wec)) co_return;
      if (wec) {
        d.error = io_error_text(wec);
        break;
      }
      space = block.space(want);
      n = from.read_some(asio::buffer(space.data(), space.size()), rec);
      if (rec == asio::error::would_block) continue;  // woken without input
    } else {
      space = block.space(want);
      h.response_waiting = true;
      auto [ec, count] = co_await service_wait(
          h, [&](auto token) { return from.async_read_some(asio::buffer(space.data(), space.size()), token); });
      h.response_waiting = false;
      if (reset) continue;
      if (count == 0 && h.cut_short(ec)) co_return;
      rec = ec;
      n = count;
    }
    if (n > 0) {
      drained = n < space.size();
      if (!drained && want < kRelayReadMax) want *= 2;
      orvelline::Bytes chunk = block.take(n);
      first.feed(reinterpret_cast<const char*>(chunk.data()), n);
      d.total += n;
      if (!status_seen) {
        if (auto line = first.line()) {
          status_seen = true;
          if (utf8::valid(*line)) {
            if (auto code = parse_status_code(*line)) status = *code;
          }
        }
      }
      st.pending = std::move(chunk);
    }
    if (!st.pending.empty()) {
      const bool bulk = st.meter.add(st.pending.size());
      h.response_waiting = true;
      auto wec = co_await write_visitor(to, st.pending, cut);
      h.response_waiting = false;
      if (!st.pending.empty() && h.cut_short(wec)) co_return;
      if (wec) {
        d.error = io_error_text(wec);
        break;
      }
      // Asked for only here, where this direction stops next.
      if (bulk) h.want();
    }
    if (rec) {
      if (rec == asio::error::eof) {
        first.end_of_input();
        if (!status_seen) {
          if (auto line = first.line(); line && utf8::valid(*line)) {
            if (auto code = parse_status_code(*line)) status = *code;
          }
        }
      } else {
        d.error = io_error_text(rec);
      }
      break;
    }
  }
  st.done = true;
  block.release();
  if (d.total == 0 && !reset) {
    log::warn(kTarget, "local service returned no data, sending 502", {log::field("stream_id", stream_id)});
    status = 502;
    co_await write_reply(to, kNoData502Response);
  }
  co_await finish_sending(to);
}

// Both directions, from where they stand, until both have ended or the
// relay moves (`h`).
asio::awaitable<void> run_directions(orvelline::MuxStream& visitor, tcp::socket& local, FirstLine& request_first,
                                     FirstLine& response_first, std::uint16_t& status, bool& reset,
                                     RequestState& req, ResponseState& resp, BulkHandover& h) {
  const std::uint32_t stream_id = stream_id_of(visitor);
  co_await (copy_request(visitor, local, request_first, reset, req, h) &&
            copy_response(local, visitor, response_first, stream_id, status, reset, resp, h));
}

// The rest of a relay on the thread it moved to; the service's connection
// is closed there too.
asio::awaitable<void> run_moved(orvelline::MuxStream& visitor, tcp::socket& local, FirstLine& request_first,
                                FirstLine& response_first, std::uint16_t& status, bool& reset, RequestState& req,
                                ResponseState& resp) {
  BulkHandover stay;
  co_await run_directions(visitor, local, request_first, response_first, status, reset, req, resp, stay);
  boost::system::error_code ignored;
  local.close(ignored);
}

// Where a relay of this visitor moves once it carries bulk; none when it
// runs there already.
std::optional<asio::any_io_executor> bulk_executor_of(const orvelline::MuxStream& s,
                                                      const asio::any_io_executor& here) {
  auto bulk = s.bulk_executor();
  if (bulk == here) return std::nullopt;
  return bulk;
}

// The relay of one visitor, on an executor that runs its parts one at a time.
asio::awaitable<RelayOutcome> relay(orvelline::MuxStream visitor, std::string local_addr) {
  const std::uint32_t stream_id = stream_id_of(visitor);
  log::debug(kTarget, "proxying to local service",
             {log::field("stream_id", stream_id), log::field("local_addr", local_addr)});

  std::optional<tcp::socket> local;
  std::optional<Error> failure;
  try {
    local.emplace(co_await connect_tcp(local_addr));
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) {
    const std::string& text = failure->message();
    log::warn(kTarget, "failed to connect to local service: " + text,
              {log::field("stream_id", stream_id), log::field("local_addr", local_addr)});
    std::string reply = connect_failure_response(text);
    if (auto wec = co_await write_reply(visitor, reply)) {
      log::error(kTarget, "failed to write 502 response to mux stream: " + io_error_text(wec),
                 {log::field("stream_id", stream_id)});
    }
    if (auto sec = co_await finish_sending(visitor)) {
      log::error(kTarget, "failed to shutdown mux stream after 502: " + io_error_text(sec),
                 {log::field("stream_id", stream_id)});
    }
    throw *failure;
  }

  // The relay writes to the service at once where the socket takes the bytes,
  // and waits only for the rest.
  {
    boost::system::error_code ignored;
    local->non_blocking(true, ignored);
  }
  log::debug(kTarget, "connected to local service",
             {log::field("stream_id", stream_id), log::field("local_addr", local_addr)});
  const auto start = std::chrono::steady_clock::now();

  FirstLine request_first;
  FirstLine response_first;
  std::uint16_t status = 0;
  bool reset = false;
  RequestState req_state;
  ResponseState resp_state;
  const auto bulk = bulk_executor_of(visitor, co_await asio::this_coro::executor);
  BulkHandover handover;
  handover.enabled = bulk.has_value();
  co_await run_directions(visitor, *local, request_first, response_first, status, reset, req_state, resp_state,
                          handover);
  if (!(req_state.done && resp_state.done)) {
    // Moving: nothing is pending on the service's connection now. Where the
    // connection cannot move the relay goes on here.
    log::debug(kTarget, "relay moves to its stream's thread", {log::field("stream_id", stream_id)});
    const auto there = make_serial_executor(*bulk);
    if (move_socket(*local, there)) {
      co_await asio::co_spawn(there,
                              run_moved(visitor, *local, request_first, response_first, status, reset, req_state,
                                        resp_state),
                              asio::use_awaitable);
    } else {
      BulkHandover stay;
      co_await run_directions(visitor, *local, request_first, response_first, status, reset, req_state,
                              resp_state, stay);
    }
  }
  Direction& req = req_state.d;
  Direction& resp = resp_state.d;

  RelayOutcome out;
  out.stream_id = stream_id;
  out.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (auto line = request_first.line(); line && utf8::valid(*line)) out.request = parse_request_line(*line);
  out.status = status;
  out.req_bytes = req.total - request_first.length();
  out.resp_bytes = resp.total - response_first.length();
  out.req_err = std::move(req.error);
  out.resp_err = std::move(resp.error);

  if (out.req_err || out.resp_err) {
    log::warn(kTarget, "proxy completed with errors",
              {log::field("stream_id", stream_id), log::field("req_err", log::debug_form(out.req_err)),
               log::field("resp_err", log::debug_form(out.resp_err))});
  } else {
    log::debug(kTarget, "proxy completed",
               {log::field("stream_id", stream_id), log::field("req_bytes", out.req_bytes),
                log::field("resp_bytes", out.resp_bytes)});
  }
  co_return out;
}

}  // namespace

void FirstLine::feed(const char* p, std::size_t n) {
  if (done_ || n == 0) return;
  const void* lf = std::memchr(p, '\n', n);
  std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) + 1 : n;
  if (!overflow_) {
    if (line_.size() + take > kFirstLineLimit) {
      overflow_ = true;
      std::string().swap(line_);
    } else {
      line_.append(p, take);
    }
  }
  length_ += take;
  if (lf) done_ = true;
}

std::string connect_failure_response(std::string_view error_text) {
  std::string body = "Failed to connect to local service: ";
  body += error_text;
  std::string r = "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: ";
  r += std::to_string(body.size());
  r += "\r\nConnection: close\r\n\r\n";
  r += body;
  return r;
}

std::optional<RequestLine> parse_request_line(std::string_view line) {
  std::string_view method, path;
  if (!first_two_pieces(line, method, path)) return std::nullopt;
  return RequestLine{std::string(method), std::string(path)};
}

std::optional<std::uint16_t> parse_status_code(std::string_view line) {
  std::string_view first, code;
  if (!first_two_pieces(line, first, code)) return std::nullopt;
  if (!code.empty() && code.front() == '+') code.remove_prefix(1);
  if (code.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

asio::awaitable<RelayOutcome> proxy_stream(orvelline::MuxStream visitor, std::string local_addr) {
  // The two directions must not run at the same time on a multi-threaded
  // executor (on one built for one thread they cannot).
  const auto ex = co_await asio::this_coro::executor;
  auto serial = make_serial_executor(ex);
  auto task = relay(std::move(visitor), std::move(local_addr));
  if (serial == ex) co_return co_await std::move(task);
  co_return co_await asio::co_spawn(serial, std::move(task), asio::use_awaitable);
}

}  // namespace vx
