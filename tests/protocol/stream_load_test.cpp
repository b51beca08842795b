// MuxStream under load over a running session: 1000 streams, 64 MiB each
// way, pings while streams flow, a peer that vanishes mid-stream. The
// fixture is stream_fixture.hpp (stream_test.cpp shares it).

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

// The peer opens 1000 streams, each with SYN, one request and FIN in a single batch; the
// application answers each on its own coroutine, and the peer checks every stream's SYN|ACK, reply
// and FIN.
TEST_F(StreamTest, AThousandStreamsOpenAndFinish) {
  auto s = start();
  constexpr int kStreams = 1000;
  run([&]() -> asio::awaitable<void> {
    // Every served stream's coroutine is spawned on this executor, so they all run beside the
    // test's own coroutines rather than on other threads.
    auto ex = co_await asio::this_coro::executor;
    // The application: echo each request with a prefix, then half close.
    auto serve = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kStreams; ++i) {
        // An empty result means no more streams will come, and serve stops early instead of
        // waiting for the rest of the count.
        auto stream = co_await s.incoming.recv();
        if (!stream) co_return;
        asio::co_spawn(
            ex,
            [](MuxStream st) -> asio::awaitable<void> {
              std::string req = co_await read_to_end(st);
              std::string resp = "re:" + req;
              co_await asio::async_write(st, asio::buffer(resp), asio::use_awaitable);
              co_await st.shutdown();
            }(std::move(*stream)),
            asio::detached);
      }
    };
    auto peer_send = [&]() -> asio::awaitable<void> {
      for (int i = 1; i <= kStreams; ++i) {
        // Peer-opened ids are even here: 2, 4, …, 2000.
        const auto id = static_cast<std::uint32_t>(2 * i);
        co_await s.peer.send_all(frames_of(flags_frame(id, SYN), data_frame(id, fmt::format("req{}", i)), flags_frame(id, FIN)));
      }
    };
    std::map<std::uint32_t, std::string> replies;
    std::set<std::uint32_t> acked, finished;
    auto peer_recv = [&]() -> asio::awaitable<void> {
      // Ends only once every stream's FIN has arrived; SYN|ACK, data and FIN frames of different
      // streams may come interleaved.
      while (static_cast<int>(finished.size()) < kStreams) {
        Frame f = co_await s.peer.expect();
        EXPECT_EQ(f.frame_type, FrameType::Data);
        EXPECT_FALSE(f.has(RST)) << f.stream_id;
        // An exact flag comparison, so a frame with SYN|ACK plus any other flag falls through to
        // the FIN or payload branch.
        if (f.flags == (SYN | ACK)) acked.insert(f.stream_id);
        else if (f.has(FIN)) finished.insert(f.stream_id);
        else replies[f.stream_id] += f.payload.to_string();
      }
    };
    // All three run at once: the peer keeps sending while the application serves and replies, so
    // neither side has to hold every stream's frames.
    co_await (serve() && peer_send() && peer_recv());
    EXPECT_EQ(acked.size(), static_cast<std::size_t>(kStreams));
    for (int i = 1; i <= kStreams; ++i) {
      // Replies are keyed by id 2*i; for example, stream 6 must answer "re:req3".
      EXPECT_EQ(replies[2 * i], fmt::format("re:req{}", i));
    }
  }());
}

