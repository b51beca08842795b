#include "orvelline-protocol/src/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <array>
#include <mutex>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/transfer.hpp"
#include "platform/socket_move.hpp"
#include "common/log.hpp"

namespace orvelline {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "orvelline_protocol::session";

// Reads take up to this much at once: a read buffer with less free room than
// kMinReadRoom starts a fresh block of a 512 KiB size class first (received
// payloads keep pointing into the blocks they arrived in; the blocks are
// recycled once the last of them is released).
constexpr std::size_t kReadChunkClass = 512 * 1024;
constexpr std::size_t kMinReadRoom = 128 * 1024;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool trace_on() { return vx::log::enabled(kTarget, vx::log::Level::Trace); }

}  // namespace

namespace detail {

// A queue from the reader task to the application: the reader finish()es
// it when it ends; the receiver close()s it when it goes away.
template <typename T>
struct Mailbox {
  Mailbox(const asio::any_io_executor& ex, std::size_t capacity) : channel(ex, capacity) {}

  Channel<T> channel;

  // Hands an item over, waiting while the channel is full. False when the
  // receiver is gone.
  asio::awaitable<bool> deliver(T item) {
    if (channel.try_send(item)) co_return true;
    auto [ec] = co_await channel.async_send(std::move(item), use_tuple);
    co_return !ec;
  }

  // The next item, or nothing at the end. A cancelled wait throws.
  asio::awaitable<std::optional<T>> receive(bool& ended) {
    if (ended) co_return std::nullopt;
    T item{};
    switch (channel.try_receive(item)) {
      case Channel<T>::Received::item:
        co_return std::optional<T>(std::move(item));
      case Channel<T>::Received::ended:
        ended = true;
        co_return std::nullopt;
      case Channel<T>::Received::empty:
        break;
    }
    auto [ec, value] = co_await channel.async_receive(use_tuple);
    if (ec == asio::error::eof) {
      ended = true;
      co_return std::nullopt;
    }
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::optional<T>(std::move(value));
  }
};

// Stream id -> sending side of that stream's data channel. Only the reader
// task reads or changes it; the handle merely shares its ownership, so the
// senders (and with them the streams' reads) live until both let go.
struct StreamMap {
  std::unordered_map<std::uint32_t, DataSender> entries;
};

}  // namespace detail

namespace {

using detail::Channel;
using detail::SessionCore;
using detail::StreamImpl;
using IncomingBox = detail::Mailbox<std::optional<MuxStream>>;
using ControlBox = detail::Mailbox<ControlMessage>;

// Queues a frame of the session's own, waiting while the channel is full.
// False once the session can no longer send.
asio::awaitable<bool> queue_frame(SessionCore& core, Frame frame) {
  if (core.try_queue(frame)) co_return !core.closed();
  if (core.closed()) co_return false;
  auto [ec] = co_await core.frames().async_send(std::move(frame), use_tuple);
  co_return !ec && !core.closed();
}

// The same for the handle's operations: throws SessionShutdown.
asio::awaitable<void> queue_or_throw(std::shared_ptr<SessionCore> core, Frame frame) {
  if (!core->try_queue(frame)) {
    if (core->closed()) throw ProtocolError::session_shutdown();
    auto [ec] = co_await core->frames().async_send(std::move(frame), use_tuple);
    if (ec && !core->closed()) throw boost::system::system_error(asio::error::operation_aborted);
    if (ec) throw ProtocolError::session_shutdown();
  }
  // Queued is success: whether the writer still gets to it is not this
  // caller's to know.
}

// ---------------------------------------------------------------------------
// Writer task

// Drops the first `n` bytes of a gathered write.
void drop_front(std::vector<asio::const_buffer>& buffers, std::size_t n) {
  std::size_t i = 0;
  while (i < buffers.size() && n >= buffers[i].size()) n -= buffers[i++].size();
  buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(i));
  if (n > 0 && !buffers.empty()) buffers.front() += n;
}

