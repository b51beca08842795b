// Frames: the byte layout of every frame the client sends, the decoder's
// order of checks, the payload accessors and the byte buffers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvelline-protocol/src/frame.hpp"
#include "orvelline-protocol/src/message.hpp"
#include "tests/protocol/wire_helpers.hpp"

namespace {

using namespace orvelline;
using wire_test::buffer_of;
using wire_test::bytes_of;
using wire_test::concat;
using wire_test::encoded;
using wire_test::hex;

// --- byte layouts, written out by hand --------------------------------------

struct LayoutCase {
  const char* name;
  Frame frame;
  // Every frame starts with a 12-byte header: version byte, type byte, two flag bytes, a
  // big-endian four-byte stream id and a big-endian four-byte payload length, followed by the
  // payload. In the first row the JSON text is 41 bytes, hence the length 00000029.
  std::vector<std::uint8_t> wire;
};

// The type bytes used here are 00 data, 02 ping, 03 go-away and 04 control. A pong is a ping-type
// frame on stream 0 with flag 0x0010 and the ping id as a four-byte payload. A go-away payload is
// the four-byte last stream id followed by the reason, so "client disconnect" gives 4 + 17 = 21,
// written as 00000015.
std::vector<LayoutCase> client_frames() {
  return {
      {"control message", Frame::control(TunnelClose{"abc"}),
       concat(hex("01 04 0000 00000000 00000029"),
              bytes_of(R"({"type":"tunnel_close","tunnel_id":"abc"})"))},
      {"stream data", Frame::data(5, Bytes::copy_from("hello")),
       hex("01 00 0000 00000005 00000005 68 65 6c 6c 6f")},
      {"stream data, large stream id", Frame::data(0x01020304, Bytes::copy_from("x")),
       hex("01 00 0000 01020304 00000001 78")},
      {"empty data write", Frame::data(9, Bytes{}), hex("01 00 0000 00000009 00000000")},
      {"answer to SYN", Frame::syn_ack(7), hex("01 00 0003 00000007 00000000")},
      {"end of writing", Frame::fin(7), hex("01 00 0004 00000007 00000000")},
      {"reset", Frame::rst(0xfffffffe), hex("01 00 0008 fffffffe 00000000")},
      {"ping answer", Frame::pong(7), hex("01 02 0010 00000000 00000004 00000007")},
      {"ping answer, large id", Frame::pong(0xa1b2c3d4), hex("01 02 0010 00000000 00000004 a1b2c3d4")},
      {"go-away", Frame::go_away(0, "client disconnect"),
       concat(hex("01 03 0000 00000000 00000015 00000000"), bytes_of("client disconnect"))},
      {"go-away with last stream id", Frame::go_away(0x0102, "bye"),
       concat(hex("01 03 0000 00000000 00000007 00000102"), bytes_of("bye"))},
  };
}

TEST(FrameLayout, ClientFramesEncodeToTheirExactBytes) {
  for (const auto& c : client_frames()) {
    SCOPED_TRACE(c.name);
    // Gathering header() and the payload as two separate pieces must produce exactly what encode
    // writes in one piece, so a sender may send the two parts one after the other.
    EXPECT_EQ(encoded(c.frame), c.wire);
    // Header plus payload gathered separately gives the same bytes.
    const auto h = c.frame.header();
    std::vector<std::uint8_t> gathered(h.begin(), h.end());
    gathered.insert(gathered.end(), c.frame.payload.begin(), c.frame.payload.end());
    EXPECT_EQ(gathered, c.wire);
    // encoded_len is 12 plus the payload size; for "hello" that is 17.
    EXPECT_EQ(c.frame.encoded_len(), c.wire.size());
  }
}

TEST(FrameLayout, ClientFramesDecodeBackToThemselves) {
  for (const auto& c : client_frames()) {
    SCOPED_TRACE(c.name);
    BytesMut buf = buffer_of(c.wire);
    // Decoding must take exactly the frame's bytes (the buffer ends empty), and equality covers
    // version, type, flags, stream id and payload.
    auto f = Frame::decode(buf);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(*f, c.frame);
    EXPECT_TRUE(buf.empty());
  }
}

TEST(FrameLayout, EncodeAppendsToWhatTheBufferHolds) {
  std::vector<std::uint8_t> dst = {0xaa, 0xbb};
  // Both encode entry points append after bytes already in dst and never clear them.
  Frame::fin(1).encode(dst);
  FrameCodec::encode(Frame::pong(2), dst);
  EXPECT_EQ(dst, hex("aa bb  01 00 0004 00000001 00000000  01 02 0010 00000000 00000004 00000002"));
}

TEST(FrameLayout, EncodeWritesTheFramesOwnVersionAndFlags) {
  // Flags 0x0120 include bits above the low six; encode writes them as given, while decode would
  // keep only 0x20 of them (see FlagsKeepOnlyTheLowSixBits).
  Frame f(FrameType::Data, FrameFlags(0x0120), 3, Bytes::copy_from("z"));
  f.version = 9;
  EXPECT_EQ(encoded(f), hex("09 00 0120 00000003 00000001 7a"));
}

TEST(FrameBuilders, FixedFields) {
  const Frame pong = Frame::pong(7);
  EXPECT_EQ(pong.version, 1);
  EXPECT_EQ(pong.frame_type, FrameType::Ping);
  EXPECT_EQ(pong.flags, FrameFlags::PONG);
  EXPECT_EQ(pong.stream_id, 0u);
  EXPECT_EQ(pong.ping_id(), 7u);

  const Frame ga = Frame::go_away(12, "client disconnect");
  EXPECT_EQ(ga.frame_type, FrameType::GoAway);
  EXPECT_TRUE(ga.flags.empty());
  EXPECT_EQ(ga.stream_id, 0u);
  // 21 bytes: the four-byte last stream id 12 plus the 17-byte reason.
  EXPECT_EQ(ga.payload.size(), 21u);
  EXPECT_EQ(ga.go_away_last_stream_id(), 12u);
  EXPECT_EQ(ga.go_away_reason(), "client disconnect");

  // A control frame uses type Control on stream 0 with no flags, whatever message it carries.
  const Frame ctl = Frame::control(Heartbeat{1});
  EXPECT_EQ(ctl.version, 1);
  EXPECT_EQ(ctl.frame_type, FrameType::Control);
  EXPECT_TRUE(ctl.flags.empty());
  EXPECT_EQ(ctl.stream_id, 0u);
}

// --- payload size limit when encoding ---------------------------------------

TEST(FrameEncodeLimit, LargestPayloadIsEncodedAndDecoded) {
  // MAX_FRAME_PAYLOAD is 1048576, so the length field at header bytes 8..12 reads 00100000.
  std::vector<std::uint8_t> payload(MAX_FRAME_PAYLOAD, 0x5a);
  const Frame f = Frame::data(1, Bytes::from_vector(std::move(payload)));
  std::vector<std::uint8_t> dst;
  f.encode(dst);
  ASSERT_EQ(dst.size(), 12u + 1048576u);
  EXPECT_EQ(std::vector<std::uint8_t>(dst.begin() + 8, dst.begin() + 12), hex("00100000"));
  // The buffer starts at 8192 bytes, so append has to grow it to take in more than a megabyte
  // before decode can return the frame.
  BytesMut buf(8192);
  buf.append(dst);
  auto back = Frame::decode(buf);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, f);
}

