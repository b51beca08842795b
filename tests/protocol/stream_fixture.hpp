#pragma once
// What the stream cases share (stream_test.cpp, stream_load_test.cpp): the
// fixture that starts a session against the raw-frame peer and opens its
// streams, and a read to the end of a stream.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>

#include <string>

#include "tests/protocol/session_support.hpp"

namespace sessiontest {

inline constexpr std::uint32_t kMiB = 1024 * 1024;

class StreamTest : public IoTest {
 protected:
  using Started = StartedSession;
  Started start(const SessionConfig& config = {}) { return start_session(io_, config); }
  static asio::awaitable<MuxStream> open(Started& s, std::uint32_t id) { return open_stream(s, id); }
  // Writes the stream's whole initial window while the peer takes it, so the
  // stream's next write waits at window 0.
  static asio::awaitable<void> spend_window(Started& s, MuxStream& stream) {
    using namespace asio::experimental::awaitable_operators;
    std::string chunk(kMiB, 'w');
    std::size_t sent = 0;
    auto drain = [&]() -> asio::awaitable<void> {
      std::size_t got = 0;
      while (got < INITIAL_STREAM_WINDOW) got += (co_await s.peer.expect()).payload.size();
    };
    auto fill = [&]() -> asio::awaitable<void> {
      while (sent < INITIAL_STREAM_WINDOW)
        sent += co_await stream.async_write_some(asio::buffer(chunk), asio::use_awaitable);
    };
    co_await (drain() && fill());
  }
};

inline asio::awaitable<std::string> read_to_end(MuxStream& s) {
  std::string out;
  boost::system::error_code ec;
  co_await asio::async_read(s, asio::dynamic_buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  if (ec != asio::error::eof) throw boost::system::system_error(ec);
  co_return out;
}

}  // namespace sessiontest
