// Arbitrary bytes, delivered in arbitrary pieces, through the read side of
// the framed transport. Checks that every frame is well formed and re-encodes
// to the bytes it came from, that the piece sizes change nothing, that an
// error ends the sequence, and that the buffer stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "fuzz/check.hpp"
#include "orvelline-protocol/src/frame.hpp"

using namespace orvelline;

namespace {

struct Result {
  std::vector<Frame> frames;
  std::optional<ProtocolErrorKind> error;
};

// A small deterministic generator for the piece sizes.
struct Rng {
  std::uint32_t state;
  std::uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
};

constexpr std::size_t kBufferBound = 2 * (FRAME_HEADER_LEN + MAX_FRAME_PAYLOAD) + 65536;

Result run(const std::uint8_t* data, std::size_t size, std::size_t capacity, Rng* rng) {
  FrameReader reader(capacity);
  Result out;
  std::size_t pos = 0;
  for (;;) {
    try {
      if (auto f = reader.next()) {
        out.frames.push_back(std::move(*f));
        continue;
      }
    } catch (const ProtocolError& e) {
      out.error = e.kind();
      CHECK(reader.finished());
      CHECK(!reader.next().has_value());
      return out;
    }
    if (reader.finished()) return out;
    if (pos == size) {
      reader.end_of_input();
      continue;
    }
    auto room = reader.read_space();
    CHECK(!room.empty());
    std::size_t n = std::min(room.size(), size - pos);
    if (rng) n = std::min<std::size_t>(n, 1 + rng->next() % 64);
    std::copy_n(data + pos, n, room.begin());
    reader.commit(n);
    pos += n;
    CHECK(reader.buffer().capacity() <= kBufferBound);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t capacity = 1 + data[0] * 64u;
  Rng rng{data[1] * 2654435761u + 1};
  data += 2;
  size -= 2;

  const Result whole = run(data, size, 8192, nullptr);
  const Result pieces = run(data, size, capacity, &rng);
  CHECK(whole.frames == pieces.frames);
  CHECK(whole.error == pieces.error);

  // Every frame is well formed and is the bytes it was read from (the flag
  // bits the decoder drops aside).
  std::size_t offset = 0;
  for (const Frame& f : whole.frames) {
    CHECK(f.version == PROTOCOL_VERSION);
    CHECK(static_cast<unsigned>(f.frame_type) <= 4);
    CHECK((f.flags.bits() & ~FrameFlags::ALL_BITS) == 0);
    CHECK(f.payload.size() <= MAX_FRAME_PAYLOAD);
    std::vector<std::uint8_t> again;
    f.encode(again);
    CHECK(offset + again.size() <= size);
    for (std::size_t i = 0; i < again.size(); ++i) {
      std::uint8_t original = data[offset + i];
      if (i == 2) original = 0;
      if (i == 3) original &= FrameFlags::ALL_BITS;
      CHECK(again[i] == original);
    }
    offset += again.size();
  }
  // The sequence ends cleanly only when every byte formed a frame.
  if (!whole.error) CHECK(offset == size);
  if (whole.error == ProtocolErrorKind::Io) CHECK(offset < size);
  return 0;
}