// One byte over the limit is refused before anything is written, so dst keeps its three bytes;
// header() and FrameCodec::encode refuse the same frame.
TEST(FrameEncodeLimit, LongerPayloadIsRefusedAndNothingIsWritten) {
  const Frame f = Frame::data(1, Bytes::from_vector(std::vector<std::uint8_t>(MAX_FRAME_PAYLOAD + 1)));
  std::vector<std::uint8_t> dst = {1, 2, 3};
  try {
    f.encode(dst);
    FAIL() << "encoded a payload of 1048577 bytes";
  } catch (const ProtocolError& e) {
    EXPECT_EQ(e.kind(), ProtocolErrorKind::PayloadTooLarge);
    EXPECT_EQ(e.size(), 1048577u);
    EXPECT_EQ(e.max(), 1048576u);
    EXPECT_STREQ(e.what(), "frame payload too large: 1048577 bytes (max 1048576)");
  }
  EXPECT_EQ(dst, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_THROW(f.header(), ProtocolError);
  EXPECT_THROW(FrameCodec::encode(f, dst), ProtocolError);
}

// Frame::control serialises the message when the frame is built, so an oversized JSON body is
// refused there, not at encode time.
TEST(FrameEncodeLimit, OversizedControlMessageIsRefusedWhenBuilt) {
  AuthRequest big{std::string(MAX_FRAME_PAYLOAD, 'k'), "0.1.14", std::nullopt};
  try {
    (void)Frame::control(big);
    FAIL() << "built a control frame over the payload limit";
  } catch (const ProtocolError& e) {
    EXPECT_EQ(e.kind(), ProtocolErrorKind::PayloadTooLarge);
    EXPECT_GT(e.size(), MAX_FRAME_PAYLOAD);
  }
}

// --- the decoder's order of checks ------------------------------------------

struct DecodeErrorCase {
  const char* name;
  std::vector<std::uint8_t> input;
  ProtocolErrorKind kind;
  // number() returns this value for every error kind here, and for PayloadTooLarge size() returns
  // it too.
  std::uint64_t value;  // the carried version/type byte or size
  std::string message;
  // How many leading bytes decode has removed from the buffer when it throws.
  std::size_t consumed;
};

TEST(FrameDecode, ErrorsInTheirOrder) {
  // The order of checks: the version is checked first on the header alone, even when the length is
  // huge, and nothing is consumed. The length is checked next against 1048576, before the type and
  // without waiting for the payload, again consuming nothing. A bad type is reported last, once
  // the whole frame is present, and by then the version and type bytes (2) are gone.
  const std::vector<DecodeErrorCase> cases = {
      {"version 2", hex("02 00 0000 00000000 00000000"), ProtocolErrorKind::InvalidVersion, 2,
       "invalid frame version: 2", 0},
      {"version 0", hex("00 00 0000 00000000 00000000"), ProtocolErrorKind::InvalidVersion, 0,
       "invalid frame version: 0", 0},
      {"version before length", hex("ff 09 0000 00000000 ffffffff"),
       ProtocolErrorKind::InvalidVersion, 255, "invalid frame version: 255", 0},
      {"length 1048577 before type, no payload needed", hex("01 09 0000 00000000 00100001"),
       ProtocolErrorKind::PayloadTooLarge, 1048577,
       "frame payload too large: 1048577 bytes (max 1048576)", 0},
      {"length 0xffffffff", hex("01 00 0000 00000000 ffffffff"), ProtocolErrorKind::PayloadTooLarge,
       4294967295u, "frame payload too large: 4294967295 bytes (max 1048576)", 0},
      {"type 5, whole frame", hex("01 05 0000 00000000 00000000"),
       ProtocolErrorKind::InvalidFrameType, 5, "invalid frame type: 5", 2},
      {"type 255 with payload", hex("01 ff 0001 00000003 00000002 aabb"),
       ProtocolErrorKind::InvalidFrameType, 255, "invalid frame type: 255", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesMut buf = buffer_of(c.input);
    try {
      (void)FrameCodec::decode(buf);
      ADD_FAILURE() << "no error";
    } catch (const ProtocolError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.number(), c.value);
      EXPECT_EQ(e.message(), c.message);
      if (c.kind == ProtocolErrorKind::PayloadTooLarge) {
        EXPECT_EQ(e.size(), c.value);
        EXPECT_EQ(e.max(), 1048576u);
      }
    }
    // What is left is the input minus its first consumed bytes, in the same order.
    EXPECT_EQ(buf.size(), c.input.size() - c.consumed);
    EXPECT_EQ(wire_test::to_vector(buf.span()),
              std::vector<std::uint8_t>(c.input.begin() + static_cast<long>(c.consumed), c.input.end()));
  }
}

TEST(FrameDecode, FewerThanTwelveBytesWaitWhateverTheyAre) {
  // Under 12 bytes decode returns nothing without checking the bytes, so even the bad version 02
  // in the first input is not reported yet.
  for (const auto& input : {hex("02 ff ff ff ff ff ff ff ff ff ff"), hex("01"), hex("")}) {
    BytesMut buf = buffer_of(input, 11);
    const std::size_t spare = buf.spare_capacity();
    EXPECT_FALSE(Frame::decode(buf).has_value());
    EXPECT_EQ(wire_test::to_vector(buf.span()), input);
    // Waiting for a header must not grow the buffer.
    EXPECT_EQ(buf.spare_capacity(), spare) << "no room may be reserved";
  }
}

TEST(FrameDecode, PartialPayloadWaitsAndReservesRoomForTheRest) {
  // The header announces 0x100 = 256 payload bytes and 3 are present, so decode waits, leaves the
  // bytes as they are, and reserves at least the 253 still missing.
  const auto input = hex("01 00 0000 00000003 00000100 010203");  // 256-byte payload, 3 here
  BytesMut buf = buffer_of(input, 16);
  EXPECT_FALSE(Frame::decode(buf).has_value());
  EXPECT_EQ(wire_test::to_vector(buf.span()), input);
  EXPECT_GE(buf.spare_capacity(), 256u - 3u);
}

TEST(FrameDecode, LargestAnnouncedLengthIsAcceptedAndWaits) {
  // A length of exactly the maximum passes the size check, and room for the whole megabyte is
  // reserved.
  const auto input = hex("01 00 0000 00000001 00100000");
  BytesMut buf = buffer_of(input, 12);
  EXPECT_FALSE(Frame::decode(buf).has_value());
  EXPECT_EQ(buf.size(), 12u);
  EXPECT_GE(buf.spare_capacity(), 1048576u);
}

TEST(FrameDecode, BadTypeIsReportedOnlyOnceTheWholePayloadIsThere) {
  // Type 07 is invalid, but with 2 of the 4 payload bytes decode only waits; the error comes after
  // the last 2 arrive.
  auto input = hex("01 07 0000 00000000 00000004 0102");
  BytesMut buf = buffer_of(input);
  EXPECT_FALSE(Frame::decode(buf).has_value());
  buf.append(hex("0304"));
  EXPECT_THROW(Frame::decode(buf), ProtocolError);
}

TEST(FrameDecode, FlagsKeepOnlyTheLowSixBits) {
  // The two flag bytes are masked to 0x3f: ff01 gives 0x01, 00c3 gives 0x03 and 0100 gives 0.
  const std::vector<std::pair<std::vector<std::uint8_t>, std::uint16_t>> cases = {
      {hex("ff01"), 0x01}, {hex("00c3"), 0x03}, {hex("0020"), 0x20},
      {hex("003f"), 0x3f}, {hex("ffff"), 0x3f}, {hex("0100"), 0x00},
  };
  for (const auto& [flags, want] : cases) {
    BytesMut buf = buffer_of(concat(concat(hex("01 00"), flags), hex("00000001 00000000")));
    auto f = Frame::decode(buf);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->flags.bits(), want);
  }
}

