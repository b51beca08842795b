// The session against a scripted peer on a loopback socket: SYN handling,
// the data-frame dispatch order, pings, GoAway, control messages, the end of
// the session and what every holder then sees, malformed input.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "tests/protocol/session_support.hpp"

namespace sessiontest {
namespace {

using namespace asio::experimental::awaitable_operators;


class SessionTest : public IoTest {
 protected:
  struct Started {
    std::optional<Session> session;
    Peer peer;
  };
  // Unlike start_session, this leaves the incoming receiver with the session handle, so each test
  // takes it when it needs it. The session sits in an optional so a test can release the handle
  // with reset().
  Started start() {
    auto pair = make_socket_pair(io_);
    return Started{Session::create(std::move(pair.far), SessionRole::Client), Peer(std::move(pair.near))};
  }
};

// Reads everything up to the end of the stream.
asio::awaitable<std::string> read_to_end(MuxStream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    // Bytes returned together with the end-of-stream error are appended before it is checked, and
    // a stream already at its end yields an empty string.
    out.append(buf, n);
    if (ec == asio::error::eof) co_return out;
    if (ec) throw boost::system::system_error(ec);
  }
}

// True when a read on the stream is still waiting after `d`.
asio::awaitable<bool> read_stays_pending(MuxStream& s, std::chrono::milliseconds d) {
  char c;
  // The || operator cancels whichever side loses. Index 1 means the timer won, so no byte arrived
  // in time; if the read wins instead, one byte is consumed.
  auto r = co_await (s.async_read_some(asio::buffer(&c, 1), kNoThrow) || sleep_for(d));
  co_return r.index() == 1;
}

// The payload defaults to empty, so a call without one matches only frames that carry no data,
// such as SYN+ACK answers.
bool is_data(const Frame& f, std::uint32_t id, FrameFlags flags, std::string_view payload = {}) {
  return f.frame_type == FrameType::Data && f.stream_id == id && f.flags == flags && f.payload.view() == payload;
}

TEST_F(SessionTest, SendsNothingBeforeTheApplicationQueuesAFrame) {
  auto s = start();
  run([&]() -> asio::awaitable<void> {
    // (g++ 12 mishandles aggregate temporaries inside a co_await
    // expression: messages are built beforehand.)
    ControlMessage request{TunnelRequest{std::nullopt, "http", 80}};
    // Both go onto the session's write queue; the checks below require the control message to be
    // the very first frame on the wire, with nothing sent ahead of it.
    co_await s.session->send_control(std::move(request));
    co_await s.session->go_away("client disconnect");
    Frame first = co_await s.peer.expect();
    EXPECT_EQ(first.frame_type, FrameType::Control);
    EXPECT_EQ(first.payload.view(), R"({"type":"tunnel_request","subdomain":null,"protocol":"http","local_port":80})");
    // The go-away of a client session names stream 0.
    Frame second = co_await s.peer.expect();
    // Spaces only group the digits; the reason text follows the fixed bytes as plain characters.
    auto expected = hex("01 03 0000 00000000 00000015 00000000");
    for (char c : std::string_view("client disconnect")) expected.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(encoded(second), expected);
  }());
}

TEST_F(SessionTest, SynIsAnsweredAndTheStreamCarriesDataBothWays) {
  auto s = start();
  LogCapture log;
  run([&]() -> asio::awaitable<void> {
    // SYN and both data frames go in one write, so the stream exists before its data is
    // dispatched.
    co_await s.peer.send_all(frames_of(flags_frame(3, SYN), data_frame(3, "hello "), data_frame(3, "world")));
    Frame ack = co_await s.peer.expect();
    EXPECT_EQ(encoded(ack), hex("01 00 0003 00000003 00000000"));

    // The stream was queued when the SYN arrived, so taking the receiver only now still finds it.
    auto incoming = s.session->take_incoming_rx();
    auto stream = co_await incoming.recv();
    CO_REQUIRE(stream.has_value());
    EXPECT_EQ(stream->id(), 3u);
    std::string got(11, '\0');
    // async_read waits for all 11 bytes, which needs both chunks: 6 from "hello " plus 5 from
    // "world".
    co_await asio::async_read(*stream, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ(got, "hello world");

    // The peer's FIN ends the reads, for good.
    co_await s.peer.send(flags_frame(3, FIN));
    EXPECT_EQ(co_await read_to_end(*stream), "");
    // A second read after the end still reports end of stream at once rather than waiting.
    EXPECT_EQ(co_await read_to_end(*stream), "");

    // Writes are Data frames with flags 0; shutdown sends FIN once; writes
    // after it still go out; dropping a shut-down stream sends nothing.
    co_await asio::async_write(*stream, asio::buffer(std::string_view("abc")), asio::use_awaitable);
    EXPECT_EQ(encoded(co_await s.peer.expect()), hex("01 00 0000 00000003 00000003 616263"));
    co_await stream->shutdown();
    EXPECT_EQ(encoded(co_await s.peer.expect()), hex("01 00 0004 00000003 00000000"));
    // The repeated shutdown must write nothing; sync below sees only the later write.
    co_await stream->shutdown();
    co_await asio::async_write(*stream, asio::buffer(std::string_view("x")), asio::use_awaitable);
    stream.reset();
    // Only the "x" frame comes before the pong, showing that the second shutdown and the release
    // of the stream wrote neither FIN nor RST.
    auto before = co_await s.peer.sync();
    CO_REQUIRE(before.size() == 1u);
    EXPECT_TRUE(is_data(before[0], 3, FrameFlags{}, "x"));
  }());
  auto text = log.stop();
  EXPECT_EQ(LogCapture::count(text, "TRACE received SYN, creating new stream stream_id=3"), 1u) << text;
  EXPECT_EQ(LogCapture::count(text, "DEBUG received FIN stream_id=3"), 1u) << text;
  // One ping was received in all: the one sync sent.
  EXPECT_EQ(LogCapture::count(text, "TRACE received ping, sending pong ping_id="), 1u) << text;
}

TEST_F(SessionTest, DataFramesAreDispatchedByTheirFirstMatchingFlag) {
  auto s = start();
  LogCapture log;
  run([&]() -> asio::awaitable<void> {
    co_await s.peer.send_all(frames_of(
        data_frame(5, "lost", SYN),          // opens 5; the payload is not delivered
        flags_frame(6, SYN | ACK),           // creates nothing
        flags_frame(77, FrameFlags{}),       // empty, no flags: nothing at all
        data_frame(78, "nobody"),            // unknown stream: dropped
        data_frame(5, "kept"),               //
        data_frame(5, "discarded", FIN),     // FIN: payload dropped, entry removed
        data_frame(5, "late"),               // now unknown
        flags_frame(8, SYN | FIN),           // SYN decides alone: opens 8
        flags_frame(8, RST | FIN)            // handled as RST
        ));
    // Only SYN frames that open a stream are answered, 5 and 8 in that order; the SYN+ACK on 6
    // gets no reply.
    auto before = co_await s.peer.sync();
    CO_REQUIRE(before.size() == 2u);
    EXPECT_TRUE(is_data(before[0], 5, SYN | ACK));
    EXPECT_TRUE(is_data(before[1], 8, SYN | ACK));

    auto incoming = s.session->take_incoming_rx();
    auto five = co_await incoming.recv();
    auto eight = co_await incoming.recv();
    CO_REQUIRE(five && eight);
    EXPECT_EQ(five->id(), 5u);
    EXPECT_EQ(eight->id(), 8u);
    // The SYN frame's payload "lost" and the FIN frame's "discarded" never reach the reader; only
    // "kept" does.
    EXPECT_EQ(co_await read_to_end(*five), "kept");
    // The RST on 8 ends its reads with no data.
    EXPECT_EQ(co_await read_to_end(*eight), "");
    co_await five->shutdown();
    co_await eight->shutdown();
  }());
  auto text = log.stop();
  EXPECT_EQ(LogCapture::count(text, "received SYN, creating new stream"), 2u) << text;
  EXPECT_EQ(LogCapture::count(text, "TRACE received SYN+ACK stream_id=6"), 1u) << text;
  EXPECT_EQ(LogCapture::count(text, "TRACE data for unknown stream, ignoring stream_id=78"), 1u) << text;
  // Stream 5 counts once as unknown: for "late", sent after the FIN removed its entry.
  EXPECT_EQ(LogCapture::count(text, "TRACE data for unknown stream, ignoring stream_id=5"), 1u) << text;
  // Stream 77 must not appear in any log line, not even as unknown.
  EXPECT_EQ(LogCapture::count(text, "stream_id=77"), 0u) << text;
  EXPECT_EQ(LogCapture::count(text, "DEBUG received FIN stream_id=5"), 1u) << text;
  EXPECT_EQ(LogCapture::count(text, "DEBUG received RST, removing stream stream_id=8"), 1u) << text;
  // None of the odd flag combinations counts as a warning or an error.
  EXPECT_EQ(LogCapture::count(text, "WARN"), 0u) << text;
  EXPECT_EQ(LogCapture::count(text, "ERROR"), 0u) << text;
}

TEST_F(SessionTest, ASecondSynForAnIdInUseReplacesTheStream) {
  auto s = start();
  run([&]() -> asio::awaitable<void> {
    co_await s.peer.send_all(frames_of(flags_frame(5, SYN), data_frame(5, "a"), flags_frame(5, SYN), data_frame(5, "b"), flags_frame(5, FIN)));
    auto before = co_await s.peer.sync();
    CO_REQUIRE(before.size() == 2u);  // two answers, no RST
    EXPECT_TRUE(is_data(before[0], 5, SYN | ACK));
    EXPECT_TRUE(is_data(before[1], 5, SYN | ACK));

    auto incoming = s.session->take_incoming_rx();
    auto first = co_await incoming.recv();
    auto second = co_await incoming.recv();
    CO_REQUIRE(first && second);
    // The replaced stream's reads end after "a", while "b" and the FIN go to the new stream
    // holding id 5.
    EXPECT_EQ(co_await read_to_end(*first), "a");
    EXPECT_EQ(co_await read_to_end(*second), "b");
    // The first stream still writes under the same id.
    co_await asio::async_write(*first, asio::buffer(std::string_view("w1")), asio::use_awaitable);
    // The peer sees the first stream's write under id 5 even though that id now belongs to the
    // second stream.
    EXPECT_TRUE(is_data(co_await s.peer.expect(), 5, FrameFlags{}, "w1"));
    co_await first->shutdown();
    co_await second->shutdown();
  }());
}

// The entry of a stream this side reset is forgotten at the reader's next
// frame, so a peer that stays silent on it leaves nothing behind; later data
// for it is data for an unknown stream.
TEST_F(SessionTest, ADroppedStreamSendsRstAndItsEntryIsForgotten) {
  auto s = start();
  LogCapture log;
  run([&]() -> asio::awaitable<void> {
    co_await s.peer.send(flags_frame(7, SYN));
    EXPECT_TRUE(is_data(co_await s.peer.expect(), 7, SYN | ACK));
    auto incoming = s.session->take_incoming_rx();
    {
      auto stream = co_await incoming.recv();
      CO_REQUIRE(stream.has_value());
    }  // dropped unfinished
    // Releasing an unfinished stream makes the session write exactly this frame to the peer.
    EXPECT_EQ(encoded(co_await s.peer.expect()), hex("01 00 0008 00000007 00000000"));
    co_await s.peer.send_all(frames_of(data_frame(7, "x"), data_frame(7, "y")));
    auto before = co_await s.peer.sync();
    // Data for 7 after that gets no reply; the log below shows both frames treated as data for an
    // unknown stream.
    EXPECT_TRUE(before.empty());
  }());
  auto text = log.stop();
  // Dropping the stream must not be reported as a dropped-receiver warning.
  EXPECT_EQ(LogCapture::count(text, " WARN stream receiver dropped stream_id=7"), 0u) << text;
  EXPECT_EQ(LogCapture::count(text, "data for unknown stream, ignoring stream_id=7"), 2u) << text;
}

TEST_F(SessionTest, PingsAreAnsweredWithTheirIdAndPongsChangeNothing) {
  auto s = start();
  LogCapture log;
  run([&]() -> asio::awaitable<void> {
    co_await s.peer.send(Frame::ping(7));
    // The answer echoes the ping's id.
    EXPECT_EQ(encoded(co_await s.peer.expect()), hex("01 02 0010 00000000 00000004 00000007"));
    // Too short to carry an id: no answer. A pong: nothing.
    co_await s.peer.send_all(frames_of(Frame(FrameType::Ping, FrameFlags{}, 0, Bytes::copy_from(std::string_view("abc"))),
                              Frame::pong(5),
                              Frame(FrameType::WindowUpdate, FrameFlags{}, 3, Bytes::copy_from(std::string_view("ab")))));
    auto before = co_await s.peer.sync();
    // None of the three frames produced a reply before sync's own pong.
    EXPECT_TRUE(before.empty());
  }());
  auto text = log.stop();
  EXPECT_EQ(LogCapture::count(text, "TRACE received ping, sending pong ping_id=7"), 1u) << text;
  EXPECT_EQ(LogCapture::count(text, "TRACE received pong"), 1u) << text;
  // The window update is not logged as received at all.
  EXPECT_EQ(LogCapture::count(text, "received window update"), 0u) << text;
}

TEST_F(SessionTest, GoAwayFromThePeerEndsTheSession) {
  auto s = start();
  LogCapture log;
  run([&]() -> asio::awaitable<void> {
    co_await s.peer.send(flags_frame(1, SYN));
    EXPECT_TRUE(is_data(co_await s.peer.expect(), 1, SYN | ACK));
    auto incoming = s.session->take_incoming_rx();
    auto stream = co_await incoming.recv();
    CO_REQUIRE(stream.has_value());
    co_await s.peer.send_all(frames_of(control_frame(R"({"type":"heartbeat","timestamp":1})"),
                              control_frame(R"({"type":"heartbeat","timestamp":2})"), Frame::go_away(0, "bye"),
                              control_frame(R"({"type":"heartbeat","timestamp":3})")));
    // Messages queued before the GoAway, then the end.
    auto m1 = co_await s.session->recv_control();
    auto m2 = co_await s.session->recv_control();
    CO_REQUIRE(m1 && m2);
    EXPECT_EQ(*m1, ControlMessage{Heartbeat{1}});
    EXPECT_EQ(*m2, ControlMessage{Heartbeat{2}});
    // Once ended, the control receiver stays ended on every later call, and the incoming receiver
    // ends too.
    EXPECT_FALSE(co_await s.session->recv_control());
    EXPECT_FALSE(co_await s.session->recv_control());
    EXPECT_FALSE(co_await incoming.recv());

    bool threw = false;
    try {
      ControlMessage beat{Heartbeat{9}};
      // After the GoAway, queueing a control message throws SessionShutdown instead of being
      // accepted.
      co_await s.session->send_control(std::move(beat));
    } catch (const ProtocolError& e) {
      threw = true;
      EXPECT_EQ(e.kind(), ProtocolErrorKind::SessionShutdown);
      EXPECT_EQ(e.message(), "session is shutting down");
    }
    EXPECT_TRUE(threw);
    threw = false;
    try {
      // A go_away from this side is refused the same way.
      co_await s.session->go_away("client disconnect");
    } catch (const ProtocolError& e) {
      threw = e.kind() == ProtocolErrorKind::SessionShutdown;
    }
    EXPECT_TRUE(threw);

    // The connection is closed by the session's tasks themselves.
    EXPECT_TRUE(co_await s.peer.sees_end_of_input());

    // Writes fail at once; reads end only once the handle is released.
    auto [wec, wn] = co_await stream->async_write_some(asio::buffer("z", 1), kNoThrow);
    // A write on a stream that is still open fails with the session_closed code, and its message
    // text is checked too.
    EXPECT_EQ(wec, make_error_code(StreamErrc::session_closed));
    EXPECT_EQ(wec.message(), "session closed");
    // The read stays pending for 300 ms while the session handle lives; releasing the handle at
    // the next line ends it with an empty result.
    EXPECT_TRUE(co_await read_stays_pending(*stream, std::chrono::milliseconds(300)));
    s.session.reset();
    EXPECT_EQ(co_await read_to_end(*stream), "");
  }());
  auto text = log.stop();
  EXPECT_EQ(LogCapture::count(text, "DEBUG received GoAway, ending session"), 1u) << text;
  EXPECT_EQ(LogCapture::count(text, "DEBUG session shutting down"), 1u) << text;
  // The reader's cleanup runs exactly once, after the GoAway.
  EXPECT_EQ(LogCapture::count(text, "DEBUG reader task ended, cleaning up"), 1u) << text;
  // A writer stopped by the reader ends silently.
  EXPECT_EQ(LogCapture::count(text, "writer task ended"), 0u) << text;
}

TEST_F(SessionTest, AnUnreadableControlMessageIsLoggedAndSkipped) {
  auto s = start();
  LogCapture log;
  run([&]() -> asio::awaitable<void> {
    co_await s.peer.send_all(frames_of(control_frame("not json"), control_frame(R"({"type":"tunnel_close","tunnel_id":"t"})")));
    // The unparsable first message is skipped, so the first message delivered is the second one.
    auto m = co_await s.session->recv_control();
    CO_REQUIRE(m.has_value());
    EXPECT_EQ(*m, ControlMessage{TunnelClose{"t"}});
  }());
  auto text = log.stop();
  EXPECT_EQ(LogCapture::count(
                text, "ERROR frame dispatch error: invalid control message: failed to parse control message: "),
            1u)
      << text;
  // The parse error does not stop the reader task.
  EXPECT_EQ(LogCapture::count(text, "reader task ended"), 0u) << text;
}

TEST_F(SessionTest, TakenReceiversCarryOnAndTheHandleReportsTheEnd) {
  auto s = start();
  run([&]() -> asio::awaitable<void> {
    auto control = s.session->take_control_rx();
    auto incoming = s.session->take_incoming_rx();
    // The handle's own receivers are ended ones now, and so are second takes.
    EXPECT_FALSE(co_await s.session->recv_control());
    auto control2 = s.session->take_control_rx();
    auto incoming2 = s.session->take_incoming_rx();
    EXPECT_FALSE(co_await control2.recv());
    EXPECT_FALSE(co_await incoming2.recv());

    // Frames sent now reach the taken receivers, not the handle.
    co_await s.peer.send_all(frames_of(control_frame(R"({"type":"tunnel_close","tunnel_id":"a"})"), flags_frame(2, SYN)));
    auto m = co_await control.recv();
    auto st = co_await incoming.recv();
    CO_REQUIRE(m && st);
    EXPECT_EQ(*m, ControlMessage{TunnelClose{"a"}});
    EXPECT_EQ(st->id(), 2u);
    co_await st->shutdown();
    // A clean end of input from the peer ends both taken receivers.
    s.peer.shutdown_send();
    EXPECT_FALSE(co_await control.recv());
    EXPECT_FALSE(co_await incoming.recv());
  }());
}

TEST_F(SessionTest, ReleasedReceiversEndTheSessionAtTheNextDelivery) {
  struct Case {
    const char* name;
    bool drop_incoming;
    Frame trigger;
  };
  // Each case releases one receiver and then sends a frame that must be delivered to that
  // receiver.
  const Case cases[] = {
      {"incoming receiver gone, SYN", true, flags_frame(4, SYN)},
      {"control receiver gone, Control frame", false, control_frame(R"({"type":"heartbeat","timestamp":1})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start();
    LogCapture log;
    run([&]() -> asio::awaitable<void> {
      co_await s.peer.send(flags_frame(1, SYN));
      // Held in optionals so that one receiver can be released in the middle of the coroutine.
      std::optional<IncomingReceiver> incoming(s.session->take_incoming_rx());
      std::optional<ControlReceiver> control(s.session->take_control_rx());
      auto stream = co_await incoming->recv();
      CO_REQUIRE(stream.has_value());
      if (c.drop_incoming) {
        incoming.reset();
      } else {
        control.reset();
      }
      // Until the trigger, data is delivered and pings are answered.
      co_await s.peer.send(data_frame(1, "still here"));
      auto before = co_await s.peer.sync();
      CO_REQUIRE(before.size() == 1u);
      // The only frame before the pong is the SYN+ACK for stream 1, which the peer has not read
      // until now.
      EXPECT_TRUE(is_data(before[0], 1, SYN | ACK));
      char buf[32];
      auto n = co_await stream->async_read_some(asio::buffer(buf), asio::use_awaitable);
      // The data frame still reaches the stream although one receiver is gone.
      EXPECT_EQ(std::string(buf, n), "still here");

      co_await s.peer.send(c.trigger);
      // Whatever frames the session still wrote, the connection then ends.
      for (;;) {
        auto f = co_await s.peer.recv();
        if (!f) break;
        // Any frames still written before the close must be Data frames.
        EXPECT_EQ(f->frame_type, FrameType::Data);
      }
      // The receiver that was kept also reports the end.
      if (control) {
        EXPECT_FALSE(co_await control->recv());
      } else {
        EXPECT_FALSE(co_await incoming->recv());
      }
      co_await stream->shutdown();
    }());
    auto text = log.stop();
    EXPECT_EQ(LogCapture::count(text, "DEBUG session shutting down"), 1u) << text;
  }
}

TEST_F(SessionTest, MalformedInputEndsTheSessionWithOneReadError) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* log;
  };
  auto raw = [](std::string_view h) {
    // send_raw takes a string, so the decoded bytes are copied into one.
    auto v = hex(h);
    return std::string(v.begin(), v.end());
  };
  const Case cases[] = {
      {"bad version", raw("02 00 0000 00000000 00000000"), "ERROR read error: invalid frame version: 2"},
      {"bad type", raw("01 05 0000 00000000 00000002 abcd"), "ERROR read error: invalid frame type: 5"},
      {"payload too large", raw("01 00 0000 00000001 00100001"),
       "ERROR read error: frame payload too large: 1048577 bytes (max 1048576)"},
      {"input ends inside a frame", raw("01 04 0000 00"), "ERROR read error: io error: bytes remaining on stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start();
    LogCapture log;
    run([&]() -> asio::awaitable<void> {
      co_await s.peer.send(flags_frame(1, SYN));
      EXPECT_TRUE(is_data(co_await s.peer.expect(), 1, SYN | ACK));
      auto incoming = s.session->take_incoming_rx();
      auto stream = co_await incoming.recv();
      CO_REQUIRE(stream.has_value());
      // Valid frames behind the bad one are never dispatched.
      std::string bytes = c.bytes;
      // The truncated case gets no tail, so its input really does end inside a frame.
      if (std::string_view(c.name) != "input ends inside a frame") {
        auto tail = encoded(control_frame(R"({"type":"tunnel_close","tunnel_id":"after"})"));
        bytes.append(tail.begin(), tail.end());
      }
      co_await s.peer.send_raw(bytes);
      // The half-close gives the session its end of input, which the truncated case needs in order
      // to fail at all.
      s.peer.shutdown_send();
      // The control message behind the bad bytes never arrives; the receiver just ends.
      EXPECT_FALSE(co_await s.session->recv_control());
      EXPECT_TRUE(co_await s.peer.sees_end_of_input());
      // As after a GoAway, the open stream's read waits until the handle is released.
      EXPECT_TRUE(co_await read_stays_pending(*stream, std::chrono::milliseconds(100)));
      s.session.reset();
      EXPECT_EQ(co_await read_to_end(*stream), "");
    }());
    auto text = log.stop();
    EXPECT_EQ(LogCapture::count(text, c.log), 1u) << text;
    // Exactly one read error is logged per case: the one checked above.
    EXPECT_EQ(LogCapture::count(text, "read error"), 1u) << text;
    // The cleanup after the read error runs exactly once.
    EXPECT_EQ(LogCapture::count(text, "DEBUG reader task ended, cleaning up"), 1u) << text;
  }
}

TEST_F(SessionTest, ACleanEndOfInputEndsTheSessionWithoutAnError) {
  auto s = start();
  LogCapture log;
  run([&]() -> asio::awaitable<void> {
    co_await s.peer.send(control_frame(R"({"type":"tunnel_close","tunnel_id":"x"})"));
    s.peer.shutdown_send();
    // The message sent before the half-close is still delivered, and then the receiver ends.
    EXPECT_TRUE(co_await s.session->recv_control());
    EXPECT_FALSE(co_await s.session->recv_control());
    EXPECT_TRUE(co_await s.peer.sees_end_of_input());
  }());
  auto text = log.stop();
  // A clean end is not logged as an error.
  EXPECT_EQ(LogCapture::count(text, "ERROR"), 0u) << text;
  EXPECT_EQ(LogCapture::count(text, "DEBUG reader task ended, cleaning up"), 1u) << text;
}

TEST_F(SessionTest, AfterAWriteErrorNothingCanBeQueuedButMessagesStillArrive) {
  auto pair = make_socket_pair(io_);
  // Our side can no longer send: the first socket write fails.
  pair.far.shutdown(tcp::socket::shutdown_send);
  auto session = Session::create(std::move(pair.far), SessionRole::Client);
  Peer peer(std::move(pair.near));
  LogCapture log;
  run([&]() -> asio::awaitable<void> {
    bool failed = false;
    // Queueing succeeds until the writer task hits the failed write, so the loop keeps sending, 5
    // ms apart, until SessionShutdown is thrown. The 2000 tries bound the wait at about ten
    // seconds of sleep.
    for (int i = 0; i < 2000 && !failed; ++i) {
      try {
        ControlMessage beat{Heartbeat{i}};
        co_await session.send_control(std::move(beat));
        co_await sleep_for(std::chrono::milliseconds(5));
      } catch (const ProtocolError& e) {
        failed = e.kind() == ProtocolErrorKind::SessionShutdown;
      }
    }
    EXPECT_TRUE(failed);
    co_await peer.send(control_frame(R"({"type":"tunnel_close","tunnel_id":"still"})"));
    // The reader still runs after the writer failed, so the peer's message arrives.
    auto m = co_await session.recv_control();
    CO_REQUIRE(m.has_value());
    EXPECT_EQ(*m, ControlMessage{TunnelClose{"still"}});
    // A ping cannot be answered any more: the session ends.
    co_await peer.send(Frame::ping(1));
    EXPECT_FALSE(co_await session.recv_control());
  }());
  auto text = log.stop();
  EXPECT_EQ(LogCapture::count(text, "ERROR write error: io error: "), 1u) << text;
  // The write error is logged once, and the writer ends once.
  EXPECT_EQ(LogCapture::count(text, "DEBUG writer task ended"), 1u) << text;
  EXPECT_EQ(LogCapture::count(text, "DEBUG session shutting down"), 1u) << text;
}

TEST_F(SessionTest, ASlowConsumerHoldsTheWholeSessionAtSixtyFourChunks) {
  auto s = start();
  run([&]() -> asio::awaitable<void> {
    co_await s.peer.send_all(frames_of(flags_frame(1, SYN), flags_frame(2, SYN)));
    auto incoming = s.session->take_incoming_rx();
    auto slow = co_await incoming.recv();
    auto other = co_await incoming.recv();
    // Both streams exist before the flood, so the held reader blocks on the slow stream's channel
    // alone.
    CO_REQUIRE(slow && other);
    EXPECT_TRUE(is_data(co_await s.peer.expect(), 1, SYN | ACK));
    EXPECT_TRUE(is_data(co_await s.peer.expect(), 2, SYN | ACK));

    // 64 chunks fill the slow stream's channel; the 65th holds the reader,
    // so neither the other stream's data nor the ping behind it get through.
    std::vector<Frame> frames;
    // Each chunk's text names its index, from "[0]" to "[64]".
    for (int i = 0; i < 65; ++i) frames.push_back(data_frame(1, fmt::format("[{}]", i)));
    frames.push_back(data_frame(2, "other"));
    frames.push_back(Frame::ping(99));
    co_await s.peer.send_all(frames);

    // The timer must win: no pong or other frame may come through while the reader is held.
    auto got = co_await (s.peer.expect() || sleep_for(std::chrono::milliseconds(300)));
    EXPECT_EQ(got.index(), 1u) << "a frame came through while the session was held";
    // The other stream's data is held behind the blocked reader as well.
    EXPECT_TRUE(co_await read_stays_pending(*other, std::chrono::milliseconds(50)));

    // One chunk taken: the reader goes on.
    char buf[16];
    auto n = co_await slow->async_read_some(asio::buffer(buf), asio::use_awaitable);
    // The read returns only the first chunk, even though the buffer has room for more.
    EXPECT_EQ(std::string(buf, n), "[0]");
    // With a slot free the reader goes on, and the pong for ping 99 comes out.
    EXPECT_EQ(encoded(co_await s.peer.expect()), hex("01 02 0010 00000000 00000004 00000063"));
    n = co_await other->async_read_some(asio::buffer(buf), asio::use_awaitable);
    // The other stream's data, sent before the ping, is there by now.
    EXPECT_EQ(std::string(buf, n), "other");

    std::string rest;
    co_await s.peer.send(flags_frame(1, FIN));
    rest = co_await read_to_end(*slow);
    std::string expected;
    for (int i = 1; i < 65; ++i) expected += fmt::format("[{}]", i);
    // The remaining 64 chunks arrive intact and in order after the FIN.
    EXPECT_EQ(rest, expected);
    co_await slow->shutdown();
    co_await other->shutdown();
  }());
}

}  // namespace
}  // namespace sessiontest
