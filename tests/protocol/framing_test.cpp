// The read side of the framed transport: frames out of a byte stream that
// arrives in arbitrary pieces, end of input, and errors that end the sequence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvelline-protocol/src/frame.hpp"
#include "tests/protocol/wire_helpers.hpp"

namespace {

using namespace orvelline;
using wire_test::concat;
using wire_test::encoded;
using wire_test::hex;

// What a transport delivers: pieces of bytes, then end of input.
struct Outcome {
  std::vector<Frame> frames;
  std::optional<ProtocolError> error;
};

// Drives a FrameReader like the session does: read into read_space(),
// decode while frames come, and stop at the end of the sequence.
Outcome run_reader(const std::vector<std::vector<std::uint8_t>>& pieces,
                   std::size_t capacity = FrameReader::kDefaultCapacity) {
  FrameReader reader(capacity);
  Outcome out;
  std::size_t next_piece = 0;
  std::size_t offset = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    try {
      auto f = reader.next();
      if (f) {
        out.frames.push_back(std::move(*f));
        continue;
      }
    } catch (const ProtocolError& e) {
      out.error = e;
      EXPECT_TRUE(reader.finished());
      EXPECT_FALSE(reader.next().has_value()) << "a frame after the error";
      return out;
    }
    if (reader.finished()) return out;
    if (next_piece == pieces.size()) {
      reader.end_of_input();
      continue;
    }
    // A "read": as much of the current piece as fits into the offered room.
    const auto& piece = pieces[next_piece];
    auto room = reader.read_space();
    EXPECT_FALSE(room.empty());
    const std::size_t n = std::min(room.size(), piece.size() - offset);
    std::copy_n(piece.begin() + static_cast<long>(offset), n, room.begin());
    reader.commit(n);
    offset += n;
    if (offset == piece.size()) {
      ++next_piece;
      offset = 0;
    }
  }
  ADD_FAILURE() << "reader loop did not end";
  return out;
}

std::vector<std::vector<std::uint8_t>> split_every(const std::vector<std::uint8_t>& bytes,
                                                   std::size_t n) {
  std::vector<std::vector<std::uint8_t>> pieces;
  for (std::size_t i = 0; i < bytes.size(); i += n) {
    pieces.emplace_back(bytes.begin() + static_cast<long>(i),
                        bytes.begin() + static_cast<long>(std::min(bytes.size(), i + n)));
  }
  return pieces;
}

std::vector<Frame> sample_frames() {
  return {
      Frame::data(1, Bytes::copy_from("hello")),
      Frame::syn_ack(1),
      Frame(FrameType::Control, {}, 0, Bytes::copy_from(R"({"type":"heartbeat","timestamp":1})")),
      Frame::data(3, Bytes::from_vector(std::vector<std::uint8_t>(20000, 0x42))),
      Frame::fin(1),
      Frame::pong(77),
      Frame::data(3, Bytes{}),
      Frame::go_away(3, "client disconnect"),
  };
}

std::vector<std::uint8_t> wire_of(const std::vector<Frame>& frames) {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames) f.encode(out);
  return out;
}

TEST(FramedRead, FramesArriveInOrderWhateverThePieceSize) {
  const auto frames = sample_frames();
  const auto wire = wire_of(frames);
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{11}, std::size_t{12},
                            std::size_t{13}, std::size_t{4096}, wire.size()}) {
    SCOPED_TRACE("piece size " + std::to_string(piece));
    for (std::size_t capacity : {std::size_t{16}, std::size_t{8192}}) {
      const Outcome out = run_reader(split_every(wire, piece), capacity);
      EXPECT_FALSE(out.error.has_value()) << out.error->message();
      EXPECT_EQ(out.frames, frames);
    }
  }
}

TEST(FramedRead, EndOfInputWithNothingPendingEndsCleanly) {
  EXPECT_FALSE(run_reader({}).error.has_value());
  const Outcome out = run_reader({encoded(Frame::fin(2))});
  EXPECT_FALSE(out.error.has_value());
  EXPECT_EQ(out.frames.size(), 1u);
}

