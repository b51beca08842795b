#pragma once
// MuxStream: one byte stream inside a multiplexed session (a visitor
// connection the gateway opened). It is an Asio asynchronous stream
// (AsyncReadStream and AsyncWriteStream): async_read_some/async_write_some
// with any completion token, so async_read, async_read_until, async_write and
// copy loops work on it as on a TCP socket.
//
// - Reads deliver the peer's bytes in order; the end of the stream (the
//   peer's FIN or RST, the id reused by a new SYN, or the session letting go
//   of the stream) is boost::asio::error::eof after the data already queued.
//   async_read_chunk hands out the received bytes without copying them, and
//   async_write_chunk sends Bytes without copying them; try_read_chunk and
//   try_write_chunk do the same without waiting, when that can be done at
//   once.
// - Each accepted write becomes one Data frame of at most 1048576 bytes (a
//   larger write is partial) and completes once the frame is queued for the
//   wire. A write waits while the send window is 0 and resumes when the
//   peer's WindowUpdate raises it.
// - Write errors compare equal to boost::system::errc::broken_pipe; their
//   messages are "stream closed" (the stream was closed, or the peer reset
//   it) and "session closed" (the session can no longer send).
// - The peer's RST ends the stream both ways at once: reads end, pending and
//   later writes fail, and neither FIN nor RST is sent on it afterwards (a
//   frame already queued may still go out).
// - async_shutdown / shutdown(): half close, sends FIN once; never fails.
// - Destroying a stream that was not shut down sends RST.
//
// One read and one write may be outstanding at the same time (from different
// threads too); do not start a second read or a second write before the
// first completes, nor a shutdown while a write is outstanding.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "orvelline-protocol/src/frame.hpp"
#include "orvelline-protocol/src/mux_core.hpp"

namespace orvelline {

// Errors of MuxStream writes.
enum class StreamErrc {
  stream_closed = 1,   // "stream closed"
  session_closed = 2,  // "session closed"
};

const boost::system::error_category& stream_category() noexcept;
boost::system::error_code make_error_code(StreamErrc e) noexcept;

}  // namespace orvelline

template <>
struct boost::system::is_error_code_enum<orvelline::StreamErrc> : std::true_type {};

namespace orvelline {
namespace detail {

// Bytes of the caller's buffer sequence copied into a fresh payload: one
// pooled block holds both the bytes and their reference count.
template <typename ConstBufferSequence>
Bytes copy_payload(const ConstBufferSequence& buffers, std::size_t n) {
  if (n == 0) return {};
  std::shared_ptr<std::uint8_t[]> block = allocate_block(n);
  boost::asio::buffer_copy(boost::asio::buffer(block.get(), n), buffers, n);
  return Bytes::from_block(std::move(block), n);
}

// Copies as much of `chunk` as fits into `buffers`; keeps the rest as the
// stream's read buffer (no copy).
template <typename MutableBufferSequence>
std::size_t take_from_chunk(StreamImpl& s, const MutableBufferSequence& buffers, Bytes chunk) {
  const std::size_t n =
      boost::asio::buffer_copy(buffers, boost::asio::const_buffer(chunk.data(), chunk.size()));
  chunk.advance(n);
  s.read_buf = std::move(chunk);
  return n;
}

template <typename MutableBufferSequence>
struct ReadOp {
  std::shared_ptr<StreamImpl> s;
  MutableBufferSequence buffers;
  enum { starting, receiving, posted } state = starting;
  boost::system::error_code ec{};
  std::size_t n = 0;

  template <typename Self>
  void finish_later(Self& self, boost::system::error_code e, std::size_t count) {
    ec = e;
    n = count;
    state = posted;
    boost::asio::defer(std::move(self));
  }

  template <typename Self>
  void operator()(Self& self) {
    if (state == posted) {
      self.complete(ec, n);
      return;
    }
    if (boost::asio::buffer_size(buffers) == 0) return finish_later(self, {}, 0);
    if (!s->read_buf.empty()) {
      Bytes rest = std::exchange(s->read_buf, Bytes{});
      return finish_later(self, {}, take_from_chunk(*s, buffers, std::move(rest)));
    }
    if (s->rx_eof) return finish_later(self, boost::asio::error::eof, 0);
    Bytes chunk;
    switch (s->data.try_receive(chunk)) {
      case ChunkChannel::Received::item:
        return finish_later(self, {}, take_from_chunk(*s, buffers, std::move(chunk)));
      case ChunkChannel::Received::ended:
        s->rx_eof = true;
        return finish_later(self, boost::asio::error::eof, 0);
      case ChunkChannel::Received::empty:
        break;
    }
    state = receiving;
    s->data.async_receive(std::move(self));
  }

