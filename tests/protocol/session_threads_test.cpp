// The session with its socket on a thread of its own and its streams' users
// on others, as the program runs it: which executor each stream gets, every
// byte in order on many streams at once with windows spent and raised
// across threads, one slow consumer still holding the whole session back,
// and the end of the session reaching users on other threads.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <map>

#include "platform/socket_move.hpp"
#include "tests/protocol/session_support.hpp"

namespace sessiontest {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// One context built for one thread, run by one thread, as the program's.
struct OneThread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~OneThread() { stop(); }
  void stop() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  asio::any_io_executor ex() { return io.get_executor(); }
};

class SessionThreadsTest : public IoTest {
 protected:
  // Every thread stops before any context goes: a task still finishing on
  // one context may post to another.
  ~SessionThreadsTest() override {
    stop_threads();
    for (OneThread* t : {&session_thread, &relay_a, &relay_b}) t->stop();
  }
  using Started = StartedSession;
  SessionConfig threaded(SessionConfig config = {}) {
    config.io = session_thread.ex();
    config.streams = {relay_a.ex(), relay_b.ex()};
    return config;
  }
  Started start(const SessionConfig& config) { return start_session(io_, config); }
  static asio::awaitable<MuxStream> open(Started& s, std::uint32_t id) { return open_stream(s, id); }
  // Runs `task` where the stream's users run (as the program spawns its
  // relays) and waits for it here.
  template <typename T>
  static asio::awaitable<T> on_stream(const MuxStream& stream, asio::awaitable<T> task) {
    co_return co_await asio::co_spawn(stream.get_executor(), std::move(task), asio::use_awaitable);
  }

  OneThread session_thread;
  OneThread relay_a;
  OneThread relay_b;
};

TEST_F(SessionThreadsTest, StreamsTakeTurnsOverTheConfiguredExecutorsOrTheProcessDefault) {
  // Users start on their stream's executor, or (start_on_io) beside the
  // socket with the stream's executor as the one to move to for bulk.
  struct Case {
    const char* name;
    bool process_default;
    bool start_on_io;
  };
  for (const Case c : {Case{"config", false, false}, Case{"process default", true, false},
                       Case{"config, starting beside the socket", false, true},
                       Case{"process default, starting beside the socket", true, true}}) {
    SCOPED_TRACE(c.name);
    // Starting beside the socket needs a socket that can move to its stream's
    // thread later; where it cannot (Windows) the program never asks for it.
    if (c.start_on_io && !vx::kSocketsMove) continue;
    if (c.process_default) {
      set_default_session_threads(session_thread.ex(), {relay_a.ex(), relay_b.ex()}, c.start_on_io);
    }
    SessionConfig config = c.process_default ? SessionConfig{} : threaded();
    config.streams_start_on_io = !c.process_default && c.start_on_io;
    auto s = start(config);
    run([&]() -> asio::awaitable<void> {
      std::vector<asio::any_io_executor> expected{relay_a.ex(), relay_b.ex(), relay_a.ex(), relay_b.ex()};
      for (std::uint32_t i = 0; i < expected.size(); ++i) {
        MuxStream stream = co_await open(s, 2 * (i + 1));  // the gateway's ids: 2, 4, 6, 8
        EXPECT_TRUE(stream.bulk_executor() == expected[i]) << "stream " << stream.id();
        EXPECT_TRUE(stream.get_executor() == (c.start_on_io ? session_thread.ex() : expected[i]))
            << "stream " << stream.id();
        // A user there reads what the peer sent and answers on the stream.
        co_await s.peer.send(data_frame(stream.id(), "ping"));
        auto answer = [](MuxStream& st, OneThread* where) -> asio::awaitable<bool> {
          const bool here = where->io.get_executor().running_in_this_thread();
          char buf[8];
          const std::size_t n = co_await st.async_read_some(asio::buffer(buf), asio::use_awaitable);
          co_await asio::async_write(st, asio::buffer(std::string("re:") + std::string(buf, n)), asio::use_awaitable);
          co_return here;
        };
        OneThread* where = c.start_on_io ? &session_thread : i % 2 == 0 ? &relay_a : &relay_b;
        EXPECT_TRUE(co_await on_stream(stream, answer(stream, where)));
        EXPECT_EQ((co_await s.peer.expect()).payload.view(), "re:ping");
        co_await on_stream(stream, stream.shutdown());
        EXPECT_TRUE((co_await s.peer.expect()).has(FIN));
      }
    }());
    if (c.process_default) set_default_session_threads({}, {});
  }
}