TEST_F(StreamTest, SixtyFourMebibytesEachWayOnOneStreamWithWindowUpdates) {
  auto s = start();
  constexpr std::size_t kTotal = 64 * kMiB;
  run([&]() -> asio::awaitable<void> {
    // An odd id, as the streams this side opens use.
    MuxStream stream = co_await open(s, 1);
    // Peer -> application: 64 MiB in frames of 64 KiB (the client never
    // sends WindowUpdate; the peer need not wait).
    auto peer_send = [&]() -> asio::awaitable<void> {
      // 64 MiB in 64 KiB frames is 1024 frames, sent 16 per batch; 1024 is a multiple of 16, so
      // the send_all after the loop gets whatever is left, here nothing.
      constexpr std::size_t kChunk = 64 * 1024;
      std::vector<Frame> batch;
      for (std::size_t off = 0; off < kTotal; off += kChunk) {
        batch.push_back(Frame::data(1, Bytes::copy_from(std::string_view(pattern(off, kChunk, 7)))));
        if (batch.size() == 16) {
          co_await s.peer.send_all(batch);
          batch.clear();
        }
      }
      co_await s.peer.send_all(batch);
      co_await s.peer.send(flags_frame(1, FIN));
    };
    bool download_ok = true;
    auto app_read = [&]() -> asio::awaitable<void> {
      // 100000 bytes is more than one 64 KiB frame, but a read takes from one chunk at a time, so
      // n here is at most one frame's payload.
      std::vector<char> buf(100000);
      std::size_t off = 0;
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), kNoThrow);
        if (ec == asio::error::eof) break;
        if (ec) throw boost::system::system_error(ec);
        // download_ok latches false at the first mismatch and skips later comparisons, while off
        // still advances for the length check.
        if (download_ok && std::string_view(buf.data(), n) != pattern(off, n, 7)) download_ok = false;
        off += n;
      }
      EXPECT_EQ(off, kTotal);
    };
    // Application -> peer: 64 MiB through async_write; the peer credits
    // every MiB it takes.
    auto app_write = [&]() -> asio::awaitable<void> {
      // Sixteen async_write calls of the same 4 MiB pattern; each loops over write_some, and every
      // write_some sends at most 1 MiB in one frame.
      const std::string data = pattern(0, 4 * kMiB, 9);
      for (std::size_t off = 0; off < kTotal; off += data.size()) {
        co_await asio::async_write(stream, asio::buffer(data), asio::use_awaitable);
      }
      co_await stream.shutdown();
    };
    bool upload_ok = true;
    auto peer_read = [&]() -> asio::awaitable<void> {
      std::size_t got = 0, credited = 0;
      for (;;) {
        Frame f = co_await s.peer.expect();
        if (f.has(FIN)) break;
        CO_REQUIRE(f.stream_id == 1);
        // got % (4 MiB) maps a frame's offset back into the repeated pattern; a frame never spans
        // two repetitions, because each comes from one write_some within a single 4 MiB
        // async_write.
        if (upload_ok && f.payload.view() != pattern(got % (4 * kMiB), f.payload.size(), 9)) upload_ok = false;
        got += f.payload.size();
        // Credit goes back only once at least 1 MiB has gone uncredited, in one WindowUpdate for
        // the whole difference.
        if (got - credited >= kMiB) {
          co_await s.peer.send(Frame::window_update(1, static_cast<std::uint32_t>(got - credited)));
          credited = got;
        }
      }
      EXPECT_EQ(got, kTotal);
    };
    // The four must run together: app_write stops at window 0 unless peer_read is crediting, and
    // peer_send would fill the connection unless app_read drains it.
    co_await (peer_send() && app_read() && app_write() && peer_read());
    EXPECT_TRUE(download_ok);
    EXPECT_TRUE(upload_ok);
  }());
}

