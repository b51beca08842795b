#pragma once
// Frames: the unit of the gateway wire protocol, a 12-byte big-endian header
// (version, type, flags, stream id, payload length) and a payload; their codec
// and the byte buffers they travel in.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelline-protocol/src/error.hpp"

namespace orvelline {

inline constexpr std::uint8_t PROTOCOL_VERSION = 1;
inline constexpr std::size_t FRAME_HEADER_LEN = 12;
// Largest payload accepted on receipt, and the largest the encoder writes.
inline constexpr std::uint32_t MAX_FRAME_PAYLOAD = 1048576;

// ---------------------------------------------------------------------------
// Storage blocks of `n` bytes (not zero-filled), reference count included in
// the same allocation. Blocks of more than 2 KiB come from a bounded pool of
// recycled blocks (power-of-two size classes, the reference count counted
// in), so busy streams and read buffers do not fault fresh pages in for
// every block.
std::shared_ptr<std::uint8_t[]> allocate_block(std::size_t n);
// The largest block size that fits a size class together with its
// reference count: asking for a little less than a power of two keeps
// the block in that class.
std::size_t pooled_block_size(std::size_t class_size) noexcept;

// ---------------------------------------------------------------------------
// Bytes: an immutable, reference-counted byte slice. Copies share the
// storage (one atomic increment); slicing never copies.
class Bytes {
 public:
  Bytes() noexcept = default;

  // One copy of the given bytes into fresh storage.
  static Bytes copy_from(std::span<const std::uint8_t> data);
  static Bytes copy_from(std::string_view text);
  // Takes the container over without copying its bytes.
  static Bytes from_vector(std::vector<std::uint8_t>&& data);
  static Bytes from_string(std::string&& text);
  // A view of `size` bytes at `data` kept alive by `owner`.
  static Bytes from_shared(std::shared_ptr<const void> owner, const std::uint8_t* data,
                           std::size_t size) noexcept;
  // The first `size` bytes of a block from allocate_block().
  static Bytes from_block(std::shared_ptr<std::uint8_t[]> block, std::size_t size) noexcept;

  const std::uint8_t* data() const noexcept { return ptr_; }
  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  const std::uint8_t* begin() const noexcept { return ptr_; }
  const std::uint8_t* end() const noexcept { return ptr_ + len_; }
  std::uint8_t operator[](std::size_t i) const noexcept { return ptr_[i]; }
  std::span<const std::uint8_t> span() const noexcept { return {ptr_, len_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(ptr_), len_};
  }
  std::string to_string() const { return std::string(view()); }

  // The bytes [offset, offset + len), sharing storage. Out-of-range
  // arguments are clamped to the slice.
  Bytes slice(std::size_t offset, std::size_t len) const noexcept;
  // Splits the first `n` bytes off (clamped), sharing storage; this slice
  // keeps the rest.
  Bytes split_to(std::size_t n) noexcept;
  // Drops the first `n` bytes (clamped).
  void advance(std::size_t n) noexcept;
  void clear() noexcept;

  // True when both slices live in the same storage block.
  // (Slices split off a read buffer point into its block at different
  // offsets: the owners' shared state is compared, not their pointers.)
  bool shares_storage_with(const Bytes& other) const noexcept {
    return owner_ && other.owner_ && !owner_.owner_before(other.owner_) && !other.owner_.owner_before(owner_);
  }
  // Number of owners of the storage (0 for an empty slice without storage).
  long use_count() const noexcept { return owner_.use_count(); }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
    return a.len_ == b.len_ && (a.len_ == 0 || std::memcmp(a.ptr_, b.ptr_, a.len_) == 0);
  }
  friend bool operator==(const Bytes& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* ptr_ = nullptr;
  std::size_t len_ = 0;
};

std::ostream& operator<<(std::ostream& os, const Bytes& b);

// ---------------------------------------------------------------------------
// BytesMut: the growable read buffer. Bytes are appended at the back (into
// spare room, e.g. by a transport read) and split off the front as Bytes that
// share the buffer's storage. When the storage is shared and lacks room, a
// new block is started and only the unconsumed bytes move into it. A block
// that has lent bytes out is never rewritten in place, even once they are
// released: their holders may be on other threads, and the reference count
// alone does not order their last reads before our next writes (a new block
// comes through the pool, whose lock does).
class BytesMut {
 public:
  BytesMut() noexcept = default;
  // Starts with room for `capacity` bytes; growth never allocates less.
  // A block started by a reservation gets `slack` bytes more than asked for.
  explicit BytesMut(std::size_t capacity, std::size_t slack = 0);