TEST(FrameDecode, EmptyPayloadFrameIsExactlyTwelveBytes) {
  BytesMut buf = buffer_of(hex("01 02 0000 00000000 00000000"));
  auto f = Frame::decode(buf);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->frame_type, FrameType::Ping);
  EXPECT_TRUE(f->payload.empty());
  EXPECT_TRUE(buf.empty());
}

TEST(FrameDecode, AllFieldsAreRead) {
  // The payload 00010000 is read big-endian as the window increment 65536.
  BytesMut buf = buffer_of(hex("01 01 0000 0a0b0c0d 00000004 00010000"));
  auto f = Frame::decode(buf);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->version, 1);
  EXPECT_EQ(f->frame_type, FrameType::WindowUpdate);
  EXPECT_EQ(f->stream_id, 0x0a0b0c0du);
  EXPECT_EQ(f->window_increment(), 65536u);
}

TEST(FrameDecode, TwoFramesInOneBufferComeOnePerCall) {
  // Each call takes one frame and leaves the next one whole in the buffer; once the buffer is
  // empty decode returns nothing.
  BytesMut buf = buffer_of(concat(hex("01 00 0000 00000001 00000002 6869"),
                                  hex("01 00 0004 00000001 00000000")));
  auto first = Frame::decode(buf);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->payload, "hi");
  EXPECT_EQ(buf.size(), 12u);
  auto second = Frame::decode(buf);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->flags, FrameFlags::FIN);
  EXPECT_TRUE(buf.empty());
  EXPECT_FALSE(Frame::decode(buf).has_value());
}

