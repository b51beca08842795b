#pragma once
// Test support for the session tests, over the loopback fixture: a peer that
// speaks raw frames (the gateway's side, scripted by the test), and a
// capture of the session's log events.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/channel.hpp"
#include "tests/support/co_require.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback.hpp"
#include "orvelline-protocol/src/frame.hpp"
#include "orvelline-protocol/src/message.hpp"
#include "orvelline-protocol/src/session.hpp"

namespace sessiontest {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace orvelline;

inline const FrameFlags SYN = FrameFlags::SYN;
inline const FrameFlags ACK = FrameFlags::ACK;
inline const FrameFlags FIN = FrameFlags::FIN;
inline const FrameFlags RST = FrameFlags::RST;
inline const FrameFlags PONG = FrameFlags::PONG;
using vx::test::kNoThrow;
using vx::test::make_socket_pair;
using vx::test::sleep_for;
using vx::test::SocketPair;

// The session tests run on four threads.
class IoTest : public vx::test::IoFixture {
 protected:
  IoTest() : IoFixture(4) {}
};

// The peer end of a session: frames in and out, nothing interpreted.
class Peer {
 public:
  explicit Peer(tcp::socket socket);

  asio::awaitable<void> send(const Frame& frame);
  // Several frames in one socket write.
  asio::awaitable<void> send_all(const std::vector<Frame>& frames);
  asio::awaitable<void> send_raw(std::string_view bytes);
  // The next frame; std::nullopt at a clean end of input. Throws
  // ProtocolError (or system_error for a failed read).
  asio::awaitable<std::optional<Frame>> recv();
  // The next frame; a test failure (thrown) at the end of input.
  asio::awaitable<Frame> expect();
  // Sends a ping and collects the frames that arrive before its pong: once
  // it returns, the session has dispatched everything sent before.
  asio::awaitable<std::vector<Frame>> sync();
  // True when the session closes the connection (end of input) before any
  // further frame arrives.
  asio::awaitable<bool> sees_end_of_input();

  void shutdown_send();
  // Closes with a reset (SO_LINGER 0): the session sees a read error.
  void close_abruptly();
  void close();
  tcp::socket& socket() { return socket_; }

 private:
  // Writes may come from several coroutines: one at a time.
  asio::awaitable<void> write(std::vector<std::uint8_t> bytes);

  tcp::socket socket_;
  vx::Channel<bool> write_token_;
  FrameReader reader_;
  std::uint32_t next_ping_ = 900000;
};

// A client session over a loopback pair, its scripted peer and its incoming
// streams.
struct StartedSession {
  std::optional<Session> session;
  Peer peer;
  IncomingReceiver incoming;
};
StartedSession start_session(asio::io_context& io, const SessionConfig& config = {});
// Opens stream `id` from the peer and takes it on the application side.
asio::awaitable<MuxStream> open_stream(StartedSession& s, std::uint32_t id);

// The session's log events at every level while it lives ("warn" again once
// it stops).
class LogCapture : public vx::test::LogCapture {
 public:
  LogCapture() : vx::test::LogCapture("orvelline_protocol=trace", "orvelline_protocol=warn") {}
};

// Bytes of the encoded frame, for byte-exact checks.
std::vector<std::uint8_t> encoded(const Frame& frame);
std::vector<std::uint8_t> hex(std::string_view hex_digits);

// A deterministic byte pattern (position-dependent) and its check.
std::string pattern(std::size_t offset, std::size_t n, std::uint32_t seed);

// Convenience constructors.
inline Frame data_frame(std::uint32_t id, std::string_view text, FrameFlags flags = {}) {
  return Frame::data(id, Bytes::copy_from(text), flags);
}
inline Frame flags_frame(std::uint32_t id, FrameFlags flags) { return Frame::data(id, Bytes{}, flags); }
inline Frame control_frame(std::string_view json) {
  return Frame(FrameType::Control, FrameFlags{}, 0, Bytes::copy_from(json));
}
// A list of frames for Peer::send_all. (Braced lists inside a co_await
// expression trip g++ 12, so call sites build them through this.)
template <typename... F>
std::vector<Frame> frames_of(F&&... frames) {
  std::vector<Frame> v;
  v.reserve(sizeof...(frames));
  (v.push_back(std::forward<F>(frames)), ...);
  return v;
}

}  // namespace sessiontest