  const std::uint8_t* data() const noexcept { return base() + start_; }
  std::size_t size() const noexcept { return end_ - start_; }
  bool empty() const noexcept { return end_ == start_; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }
  std::span<const std::uint8_t> span() const noexcept { return {data(), size()}; }
  // Buffered bytes plus free room behind them.
  std::size_t capacity() const noexcept { return cap_ - start_; }
  // Free room behind the buffered bytes.
  std::size_t spare_capacity() const noexcept { return cap_ - end_; }

  // Makes room for at least `additional` more bytes behind the buffered ones.
  void reserve(std::size_t additional);
  // The free room (write into it, then commit()).
  std::span<std::uint8_t> spare() noexcept { return {mut_base() + end_, cap_ - end_}; }
  // Marks the first `n` bytes of spare() as buffered (clamped to the room).
  void commit(std::size_t n) noexcept;
  // Copies bytes in at the back (growing as needed).
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view bytes);

  // Drops the first `n` buffered bytes (clamped).
  void advance(std::size_t n) noexcept;
  // Splits the first `n` buffered bytes (clamped) off as Bytes without copying.
  Bytes split_to(std::size_t n);
  // All buffered bytes as Bytes without copying; the buffer is then empty.
  Bytes freeze() { return split_to(size()); }
  void clear() noexcept { start_ = end_; }

  // True when split-off Bytes still hold the current storage block.
  bool is_shared() const noexcept { return chunk_ && chunk_.use_count() > 1; }

 private:
  const std::uint8_t* base() const noexcept { return chunk_.get(); }
  std::uint8_t* mut_base() const noexcept { return chunk_.get(); }

  std::shared_ptr<std::uint8_t[]> chunk_;
  std::size_t cap_ = 0;    // size of the block
  std::size_t start_ = 0;  // first buffered byte
  std::size_t end_ = 0;    // one past the last buffered byte
  std::size_t min_capacity_ = 0;
  std::size_t slack_ = 0;
  bool lent_ = false;  // split-off Bytes have pointed into the current block
};

// ---------------------------------------------------------------------------
enum class FrameType : std::uint8_t {
  Data = 0,
  WindowUpdate = 1,
  Ping = 2,
  GoAway = 3,
  Control = 4,
};

std::string_view to_string(FrameType type) noexcept;
std::ostream& operator<<(std::ostream& os, FrameType type);

// A set of flag bits in an unsigned 16-bit word.
class FrameFlags {
 public:
  static constexpr std::uint16_t ALL_BITS = 0x3f;
  static const FrameFlags SYN;   // 0x01
  static const FrameFlags ACK;   // 0x02
  static const FrameFlags FIN;   // 0x04
  static const FrameFlags RST;   // 0x08
  static const FrameFlags PONG;  // 0x10

  constexpr FrameFlags() noexcept = default;
  // Exactly these bits.
  constexpr explicit FrameFlags(std::uint16_t bits) noexcept : bits_(bits) {}
  // Only the bits of the full mask 0x3f.
  static constexpr FrameFlags from_bits_truncate(std::uint16_t bits) noexcept {
    return FrameFlags(static_cast<std::uint16_t>(bits & ALL_BITS));
  }
  static constexpr FrameFlags none() noexcept { return FrameFlags(); }