// The payload points into the read buffer right after the 12-byte header instead of being copied,
// which leaves the buffer's block shared with the frame.
TEST(FrameDecode, PayloadSharesTheReadBuffersStorage) {
  BytesMut buf = buffer_of(hex("01 00 0000 00000001 00000003 616263 01"));
  const std::uint8_t* where = buf.data() + 12;
  auto f = Frame::decode(buf);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->payload.data(), where) << "the payload was copied";
  EXPECT_TRUE(buf.is_shared());
  // Later bytes land behind the payload and never change it.
  buf.append(std::string(4096, 'x'));
  // The trailing 01 plus the 4096 appended bytes give 4097, and the payload still reads "abc".
  EXPECT_EQ(f->payload, "abc");
  EXPECT_EQ(buf.size(), 4097u);
  EXPECT_EQ(buf[0], 0x01);
}

// --- accessors --------------------------------------------------------------

TEST(FrameAccessors, WindowIncrementAndPingId) {
  struct Case {
    const char* name;
    Frame frame;
    std::optional<std::uint32_t> increment;
    std::optional<std::uint32_t> ping;
  };
  // An accessor returns a value only for its own frame type with at least four payload bytes, read
  // big-endian from the start. So a 6-byte window update gives 0x00010002, a 3-byte ping gives
  // nothing, and a data frame gives nothing even with four bytes.
  const std::vector<Case> cases = {
      {"window update, 3 bytes", Frame(FrameType::WindowUpdate, {}, 1, Bytes::copy_from("\x01\x02\x03")),
       std::nullopt, std::nullopt},
      {"window update, 6 bytes",
       Frame(FrameType::WindowUpdate, {}, 1, Bytes::from_vector(hex("00 01 00 02 ff ff"))),
       0x00010002u, std::nullopt},
      {"window update builder", Frame::window_update(3, 4096), 4096u, std::nullopt},
      {"ping, 4 bytes", Frame::ping(9), std::nullopt, 9u},
      {"ping, 3 bytes", Frame(FrameType::Ping, {}, 0, Bytes::from_vector(hex("000000"))),
       std::nullopt, std::nullopt},
      {"pong", Frame::pong(0xffffffff), std::nullopt, 0xffffffffu},
      {"data with 4 bytes", Frame::data(1, Bytes::from_vector(hex("00000001"))), std::nullopt,
       std::nullopt},
      {"go-away", Frame::go_away(1, ""), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.frame.window_increment(), c.increment);
    EXPECT_EQ(c.frame.ping_id(), c.ping);
  }
}

