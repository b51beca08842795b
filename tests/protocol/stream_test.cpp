// MuxStream as an Asio stream over a running session: the library's
// generic operations, read chunking, send windows and WindowUpdate, the end
// of the session as a stream sees it, and RST under a full frame channel.
// Load is stream_load_test.cpp's; the fixture both share is
// stream_fixture.hpp.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/errc.hpp>
#include <fmt/format.h>

#include <atomic>
#include <map>
#include <set>

#include "tests/protocol/stream_fixture.hpp"

namespace sessiontest {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST_F(StreamTest, GenericAsioOperationsWorkAsOnASocket) {
  auto s = start();
  run([&]() -> asio::awaitable<void> {
    MuxStream stream = co_await open(s, 1);
    co_await s.peer.send_all(frames_of(data_frame(1, "GET /index.html HTTP/1.1\r\nHost: x"), data_frame(1, "\r\n\r\nbody!")));

    // Line-oriented reading.
    std::string buffer;
    std::size_t n = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n", asio::use_awaitable);
    EXPECT_EQ(buffer.substr(0, n), "GET /index.html HTTP/1.1\r\n");
    buffer.erase(0, n);
    n = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
    EXPECT_EQ(buffer.substr(0, n), "Host: x\r\n\r\n");
    buffer.erase(0, n);
    // Exact-size reads across chunks, with a streambuf too.
    asio::streambuf sb;
    co_await asio::async_read(stream, sb, asio::transfer_exactly(5 - buffer.size()), asio::use_awaitable);
    buffer += std::string(asio::buffers_begin(sb.data()), asio::buffers_end(sb.data()));
    EXPECT_EQ(buffer, "body!");

    // Write-all with a buffer sequence, and a callback-style completion.
    std::array<asio::const_buffer, 3> parts{asio::buffer("one ", 4), asio::buffer("two ", 4), asio::buffer("three", 5)};
    co_await asio::async_write(stream, parts, asio::use_awaitable);
    Frame f = co_await s.peer.expect();
    EXPECT_EQ(f.payload.view(), "one two three");  // one write: one frame

    std::promise<std::pair<boost::system::error_code, std::size_t>> done;
    stream.async_write_some(asio::buffer("cb", 2), [&](boost::system::error_code ec, std::size_t k) {
      done.set_value({ec, k});
    });
    f = co_await s.peer.expect();
    EXPECT_EQ(f.payload.view(), "cb");
    auto [ec, k] = done.get_future().get();
    EXPECT_FALSE(ec);
    EXPECT_EQ(k, 2u);

    // A copy loop: echo whatever arrives until the end, then half close.
    co_await s.peer.send_all(frames_of(data_frame(1, "echo "), data_frame(1, "me"), flags_frame(1, FIN)));
    char buf[3];
    std::string echoed;
    for (;;) {
      auto [rec, rn] = co_await stream.async_read_some(asio::buffer(buf), kNoThrow);
      if (rec == asio::error::eof) break;
      co_await asio::async_write(stream, asio::buffer(buf, rn), asio::use_awaitable);
    }
    co_await stream.shutdown();
    for (;;) {
      Frame e = co_await s.peer.expect();
      if (e.has(FIN)) break;
      echoed += e.payload.to_string();
    }
    EXPECT_EQ(echoed, "echo me");
  }());
}

TEST_F(StreamTest, AReadTakesFromOneChunkAtATime) {
  auto s = start();
  run([&]() -> asio::awaitable<void> {
    MuxStream stream = co_await open(s, 1);
    co_await s.peer.send_all(frames_of(data_frame(1, "0123456789"), data_frame(1, "ab")));
    co_await s.peer.sync();  // both chunks are queued on the stream now
    std::vector<std::string> reads;
    char buf[4];
    for (int i = 0; i < 4; ++i) {
      auto n = co_await stream.async_read_some(asio::buffer(buf), asio::use_awaitable);
      reads.emplace_back(buf, n);
    }
    EXPECT_EQ(reads, (std::vector<std::string>{"0123", "4567", "89", "ab"}));
    // Nothing queued: the next read waits.
    auto r = co_await (stream.async_read_some(asio::buffer(buf), kNoThrow) || sleep_for(200ms));
    EXPECT_EQ(r.index(), 1u);
    // A read into no room completes at once.
    EXPECT_EQ(co_await stream.async_read_some(asio::mutable_buffer(), asio::use_awaitable), 0u);
    co_await s.peer.send_all(frames_of(data_frame(1, "z"), flags_frame(1, RST)));
    EXPECT_EQ(co_await read_to_end(stream), "z");  // a peer's RST reads as the end
    co_await stream.shutdown();
  }());
}

TEST_F(StreamTest, ChunkReadsHandOutTheReceivedBytesThemselves) {
  auto s = start();
  run([&]() -> asio::awaitable<void> {
    MuxStream stream = co_await open(s, 1);
    co_await s.peer.send_all(frames_of(data_frame(1, "0123456789"), data_frame(1, "ab"), flags_frame(1, FIN)));
    char buf[4];
    auto n = co_await stream.async_read_some(asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(std::string(buf, n), "0123");
    // The rest of the first chunk, then the second one, then the end.
    Bytes rest = co_await stream.async_read_chunk(asio::use_awaitable);
    Bytes second = co_await stream.async_read_chunk(asio::use_awaitable);
    EXPECT_EQ(rest.view(), "456789");
    EXPECT_EQ(second.view(), "ab");
    auto [ec, none] = co_await stream.async_read_chunk(kNoThrow);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(none.empty());
    co_await stream.shutdown();
  }());
}

TEST_F(StreamTest, ChunkReadsWithoutWaitingTakeOnlyWhatIsAtHand) {
  auto s = start();
  run([&]() -> asio::awaitable<void> {
    MuxStream stream = co_await open(s, 1);
    EXPECT_TRUE(stream.try_read_chunk().empty());  // nothing yet
    co_await s.peer.send_all(frames_of(data_frame(1, "0123456789"), data_frame(1, "ab")));
    co_await s.peer.sync();  // both chunks are queued on the stream now
    char buf[4];
    EXPECT_EQ(co_await stream.async_read_some(asio::buffer(buf), asio::use_awaitable), 4u);
    EXPECT_EQ(stream.try_read_chunk().view(), "456789");  // the rest of the first chunk
    EXPECT_EQ(stream.try_read_chunk().view(), "ab");
    EXPECT_TRUE(stream.try_read_chunk().empty());
    // The end is not at hand either: the waiting read reports it, after the data.
    co_await s.peer.send_all(frames_of(data_frame(1, "z"), flags_frame(1, FIN)));
    co_await s.peer.sync();
    EXPECT_EQ(stream.try_read_chunk().view(), "z");
    EXPECT_TRUE(stream.try_read_chunk().empty());
    auto [ec, none] = co_await stream.async_read_chunk(kNoThrow);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(stream.try_read_chunk().empty());
    co_await stream.shutdown();
  }());
}

TEST_F(StreamTest, TheSessionConfigSetsEveryStreamsInitialWindow) {
  SessionConfig config;
  config.initial_stream_window = 10;
  auto s = start(config);
  run([&]() -> asio::awaitable<void> {
    MuxStream stream = co_await open(s, 1);
    EXPECT_EQ(stream.send_window(), 10u);
    Bytes chunk = Bytes::copy_from(std::string_view("0123456789abcdef"));
    EXPECT_EQ(stream.try_write_chunk(chunk), 10u);
    EXPECT_EQ(chunk.view(), "abcdef");
    EXPECT_EQ((co_await s.peer.expect()).payload.view(), "0123456789");
    EXPECT_EQ(stream.try_write_chunk(chunk), 0u);  // the window is spent
    co_await s.peer.send(Frame::window_update(1, 6));
    co_await s.peer.sync();
    EXPECT_EQ(stream.try_write_chunk(chunk), 6u);
    EXPECT_EQ((co_await s.peer.expect()).payload.view(), "abcdef");
    co_await stream.shutdown();
  }());
}

TEST_F(StreamTest, ChunkWritesSendTheBytesWithinTheWindowAndTheFrameLimit) {
  auto s = start();
  run([&]() -> asio::awaitable<void> {
    MuxStream stream = co_await open(s, 1);
    // Without waiting: the whole chunk as one frame, the window reduced.
    Bytes small = Bytes::copy_from(std::string_view("0123456789"));
    EXPECT_EQ(stream.try_write_chunk(small), 10u);
    EXPECT_TRUE(small.empty());
    EXPECT_EQ(stream.send_window(), INITIAL_STREAM_WINDOW - 10);
    EXPECT_EQ(encoded(co_await s.peer.expect()), hex("01 00 0000 00000001 0000000a 30313233343536373839"));
    // No bytes: nothing is queued.
    Bytes empty;
    EXPECT_EQ(stream.try_write_chunk(empty), 0u);

    // A chunk larger than a frame goes out in frames of at most 1048576
    // bytes, the same bytes in order.
    const std::string big = pattern(0, 2 * kMiB + 5, 3);
    Bytes chunk = Bytes::copy_from(std::string_view(big));
    const std::size_t first = stream.try_write_chunk(chunk);
    EXPECT_EQ(first, kMiB);
    EXPECT_EQ(chunk.size(), big.size() - kMiB);
    std::size_t n = co_await stream.async_write_chunk(chunk, asio::use_awaitable);
    EXPECT_EQ(n, kMiB);
    chunk.advance(n);
    n = co_await stream.async_write_chunk(chunk, asio::use_awaitable);
    EXPECT_EQ(n, 5u);
    std::string got;
    while (got.size() < big.size()) {
      Frame f = co_await s.peer.expect();
      EXPECT_EQ(f.frame_type, FrameType::Data);
      EXPECT_LE(f.payload.size(), kMiB);
      EXPECT_TRUE(f.flags.empty());
      got += f.payload.to_string();
    }
    EXPECT_EQ(got, big);
    // The empty frame above was never sent: the next frame is the FIN.
    co_await stream.shutdown();
    EXPECT_EQ((co_await s.peer.expect()).flags, FIN);

    // At window 0 nothing is taken without waiting, and a chunk write
    // waits for the peer's WindowUpdate, then sends what it allows.
    MuxStream other = co_await open(s, 3);
    co_await spend_window(s, other);
    EXPECT_EQ(other.send_window(), 0u);
    Bytes held = Bytes::copy_from(std::string_view("window"));
    EXPECT_EQ(other.try_write_chunk(held), 0u);
    EXPECT_EQ(held.view(), "window");
    auto waiting = [&]() -> asio::awaitable<std::size_t> {
      co_return co_await other.async_write_chunk(held, asio::use_awaitable);
    };
    auto grant = [&]() -> asio::awaitable<void> {
      co_await s.peer.send(Frame::window_update(3, 3));
      Frame w = co_await s.peer.expect();
      EXPECT_EQ(w.stream_id, 3u);
      EXPECT_EQ(w.payload.view(), "win");
    };
    const std::size_t taken = co_await (waiting() && grant());
    EXPECT_EQ(taken, 3u);
    EXPECT_EQ(other.send_window(), 0u);

    co_await other.shutdown();
    EXPECT_EQ((co_await s.peer.expect()).flags, FIN);
  }());
}

TEST_F(StreamTest, WritesUseAndWaitForTheSendWindow) {
  auto s = start();
  run([&]() -> asio::awaitable<void> {
    MuxStream stream = co_await open(s, 1);
    EXPECT_EQ(stream.send_window(), INITIAL_STREAM_WINDOW);

    // 10 bytes: one frame, window reduced.
    auto n = co_await stream.async_write_some(asio::buffer("0123456789", 10), asio::use_awaitable);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(stream.send_window(), 16777206u);
    EXPECT_EQ(encoded(co_await s.peer.expect()), hex("01 00 0000 00000001 0000000a 30313233343536373839"));
    // No bytes: an empty Data frame with flags 0.
    EXPECT_EQ(co_await stream.async_write_some(asio::const_buffer(), asio::use_awaitable), 0u);
    EXPECT_EQ(encoded(co_await s.peer.expect()), hex("01 00 0000 00000001 00000000"));
    // A single write is cut at 1048576 bytes.
    std::string big = pattern(0, 3 * kMiB, 1);
    n = co_await stream.async_write_some(asio::buffer(big), asio::use_awaitable);
    EXPECT_EQ(n, kMiB);
    Frame f = co_await s.peer.expect();
    EXPECT_EQ(f.payload.size(), kMiB);
    EXPECT_EQ(f.payload.view(), std::string_view(big).substr(0, kMiB));

    // Use up the window; the peer drains what arrives.
    std::size_t left = stream.send_window();
    std::size_t received = 0;
    auto drain = [&]() -> asio::awaitable<void> {
      while (received < left) received += (co_await s.peer.expect()).payload.size();
    };
    auto fill = [&]() -> asio::awaitable<void> {
      std::size_t sent = 0;
      while (sent < left) sent += co_await stream.async_write_some(asio::buffer(big), asio::use_awaitable);
    };
    co_await (drain() && fill());
    EXPECT_EQ(stream.send_window(), 0u);
    EXPECT_EQ(received, left);

    // At window 0 a write waits (without holding other streams) ...
    MuxStream other = co_await open(s, 2);
    std::atomic<bool> written{false};
    std::size_t got = 0;
    auto waiting_write = [&]() -> asio::awaitable<void> {
      got = co_await stream.async_write_some(asio::buffer(big), asio::use_awaitable);
      written = true;
    };
    auto rest = [&]() -> asio::awaitable<void> {
      co_await sleep_for(200ms);
      EXPECT_FALSE(written.load());
      co_await asio::async_write(other, asio::buffer("free", 4), asio::use_awaitable);
      EXPECT_EQ((co_await s.peer.expect()).payload.view(), "free");
      EXPECT_FALSE(written.load());
      // ... until the peer raises the window: then it takes what the window allows.
      co_await s.peer.send(Frame::window_update(1, 100));
      Frame w = co_await s.peer.expect();
      EXPECT_EQ(w.stream_id, 1u);
      EXPECT_EQ(w.payload.view(), std::string_view(big).substr(0, 100));
    };
    co_await (waiting_write() && rest());
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(stream.send_window(), 0u);

    // Increments saturate at 2^32-1.
    co_await s.peer.send_all(frames_of(Frame::window_update(1, 0xffffffffu), Frame::window_update(1, 5)));
    co_await s.peer.sync();
    EXPECT_EQ(stream.send_window(), MAX_STREAM_WINDOW);
    co_await stream.shutdown();
    co_await other.shutdown();
  }());
}

TEST_F(StreamTest, AWindowUpdateAfterThePeersFinStillRaisesTheWindow) {
  auto s = start();
  run([&]() -> asio::awaitable<void> {
    MuxStream stream = co_await open(s, 9);
    co_await s.peer.send_all(frames_of(flags_frame(9, FIN), Frame::window_update(9, 1000), Frame::window_update(4242, 7)));
    co_await s.peer.sync();
    EXPECT_EQ(co_await read_to_end(stream), "");
    EXPECT_EQ(stream.send_window(), INITIAL_STREAM_WINDOW + 1000);
    co_await stream.shutdown();
  }());
}

TEST_F(StreamTest, WhenTheSessionEndsWritesFailAndShutdownCompletesAtOnce) {
  auto s = start();
  run([&]() -> asio::awaitable<void> {
    MuxStream a = co_await open(s, 1);
    MuxStream b = co_await open(s, 3);
    MuxStream waiting = co_await open(s, 5);
    // Stream 5 spends its window, so its next write waits at 0.
    co_await spend_window(s, waiting);
    CO_REQUIRE(waiting.send_window() == 0u);
    std::string chunk(kMiB, 'w');

    boost::system::error_code waiting_ec;
    auto blocked = [&]() -> asio::awaitable<void> {
      auto [ec, n] = co_await waiting.async_write_some(asio::buffer(chunk), kNoThrow);
      waiting_ec = ec;
      EXPECT_EQ(n, 0u);
    };
    auto end = [&]() -> asio::awaitable<void> {
      co_await sleep_for(100ms);
      s.peer.shutdown_send();  // the session's input ends
      EXPECT_TRUE(co_await s.peer.sees_end_of_input());
    };
    co_await (blocked() && end());
    EXPECT_EQ(waiting_ec, make_error_code(StreamErrc::session_closed));
    EXPECT_EQ(waiting_ec, boost::system::errc::broken_pipe);
    EXPECT_EQ(waiting_ec.message(), "session closed");

    auto [ec, n] = co_await a.async_write_some(asio::buffer("x", 1), kNoThrow);
    EXPECT_EQ(ec.message(), "session closed");
    // A shutdown that finds the session gone closes the stream.
    co_await b.shutdown();
    std::tie(ec, n) = co_await b.async_write_some(asio::buffer("x", 1), kNoThrow);
    EXPECT_EQ(ec, make_error_code(StreamErrc::stream_closed));
    EXPECT_EQ(ec, boost::system::errc::broken_pipe);
    EXPECT_EQ(ec.message(), "stream closed");
  }());
  // Reads end once the handle goes; dropping the streams sent nothing.
}

// A peer that reset a stream grants it no more window: a write waiting at
// window 0 fails instead of waiting for ever (and a relay stuck in it would
// hold its local connection until the session ends).
TEST_F(StreamTest, APeersRstFailsAWriteWaitingForWindow) {
  auto s = start();
  run([&]() -> asio::awaitable<void> {
    MuxStream stream = co_await open(s, 7);
    co_await spend_window(s, stream);
    CO_REQUIRE(stream.send_window() == 0u);
    std::string chunk(kMiB, 'w');

    boost::system::error_code waiting_ec;
    auto blocked = [&]() -> asio::awaitable<void> {
      auto [ec, n] = co_await stream.async_write_some(asio::buffer(chunk), kNoThrow);
      waiting_ec = ec;
      EXPECT_EQ(n, 0u);
    };
    auto reset = [&]() -> asio::awaitable<void> {
      co_await sleep_for(100ms);
      co_await s.peer.send(flags_frame(7, RST));
    };
    co_await (blocked() && reset());
    EXPECT_EQ(waiting_ec, make_error_code(StreamErrc::stream_closed));
    // Later writes find no window either.
    auto [ec, n] = co_await stream.async_write_some(asio::buffer(chunk), kNoThrow);
    EXPECT_EQ(ec, make_error_code(StreamErrc::stream_closed));
  }());
}

// The peer's RST ends a stream both ways at once, window or not: reads end,
// writes and chunk writes fail with "stream closed", and neither a shutdown
// nor dropping the stream sends anything more on its id.
TEST_F(StreamTest, APeersRstEndsTheStreamBothWaysAndNothingMoreIsSent) {
  auto s = start();
  run([&]() -> asio::awaitable<void> {
    std::optional<MuxStream> dropped(co_await open(s, 11));
    MuxStream stream = co_await open(s, 13);
    CO_REQUIRE(stream.send_window() > 0u);
    co_await s.peer.send_all(frames_of(flags_frame(11, RST), flags_frame(13, RST)));
    co_await s.peer.sync();
    EXPECT_TRUE(stream.reset_by_peer());
    EXPECT_EQ(co_await read_to_end(stream), "");

    auto [ec, n] = co_await stream.async_write_some(asio::buffer("late", 4), kNoThrow);
    EXPECT_EQ(ec, make_error_code(StreamErrc::stream_closed));
    EXPECT_EQ(n, 0u);
    Bytes chunk = Bytes::copy_from(std::string_view("chunk"));
    EXPECT_EQ(stream.try_write_chunk(chunk), 0u);
    std::tie(ec, n) = co_await stream.async_write_chunk(chunk, kNoThrow);
    EXPECT_EQ(ec.message(), "stream closed");
    co_await stream.shutdown();
    dropped.reset();

    // Nothing went out on either id: the next frames the peer sees are the
    // answers to its own sync.
    for (const Frame& f : co_await s.peer.sync()) {
      EXPECT_NE(f.stream_id, 11u) << "frame sent on a reset stream";
      EXPECT_NE(f.stream_id, 13u) << "frame sent on a reset stream";
    }
  }());
}

TEST_F(StreamTest, AnRstIsNotLostWhenTheFrameChannelIsFull) {
  auto pair = make_socket_pair(io_);
  // Fixed socket buffers (well below the stream's send window, well above
  // the segment size), so that the writer soon blocks and the frame channel
  // fills up while the peer does not read.
  pair.far.set_option(asio::socket_base::send_buffer_size(256 * 1024));
  pair.near.set_option(asio::socket_base::receive_buffer_size(1024 * 1024));
  Started s{Session::create(std::move(pair.far), SessionRole::Client), Peer(std::move(pair.near)), {}};
  s.incoming = s.session->take_incoming_rx();
  run([&]() -> asio::awaitable<void> {
    MuxStream writer = co_await open(s, 1);
    std::optional<MuxStream> victim(co_await open(s, 2));
    // Write small frames until writes stop completing: the channel is full.
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> frames{0};
    auto flood = [&]() -> asio::awaitable<void> {
      std::string chunk(4000, 'f');
      while (!stop) {
        co_await writer.async_write_some(asio::buffer(chunk), asio::use_awaitable);
        ++frames;
      }
    };
    auto watch = [&]() -> asio::awaitable<void> {
      std::size_t last = 0;
      for (;;) {
        co_await sleep_for(200ms);
        if (frames.load() == last) break;
        last = frames.load();
      }
      victim.reset();  // dropped unfinished while there is no room
      co_await sleep_for(50ms);
      stop = true;
      // Now read everything: the RST for stream 2 must be among it.
      bool rst = false;
      std::size_t data = 0;
      while (!rst) {
        Frame f = co_await s.peer.expect();
        if (f.stream_id == 2 && f.has(RST)) rst = true;
        if (f.stream_id == 1) ++data;
      }
      EXPECT_TRUE(rst);
      EXPECT_GT(data, 256u);
    };
    co_await (flood() && watch());
    co_await writer.shutdown();
  }());
}

}  // namespace
}  // namespace sessiontest