  constexpr std::uint16_t bits() const noexcept { return bits_; }
  constexpr bool empty() const noexcept { return bits_ == 0; }
  // Every bit of `other` is set.
  constexpr bool contains(FrameFlags other) const noexcept {
    return (bits_ & other.bits_) == other.bits_;
  }
  // Some bit of `other` is set.
  constexpr bool intersects(FrameFlags other) const noexcept { return (bits_ & other.bits_) != 0; }

  friend constexpr FrameFlags operator|(FrameFlags a, FrameFlags b) noexcept {
    return FrameFlags(static_cast<std::uint16_t>(a.bits_ | b.bits_));
  }
  friend constexpr FrameFlags operator&(FrameFlags a, FrameFlags b) noexcept {
    return FrameFlags(static_cast<std::uint16_t>(a.bits_ & b.bits_));
  }
  constexpr FrameFlags& operator|=(FrameFlags o) noexcept { return *this = *this | o; }
  friend constexpr bool operator==(FrameFlags a, FrameFlags b) noexcept = default;

 private:
  std::uint16_t bits_ = 0;
};

inline constexpr FrameFlags FrameFlags::SYN{0x01};
inline constexpr FrameFlags FrameFlags::ACK{0x02};
inline constexpr FrameFlags FrameFlags::FIN{0x04};
inline constexpr FrameFlags FrameFlags::RST{0x08};
inline constexpr FrameFlags FrameFlags::PONG{0x10};

// e.g. "SYN | ACK", "(empty)", "0x20" for bits without a name.
std::string to_string(FrameFlags flags);
std::ostream& operator<<(std::ostream& os, FrameFlags flags);

struct ControlMessage;

// ---------------------------------------------------------------------------
// One frame in memory; a plain value.
struct Frame {
  std::uint8_t version = PROTOCOL_VERSION;
  FrameType frame_type = FrameType::Data;
  FrameFlags flags;
  std::uint32_t stream_id = 0;
  Bytes payload;

  Frame() = default;
  Frame(FrameType type, FrameFlags flags, std::uint32_t stream_id, Bytes payload = {}) noexcept
      : frame_type(type), flags(flags), stream_id(stream_id), payload(std::move(payload)) {}

  // Stream frames.
  static Frame data(std::uint32_t stream_id, Bytes payload, FrameFlags flags = {}) noexcept {
    return Frame(FrameType::Data, flags, stream_id, std::move(payload));
  }
  static Frame syn(std::uint32_t stream_id) noexcept {
    return Frame(FrameType::Data, FrameFlags::SYN, stream_id);
  }
  static Frame syn_ack(std::uint32_t stream_id) noexcept {
    return Frame(FrameType::Data, FrameFlags::SYN | FrameFlags::ACK, stream_id);
  }
  static Frame fin(std::uint32_t stream_id) noexcept {
    return Frame(FrameType::Data, FrameFlags::FIN, stream_id);
  }
  static Frame rst(std::uint32_t stream_id) noexcept {
    return Frame(FrameType::Data, FrameFlags::RST, stream_id);
  }
  static Frame window_update(std::uint32_t stream_id, std::uint32_t increment);

  // Session frames.
  static Frame ping(std::uint32_t ping_id);
  // The answer to a ping: type Ping, flags PONG, stream 0, the id as 4 bytes.
  static Frame pong(std::uint32_t ping_id);
  // Type GoAway, stream 0: last stream id as 4 bytes, then the reason's bytes.
  static Frame go_away(std::uint32_t last_stream_id, std::string_view reason);
  // Type Control, stream 0, flags 0: the message's JSON text (see message.hpp).
  // Throws ProtocolError (Json for a text that is not valid UTF-8,
  // PayloadTooLarge for a text longer than MAX_FRAME_PAYLOAD).
  static Frame control(const ControlMessage& message);

