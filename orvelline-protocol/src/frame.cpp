/*
 * Implements the frame layer's buffers and codec. Blocks come from a process-wide pool of
 * power-of-two size classes through PoolAllocator, and pooled_block_size tells how many bytes a
 * class-sized block can hold once shared_ptr's count shares its allocation. Bytes is a shared,
 * sliceable read-only view; BytesMut is a growable write buffer whose split-off fronts keep
 * sharing its block. Frame writes and parses the big-endian header (version, type, flags, stream
 * id, payload length). FrameReader keeps transport reads in a BytesMut and pulls frames out
 * through Frame::decode, sizing each read so that a large frame's payload lands in one block.
 */
#include "orvelline-protocol/src/frame.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <mutex>
#include <new>
#include <ostream>
#include <vector>

namespace orvelline {

// ---------------------------------------------------------------------------
// Block pool

namespace {

// Free blocks by size class (4 KiB .. 2 MiB, powers of two; a request takes
// the smallest class it fits), at most kPoolLimit bytes in all. Requests of
// 2 KiB or less are plain allocations. A block keeps
// its class from allocation to release, so the size asked for decides it.
class BlockPool {
 public:
  // Classes run from 2^12 (4 KiB) to 2^21 (2 MiB): ten classes, indexed by shift - kMinShift.
  static constexpr unsigned kMinShift = 12;
  static constexpr unsigned kMaxShift = 21;
  // A cap on the bytes held in free lists across all classes; blocks returned beyond it go back to
  // the system.
  static constexpr std::size_t kPoolLimit = 16u * 1024 * 1024;

  // The class of a request of `n` bytes; 0 when it is not pooled.
  static unsigned shift_for(std::size_t n) noexcept {
    // Worked: n = 2048 gives 0 (a plain allocation); n = 2049 gives bit_width(2048) = 12, the 4
    // KiB class; n = 4096 gives bit_width(4095) = 12; n = 4097 gives 13; anything over 2 MiB gives
    // 0.
    if (n <= (std::size_t{1} << (kMinShift - 1)) || n > (std::size_t{1} << kMaxShift)) return 0;
    return static_cast<unsigned>(std::bit_width(n - 1));
  }

  void* take(std::size_t n) {
    const unsigned shift = shift_for(n);
    // Unpooled sizes get exactly n bytes; a pooled request always gets the full class size, so the
    // block can later serve any request of that class.
    if (shift == 0) return ::operator new(n);
    Class& c = classes_[shift - kMinShift];
    {
      std::lock_guard lock(c.mutex);
      if (!c.free.empty()) {
        void* p = c.free.back();
        c.free.pop_back();
        // pooled_ counts only bytes lying in free lists, so a reused block leaves the count.
        pooled_.fetch_sub(std::size_t{1} << shift, std::memory_order_relaxed);
        return p;
      }
    }
    // With an empty free list, a fresh block of the full class size is allocated.
    return ::operator new(std::size_t{1} << shift);
  }

  // `n` must be the size given to take, because the class is worked out again from it; another
  // size could file the block in the wrong list or free it as unpooled.
  void give_back(void* p, std::size_t n) noexcept {
    const unsigned shift = shift_for(n);
    if (shift == 0) {
      ::operator delete(p);
      return;
    }
    const std::size_t size = std::size_t{1} << shift;
    // The bytes are counted before the push, so concurrent releases together cannot push the total
    // past kPoolLimit. When the limit would be passed or push_back throws, the count is taken back
    // below and the block freed.
    if (pooled_.fetch_add(size, std::memory_order_relaxed) + size <= kPoolLimit) {
      Class& c = classes_[shift - kMinShift];
      try {
        std::lock_guard lock(c.mutex);
        c.free.push_back(p);
        return;
      } catch (...) {
        // No room to remember the block: free it.
      }
    }
    pooled_.fetch_sub(size, std::memory_order_relaxed);
    ::operator delete(p);
  }

