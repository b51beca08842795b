/*
 * Implements the stream error category and the shared state behind a session's streams.
 * SessionCore owns the bounded frame queue that the writer task drains and a registry of live
 * streams keyed by id. StreamImpl holds one stream's chunk channel, send window and wake-up
 * signal. A write queues a DATA frame only as large as the window and one frame's payload allow,
 * then shrinks the window; peer increments arrive through SessionCore::raise_window. Closing the
 * core or dropping a stream wakes waiting writers so their waits end.
 */
#include "orvelline-protocol/src/stream.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

#include <algorithm>

#include <string>
#include <utility>
#include <vector>

namespace orvelline {

namespace {

class StreamCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "orvelline.stream"; }
  // Any value outside the two enumerators falls out of the switch and gets the generic message.
  std::string message(int ev) const override {
    switch (static_cast<StreamErrc>(ev)) {
      case StreamErrc::stream_closed: return "stream closed";
      case StreamErrc::session_closed: return "session closed";
    }
    return "stream error";
  }
  // Both are broken-pipe errors.
  boost::system::error_condition default_error_condition(int) const noexcept override {
    return boost::system::errc::make_error_condition(boost::system::errc::broken_pipe);
  }
};

}  // namespace

const boost::system::error_category& stream_category() noexcept {
  // One function-local instance, so every error code made here refers to the same category object.
  static const StreamCategory category;
  return category;
}

boost::system::error_code make_error_code(StreamErrc e) noexcept {
  return {static_cast<int>(e), stream_category()};
}

namespace detail {

// ---------------------------------------------------------------------------
// SessionCore

SessionCore::SessionCore(boost::asio::any_io_executor ex, const SessionConfig& config)
    : ex_(std::move(ex)),
      config_(config),
      frames_(ex_, config.frame_channel_capacity, config.frame_queue_bytes,
              +[](const Frame& f) -> std::size_t { return f.encoded_len(); }) {}

SessionCore::~SessionCore() = default;

bool SessionCore::try_queue(Frame& frame) {
  // False covers both a closed session and a queue full by count or bytes; the caller cannot tell
  // them apart.
  if (closed()) return false;
  return frames_.try_send(frame);
}

void SessionCore::queue_detached(Frame frame) {
  if (closed()) return;
  if (frames_.try_send(frame)) return;
  // Full: a send that waits for room. It completes when the writer takes a
  // frame, or fails when the session closes; nobody waits for it.
  frames_.async_send(std::move(frame), [](boost::system::error_code) {});
}

bool SessionCore::close() {
  // The exchange makes close run once: only the first caller closes the queue and gets true.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return false;
  // Queued frames are dropped, senders waiting for room fail, a writer
  // waiting for a frame wakes.
  frames_.close();
  // Writes waiting for window see the end.
  std::vector<std::shared_ptr<StreamImpl>> live;
  {
    // Strong references are gathered under the lock and woken after it, so wake_writer never runs
    // while windows_mutex_ is held.
    std::lock_guard lock(windows_mutex_);
    live.reserve(windows_.size());
    for (auto& [id, entry] : windows_) {
      if (auto s = entry.weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->wake_writer();
  return true;
}

void SessionCore::register_stream(const std::shared_ptr<StreamImpl>& stream) {
  std::lock_guard lock(windows_mutex_);
  // A second registration under the same id replaces the earlier entry.
  windows_[stream->id] = WindowEntry{stream.get(), stream};
}

void SessionCore::unregister_stream(std::uint32_t id, const StreamImpl* stream) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(id);
  // The pointer check keeps a late drop from removing a newer stream that was registered under the
  // same id.
  if (it != windows_.end() && it->second.stream == stream) {
    dropped_.emplace_back(id, std::move(it->second.weak));
    // The flag is set and cleared only under windows_mutex_, together with dropped_.
    has_dropped_.store(true, std::memory_order_release);
    windows_.erase(it);
  }
}

void SessionCore::mark_peer_reset(std::uint32_t id) {
  std::shared_ptr<StreamImpl> s;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    s = it->second.weak.lock();
  }
  if (!s) return;
  s->peer_reset.store(true, std::memory_order_release);
  s->wake_writer();
}

std::vector<SessionCore::DroppedStream> SessionCore::take_dropped() {
  std::lock_guard lock(windows_mutex_);
  has_dropped_.store(false, std::memory_order_release);
  // Hands over the whole list and leaves it empty.
  return std::exchange(dropped_, {});
}

bool SessionCore::raise_window(std::uint32_t id, std::uint32_t increment) {
  std::shared_ptr<StreamImpl> s;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return false;
    s = it->second.weak.lock();
  }
  if (!s) return false;
  s->raise_window(increment);
  return true;
}

// ---------------------------------------------------------------------------
// StreamImpl

StreamImpl::StreamImpl(std::uint32_t stream_id, std::shared_ptr<SessionCore> session_core)
    : id(stream_id),
      core(std::move(session_core)),
      executor(core->stream_start_executor(id)),
      bulk_executor(core->stream_executor(id)),
      data(core->executor(), core->config().stream_data_capacity),
      send_window(core->config().initial_stream_window),
      recv_window(core->config().initial_stream_window),
      window_signal(core->executor(), 1) {}

void StreamImpl::raise_window(std::uint32_t increment) noexcept {
  std::uint32_t old = send_window.load(std::memory_order_acquire);
  for (;;) {
    // The sum is taken in 64 bits so it saturates: 0xfffffff0 plus 0x20 gives 0xffffffff, not a
    // wrapped 0x10.
    const std::uint64_t sum = static_cast<std::uint64_t>(old) + increment;
    const auto next = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, MAX_STREAM_WINDOW));
    if (send_window.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      break;
    }
  }
  // Only a rise from an empty window signals: window 0 plus 1000 wakes the writer, window 500 plus
  // 1000 does not.
  if (old == 0 && increment != 0) wake_writer();
}