  template <typename Self>
  void operator()(Self& self, boost::system::error_code e, Bytes chunk) {
    if (e == boost::asio::error::eof) {
      s->rx_eof = true;
      self.complete(e, 0);
      return;
    }
    if (e) {
      // Cancelled by the caller, or the stream was released meanwhile.
      self.complete(boost::asio::error::operation_aborted, 0);
      return;
    }
    const std::size_t count = take_from_chunk(*s, buffers, std::move(chunk));
    self.complete(boost::system::error_code{}, count);
  }
};

// Hands out the next received bytes themselves (no copy).
struct ReadChunkOp {
  std::shared_ptr<StreamImpl> s;
  enum { starting, receiving, posted } state = starting;
  boost::system::error_code ec{};
  Bytes out{};

  template <typename Self>
  void finish_later(Self& self, boost::system::error_code e, Bytes b) {
    ec = e;
    out = std::move(b);
    state = posted;
    boost::asio::defer(std::move(self));
  }

  template <typename Self>
  void operator()(Self& self) {
    if (state == posted) {
      self.complete(ec, std::move(out));
      return;
    }
    if (!s->read_buf.empty()) return finish_later(self, {}, std::exchange(s->read_buf, Bytes{}));
    if (s->rx_eof) return finish_later(self, boost::asio::error::eof, {});
    Bytes chunk;
    switch (s->data.try_receive(chunk)) {
      case ChunkChannel::Received::item:
        return finish_later(self, {}, std::move(chunk));
      case ChunkChannel::Received::ended:
        s->rx_eof = true;
        return finish_later(self, boost::asio::error::eof, {});
      case ChunkChannel::Received::empty:
        break;
    }
    state = receiving;
    s->data.async_receive(std::move(self));
  }

  template <typename Self>
  void operator()(Self& self, boost::system::error_code e, Bytes chunk) {
    if (e == boost::asio::error::eof) {
      s->rx_eof = true;
      self.complete(e, Bytes{});
      return;
    }
    if (e) {
      self.complete(boost::asio::error::operation_aborted, Bytes{});
      return;
    }
    self.complete(boost::system::error_code{}, std::move(chunk));
  }
};

// What a write sends: a buffer sequence is copied into a fresh payload; a
// chunk of Bytes is sent as it is (a slice of it, sharing its storage).
template <typename ConstBufferSequence>
std::size_t write_source_size(const ConstBufferSequence& buffers) {
  return boost::asio::buffer_size(buffers);
}
inline std::size_t write_source_size(const Bytes& chunk) { return chunk.size(); }
template <typename ConstBufferSequence>
Bytes write_source_take(const ConstBufferSequence& buffers, std::size_t n) {
  return copy_payload(buffers, n);
}
inline Bytes write_source_take(const Bytes& chunk, std::size_t n) { return chunk.slice(0, n); }

template <typename ConstBufferSequence>
struct WriteOp {
  std::shared_ptr<StreamImpl> s;
  ConstBufferSequence buffers;
  enum { starting, awaiting_window, queuing, posted } state = starting;
  boost::system::error_code ec{};
  std::size_t n = 0;

  template <typename Self>
  void finish_later(Self& self, boost::system::error_code e, std::size_t count) {
    ec = e;
    n = count;
    state = posted;
    boost::asio::defer(std::move(self));
  }

  template <typename Self>
  void step(Self& self) {
    // A stream the peer reset has ended both ways: nothing more is sent on it.
    if (s->closed.load(std::memory_order_acquire) || s->peer_reset.load(std::memory_order_acquire)) {
      return finish_later(self, StreamErrc::stream_closed, 0);
    }
    if (s->core->closed()) return finish_later(self, StreamErrc::session_closed, 0);
    const std::size_t total = write_source_size(buffers);
    const std::uint32_t window = s->send_window.load(std::memory_order_acquire);
    if (window == 0) {
      if (total == 0) return finish_later(self, {}, 0);
      state = awaiting_window;
      s->window_signal.async_receive(std::move(self));
      return;
    }
    n = std::min<std::size_t>({total, window, MAX_FRAME_PAYLOAD});
    state = queuing;
    s->core->frames().async_send(Frame::data(s->id, write_source_take(buffers, n)), std::move(self));
  }