 private:
  struct Class {
    std::mutex mutex;
    std::vector<void*> free;
  };
  Class classes_[kMaxShift - kMinShift + 1];
  std::atomic<std::size_t> pooled_{0};
};

// Never destroyed: blocks may come back during static destruction.
BlockPool& block_pool() {
  static BlockPool* pool = new BlockPool;
  return *pool;
}

template <typename T>
struct PoolAllocator {
  // Blocks come from plain ::operator new, so only types with the default new alignment can use
  // this allocator.
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  using value_type = T;
  PoolAllocator() noexcept = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}
  // allocate_shared rebinds this allocator to its own combined type, so the size seen here is the
  // whole allocation: the bytes and the reference count together.
  T* allocate(std::size_t n) { return static_cast<T*>(block_pool().take(n * sizeof(T))); }
  // The allocator holds no state and all copies compare equal, so any copy may free what another
  // allocated.
  void deallocate(T* p, std::size_t n) noexcept { block_pool().give_back(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const PoolAllocator<U>&) const noexcept { return true; }
};

// Records the size of the one allocation a block makes.
template <typename T>
struct SizeProbe {
  using value_type = T;
  // Points at the caller's counter; rebound copies share the same pointer.
  std::size_t* seen;
  explicit SizeProbe(std::size_t* s) noexcept : seen(s) {}
  template <typename U>
  SizeProbe(const SizeProbe<U>& other) noexcept : seen(other.seen) {}
  T* allocate(std::size_t n) {
    *seen = n * sizeof(T);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <typename U>
  bool operator==(const SizeProbe<U>&) const noexcept { return true; }
};

// The size of the one allocation a block of `n` bytes makes.
std::size_t allocation_for(std::size_t n) {
  std::size_t seen = 0;
  try {
    // The probe block is freed at once when it leaves scope; only the recorded size matters, and
    // any exception is swallowed.
    auto b = std::allocate_shared_for_overwrite<std::uint8_t[]>(SizeProbe<std::uint8_t>(&seen), n);
  } catch (...) {
  }
  return seen;
}

// Per size class: the largest block whose allocation (bytes and reference
// count, as the library lays them out) still fits the class. Measured once.
struct UsableSizes {
  std::size_t usable[BlockPool::kMaxShift - BlockPool::kMinShift + 1];
  UsableSizes() {
    for (unsigned shift = BlockPool::kMinShift; shift <= BlockPool::kMaxShift; ++shift) {
      const std::size_t cls = std::size_t{1} << shift;
      std::size_t n = cls;
      const std::size_t first = allocation_for(n);
      // First guess: take off the overhead measured at the class size itself, e.g. if a 4096-byte
      // block needs 4112 bytes, start at 4080. The min keeps n at least 1.
      if (first > n) n -= std::min(n - 1, first - n);
      while (n > 1 && allocation_for(n) > cls) --n;
      usable[shift - BlockPool::kMinShift] = n;
    }
  }
};

}  // namespace

std::shared_ptr<std::uint8_t[]> allocate_block(std::size_t n) {
  // for_overwrite leaves the bytes uninitialised. Because the count shares the allocation, a
  // request of exactly a class size lands in the next class up; pooled_block_size gives the size
  // that stays in the class.
  return std::allocate_shared_for_overwrite<std::uint8_t[]>(PoolAllocator<std::uint8_t>{}, n);
}

// Only exact class sizes are translated; any other size is returned unchanged, e.g. 5000 gives
// 5000. The table is measured on the first call.
std::size_t pooled_block_size(std::size_t class_size) noexcept {
  const unsigned shift = BlockPool::shift_for(class_size);
  if (shift == 0 || class_size != (std::size_t{1} << shift)) return class_size;
  static const UsableSizes sizes;
  return sizes.usable[shift - BlockPool::kMinShift];
}

namespace {

// Big-endian (network order) writes and reads of the header fields.
inline void put_u16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

inline void put_u32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

inline std::uint16_t get_u16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t get_u32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Used for the four-byte payloads of window updates, pings and pongs.
Bytes be32(std::uint32_t v) {
  std::uint8_t b[4];
  put_u32(b, v);
  return Bytes::copy_from(std::span<const std::uint8_t>(b, 4));
}

}  // namespace

// ---------------------------------------------------------------------------
// Bytes

Bytes Bytes::copy_from(std::span<const std::uint8_t> data) {
  // Empty input returns an empty Bytes without allocating, so an empty Bytes never owns a block.
  if (data.empty()) return {};
  auto block = allocate_block(data.size());
  std::memcpy(block.get(), data.data(), data.size());
  const std::uint8_t* p = block.get();
  // An aliasing shared_ptr: it owns the block and points at its const bytes.
  return from_shared(std::shared_ptr<const void>(block, p), p, data.size());
}

Bytes Bytes::copy_from(std::string_view text) {
  return copy_from(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The vector moves into a shared owner and is never changed afterwards, so the saved data pointer
// stays valid while any view holds the owner.
Bytes Bytes::from_vector(std::vector<std::uint8_t>&& data) {
  if (data.empty()) return {};
  auto owner = std::make_shared<std::vector<std::uint8_t>>(std::move(data));
  const std::uint8_t* p = owner->data();
  const std::size_t n = owner->size();
  return from_shared(std::move(owner), p, n);
}

Bytes Bytes::from_string(std::string&& text) {
  if (text.empty()) return {};
  auto owner = std::make_shared<std::string>(std::move(text));
  const auto* p = reinterpret_cast<const std::uint8_t*>(owner->data());
  const std::size_t n = owner->size();
  return from_shared(std::move(owner), p, n);
}

Bytes Bytes::from_block(std::shared_ptr<std::uint8_t[]> block, std::size_t size) noexcept {
  const std::uint8_t* p = block.get();
  return from_shared(std::shared_ptr<const void>(std::move(block), p), p, size);
}

// Every constructor ends here; a zero size drops the owner so an empty Bytes holds nothing alive.
Bytes Bytes::from_shared(std::shared_ptr<const void> owner, const std::uint8_t* data,
                         std::size_t size) noexcept {
  Bytes b;
  if (size == 0) return b;
  b.owner_ = std::move(owner);
  b.ptr_ = data;
  b.len_ = size;
  return b;
}

// Both arguments are clamped: on 10 bytes, slice(8, 5) gives 2 bytes and slice(12, 1) gives an
// empty Bytes. A slice shares the owner; nothing is copied.
Bytes Bytes::slice(std::size_t offset, std::size_t len) const noexcept {
  offset = std::min(offset, len_);
  len = std::min(len, len_ - offset);
  if (len == 0) return {};
  Bytes b;
  b.owner_ = owner_;
  b.ptr_ = ptr_ + offset;
  b.len_ = len;
  return b;
}

// Returns the first n bytes and keeps the rest; e.g. split_to(3) on 10 bytes leaves 7.
Bytes Bytes::split_to(std::size_t n) noexcept {
  n = std::min(n, len_);
  Bytes front = slice(0, n);
  advance(n);
  return front;
}

void Bytes::advance(std::size_t n) noexcept {
  n = std::min(n, len_);
  ptr_ += n;
  len_ -= n;
  // Releases the owner once every byte is consumed, so a finished view no longer keeps its block
  // alive.
  if (len_ == 0) clear();
}

void Bytes::clear() noexcept {
  owner_.reset();
  ptr_ = nullptr;
  len_ = 0;
}

std::ostream& operator<<(std::ostream& os, const Bytes& b) {
  os << "b\"";
  for (std::uint8_t c : b) {
    // Quote and backslash are escaped, other printable ASCII is written as is, and every remaining
    // byte appears as \xNN.
    if (c == '"' || c == '\\') {
      os << '\\' << static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      os << static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      os << buf;
    }
  }
  return os << '"';
}

// ---------------------------------------------------------------------------
// BytesMut

BytesMut::BytesMut(std::size_t capacity, std::size_t slack)
    : min_capacity_(capacity), slack_(slack) {
  // A zero capacity allocates nothing; the first reserve or append then makes the block.
  if (capacity > 0) {
    chunk_ = allocate_block(capacity);
    cap_ = capacity;
  }
}

void BytesMut::reserve(std::size_t additional) {
  if (cap_ - end_ >= additional) return;
  const std::size_t len = end_ - start_;
  // lent_ is set once split_to has handed out a front of this block; those bytes belong to the
  // Bytes that hold them and must not be overwritten, so moving bytes in place is allowed only
  // while lent_ is false.
  if (chunk_ && !lent_ && cap_ - len >= additional) {
    // Nobody else holds the block: move the buffered bytes to its front.
    if (len > 0) std::memmove(chunk_.get(), chunk_.get() + start_, len);
    start_ = 0;
    end_ = len;
    return;
  }
  // The block is shared with split-off Bytes (its front belongs to them) or
  // too small: start a new one and move only the unconsumed bytes.
  const std::size_t new_cap = std::max(len + additional + slack_, min_capacity_);
  auto block = allocate_block(new_cap);
  if (len > 0) std::memcpy(block.get(), chunk_.get() + start_, len);
  // The old block stays alive only as long as Bytes split from it hold it.
  chunk_ = std::move(block);
  cap_ = new_cap;
  start_ = 0;
  end_ = len;
  lent_ = false;
}

// The caller writes into spare() and then commits the count it wrote; the count is clamped to the
// spare capacity.
void BytesMut::commit(std::size_t n) noexcept { end_ += std::min(n, cap_ - end_); }

void BytesMut::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (spare_capacity() < bytes.size()) {
    // Grow geometrically so that many small appends stay linear.
    reserve(std::max(bytes.size(), size()));
  }
  std::memcpy(chunk_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

void BytesMut::append(std::string_view bytes) {
  append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       bytes.size()));
}

void BytesMut::advance(std::size_t n) noexcept {
  // The step is clamped to the buffered bytes; when all are consumed and the block was never lent,
  // both offsets go back to 0 so the whole block is reused.
  start_ += std::min(n, end_ - start_);
  if (start_ == end_ && chunk_ && !lent_) {
    start_ = end_ = 0;
  }
}

Bytes BytesMut::split_to(std::size_t n) {
  n = std::min(n, end_ - start_);
  if (n == 0) return {};
  const std::uint8_t* p = chunk_.get() + start_;
  // The returned Bytes shares the block through an aliasing pointer, which is why lent_ is set
  // after it.
  Bytes b = Bytes::from_shared(std::shared_ptr<const void>(chunk_, p), p, n);
  start_ += n;
  lent_ = true;
  return b;
}

// ---------------------------------------------------------------------------
// FrameType, FrameFlags

std::string_view to_string(FrameType type) noexcept {
  switch (type) {
    case FrameType::Data: return "Data";
    case FrameType::WindowUpdate: return "WindowUpdate";
    case FrameType::Ping: return "Ping";
    case FrameType::GoAway: return "GoAway";
    case FrameType::Control: return "Control";
  }
  return "Unknown";
}

std::ostream& operator<<(std::ostream& os, FrameType type) {
  std::string_view name = to_string(type);
  // A value with no name is shown by its number, e.g. FrameType(9).
  if (name == "Unknown") return os << "FrameType(" << static_cast<int>(type) << ")";
  return os << name;
}

std::string to_string(FrameFlags flags) {
  static constexpr struct {
    FrameFlags flag;
    const char* name;
  } kNames[] = {{FrameFlags::SYN, "SYN"},
                {FrameFlags::ACK, "ACK"},
                {FrameFlags::FIN, "FIN"},
                {FrameFlags::RST, "RST"},
                {FrameFlags::PONG, "PONG"}};
  // Named flags are joined with " | " in table order, e.g. SYN and ACK give "SYN | ACK"; bits no
  // name covers are added as one hex number.
  if (flags.empty()) return "(empty)";
  std::string out;
  std::uint16_t rest = flags.bits();
  for (const auto& n : kNames) {
    if (flags.contains(n.flag)) {
      if (!out.empty()) out += " | ";
      out += n.name;
      rest = static_cast<std::uint16_t>(rest & ~n.flag.bits());
    }
  }
  if (rest != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", rest);
    if (!out.empty()) out += " | ";
    out += buf;
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, FrameFlags flags) { return os << to_string(flags); }

// ---------------------------------------------------------------------------
// Frame

Frame Frame::window_update(std::uint32_t stream_id, std::uint32_t increment) {
  // A four-byte big-endian increment on the given stream.
  return Frame(FrameType::WindowUpdate, FrameFlags{}, stream_id, be32(increment));
}

// Ping and pong share the frame type and differ only by the PONG flag; both go on stream 0 with
// the id as payload.
Frame Frame::ping(std::uint32_t ping_id) {
  return Frame(FrameType::Ping, FrameFlags{}, 0, be32(ping_id));
}

Frame Frame::pong(std::uint32_t ping_id) {
  return Frame(FrameType::Ping, FrameFlags::PONG, 0, be32(ping_id));
}

Frame Frame::go_away(std::uint32_t last_stream_id, std::string_view reason) {
  // Payload: the four-byte last stream id, then the reason bytes with no terminator.
  const std::size_t n = 4 + reason.size();
  auto block = allocate_block(n);
  put_u32(block.get(), last_stream_id);
  if (!reason.empty()) std::memcpy(block.get() + 4, reason.data(), reason.size());
  const std::uint8_t* p = block.get();
  return Frame(FrameType::GoAway, FrameFlags{}, 0,
               Bytes::from_shared(std::shared_ptr<const void>(block, p), p, n));
}

std::optional<std::uint32_t> Frame::window_increment() const noexcept {
  // Each accessor checks both the type and a four-byte minimum, so a short or foreign frame gives
  // nullopt instead of a read past the payload.
  if (frame_type != FrameType::WindowUpdate || payload.size() < 4) return std::nullopt;
  return get_u32(payload.data());
}

std::optional<std::uint32_t> Frame::ping_id() const noexcept {
  if (frame_type != FrameType::Ping || payload.size() < 4) return std::nullopt;
  return get_u32(payload.data());
}

std::optional<std::uint32_t> Frame::go_away_last_stream_id() const noexcept {
  if (frame_type != FrameType::GoAway || payload.size() < 4) return std::nullopt;
  return get_u32(payload.data());
}

std::optional<std::string_view> Frame::go_away_reason() const noexcept {
  if (frame_type != FrameType::GoAway || payload.size() < 4) return std::nullopt;
  // The reason is the rest after the stream id and may be empty; the view lives only as long as
  // the payload.
  return payload.view().substr(4);
}

std::array<std::uint8_t, FRAME_HEADER_LEN> Frame::header() const {
  // The length is checked before any field is written, so the cast to 32 bits when the length is
  // written cannot cut it short.
  if (payload.size() > MAX_FRAME_PAYLOAD) {
    throw ProtocolError::payload_too_large(payload.size(), MAX_FRAME_PAYLOAD);
  }
  std::array<std::uint8_t, FRAME_HEADER_LEN> h;
  h[0] = version;
  h[1] = static_cast<std::uint8_t>(frame_type);
  put_u16(&h[2], flags.bits());
  put_u32(&h[4], stream_id);
  put_u32(&h[8], static_cast<std::uint32_t>(payload.size()));
  return h;
}

void Frame::encode(std::vector<std::uint8_t>& dst) const {
  const auto h = header();  // checks the payload length first
  const std::size_t need = FRAME_HEADER_LEN + payload.size();
  // Reserves once for header and payload together, so the two inserts do not each reallocate.
  if (dst.capacity() - dst.size() < need) dst.reserve(dst.size() + need);
  dst.insert(dst.end(), h.begin(), h.end());
  if (!payload.empty()) dst.insert(dst.end(), payload.begin(), payload.end());
}

// Returns nullopt while the frame is incomplete, throws on a bad version, length or type, and
// otherwise consumes exactly one frame from src.
std::optional<Frame> Frame::decode(BytesMut& src) {
  const std::size_t buffered = src.size();
  if (buffered < FRAME_HEADER_LEN) return std::nullopt;
  const std::uint8_t* h = src.data();
  // Version and length are checked from the header alone, so an oversized announcement fails at
  // once instead of being buffered first.
  if (h[0] != PROTOCOL_VERSION) throw ProtocolError::invalid_version(h[0]);
  const std::uint32_t length = get_u32(h + 8);
  if (length > MAX_FRAME_PAYLOAD) throw ProtocolError::payload_too_large(length, MAX_FRAME_PAYLOAD);
  const std::size_t total = FRAME_HEADER_LEN + std::size_t{length};
  if (buffered < total) {
    const std::size_t missing = total - buffered;
    // Room for the whole rest of the frame is made now, so later reads go into one block; e.g.
    // with the header buffered and a 65536-byte payload announced, 65536 more bytes are reserved.
    if (src.spare_capacity() < missing) src.reserve(missing);
    return std::nullopt;
  }
  const std::uint8_t type = h[1];
  // The version and type bytes are consumed before the type check, so a thrown invalid type leaves
  // src past them.
  src.advance(2);
  if (type > static_cast<std::uint8_t>(FrameType::Control)) {
    throw ProtocolError::invalid_frame_type(type);
  }
  // The pointer is read again after advance, now at the flags field.
  h = src.data();
  Frame f;
  f.version = PROTOCOL_VERSION;
  f.frame_type = static_cast<FrameType>(type);
  // Only the low 8 bits of the flags field are kept, and from_bits_truncate then drops bits no
  // flag names.
  f.flags = FrameFlags::from_bits_truncate(static_cast<std::uint16_t>(get_u16(h) & 0xff));
  f.stream_id = get_u32(h + 2);
  src.advance(FRAME_HEADER_LEN - 2);
  // The payload shares the buffer's block without a copy, which marks the block as lent.
  f.payload = src.split_to(length);
  return f;
}

std::ostream& operator<<(std::ostream& os, const Frame& f) {
  return os << "Frame { version: " << static_cast<int>(f.version) << ", frame_type: " << f.frame_type
            << ", flags: " << f.flags << ", stream_id: " << f.stream_id
            << ", payload: " << f.payload << " }";
}

// ---------------------------------------------------------------------------
// FrameReader

FrameReader::FrameReader(std::size_t initial_capacity)
    // The slack lets a frame's block also take the next frame's header.
    : buf_(initial_capacity, FRAME_HEADER_LEN),
      min_read_(std::max<std::size_t>(initial_capacity, 1)) {}

// The first decoding error finishes the reader and is rethrown; after that every call returns
// nullopt. Once eof_ is set and no frame remains, leftover bytes throw io_bytes_remaining a single
// time.
std::optional<Frame> FrameReader::next() {
  if (finished_) return std::nullopt;
  try {
    if (auto f = Frame::decode(buf_)) return f;
  } catch (...) {
    finished_ = true;
    throw;
  }
  if (eof_) {
    finished_ = true;
    if (!buf_.empty()) throw ProtocolError::io_bytes_remaining();
  }
  return std::nullopt;
}

std::span<std::uint8_t> FrameReader::read_space() {
  const std::size_t buffered = buf_.size();
  if (buffered >= FRAME_HEADER_LEN) {
    // The decoder has made room for the rest of this frame. For a large frame
    // read no further than its end and the next header: bytes of the next
    // payload read into this block would have to move to the next frame's
    // block again.
    const std::uint8_t* h = buf_.data();
    const std::size_t total = FRAME_HEADER_LEN + get_u32(h + 8);
    // When the frame is already complete and the block is full, a fresh block of at least
    // min_read_ bytes is taken.
    if (buf_.spare_capacity() == 0) buf_.reserve(min_read_);
    auto room = buf_.spare();
    // E.g. with kLargeFrameRemainder bytes or more of the frame still missing, the read stops at
    // the frame's end plus one header's length.
    if (total > buffered && total - buffered >= kLargeFrameRemainder) {
      room = room.first(std::min(room.size(), total - buffered + FRAME_HEADER_LEN));
    }
    return room;
  }
  // Reads into a nearly full block would come in slivers: start a fresh one.
  const std::size_t spare = buf_.spare_capacity();
  // E.g. with min_read_ 8192, a spare of 300 bytes (below 512) starts a fresh block; with
  // min_read_ 100, only a spare under 100 does.
  if (spare == 0 || spare < std::min<std::size_t>(min_read_, 512)) buf_.reserve(min_read_);
  return buf_.spare();
}

}  // namespace orvelline
