/*
 * Plays the gateway's side of a session test over a loopback socket pair, and supplies byte
 * helpers for exact frame checks. Peer encodes whole frames into one buffer per socket write. A
 * one-slot channel holding a single token lets only one coroutine write at a time. Incoming bytes
 * go through a FrameReader, fed from async_read_some until it yields a frame, a clean end or an
 * error. sync is built on send and expect, and start_session hands the far socket to a client
 * Session and the near one to a Peer.
 */
#include "tests/protocol/session_support.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

namespace sessiontest {

// ---------------------------------------------------------------------------
// Peer

Peer::Peer(tcp::socket socket)
    : socket_(std::move(socket)), write_token_(socket_.get_executor(), 1), reader_(64 * 1024) {
  // Reads and writes run in different coroutines (different threads).
  socket_.non_blocking(true);
  socket_.set_option(tcp::no_delay(true));
  // Seeds the one-slot channel with the single write token; without it the first write would wait
  // forever.
  write_token_.try_send(true);
}

asio::awaitable<void> Peer::write(std::vector<std::uint8_t> bytes) {
  // Taking the token serialises writers: a second coroutine waits here until the first has put it
  // back.
  auto [ec, token] = co_await write_token_.async_receive(kNoThrow);
  if (ec) throw boost::system::system_error(ec);
  auto [wec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), kNoThrow);
  // The token goes back before any error is thrown, so a failed write never blocks later writers.
  write_token_.try_send(true);
  if (wec) throw boost::system::system_error(wec);
}

asio::awaitable<void> Peer::send(const Frame& frame) {
  std::vector<std::uint8_t> out;
  frame.encode(out);
  co_await write(std::move(out));
}

asio::awaitable<void> Peer::send_all(const std::vector<Frame>& frames) {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames) f.encode(out);
  co_await write(std::move(out));
}

asio::awaitable<void> Peer::send_raw(std::string_view bytes) {
  co_await write(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

asio::awaitable<std::optional<Frame>> Peer::recv() {
  for (;;) {
    if (auto f = reader_.next()) co_return f;
    if (reader_.finished()) co_return std::nullopt;
    auto space = reader_.read_space();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), kNoThrow);
    if (ec == asio::error::eof) {
      // The end is recorded and the loop goes round again, so the reader decides whether buffered
      // bytes still yield a frame or the input is finished.
      reader_.end_of_input();
      continue;
    }
    if (ec) throw boost::system::system_error(ec);
    reader_.commit(n);
  }
}

asio::awaitable<Frame> Peer::expect() {
  auto f = co_await recv();
  if (!f) throw std::runtime_error("peer: connection ended while a frame was expected");
  co_return std::move(*f);
}

asio::awaitable<std::vector<Frame>> Peer::sync() {
  const std::uint32_t id = next_ping_++;
  co_await send(Frame::ping(id));
  std::vector<Frame> before;
  for (;;) {
    Frame f = co_await expect();
    // Frames of any other kind, and pongs carrying another id, are kept in arrival order and
    // handed to the caller.
    if (f.frame_type == FrameType::Ping && f.has(FrameFlags::PONG) && f.ping_id() == id) co_return before;
    before.push_back(std::move(f));
  }
}

asio::awaitable<bool> Peer::sees_end_of_input() {
  auto f = co_await recv();
  co_return !f.has_value();
}

void Peer::shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }

void Peer::close_abruptly() {
  // A linger time of zero makes close reset the connection instead of shutting it down gracefully.
  socket_.set_option(asio::socket_base::linger(true, 0));
  socket_.close();
}

void Peer::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

// ---------------------------------------------------------------------------

std::vector<std::uint8_t> encoded(const Frame& frame) {
  std::vector<std::uint8_t> out;
  frame.encode(out);
  return out;
}

std::vector<std::uint8_t> hex(std::string_view digits) {
  std::vector<std::uint8_t> out;
  int nibble = -1;
  for (char c : digits) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      // Two digits make one byte, high digit first: "1f" gives 1*16+15 = 31. Spaces and other
      // non-hex characters are skipped, and a final unpaired digit is dropped.
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

std::string pattern(std::size_t offset, std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t p = offset + i;
    // Each byte depends only on its absolute position p and the seed, so pattern(o, n, s) equals
    // the bytes o to o+n of pattern(0, o+n, s). At p = 0 the byte is seed & 0xff.
    s[i] = static_cast<char>((p * 2654435761u + seed + (p >> 13)) & 0xff);
  }
  return s;
}

StartedSession start_session(asio::io_context& io, const SessionConfig& config) {
  auto pair = make_socket_pair(io);
  auto session = Session::create(std::move(pair.far), SessionRole::Client, config);
  auto incoming = session.take_incoming_rx();
  return StartedSession{std::move(session), Peer(std::move(pair.near)), std::move(incoming)};
}

asio::awaitable<MuxStream> open_stream(StartedSession& s, std::uint32_t id) {
  co_await s.peer.send(flags_frame(id, SYN));
  Frame ack = co_await s.peer.expect();
  EXPECT_EQ(ack.flags, SYN | ACK);
  auto stream = co_await s.incoming.recv();
  if (!stream) throw std::runtime_error("no stream");
  co_return std::move(*stream);
}

}  // namespace sessiontest