TEST_F(StreamTest, PingsAreAnsweredWhileStreamsFlow) {
  auto s = start();
  constexpr int kStreams = 8;
  constexpr std::size_t kPerStream = 2 * kMiB;
  constexpr int kPings = 50;
  run([&]() -> asio::awaitable<void> {
    std::vector<MuxStream> streams;
    // Ids 1, 3, …, 15.
    for (int i = 0; i < kStreams; ++i) streams.push_back(co_await open(s, static_cast<std::uint32_t>(2 * i + 1)));
    auto writer = [&](MuxStream& st) -> asio::awaitable<void> {
      std::string chunk(32 * 1024, 'p');
      for (std::size_t sent = 0; sent < kPerStream; sent += chunk.size())
        co_await asio::async_write(st, asio::buffer(chunk), asio::use_awaitable);
      co_await st.shutdown();
    };
    auto pinger = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kPings; ++i) {
        // Each round is ping i plus two bytes on stream 1 (streams[0]), so consume below waits for
        // 2 × 50 = 100 bytes.
        co_await s.peer.send_all(frames_of(Frame::ping(static_cast<std::uint32_t>(i)), data_frame(1, "in")));
        co_await sleep_for(2ms);
      }
    };
    std::set<std::uint32_t> pongs;
    std::size_t bytes = 0;
    int fins = 0;
    auto peer_recv = [&]() -> asio::awaitable<void> {
      // Loops until all 8 FINs and all 50 distinct pong ids have been seen, in whatever order they
      // arrive.
      while (fins < kStreams || static_cast<int>(pongs.size()) < kPings) {
        Frame f = co_await s.peer.expect();
        if (f.frame_type == FrameType::Ping) {
          EXPECT_TRUE(f.has(FrameFlags::PONG));
          pongs.insert(*f.ping_id());
        } else if (f.has(FIN)) {
          ++fins;
        } else {
          // Any other frame counts as stream payload; the total must be 8 × 2 MiB = 16 MiB, which
          // fits each stream's initial window, so no WindowUpdate is needed.
          bytes += f.payload.size();
        }
      }
    };
    // Without this reader, stream 1's incoming "in" bytes would pile up on the stream unread.
    auto consume = [&]() -> asio::awaitable<void> {
      std::size_t got = 0;
      char buf[64];
      while (got < 2 * kPings) got += co_await streams[0].async_read_some(asio::buffer(buf), asio::use_awaitable);
    };
    auto writers = [&]() -> asio::awaitable<void> {
      co_await (writer(streams[0]) && writer(streams[1]) && writer(streams[2]) && writer(streams[3]) &&
                writer(streams[4]) && writer(streams[5]) && writer(streams[6]) && writer(streams[7]));
    };
    co_await (writers() && pinger() && peer_recv() && consume());
    EXPECT_EQ(pongs.size(), static_cast<std::size_t>(kPings));
    EXPECT_EQ(bytes, kStreams * kPerStream);
  }());
}

// After an abrupt close by the peer, the only errors logged must be reset-related read or write
// errors, and the cleanup must run exactly once.
TEST_F(StreamTest, APeerThatVanishesMidStreamEndsTheSessionCleanly) {
  auto s = start();
  LogCapture log;
  run([&]() -> asio::awaitable<void> {
    MuxStream stream = co_await open(s, 1);
    co_await s.peer.send(data_frame(1, "partial"));
    char buf[16];
    auto n = co_await stream.async_read_some(asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(std::string(buf, n), "partial");

    // The application keeps writing while the peer disappears with a reset.
    boost::system::error_code write_ec;
    auto writer = [&]() -> asio::awaitable<void> {
      std::string chunk(16 * 1024, 'v');
      for (;;) {
        auto [ec, k] = co_await stream.async_write_some(asio::buffer(chunk), kNoThrow);
        if (ec) {
          write_ec = ec;
          co_return;
        }
      }
    };
    auto vanish = [&]() -> asio::awaitable<void> {
      // Lets 20 of the writer's frames arrive first, so the close lands while data is still
      // flowing.
      for (int i = 0; i < 20; ++i) (void)co_await s.peer.expect();
      s.peer.close_abruptly();
      // The session's control channel reports its end once the close has been noticed.
      EXPECT_FALSE(co_await s.session->recv_control());
    };
    co_await (writer() && vanish());
    EXPECT_EQ(write_ec.message(), "session closed");
    // While the session handle is still held, a read neither completes nor fails: the 100 ms sleep
    // wins (index 1).
    auto r = co_await (stream.async_read_some(asio::buffer(buf), kNoThrow) || sleep_for(100ms));
    EXPECT_EQ(r.index(), 1u);
    // Dropping the handle is what lets the read end with eof, so read_to_end returns "".
    s.session.reset();
    EXPECT_EQ(co_await read_to_end(stream), "");
  }());
  auto text = log.stop();
  // Whichever task meets the reset reports it (the kernel may tell both, or
  // the ending reader may stop the writer first); the session ends once.
  EXPECT_EQ(LogCapture::count(text, "ERROR") - LogCapture::count(text, "ERROR read error: io error: ") -
                LogCapture::count(text, "ERROR write error: io error: "),
            0u)
      << text;
  // Counts the cleanup line rather than the errors, since one or both tasks may report the reset.
  EXPECT_EQ(LogCapture::count(text, "DEBUG reader task ended, cleaning up"), 1u) << text;
}

}  // namespace
}  // namespace sessiontest