TEST_F(SessionThreadsTest, EveryByteArrivesInOrderOnManyStreamsWithWindowsSpentAndRaised) {
  // A small window makes every stream wait for the peer's credit many times.
  SessionConfig config = threaded();
  config.initial_stream_window = 256 * 1024;
  config.stream_data_capacity = 4;
  auto s = start(config);
  constexpr int kStreams = 8;
  constexpr std::size_t kFrame = 48 * 1024;  // not a divisor of the window
  constexpr std::size_t kEach = 88 * kFrame;
  run([&]() -> asio::awaitable<void> {
    std::vector<MuxStream> streams;
    for (int i = 0; i < kStreams; ++i) streams.push_back(co_await open(s, 2 * (i + 1)));

    // Each stream has two users where the stream says, as a relay has:
    // one reads and checks what arrives, the other writes its own bytes
    // (chunk reads and writes) and half-closes.
    auto consume = [](MuxStream& st) -> asio::awaitable<std::size_t> {
      std::size_t total = 0;
      bool ok = true;
      for (;;) {
        Bytes chunk = st.try_read_chunk();
        if (chunk.empty()) {
          auto [ec, c] = co_await st.async_read_chunk(kNoThrow);
          if (ec == asio::error::eof) break;
          if (ec) throw boost::system::system_error(ec);
          chunk = std::move(c);
        }
        if (ok && chunk.view() != pattern(total, chunk.size(), st.id())) ok = false;
        total += chunk.size();
      }
      co_return ok ? total : 0;
    };
    auto produce = [](MuxStream& st) -> asio::awaitable<void> {
      for (std::size_t off = 0; off < kEach; off += kFrame) {
        Bytes chunk = Bytes::copy_from(std::string_view(pattern(off, kFrame, st.id() + 100)));
        while (!chunk.empty()) {
          if (st.try_write_chunk(chunk) > 0) continue;
          const std::size_t n = co_await st.async_write_chunk(chunk, asio::use_awaitable);
          chunk.advance(n);
        }
      }
      co_await st.shutdown();
    };
    std::vector<std::future<std::size_t>> consumed;
    std::vector<std::future<void>> produced;
    for (auto& st : streams) {
      consumed.push_back(asio::co_spawn(st.get_executor(), consume(st), asio::use_future));
      produced.push_back(asio::co_spawn(st.get_executor(), produce(st), asio::use_future));
    }

    // The peer interleaves the streams' frames, then FIN on each.
    auto send = [&]() -> asio::awaitable<void> {
      for (std::size_t off = 0; off < kEach; off += kFrame) {
        std::vector<Frame> round;
        for (int i = 0; i < kStreams; ++i) {
          const auto id = static_cast<std::uint32_t>(2 * (i + 1));
          round.push_back(Frame::data(id, Bytes::copy_from(std::string_view(pattern(off, kFrame, id)))));
        }
        co_await s.peer.send_all(round);
      }
      for (int i = 0; i < kStreams; ++i) co_await s.peer.send(flags_frame(static_cast<std::uint32_t>(2 * (i + 1)), FIN));
    };
    // It checks each stream's bytes where they continue and credits what
    // it took.
    std::map<std::uint32_t, std::size_t> got;
    int fins = 0;
    bool in_order = true;
    auto receive = [&]() -> asio::awaitable<void> {
      std::map<std::uint32_t, std::size_t> credited;
      while (fins < kStreams) {
        Frame f = co_await s.peer.expect();
        if (f.has(FIN)) {
          ++fins;
          continue;
        }
        if (f.frame_type != FrameType::Data) continue;
        std::size_t& at = got[f.stream_id];
        if (in_order && f.payload.view() != pattern(at, f.payload.size(), f.stream_id + 100)) in_order = false;
        at += f.payload.size();
        if (at - credited[f.stream_id] >= 64 * 1024) {
          co_await s.peer.send(Frame::window_update(f.stream_id, static_cast<std::uint32_t>(at - credited[f.stream_id])));
          credited[f.stream_id] = at;
        }
      }
    };
    co_await (send() && receive());
    EXPECT_TRUE(in_order);
    for (int i = 0; i < kStreams; ++i) {
      EXPECT_EQ(got[static_cast<std::uint32_t>(2 * (i + 1))], kEach) << "stream " << 2 * (i + 1);
      while (consumed[i].wait_for(0s) != std::future_status::ready) co_await sleep_for(2ms);
      EXPECT_EQ(consumed[i].get(), kEach) << "stream " << 2 * (i + 1);
      produced[i].get();
    }
  }());
}