  template <typename Self>
  void operator()(Self& self) {
    if (state == posted) {
      self.complete(ec, n);
      return;
    }
    step(self);
  }

  // The window signal: look again.
  template <typename Self>
  void operator()(Self& self, boost::system::error_code e, bool) {
    if (e) {
      self.complete(s->core->closed() ? make_error_code(StreamErrc::session_closed)
                                      : boost::system::error_code(boost::asio::error::operation_aborted),
                    0);
      return;
    }
    step(self);
  }

  // The frame is queued (or not).
  template <typename Self>
  void operator()(Self& self, boost::system::error_code e) {
    if (e) {
      self.complete(s->core->closed() ? make_error_code(StreamErrc::session_closed)
                                      : boost::system::error_code(boost::asio::error::operation_aborted),
                    0);
      return;
    }
    if (s->core->closed()) {
      self.complete(make_error_code(StreamErrc::session_closed), 0);
      return;
    }
    s->send_window.fetch_sub(static_cast<std::uint32_t>(n), std::memory_order_acq_rel);
    self.complete(boost::system::error_code{}, n);
  }
};

struct ShutdownOp {
  std::shared_ptr<StreamImpl> s;
  enum { starting, queuing, posted } state = starting;

  template <typename Self>
  void operator()(Self& self) {
    if (state == posted) {
      self.complete(boost::system::error_code{});
      return;
    }
    state = posted;
    if (s->fin_sent.exchange(true, std::memory_order_acq_rel) || s->peer_reset.load(std::memory_order_acquire)) {
      // Sent already, or the peer reset the stream: no FIN on a dead id.
      boost::asio::defer(std::move(self));
      return;
    }
    if (s->core->closed()) {
      s->closed.store(true, std::memory_order_release);
      boost::asio::defer(std::move(self));
      return;
    }
    state = queuing;
    s->core->frames().async_send(Frame::fin(s->id), std::move(self));
  }

  template <typename Self>
  void operator()(Self& self, boost::system::error_code) {
    // A FIN that could not be queued (the session ended meanwhile) is not
    // reported: there is nobody left to tell.
    self.complete(boost::system::error_code{});
  }
};

}  // namespace detail

class MuxStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // For the session: adopts a stream's state.
  explicit MuxStream(std::shared_ptr<detail::StreamImpl> impl) noexcept : impl_(std::move(impl)) {}

  MuxStream(MuxStream&& other) noexcept = default;
  MuxStream& operator=(MuxStream&& other) noexcept {
    if (this != &other) {
      release();
      impl_ = std::move(other.impl_);
    }
    return *this;
  }
  MuxStream(const MuxStream&) = delete;
  MuxStream& operator=(const MuxStream&) = delete;
  // Sends RST unless the stream was shut down (or the session is gone).
  ~MuxStream() { release(); }

  // Where the stream's users start, chosen by the session for this stream
  // (SessionConfig::streams, streams_start_on_io). Not valid on a
  // moved-from stream.
  executor_type get_executor() const noexcept { return impl_->executor; }
  // Where a user that carries bulk belongs: the stream's executor of
  // SessionConfig::streams (get_executor() itself unless the stream's users
  // start beside the session's socket). A user that moves there takes its
  // other I/O objects along; the stream's operations may be started from
  // either.
  executor_type bulk_executor() const noexcept { return impl_->bulk_executor; }

  // The stream id the peer gave the stream.
  std::uint32_t id() const noexcept { return impl_->id; }
  std::uint32_t stream_id() const noexcept { return impl_->id; }
  // Bytes the stream may still send before it has to wait for the peer.
  std::uint32_t send_window() const noexcept {
    return impl_->send_window.load(std::memory_order_acquire);
  }
  // False only for a moved-from stream.
  bool valid() const noexcept { return impl_ != nullptr; }
  // True once the peer has reset the stream (RST): reads end, writes fail
  // with "stream closed", and nothing more goes out on its id. A relay that
  // sees its read end checks this to drop the other side at once.
  bool reset_by_peer() const noexcept { return impl_->peer_reset.load(std::memory_order_acquire); }