// Stopping: the reader closes the frame channel (a waiting receive ends) and
// shuts the socket down (a pending write fails); a writer that finds the
// session closed ends silently.
asio::awaitable<void> writer_task(std::shared_ptr<asio::ip::tcp::socket> socket,
                                  std::shared_ptr<SessionCore> core) {
  const std::size_t max_frames = core->config().max_batch_frames;
  const std::size_t max_bytes = core->config().max_batch_bytes;
  std::vector<Frame> batch;
  std::vector<std::array<std::uint8_t, FRAME_HEADER_LEN>> headers;
  std::vector<asio::const_buffer> buffers;
  batch.reserve(max_frames);
  headers.reserve(max_frames);
  buffers.reserve(2 * max_frames);
  std::optional<std::string> failure;

  for (;;) {
    auto [ec, first] = co_await core->frames().async_receive(use_tuple);
    if (ec || core->closed()) break;

    // Take what else is queued, so that one write carries several frames.
    std::size_t bytes = first.encoded_len();
    batch.push_back(std::move(first));
    Frame next;
    while (batch.size() < max_frames && bytes < max_bytes &&
           core->frames().try_receive(next) == detail::FrameChannel::Received::item) {
      bytes += next.encoded_len();
      batch.push_back(std::move(next));
    }

    headers.clear();
    buffers.clear();
    std::optional<ProtocolError> encode_error;
    try {
      for (const Frame& f : batch) headers.push_back(f.header());
    } catch (const ProtocolError& e) {
      encode_error = e;
    }
    if (encode_error) {
      failure = encode_error->message();
      break;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      buffers.emplace_back(headers[i].data(), headers[i].size());
      const Bytes& p = batch[i].payload;
      if (!p.empty()) buffers.emplace_back(p.data(), p.size());
    }

    // The socket is in non-blocking mode: what it takes now is written at
    // once, and only the rest waits for room.
    error_code wec = asio::error::would_block;
    std::size_t written = 0;
    if (socket->non_blocking()) written = asio::write(*socket, buffers, vx::transfer_all_at_once, wec);
    if (wec == asio::error::would_block || wec == asio::error::try_again) {
      drop_front(buffers, written);
      auto [aec, rest] = co_await asio::async_write(*socket, buffers, vx::transfer_all_at_once, use_tuple);
      wec = aec;
      written += rest;
    }
    batch.clear();
    if (core->closed()) break;
    if (wec) {
      failure = ProtocolError::io(wec).message();
      break;
    }
    if (written < bytes) {
      failure = ProtocolError::io_write_zero().message();
      break;
    }
  }
  // A writer that failed reports it, and nothing can be queued from now on.
  if (failure && core->close()) {
    vx::log::error(kTarget, fmt::format("write error: {}", *failure));
    vx::log::debug(kTarget, "writer task ended");
  }
}

// ---------------------------------------------------------------------------
// Reader task

enum class Outcome { ok, shutdown };

class Reader {
 public:
  Reader(std::shared_ptr<SessionCore> core, std::shared_ptr<detail::StreamMap> streams,
         std::shared_ptr<IncomingBox> incoming, std::shared_ptr<ControlBox> control)
      : core_(std::move(core)),
        streams_(std::move(streams)),
        incoming_(std::move(incoming)),
        control_(std::move(control)) {}

  asio::awaitable<void> run(std::shared_ptr<asio::ip::tcp::socket> socket);

 private:
  asio::awaitable<void> read_loop(asio::ip::tcp::socket& socket);
  asio::awaitable<Outcome> dispatch(Frame frame);
  void forget_dropped_streams();
  asio::awaitable<Outcome> on_data(Frame& frame);
  asio::awaitable<Outcome> open_stream(std::uint32_t id);
  asio::awaitable<void> deliver_data(std::uint32_t id, Bytes payload);
  void finish();

  std::shared_ptr<SessionCore> core_;
  std::shared_ptr<detail::StreamMap> streams_;
  std::shared_ptr<IncomingBox> incoming_;
  std::shared_ptr<ControlBox> control_;
};

asio::awaitable<void> Reader::run(std::shared_ptr<asio::ip::tcp::socket> socket) {
  asio::co_spawn(core_->executor(), writer_task(socket, core_), asio::detached);

  try {
    co_await read_loop(*socket);
  } catch (const std::exception& e) {
    vx::log::error(kTarget, fmt::format("read error: {}", e.what()));
  }

  vx::log::debug(kTarget, "reader task ended, cleaning up");
  // Nothing can be queued from here on, and the writer stops at once,
  // dropping what it has not written.
  core_->close();
  error_code ignored;
  socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  finish();
}

