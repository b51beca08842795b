#pragma once
// Internals shared by the session and its streams: the frame channel with the
// session's "writing side gone" state, the registry of stream send windows,
// and the per-stream state that a MuxStream and the session's stream map
// share. Not part of the library's public surface.
//
// The queues are vx::Channel (common/channel.hpp): bounded, with ends that
// reach every waiter and cancellable waits.
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/channel.hpp"
#include "orvelline-protocol/src/frame.hpp"
#include "orvelline-protocol/src/session_config.hpp"

namespace orvelline {

namespace detail {

using vx::Channel;

using FrameChannel = Channel<Frame>;
using ChunkChannel = Channel<Bytes>;
using SignalChannel = Channel<bool>;

struct StreamImpl;

// What every sender of frames shares: the frame channel (to the writer
// task) and whether the session can still write.
class SessionCore {
 public:
  SessionCore(boost::asio::any_io_executor ex, const SessionConfig& config);
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;
  ~SessionCore();

  // The executor of the session's reader and writer.
  const boost::asio::any_io_executor& executor() const noexcept { return ex_; }
  // Where the users of stream `id` run: the ids of one side step by two
  // (1, 3, 5... or 2, 4, 6...), so consecutive streams take turns, the
  // first on the first executor.
  const boost::asio::any_io_executor& stream_executor(std::uint32_t id) const noexcept {
    const auto& all = config_.streams;
    return all.empty() ? ex_ : all[((id - 1) >> 1) % all.size()];
  }
  // Where they start (SessionConfig::streams_start_on_io).
  const boost::asio::any_io_executor& stream_start_executor(std::uint32_t id) const noexcept {
    return config_.streams_start_on_io ? ex_ : stream_executor(id);
  }
  const SessionConfig& config() const noexcept { return config_; }
  FrameChannel& frames() noexcept { return frames_; }

  // The writing side is gone (the writer task has ended or is stopping):
  // nothing queued from now on reaches the wire.
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // Queues without waiting. False when the channel is full or the session is
  // closed; the frame is left untouched then.
  bool try_queue(Frame& frame);
  // Queues a frame that must not be lost while the session runs: at once if
  // there is room, otherwise through a detached send that waits for room.
  void queue_detached(Frame frame);

  // Marks the writing side gone: queued frames are dropped, senders waiting
  // for room fail, writes waiting for window wake, and nothing can be queued
  // any more. Idempotent; true for the call that closed it.
  bool close();

  // Send-window registry: a stream's window outlives its map entry (the
  // peer's FIN removes the entry, not the stream).
  void register_stream(const std::shared_ptr<StreamImpl>& stream);
  void unregister_stream(std::uint32_t id, const StreamImpl* stream);
  // Adds `increment` to the window of stream `id`; false when no live stream
  // has that id.
  bool raise_window(std::uint32_t id, std::uint32_t increment);
  // The peer reset stream `id`: the stream is over both ways, so a write
  // waiting for window fails at once and later writes fail too.
  void mark_peer_reset(std::uint32_t id);

  // Streams the application has let go of. The reader forgets their map
  // entries before its next frame, so a stream this side reset holds no
  // memory while the peer stays silent on it.
  using DroppedStream = std::pair<std::uint32_t, std::weak_ptr<StreamImpl>>;
  bool has_dropped() const noexcept { return has_dropped_.load(std::memory_order_acquire); }
  std::vector<DroppedStream> take_dropped();

 private:
  boost::asio::any_io_executor ex_;
  const SessionConfig config_;
  FrameChannel frames_;
  std::atomic<bool> closed_{false};

  struct WindowEntry {
    const StreamImpl* stream;
    std::weak_ptr<StreamImpl> weak;
  };
  std::mutex windows_mutex_;
  std::unordered_map<std::uint32_t, WindowEntry> windows_;
  std::vector<DroppedStream> dropped_;  // guarded by windows_mutex_
  std::atomic<bool> has_dropped_{false};
};

// The state of one stream, shared by its MuxStream, by the session's map
// entry (DataSender) and by the stream's pending operations.
struct StreamImpl {
  // Capacities and the initial window come from the session's config.
  StreamImpl(std::uint32_t id, std::shared_ptr<SessionCore> core);
  StreamImpl(const StreamImpl&) = delete;
  StreamImpl& operator=(const StreamImpl&) = delete;

  const std::uint32_t id;
  const std::shared_ptr<SessionCore> core;
  // Where the stream's users start (MuxStream::get_executor()), and where
  // they move to once they carry bulk (MuxStream::bulk_executor()).
  const boost::asio::any_io_executor executor;
  const boost::asio::any_io_executor bulk_executor;

  // Receiving: chunks from the session's reader, in arrival order. The
  // map entry finish()es it (reads end after the queued chunks); the
  // MuxStream close()s it when released.
  ChunkChannel data;
  // Reading side only (one read at a time).
  Bytes read_buf;
  bool rx_eof = false;

  // Sending.
  std::atomic<std::uint32_t> send_window;
  std::uint32_t recv_window;  // kept for completeness; never used
  SignalChannel window_signal;                        // capacity 1: "look at the window again"
  std::atomic<bool> closed{false};
  std::atomic<bool> fin_sent{false};
  std::atomic<bool> peer_reset{false};

  // --- used by the session's reader ---
  // The sender is gone: reads end after the chunks already queued.
  void finish_rx() noexcept { data.finish(); }
  // Saturating window increment; wakes a write waiting at window 0.
  void raise_window(std::uint32_t increment) noexcept;
  void wake_writer() noexcept;

  // --- the MuxStream, without waiting ---
  // The next received bytes at hand, or empty Bytes (nothing queued, or the
  // end: the next wait reports it).
  Bytes try_read();
  // Queues the front of `chunk` as one Data frame when the window and the
  // frame channel allow it now; returns the bytes taken off `chunk`.
  std::size_t try_write(Bytes& chunk);

  // --- the MuxStream is released ---
  void drop() noexcept;
};

// The session map's entry for a stream: the sending side of its data
// channel. Releasing it ends the stream's reads after the queued chunks.
class DataSender {
 public:
  DataSender() noexcept = default;
  explicit DataSender(std::shared_ptr<StreamImpl> stream) noexcept : stream_(std::move(stream)) {}
  DataSender(DataSender&&) noexcept = default;
  DataSender& operator=(DataSender&& other) noexcept {
    if (this != &other) {
      release();
      stream_ = std::move(other.stream_);
    }
    return *this;
  }
  DataSender(const DataSender&) = delete;
  DataSender& operator=(const DataSender&) = delete;
  ~DataSender() { release(); }

  StreamImpl* get() const noexcept { return stream_.get(); }
  explicit operator bool() const noexcept { return stream_ != nullptr; }

 private:
  void release() noexcept {
    if (stream_) {
      stream_->finish_rx();
      stream_.reset();
    }
  }
  std::shared_ptr<StreamImpl> stream_;
};

}  // namespace detail
}  // namespace orvelline