  // Reads some bytes: at least 1 (from one received chunk), or
  // boost::asio::error::eof once the stream has ended. A read into an empty
  // buffer completes with 0 at once. Completion: void(error_code, size_t).
  template <typename MutableBufferSequence,
            typename ReadToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBufferSequence& buffers,
                       ReadToken&& token = boost::asio::default_completion_token_t<executor_type>()) {
    return boost::asio::async_compose<ReadToken, void(boost::system::error_code, std::size_t)>(
        detail::ReadOp<MutableBufferSequence>{impl_, buffers}, token, get_executor());
  }

  // Reads the next received bytes without copying them: what is left of the
  // current chunk, or the next chunk as it arrived (never empty), or
  // boost::asio::error::eof. For relays that hand the bytes straight to
  // another socket. Mixes freely with async_read_some.
  // Completion: void(error_code, Bytes).
  template <typename ReadToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_read_chunk(ReadToken&& token = boost::asio::default_completion_token_t<executor_type>()) {
    return boost::asio::async_compose<ReadToken, void(boost::system::error_code, Bytes)>(
        detail::ReadChunkOp{impl_}, token, get_executor());
  }

  // Without waiting: the bytes async_read_chunk would complete with at once
  // (what is left of the current chunk, or the next queued chunk), or empty
  // Bytes when nothing is at hand; then async_read_chunk waits (and reports
  // the end). Not while a read is outstanding.
  Bytes try_read_chunk() { return impl_->try_read(); }

  // Without waiting: queues the front of `chunk` as one Data frame without
  // copying it (as much as the send window and the frame limit allow) when
  // the session can take a frame at once, drops the queued bytes from
  // `chunk` and returns their count. 0 when nothing was queued: then
  // async_write_chunk waits or reports the error. Not while a write is
  // outstanding.
  std::size_t try_write_chunk(Bytes& chunk) { return impl_->try_write(chunk); }

  // Writes the front of `chunk` as one Data frame without copying it, like
  // async_write_some (at most 1048576 bytes and at most the send window).
  // Completion: void(error_code, size_t).
  template <typename WriteToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_write_chunk(Bytes chunk,
                         WriteToken&& token = boost::asio::default_completion_token_t<executor_type>()) {
    return boost::asio::async_compose<WriteToken, void(boost::system::error_code, std::size_t)>(
        detail::WriteOp<Bytes>{impl_, std::move(chunk)}, token, get_executor());
  }

  // Writes some bytes as one Data frame (at most 1048576 bytes and at most
  // the send window); completes with the count once the frame is queued.
  // A write of no bytes queues an empty Data frame (completes at once with 0
  // when the window is 0). Completion: void(error_code, size_t).
  template <typename ConstBufferSequence,
            typename WriteToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBufferSequence& buffers,
                        WriteToken&& token = boost::asio::default_completion_token_t<executor_type>()) {
    return boost::asio::async_compose<WriteToken, void(boost::system::error_code, std::size_t)>(
        detail::WriteOp<ConstBufferSequence>{impl_, buffers}, token, get_executor());
  }

  // Shuts the writing side down: queues FIN the first time (waiting for
  // room); nothing more after that. Reading goes on. Never fails.
  // Completion: void(error_code), always success.
  template <typename ShutdownToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_shutdown(ShutdownToken&& token = boost::asio::default_completion_token_t<executor_type>()) {
    return boost::asio::async_compose<ShutdownToken, void(boost::system::error_code)>(
        detail::ShutdownOp{impl_}, token, get_executor());
  }

  // Coroutine forms.
  boost::asio::awaitable<void> shutdown();
  // Writes complete once queued, so there is never anything to flush; kept
  // for callers that flush by habit.
  boost::asio::awaitable<void> flush();

 private:
  void release() noexcept {
    if (impl_) {
      impl_->drop();
      impl_.reset();
    }
  }

  std::shared_ptr<detail::StreamImpl> impl_;
};

}  // namespace orvelline