void Reader::finish() {
  incoming_->channel.finish();
  control_->channel.finish();
  incoming_.reset();
  control_.reset();
  // The handle may still share the map: the streams' reads end when both
  // have let go.
  streams_.reset();
}

asio::awaitable<void> Reader::read_loop(asio::ip::tcp::socket& socket) {
  FrameReader reader(FrameReader::kDefaultCapacity);
  const std::size_t read_chunk = pooled_block_size(kReadChunkClass);
  for (;;) {
    std::optional<Frame> frame;
    try {
      frame = reader.next();
    } catch (const ProtocolError& e) {
      vx::log::error(kTarget, fmt::format("read error: {}", e.message()));
      co_return;
    }
    if (frame) {
      if (core_->has_dropped()) forget_dropped_streams();
      if (co_await dispatch(std::move(*frame)) == Outcome::shutdown) {
        vx::log::debug(kTarget, "session shutting down");
        co_return;
      }
      continue;
    }
    if (reader.finished()) co_return;  // input ended on a frame boundary

    // A fresh block only between frames: a frame begun in this block already
    // has room for its rest (the decoder made it), and moving its bytes to a
    // new block would copy them.
    if (reader.buffer().size() < FRAME_HEADER_LEN && reader.buffer().spare_capacity() < kMinReadRoom) {
      reader.buffer().reserve(read_chunk);
    }
    const auto space = reader.read_space();
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
    if (ec == asio::error::eof) {
      reader.end_of_input();
      continue;
    }
    if (ec) {
      reader.fail();
      vx::log::error(kTarget, fmt::format("read error: {}", ProtocolError::io(ec).message()));
      co_return;
    }
    reader.commit(n);
  }
}

void Reader::forget_dropped_streams() {
  for (auto& [id, weak] : core_->take_dropped()) {
    // Only the entry of that very stream goes: a newer stream may have
    // reused the id since.
    auto stream = weak.lock();
    auto it = streams_->entries.find(id);
    if (stream && it != streams_->entries.end() && it->second.get() == stream.get()) streams_->entries.erase(it);
  }
}

asio::awaitable<Outcome> Reader::dispatch(Frame frame) {
  switch (frame.frame_type) {
    case FrameType::Data:
      co_return co_await on_data(frame);

    case FrameType::WindowUpdate:
      if (auto increment = frame.window_increment()) {
        if (trace_on()) {
          vx::log::trace(kTarget, "received window update",
                         {vx::log::field("stream_id", frame.stream_id), vx::log::field("increment", *increment)});
        }
        // The window belongs to the stream, so this reaches streams whose
        // map entry the peer's FIN has already removed.
        core_->raise_window(frame.stream_id, *increment);
      }
      co_return Outcome::ok;

    case FrameType::Ping:
      if (frame.has(FrameFlags::PONG)) {
        vx::log::trace(kTarget, "received pong");
        co_return Outcome::ok;
      }
      if (auto ping_id = frame.ping_id()) {
        if (trace_on()) vx::log::trace(kTarget, "received ping, sending pong", {vx::log::field("ping_id", *ping_id)});
        if (!co_await queue_frame(*core_, Frame::pong(*ping_id))) co_return Outcome::shutdown;
      }
      co_return Outcome::ok;

    case FrameType::GoAway:
      vx::log::debug(kTarget, "received GoAway, ending session");
      co_return Outcome::shutdown;

    case FrameType::Control: {
      std::optional<ControlMessage> message;
      try {
        message = ControlMessage::from_frame(frame);
      } catch (const ProtocolError& e) {
        vx::log::error(kTarget, fmt::format("frame dispatch error: {}", e.message()));
        co_return Outcome::ok;
      }
      if (!co_await control_->deliver(std::move(*message))) co_return Outcome::shutdown;
      co_return Outcome::ok;
    }
  }
  co_return Outcome::ok;
}