  // Payload accessors; absent unless the type matches and the payload holds
  // at least 4 bytes (read big-endian).
  std::optional<std::uint32_t> window_increment() const noexcept;
  std::optional<std::uint32_t> ping_id() const noexcept;
  std::optional<std::uint32_t> go_away_last_stream_id() const noexcept;
  // The reason text of a GoAway frame (the payload after the first 4 bytes).
  std::optional<std::string_view> go_away_reason() const noexcept;

  bool has(FrameFlags f) const noexcept { return flags.contains(f); }

  // 12 + payload length.
  std::size_t encoded_len() const noexcept { return FRAME_HEADER_LEN + payload.size(); }
  // The 12-byte header alone, for writers that gather header and payload
  // without copying the payload. Throws ProtocolError::PayloadTooLarge when
  // the payload is longer than MAX_FRAME_PAYLOAD.
  std::array<std::uint8_t, FRAME_HEADER_LEN> header() const;
  // Appends header and payload to `dst` (one reservation). Throws
  // ProtocolError::PayloadTooLarge, leaving `dst` unchanged, when the payload
  // is longer than MAX_FRAME_PAYLOAD.
  void encode(std::vector<std::uint8_t>& dst) const;
  // Takes at most one frame off the front of `src`: a frame, or nothing yet
  // (more bytes needed; room for the rest of the frame is reserved).
  // Throws ProtocolError InvalidVersion, PayloadTooLarge or InvalidFrameType.
  static std::optional<Frame> decode(BytesMut& src);

  friend bool operator==(const Frame&, const Frame&) = default;
};

std::ostream& operator<<(std::ostream& os, const Frame& frame);

// The codec of the framed transport; stateless.
struct FrameCodec {
  static void encode(Frame frame, std::vector<std::uint8_t>& dst) { frame.encode(dst); }
  static std::optional<Frame> decode(BytesMut& src) { return Frame::decode(src); }
};

// ---------------------------------------------------------------------------
// FrameReader: the read side of the framed transport, without the transport.
// The owner reads from the transport into read_space(), commit()s what it
// read and calls next() until it yields nothing; end_of_input() when the
// transport reports its end.
//
//   while (true) {
//     auto frame = reader.next();          // throws ProtocolError once
//     if (frame) { dispatch(*frame); continue; }
//     if (reader.finished()) break;         // the sequence ended cleanly
//     n = read_some(reader.read_space());   // error: ProtocolError::io(ec)
//     if (n == 0) reader.end_of_input(); else reader.commit(n);
//   }
class FrameReader {
 public:
  static constexpr std::size_t kDefaultCapacity = 8192;
  // read_space() offers no more than the rest of a frame plus the next
  // header once that rest is at least this long.
  static constexpr std::size_t kLargeFrameRemainder = 4096;

  explicit FrameReader(std::size_t initial_capacity = kDefaultCapacity);

  // The next frame, or nothing (more input needed, or finished()).
  // After end of input, buffered whole frames are still delivered; then a
  // partial frame throws Io "bytes remaining on stream". A decode error is
  // thrown once; afterwards the reader is finished and yields nothing.
  std::optional<Frame> next();
  // Free room for the next transport read (never empty). While a large frame
  // is incomplete, at most the rest of it and the next frame's header.
  std::span<std::uint8_t> read_space();
  // `n` bytes were read into read_space().
  void commit(std::size_t n) noexcept { buf_.commit(n); }
  // Copies bytes in (for callers that read into their own buffer).
  void feed(std::span<const std::uint8_t> bytes) { buf_.append(bytes); }
  void end_of_input() noexcept { eof_ = true; }
  // Marks the sequence as ended (e.g. after a transport read error).
  void fail() noexcept { finished_ = true; }

  bool finished() const noexcept { return finished_; }
  bool at_end_of_input() const noexcept { return eof_; }
  const BytesMut& buffer() const noexcept { return buf_; }
  BytesMut& buffer() noexcept { return buf_; }

 private:
  BytesMut buf_;
  std::size_t min_read_;
  bool eof_ = false;
  bool finished_ = false;
};

}  // namespace orvelline