Bytes StreamImpl::try_read() {
  // Bytes left from an earlier read come before any new chunk.
  if (!read_buf.empty()) return std::exchange(read_buf, Bytes{});
  if (rx_eof) return {};
  Bytes chunk;
  if (data.try_receive(chunk) == ChunkChannel::Received::item) return chunk;
  // Empty, or ended: the read that waits next sees the end.
  return {};
}

std::size_t StreamImpl::try_write(Bytes& chunk) {
  if (chunk.empty() || closed.load(std::memory_order_acquire) || peer_reset.load(std::memory_order_acquire) ||
      core->closed()) {
    return 0;
  }
  const std::uint32_t window = send_window.load(std::memory_order_acquire);
  // For example, a 100000-byte chunk with a 40000-byte window sends at most 40000 bytes, fewer if
  // MAX_FRAME_PAYLOAD is smaller.
  const std::size_t n = std::min<std::size_t>({chunk.size(), window, MAX_FRAME_PAYLOAD});
  if (n == 0) return 0;
  Frame frame = Frame::data(id, chunk.slice(0, n));
  if (!core->try_queue(frame)) return 0;
  // The window shrinks only after the frame was accepted, so a full queue takes nothing from the
  // chunk or the window.
  send_window.fetch_sub(static_cast<std::uint32_t>(n), std::memory_order_acq_rel);
  chunk.advance(n);
  return n;
}

// window_signal holds one item, so wakes that arrive while one is pending merge into a single
// wake-up.
void StreamImpl::wake_writer() noexcept { window_signal.try_send(true); }

void StreamImpl::drop() noexcept {
  // The exchange lets only the first drop send RST; a stream that sent FIN or was reset by the
  // peer sends none.
  const bool was_closed = closed.exchange(true, std::memory_order_acq_rel);
  if (!was_closed && !fin_sent.load(std::memory_order_acquire) && !peer_reset.load(std::memory_order_acquire)) {
    // An abandoned exchange ends with RST; it must reach the peer even when
    // the frame channel is momentarily full.
    core->queue_detached(Frame::rst(id));
  }
  // A read still pending ends, a delivery waiting for room fails, the
  // queued chunks are released; later deliveries fail at once.
  data.close();
  // A write waiting for window sees the stream closed.
  wake_writer();
  // Unregistering last puts the stream on the dropped list only after its channel is closed and
  // its writer woken.
  core->unregister_stream(id, this);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// MuxStream

boost::asio::awaitable<void> MuxStream::shutdown() { co_await async_shutdown(boost::asio::use_awaitable); }

// Completes at once: there is nothing to wait for.
boost::asio::awaitable<void> MuxStream::flush() { co_return; }

}  // namespace orvelline