asio::awaitable<Outcome> Reader::on_data(Frame& frame) {
  const std::uint32_t id = frame.stream_id;
  const FrameFlags flags = frame.flags;
  if (flags.contains(FrameFlags::SYN)) {
    if (flags.contains(FrameFlags::ACK)) {
      if (trace_on()) vx::log::trace(kTarget, "received SYN+ACK", {vx::log::field("stream_id", id)});
      co_return Outcome::ok;
    }
    co_return co_await open_stream(id);
  }
  if (flags.contains(FrameFlags::RST)) {
    vx::log::debug(kTarget, "received RST, removing stream", {vx::log::field("stream_id", id)});
    // Marked before the entry goes, so a read that ends on it sees the reset.
    core_->mark_peer_reset(id);
    streams_->entries.erase(id);
    co_return Outcome::ok;
  }
  if (flags.contains(FrameFlags::FIN)) {
    vx::log::debug(kTarget, "received FIN", {vx::log::field("stream_id", id)});
    streams_->entries.erase(id);
    co_return Outcome::ok;
  }
  if (frame.payload.empty()) co_return Outcome::ok;
  co_await deliver_data(id, std::move(frame.payload));
  co_return Outcome::ok;
}

asio::awaitable<Outcome> Reader::open_stream(std::uint32_t id) {
  if (trace_on()) vx::log::trace(kTarget, "received SYN, creating new stream", {vx::log::field("stream_id", id)});
  auto impl = std::make_shared<StreamImpl>(id, core_);
  core_->register_stream(impl);
  std::optional<MuxStream> stream(std::in_place, impl);
  // A reused id replaces the earlier entry; that stream's reads then end.
  streams_->entries.insert_or_assign(id, detail::DataSender(std::move(impl)));

  if (!co_await queue_frame(*core_, Frame::syn_ack(id))) co_return Outcome::shutdown;
  if (!co_await incoming_->deliver(std::move(stream))) co_return Outcome::shutdown;
  co_return Outcome::ok;
}

asio::awaitable<void> Reader::deliver_data(std::uint32_t id, Bytes payload) {
  auto it = streams_->entries.find(id);
  if (it == streams_->entries.end()) {
    if (trace_on()) vx::log::trace(kTarget, "data for unknown stream, ignoring", {vx::log::field("stream_id", id)});
    co_return;
  }
  // Only this task changes the map, so the entry outlives the wait below.
  StreamImpl* s = it->second.get();
  bool delivered = s->data.try_send(payload);
  if (!delivered) {
    // Full (wait for room) or the stream is gone (fails at once).
    auto [ec] = co_await s->data.async_send(std::move(payload), use_tuple);
    delivered = !ec;
  }
  if (!delivered) {
    vx::log::warn(kTarget, "stream receiver dropped", {vx::log::field("stream_id", id)});
    streams_->entries.erase(id);
  }
}

asio::awaitable<void> run_reader(std::shared_ptr<Reader> reader, std::shared_ptr<asio::ip::tcp::socket> socket) {
  co_await reader->run(std::move(socket));
}

}  // namespace

// ---------------------------------------------------------------------------
// Receivers

IncomingReceiver::IncomingReceiver() noexcept : ended_(true) {}
IncomingReceiver::IncomingReceiver(std::shared_ptr<Box> box) noexcept : box_(std::move(box)) {}
IncomingReceiver::IncomingReceiver(IncomingReceiver&& other) noexcept
    : box_(std::move(other.box_)), ended_(std::exchange(other.ended_, true)) {}
IncomingReceiver& IncomingReceiver::operator=(IncomingReceiver&& other) noexcept {
  if (this != &other) {
    if (box_) box_->channel.close();
    box_ = std::move(other.box_);
    ended_ = std::exchange(other.ended_, true);
  }
  return *this;
}
IncomingReceiver::~IncomingReceiver() {
  if (box_) box_->channel.close();
}

asio::awaitable<std::optional<MuxStream>> IncomingReceiver::recv() {
  if (!box_ || ended_) co_return std::nullopt;
  auto box = box_;
  auto item = co_await box->receive(ended_);
  if (!item) co_return std::nullopt;
  co_return std::move(*item);
}

ControlReceiver::ControlReceiver() noexcept : ended_(true) {}
ControlReceiver::ControlReceiver(std::shared_ptr<Box> box) noexcept : box_(std::move(box)) {}
ControlReceiver::ControlReceiver(ControlReceiver&& other) noexcept
    : box_(std::move(other.box_)), ended_(std::exchange(other.ended_, true)) {}