TEST(FrameFlagsSet, Operations) {
  // contains needs every given bit, intersects any one; from_bits_truncate keeps the low six bits,
  // so 0xffc3 gives 0x03.
  const FrameFlags sa = FrameFlags::SYN | FrameFlags::ACK;
  EXPECT_EQ(sa.bits(), 0x03);
  EXPECT_TRUE(sa.contains(FrameFlags::SYN));
  EXPECT_FALSE(sa.contains(FrameFlags::SYN | FrameFlags::FIN));
  EXPECT_TRUE(sa.intersects(FrameFlags::SYN | FrameFlags::FIN));
  EXPECT_EQ(FrameFlags::from_bits_truncate(0xffc3).bits(), 0x03);
  EXPECT_EQ(FrameFlags::RST.bits(), 0x08);
  EXPECT_EQ(FrameFlags::PONG.bits(), 0x10);
  EXPECT_EQ(to_string(sa), "SYN | ACK");
  // Bits with a name print by name joined with " | ", and the rest print in hex: 0x24 is FIN
  // (0x04) plus 0x20.
  EXPECT_EQ(to_string(FrameFlags(0x24)), "FIN | 0x20");
  EXPECT_EQ(to_string(FrameFlags{}), "(empty)");
}

// --- byte buffers -----------------------------------------------------------