TEST(FramedRead, EndOfInputInsideAFrameIsAnIoError) {
  const std::vector<std::vector<std::uint8_t>> cases = {
      hex("01 00 00 00 00"),                                       // 5 bytes of a header
      hex("01 00 0000 00000001 00000004 aabb"),                    // half a payload
      concat(encoded(Frame::pong(1)), hex("01 00 0000 000000")),  // a whole frame, then 10 bytes
  };
  for (const auto& input : cases) {
    const Outcome out = run_reader({input});
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->kind(), ProtocolErrorKind::Io);
    EXPECT_EQ(out.error->message(), "io error: bytes remaining on stream");
    ASSERT_NE(out.error->io_error(), nullptr);
    EXPECT_EQ(out.error->io_error()->code(), make_error_code(IoErrc::other));
    // Whole frames before the partial one are still delivered.
    EXPECT_EQ(out.frames.size(), input.size() > 16 ? 1u : 0u);
  }
}

TEST(FramedRead, NoFrameFollowsADecodeError) {
  const auto good = encoded(Frame::fin(1));
  const std::vector<std::pair<std::vector<std::uint8_t>, ProtocolErrorKind>> cases = {
      {hex("02 00 0000 00000000 00000000"), ProtocolErrorKind::InvalidVersion},
      {hex("01 00 0000 00000000 00100001"), ProtocolErrorKind::PayloadTooLarge},
      {hex("01 05 0000 00000000 00000000"), ProtocolErrorKind::InvalidFrameType},
  };
  for (const auto& [bad, kind] : cases) {
    const Outcome out = run_reader({concat(concat(good, bad), concat(good, good))});
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->kind(), kind);
    EXPECT_EQ(out.frames.size(), 1u) << "frames after the error were delivered";
  }
}

TEST(FramedRead, LargePayloadInManyReadsGrowsTheBufferOnce) {
  FrameReader reader(8192);
  const Frame big = Frame::data(5, Bytes::from_vector(std::vector<std::uint8_t>(MAX_FRAME_PAYLOAD, 7)));
  const auto wire = encoded(big);
  // The header first: the decoder makes room for the whole frame at once.
  reader.feed(std::span(wire).first(12));
  EXPECT_FALSE(reader.next().has_value());
  const std::uint8_t* block = reader.buffer().data();
  std::size_t pos = 12;
  while (pos < wire.size()) {
    auto room = reader.read_space();
    const std::size_t n = std::min<std::size_t>({room.size(), 1000, wire.size() - pos});
    std::copy_n(wire.begin() + static_cast<long>(pos), n, room.begin());
    reader.commit(n);
    pos += n;
    EXPECT_EQ(reader.buffer().data(), block) << "the buffer moved at byte " << pos;
    if (pos < wire.size()) {
      EXPECT_FALSE(reader.next().has_value());
    }
  }
  auto f = reader.next();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->payload.data(), block + 12) << "the payload was copied";
  EXPECT_EQ(*f, big);
}

TEST(FramedRead, ReadsStopAtTheEndOfALargeFrame) {
  // A large frame: the offered room ends with the next frame's header, so the
  // next payload starts in a block of its own instead of being moved.
  FrameReader reader;
  reader.feed(hex("01 00 0000 00000001 00004e20"));  // 20000-byte payload
  EXPECT_FALSE(reader.next().has_value());
  EXPECT_EQ(reader.read_space().size(), 20000u + 12u);
  // A small one: reads may run on into the frames behind it.
  FrameReader small;
  small.feed(hex("01 00 0000 00000001 00000064"));  // 100-byte payload
  EXPECT_FALSE(small.next().has_value());
  EXPECT_GT(small.read_space().size(), 112u);
}

TEST(FramedRead, FailStopsTheSequence) {
  FrameReader reader;
  reader.feed(encoded(Frame::fin(1)));
  reader.fail();
  EXPECT_TRUE(reader.finished());
  EXPECT_FALSE(reader.next().has_value());
}

}  // namespace