ControlReceiver& ControlReceiver::operator=(ControlReceiver&& other) noexcept {
  if (this != &other) {
    if (box_) box_->channel.close();
    box_ = std::move(other.box_);
    ended_ = std::exchange(other.ended_, true);
  }
  return *this;
}
ControlReceiver::~ControlReceiver() {
  if (box_) box_->channel.close();
}

asio::awaitable<std::optional<ControlMessage>> ControlReceiver::recv() {
  if (!box_ || ended_) co_return std::nullopt;
  auto box = box_;
  co_return co_await box->receive(ended_);
}

// ---------------------------------------------------------------------------
// Session

namespace {

struct DefaultThreads {
  std::mutex mutex;
  asio::any_io_executor io;
  std::vector<asio::any_io_executor> streams;
  bool start_on_io = false;
};

DefaultThreads& default_threads() {
  static DefaultThreads* d = new DefaultThreads;  // never destroyed: sessions may outlive main
  return *d;
}

}  // namespace

void set_default_session_threads(asio::any_io_executor io, std::vector<asio::any_io_executor> streams,
                                 bool start_on_io) {
  auto& d = default_threads();
  std::lock_guard lock(d.mutex);
  d.io = std::move(io);
  d.streams = std::move(streams);
  d.start_on_io = start_on_io;
}

Session Session::create(asio::ip::tcp::socket transport, SessionRole role, const SessionConfig& given) {
  SessionConfig config = given;
  {
    auto& d = default_threads();
    std::lock_guard lock(d.mutex);
    if (!config.io) config.io = d.io;
    if (config.streams.empty() && !d.streams.empty()) {
      config.streams = d.streams;
      config.streams_start_on_io = d.start_on_io;
    }
  }
  const asio::any_io_executor own = transport.get_executor();
  if (config.streams.empty()) config.streams.push_back(own);
  if (!config.io || (config.io != own && !vx::move_socket(transport, config.io))) config.io = own;
  const asio::any_io_executor ex = config.io;

  // Reader and writer may use the socket at the same time (their context
  // may have several threads); with the non-blocking mode set up front
  // neither changes the socket object's state afterwards. Frames are gathered into large
  // writes, so small ones need not wait for Nagle's algorithm either.
  error_code ignored;
  transport.non_blocking(true, ignored);
  transport.set_option(asio::ip::tcp::no_delay(true), ignored);

  Session s;
  s.core_ = std::make_shared<SessionCore>(ex, config);
  s.next_stream_id_ = std::make_shared<std::atomic<std::uint32_t>>(static_cast<std::uint32_t>(role) + 1);
  s.streams_ = std::make_shared<detail::StreamMap>();
  auto incoming = std::make_shared<IncomingBox>(ex, config.incoming_capacity);
  auto control = std::make_shared<ControlBox>(ex, config.control_capacity);
  s.incoming_rx_ = IncomingReceiver(incoming);
  s.control_rx_ = ControlReceiver(control);
  s.role_ = role;

  auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(transport));
  auto reader = std::make_shared<Reader>(s.core_, s.streams_, std::move(incoming), std::move(control));
  asio::co_spawn(ex, run_reader(std::move(reader), std::move(socket)), asio::detached);
  return s;
}

Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

asio::awaitable<void> Session::send_control(ControlMessage message) const {
  Frame frame = Frame::control(message);
  co_await queue_or_throw(core_, std::move(frame));
}

asio::awaitable<std::optional<ControlMessage>> Session::recv_control() { co_return co_await control_rx_.recv(); }

ControlReceiver Session::take_control_rx() { return std::exchange(control_rx_, ControlReceiver{}); }

IncomingReceiver Session::take_incoming_rx() { return std::exchange(incoming_rx_, IncomingReceiver{}); }

asio::awaitable<void> Session::go_away(std::string reason) const {
  const std::uint32_t next = next_stream_id_->load(std::memory_order_acquire);
  const std::uint32_t last = next >= 2 ? next - 2 : 0;
  co_await queue_or_throw(core_, Frame::go_away(last, reason));
}

}  // namespace orvelline