TEST(BytesBuffer, SlicesShareStorage) {
  std::string text(100, 'q');
  const char* where = text.data();
  // from_string takes over the moved string's storage, so the data pointer must not change.
  Bytes b = Bytes::from_string(std::move(text));
  EXPECT_EQ(reinterpret_cast<const char*>(b.data()), where) << "from_string copied";
  // split_to(10) hands out the first 10 bytes and leaves 90 in b, and the two share one block.
  Bytes front = b.split_to(10);
  EXPECT_EQ(front.size(), 10u);
  EXPECT_EQ(b.size(), 90u);
  EXPECT_TRUE(front.shares_storage_with(b));
  // slice and advance clamp to what is left: 90 - 5 = 85 bytes, and advancing 1000 empties b.
  Bytes mid = b.slice(5, 1000);  // clamped
  EXPECT_EQ(mid.size(), 85u);
  b.advance(1000);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(Bytes::copy_from("abc"), Bytes::from_vector(bytes_of("abc")));
}

TEST(BytesBuffer, SharedBlockGrowsByMovingOnlyTheUnconsumedBytes) {
  BytesMut buf(16);
  buf.append(std::string_view("0123456789abcdef"));  // full
  // head still refers to the block, so the block cannot be reused in place.
  Bytes head = buf.split_to(12);
  EXPECT_EQ(buf.spare_capacity(), 0u);
  // reserve therefore copies only the 4 unconsumed bytes "cdef" into a new block, and head keeps
  // reading the old one.
  buf.reserve(100);  // shared: a new block with the 4 unconsumed bytes
  EXPECT_GE(buf.spare_capacity(), 100u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), buf.size()), "cdef");
  EXPECT_EQ(head, "0123456789ab");
  EXPECT_FALSE(buf.is_shared());
}

TEST(BytesBuffer, UniqueBlockIsReusedInPlace) {
  BytesMut buf(32);
  buf.append(std::string(30, 'a'));
  const std::uint8_t* block = buf.data();
  buf.advance(28);
  // With 28 of 30 bytes consumed in a 32-byte block, moving the 2 remaining bytes to the front
  // leaves 30 free, enough for 20, so the same block is kept.
  buf.reserve(20);  // fits once the two remaining bytes move to the front
  EXPECT_EQ(buf.data(), block);
  EXPECT_EQ(buf.size(), 2u);
  EXPECT_GE(buf.spare_capacity(), 20u);
}

TEST(BytesBuffer, SpareAndCommit) {
  BytesMut buf(8);
  auto room = buf.spare();
  ASSERT_EQ(room.size(), 8u);
  room[0] = 'h';
  room[1] = 'i';
  buf.commit(2);
  EXPECT_EQ(buf.size(), 2u);
  // freeze hands out the committed bytes and leaves the buffer empty with its remaining room.
  EXPECT_EQ(buf.freeze(), "hi");
  EXPECT_TRUE(buf.empty());
  // Two of the 8 bytes were used, so commit(100) is clamped to the 6 left.
  buf.commit(100);  // clamped to the room left
  EXPECT_EQ(buf.size(), 6u);
}

}  // namespace