TEST_F(SessionThreadsTest, OneSlowConsumerOnOneThreadHoldsBackAStreamOnAnother) {
  SessionConfig config = threaded();
  config.stream_data_capacity = 2;
  auto s = start(config);
  run([&]() -> asio::awaitable<void> {
    MuxStream slow = co_await open(s, 2);  // relay_a
    MuxStream fast = co_await open(s, 4);  // relay_b
    EXPECT_TRUE(slow.get_executor() != fast.get_executor());
    // Three chunks for `slow` fill its queue of two and leave the reader
    // waiting on the third; `fast`'s chunk and the ping wait behind it.
    co_await s.peer.send_all(frames_of(data_frame(2, "a"), data_frame(2, "b"), data_frame(2, "c"),
                                       data_frame(4, "fast"), Frame::ping(77)));
    auto read_one = [](MuxStream& st) -> asio::awaitable<std::string> {
      char buf[16];
      const std::size_t n = co_await st.async_read_some(asio::buffer(buf), asio::use_awaitable);
      co_return std::string(buf, n);
    };
    std::future<std::string> fast_read = asio::co_spawn(fast.get_executor(), read_one(fast), asio::use_future);
    co_await sleep_for(200ms);
    EXPECT_EQ(fast_read.wait_for(0s), std::future_status::timeout) << "the session did not wait for the slow stream";

    // The slow user takes its chunks on its own thread: the session goes on.
    std::string slow_got;
    while (slow_got.size() < 3) slow_got += co_await on_stream(slow, read_one(slow));
    EXPECT_EQ(slow_got, "abc");
    Frame pong = co_await s.peer.expect();
    EXPECT_TRUE(pong.frame_type == FrameType::Ping && pong.has(PONG) && pong.ping_id() == 77u);
    while (fast_read.wait_for(0s) != std::future_status::ready) co_await sleep_for(2ms);
    EXPECT_EQ(fast_read.get(), "fast");
  }());
}

TEST_F(SessionThreadsTest, TheEndOfTheConnectionReachesUsersOnOtherThreads) {
  auto s = start(threaded());
  run([&]() -> asio::awaitable<void> {
    MuxStream a = co_await open(s, 2);
    MuxStream b = co_await open(s, 4);
    auto read_to_end = [](MuxStream& st) -> asio::awaitable<boost::system::error_code> {
      char buf[64];
      for (;;) {
        auto [ec, n] = co_await st.async_read_some(asio::buffer(buf), kNoThrow);
        if (ec) co_return ec;
      }
    };
    std::future<boost::system::error_code> ends_a = asio::co_spawn(a.get_executor(), read_to_end(a), asio::use_future);
    co_await s.peer.send(data_frame(2, "last words"));
    s.peer.close_abruptly();
    // Writes on the other thread fail once the session has noticed.
    auto write_until_failure = [](MuxStream& st) -> asio::awaitable<boost::system::error_code> {
      for (;;) {
        auto [ec, n] = co_await st.async_write_some(asio::buffer("x", 1), kNoThrow);
        if (ec) co_return ec;
        co_await sleep_for(1ms);
      }
    };
    EXPECT_EQ(co_await on_stream(b, write_until_failure(b)), make_error_code(StreamErrc::session_closed));
    // Reads end once the handle is gone too.
    s.session.reset();
    while (ends_a.wait_for(0s) != std::future_status::ready) co_await sleep_for(2ms);
    EXPECT_EQ(ends_a.get(), asio::error::eof);
    auto c = co_await s.incoming.recv();
    EXPECT_FALSE(c);
  }());
}

}  // namespace
}  // namespace sessiontest
