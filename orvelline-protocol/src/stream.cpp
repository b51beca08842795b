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
  static const StreamCategory category;
  return category;
}

boost::system::error_code make_error_code(StreamErrc e) noexcept {
  return {static_cast<int>(e), stream_category()};
}

namespace detail {

// ---------------------------------------------------------------------------
// Payload blocks

namespace {

// Free blocks by size class (4 KiB .. 1 MiB, powers of two), at most
// kPoolLimit bytes in all. Smaller payloads are plain allocations.
class PayloadPool {
 public:
  static constexpr unsigned kMinShift = 12;
  static constexpr unsigned kMaxShift = 20;
  static constexpr std::size_t kPoolLimit = 32u * 1024 * 1024;

  static unsigned shift_for(std::size_t n) {
    unsigned s = kMinShift;
    while ((std::size_t{1} << s) < n) ++s;
    return s;
  }

  std::uint8_t* take(unsigned shift) {
    Class& c = classes_[shift - kMinShift];
    {
      std::lock_guard lock(c.mutex);
      if (!c.free.empty()) {
        std::uint8_t* p = c.free.back();
        c.free.pop_back();
        pooled_.fetch_sub(std::size_t{1} << shift, std::memory_order_relaxed);
        return p;
      }
    }
    return new std::uint8_t[std::size_t{1} << shift];
  }

  void give_back(unsigned shift, std::uint8_t* p) noexcept {
    const std::size_t size = std::size_t{1} << shift;
    if (pooled_.fetch_add(size, std::memory_order_relaxed) + size <= kPoolLimit) {
      Class& c = classes_[shift - kMinShift];
      std::lock_guard lock(c.mutex);
      c.free.push_back(p);
      return;
    }
    pooled_.fetch_sub(size, std::memory_order_relaxed);
    delete[] p;
  }

 private:
  struct Class {
    std::mutex mutex;
    std::vector<std::uint8_t*> free;
  };
  Class classes_[kMaxShift - kMinShift + 1];
  std::atomic<std::size_t> pooled_{0};
};

// Never destroyed: blocks may come back during static destruction.
PayloadPool& payload_pool() {
  static PayloadPool* pool = new PayloadPool;
  return *pool;
}

}  // namespace

std::shared_ptr<std::uint8_t> allocate_payload(std::size_t n) {
  if (n < (std::size_t{1} << PayloadPool::kMinShift) || n > (std::size_t{1} << PayloadPool::kMaxShift)) {
    return std::shared_ptr<std::uint8_t>(new std::uint8_t[n], std::default_delete<std::uint8_t[]>());
  }
  const unsigned shift = PayloadPool::shift_for(n);
  return std::shared_ptr<std::uint8_t>(payload_pool().take(shift),
                                       [shift](std::uint8_t* p) { payload_pool().give_back(shift, p); });
}

// ---------------------------------------------------------------------------
// ChannelService

boost::asio::execution_context::id ChannelService::id;

void ChannelService::add(const std::shared_ptr<ChannelImplBase>& impl) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return;
  if (impls_.size() >= sweep_at_) {
    std::erase_if(impls_, [](const std::weak_ptr<ChannelImplBase>& w) { return w.expired(); });
    sweep_at_ = std::max<std::size_t>(64, 2 * impls_.size());
  }
  impls_.push_back(impl);
}

void ChannelService::shutdown() {
  std::vector<std::weak_ptr<ChannelImplBase>> impls;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    impls.swap(impls_);
  }
  for (auto& w : impls) {
    if (auto impl = w.lock()) impl->abandon();
  }
}

// ---------------------------------------------------------------------------
// SessionCore

SessionCore::SessionCore(boost::asio::any_io_executor ex)
    : ex_(std::move(ex)), frames_(ex_, kFrameChannelCapacity) {}

SessionCore::~SessionCore() = default;

bool SessionCore::try_queue(Frame& frame) {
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
  if (closed_.exchange(true, std::memory_order_acq_rel)) return false;
  // Queued frames are dropped, senders waiting for room fail, a writer
  // waiting for a frame wakes.
  frames_.close();
  // Writes waiting for window see the end.
  std::vector<std::shared_ptr<StreamImpl>> live;
  {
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
  windows_[stream->id] = WindowEntry{stream.get(), stream};
}

void SessionCore::unregister_stream(std::uint32_t id, const StreamImpl* stream) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(id);
  if (it != windows_.end() && it->second.stream == stream) {
    dropped_.emplace_back(id, std::move(it->second.weak));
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

StreamImpl::StreamImpl(std::uint32_t stream_id, std::shared_ptr<SessionCore> session_core,
                       std::size_t data_capacity)
    : id(stream_id),
      core(std::move(session_core)),
      data(core->executor(), data_capacity),
      window_signal(core->executor(), 1) {}

void StreamImpl::raise_window(std::uint32_t increment) noexcept {
  std::uint32_t old = send_window.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t sum = static_cast<std::uint64_t>(old) + increment;
    const auto next = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, MAX_STREAM_WINDOW));
    if (send_window.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      break;
    }
  }
  if (old == 0 && increment != 0) wake_writer();
}

void StreamImpl::wake_writer() noexcept { window_signal.try_send(true); }

void StreamImpl::drop() noexcept {
  const bool was_closed = closed.exchange(true, std::memory_order_acq_rel);
  if (!was_closed && !fin_sent.load(std::memory_order_acquire)) {
    // An abandoned exchange ends with RST; it must reach the peer even when
    // the frame channel is momentarily full.
    core->queue_detached(Frame::rst(id));
  }
  // A read still pending ends, a delivery waiting for room fails, the
  // queued chunks are released; later deliveries fail at once.
  data.close();
  // A write waiting for window sees the stream closed.
  wake_writer();
  core->unregister_stream(id, this);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// MuxStream

boost::asio::awaitable<void> MuxStream::shutdown() { co_await async_shutdown(boost::asio::use_awaitable); }

boost::asio::awaitable<void> MuxStream::flush() { co_return; }

}  // namespace orvelline
