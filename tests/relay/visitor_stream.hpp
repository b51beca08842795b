#pragma once
// A visitor's stream for the relay's tests, as the program gets one: the test
// holds the gateway's end of a connection to a client session, opens a stream
// on it and writes and reads the visitor's bytes as Data frames; the session
// hands the stream to the relay.
#include "orvelline-protocol/src/session.hpp"
#include "tests/support/fake_gateway.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vx::test {

// The gateway's end of one stream. One task reads and one writes at a time.
class GatewayEnd {
 public:
  GatewayEnd(tcp::socket socket, std::uint32_t id) : socket_(std::move(socket)), id_(id) {}

  // The visitor's bytes, as Data frames of at most 1 MiB.
  asio::awaitable<void> write(std::string_view text) {
    constexpr std::size_t kMaxPayload = 1024 * 1024;
    for (std::size_t at = 0; at < text.size(); at += kMaxPayload) {
      co_await send_raw(socket_, data_frame(id_, text.substr(at, kMaxPayload)));
    }
  }

  // The next bytes for the visitor; empty once the stream has ended (FIN or
  // RST) or the connection has.
  asio::awaitable<std::string> read() {
    while (!ended_) {
      std::optional<RawFrame> f = co_await read_frame(socket_);
      if (!f) {
        ended_ = true;
        break;
      }
      if (f->type != kData || f->stream_id != id_) continue;
      if (f->flags & (kFin | kRst)) ended_ = true;
      if (!f->payload.empty()) co_return std::move(f->payload);
    }
    co_return std::string();
  }

  // The visitor's end of input (FIN), sent at once; as a socket's.
  void shutdown(tcp::socket::shutdown_type) { asio::write(socket_, asio::buffer(data_frame(id_, "", kFin))); }

 private:
  tcp::socket socket_;
  std::uint32_t id_;
  bool ended_ = false;
};

struct VisitorStream {
  GatewayEnd near;                     // the test's side
  orvelline::Session session;          // the client's, kept while the relay runs
  orvelline::IncomingReceiver incoming;
  orvelline::MuxStream far;            // handed to the relay
};

// Opens stream `id`; `head` arrives on it before the relay starts. The
// stream's window holds the largest transfer of the tests, so the gateway's
// end needs no window updates.
inline asio::awaitable<VisitorStream> visitor_stream(std::uint32_t id = 7, std::string head = {}) {
  auto pair = co_await socket_pair();
  orvelline::SessionConfig config;
  config.initial_stream_window = 64 * 1024 * 1024;
  orvelline::Session session = orvelline::Session::create(std::move(pair.far), orvelline::SessionRole::Client, config);
  orvelline::IncomingReceiver incoming = session.take_incoming_rx();
  co_await send_raw(pair.near, data_frame(id, "", kSyn));
  if (!head.empty()) co_await send_raw(pair.near, data_frame(id, head));
  std::optional<orvelline::MuxStream> stream = co_await incoming.recv();
  if (!stream) throw std::runtime_error("the session took no stream");
  co_return VisitorStream{GatewayEnd(std::move(pair.near), id), std::move(session), std::move(incoming),
                          std::move(*stream)};
}

// The loopback helpers for the gateway's end.

inline asio::awaitable<std::string> read_all(GatewayEnd& s) {
  std::string out;
  for (;;) {
    std::string chunk = co_await s.read();
    if (chunk.empty()) break;
    out += chunk;
  }
  co_return out;
}

inline asio::awaitable<std::string> read_until_text(GatewayEnd& s, std::string& buffer, std::string_view delim) {
  for (;;) {
    if (auto at = buffer.find(delim); at != std::string::npos) {
      std::string head = buffer.substr(0, at + delim.size());
      buffer.erase(0, head.size());
      co_return head;
    }
    std::string chunk = co_await s.read();
    if (chunk.empty()) co_return std::exchange(buffer, {});
    buffer += chunk;
  }
}

inline asio::awaitable<void> write_text(GatewayEnd& s, std::string_view text) { co_await s.write(text); }

}  // namespace vx::test
