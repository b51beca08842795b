// One client connection's session: the reader (on this thread, or with a
// pump on the socket's own I/O thread), the writer, and the frames the client
// sends.
#include "tools/test_gateway/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "common/channel.hpp"

#include <span>
#include <tuple>

namespace vx::test_gateway {

namespace {

// Gathered into one write at most.
constexpr std::size_t kGatherFrames = 64;
constexpr std::size_t kGatherBytes = 4u * 1024 * 1024;
// Output other than stream bytes (window updates, pongs, answers, injected
// bytes) that may queue up before we stop reading from the client, so that a
// client that sends but never reads cannot grow our memory without bound.
// Stream bytes do not count: the visitors' readers already wait for room,
// and pausing our reader for them could deadlock with a client whose reader
// waits for room to answer us.
constexpr std::size_t kOutputSlack = 32u * 1024 * 1024;

}  // namespace

// ---------------------------------------------------------------------------
// The session's reader and writer.

awaitable<void> Client::reader() {
  if (sock.get_executor() != ex) {
    co_await pumped_reader();
    co_return;
  }
  auto self = shared_from_this();
  ov::FrameReader frames(gw.opts.read_size);
  std::vector<std::uint8_t> discard;
  while (open) {
    if (!draining) {
      while (open && stalled && !draining) co_await stall_sig.wait();
      while (open && !draining && out_bytes - out_stream_bytes > kOutputSlack) co_await out_space.wait();
      if (!open) break;
      try {
        while (open && !draining && !stalled) {
          auto f = frames.next();
          if (!f) break;
          gw.add(C::frames_from_client);
          dispatch(*f);
        }
      } catch (const ov::ProtocolError& e) {
        malformed(e.message());
      }
      if (!open) break;
      if (!draining && frames.finished()) {
        end("the client closed the connection", false);
        break;
      }
      if (stalled && !draining) continue;
    }
    // Once ending, what the client still sends is read and dropped until it
    // closes the connection.
    std::span<std::uint8_t> space;
    if (draining) {
      discard.resize(64 * 1024);
      space = discard;
    } else {
      space = frames.read_space();
    }
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(space.data(), space.size()), nothrow);
    if (!open) break;
    if (ec == asio::error::eof) {
      if (draining) {
        end(end_reason_pending, false);
        break;
      }
      frames.end_of_input();
    } else if (ec) {
      end(draining ? end_reason_pending : "read error: " + ec.message(), false);
      break;
    } else if (!draining) {
      frames.commit(n);
    }
  }
}

void Client::malformed(const std::string& what) {
  gw.protocol_error("client " + std::to_string(id) + ": " + what);
  push(ov::Frame::go_away(last_stream_id, "protocol error"));
  end_after_flush("protocol error: " + what);
}

// ---------------------------------------------------------------------------
// The reader when the socket has an I/O thread of its own: that thread reads
// and decodes, and hands the frames of each read over in one batch; this
// thread dispatches them. A stalled or ending reader stops taking batches,
// so the pump stops reading once a few are queued.

namespace {

struct ReadBatch {
  enum class End { none, clean, failed, malformed };
  std::vector<ov::Frame> frames;
  End end = End::none;
  std::string error;  // failed: the read error; malformed: the decoder's
};
using BatchChannel = vx::Channel<ReadBatch>;
constexpr std::size_t kQueuedBatches = 8;

std::size_t batch_bytes(const ReadBatch& b) {
  std::size_t n = 0;
  for (const auto& f : b.frames) n += f.encoded_len();
  return n;
}

// On the socket's executor; touches only the socket and its own decoder.
// After a malformed frame it reads and drops what comes until the end.
awaitable<void> read_pump(std::shared_ptr<Client> client, std::shared_ptr<BatchChannel> out) {
  // The connection is let go of on its own thread, never on the I/O thread.
  struct Hold {
    std::shared_ptr<Client> c;
    ~Hold() {
      const auto home = c->ex;
      asio::post(home, [c = std::move(c)] {});
    }
  } hold{std::move(client)};
  Client* self = hold.c.get();
  ov::FrameReader frames(self->gw.opts.read_size);
  std::vector<std::uint8_t> discard;
  bool broken = false;
  for (;;) {
    ReadBatch batch;
    if (!broken) {
      try {
        while (auto f = frames.next()) batch.frames.push_back(std::move(*f));
        if (frames.finished()) batch.end = ReadBatch::End::clean;
      } catch (const ov::ProtocolError& e) {
        batch.end = ReadBatch::End::malformed;
        batch.error = e.message();
        broken = true;
      }
    }
    if (!batch.frames.empty() || batch.end != ReadBatch::End::none) {
      const bool last = batch.end == ReadBatch::End::clean;
      auto [ec] = co_await out->async_send(std::move(batch), nothrow);
      if (ec || last) co_return;
    }
    std::span<std::uint8_t> space;
    if (broken) {
      discard.resize(64 * 1024);
      space = discard;
    } else {
      space = frames.read_space();
    }
    auto [ec, n] = co_await self->sock.async_read_some(asio::buffer(space.data(), space.size()), nothrow);
    if (ec == asio::error::eof && !broken) {
      frames.end_of_input();
    } else if (ec) {
      ReadBatch end;
      end.end = ec == asio::error::eof ? ReadBatch::End::clean : ReadBatch::End::failed;
      end.error = ec.message();
      co_await out->async_send(std::move(end), nothrow);
      co_return;
    } else if (!broken) {
      frames.commit(n);
    }
  }
}

}  // namespace

awaitable<void> Client::pumped_reader() {
  auto self = shared_from_this();
  auto batches = std::make_shared<BatchChannel>(ex, kQueuedBatches, kQueuedBatches * gw.opts.read_size, &batch_bytes);
  asio::co_spawn(sock.get_executor(), read_pump(self, batches), asio::detached);
  std::deque<ov::Frame> pending;
  ReadBatch::End finish = ReadBatch::End::none;
  std::string error;
  while (open) {
    if (!draining) {
      while (open && stalled && !draining) co_await stall_sig.wait();
      while (open && !draining && out_bytes - out_stream_bytes > kOutputSlack) co_await out_space.wait();
      if (!open) break;
      while (open && !draining && !stalled && !pending.empty()) {
        ov::Frame f = std::move(pending.front());
        pending.pop_front();
        gw.add(C::frames_from_client);
        dispatch(f);
      }
      if (!open) break;
      if (!draining && pending.empty()) {
        if (finish == ReadBatch::End::malformed) {
          malformed(error);
          finish = ReadBatch::End::none;
        } else if (finish == ReadBatch::End::clean) {
          end("the client closed the connection", false);
          break;
        } else if (finish == ReadBatch::End::failed) {
          end("read error: " + error, false);
          break;
        }
      }
      if (!draining && (stalled || !pending.empty())) continue;
    }
    if (draining) {
      // Once ending, what the client still sends is dropped until it closes
      // the connection.
      pending.clear();
      if (finish == ReadBatch::End::clean || finish == ReadBatch::End::failed) {
        end(end_reason_pending, false);
        break;
      }
    }
    auto [ec, batch] = co_await batches->async_receive(nothrow);
    if (!open) break;
    if (ec) {
      end(draining ? end_reason_pending : "read error: " + ec.message(), false);
      break;
    }
    for (auto& f : batch.frames) pending.push_back(std::move(f));
    if (batch.end != ReadBatch::End::none) {
      finish = batch.end;
      error = std::move(batch.error);
    }
  }
  batches->close();
}

awaitable<void> Client::writer() {
  auto self = shared_from_this();
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(2 * kGatherFrames);
  while (open) {
    if (out.empty()) {
      if (shut_after_flush) {
        io_later(sock, [self] {
          boost::system::error_code ec;
          self->sock.shutdown(tcp::socket::shutdown_send, ec);
        });
        break;
      }
      co_await out_ready.wait();
      continue;
    }
    bufs.clear();
    std::size_t count = 0, bytes = 0;
    for (const auto& o : out) {
      if (count == kGatherFrames || bytes >= kGatherBytes) break;
      if (o.has_header) bufs.emplace_back(o.header.data(), o.header.size());
      if (!o.payload.empty()) bufs.emplace_back(o.payload.data(), o.payload.size());
      ++count;
      bytes += o.payload.size();
    }
    auto [ec, n] = co_await write_all(sock, bufs);
    if (ec) {
      end("write error: " + ec.message(), false);
      break;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const auto& o = out.front();
      out_stream_bytes -= o.stream_bytes;
      out_bytes -= o.payload.size() + (o.has_header ? ov::FRAME_HEADER_LEN : 0);
      out.pop_front();
    }
    out_space.notify();
  }
  out.clear();
  out_stream_bytes = 0;
  out_bytes = 0;
}

void Client::dispatch(ov::Frame& f) {
  switch (f.frame_type) {
    case ov::FrameType::Data:
      on_data(f);
      return;
    case ov::FrameType::WindowUpdate:
      // We never wait for the client's window (see the top of client.hpp).
      gw.add(C::window_updates_received);
      return;
    case ov::FrameType::Ping:
      if (f.has(ov::FrameFlags::PONG)) {
        const auto pid = f.ping_id();
        auto it = pid ? pings.find(*pid) : pings.end();
        if (it == pings.end()) {
          gw.protocol_error("client " + std::to_string(id) + ": pong for a ping we did not send");
          return;
        }
        gw.add(C::pongs_received);
        it->second->answered = true;
        it->second->answered_at = Clock::now();
        it->second->timer.cancel();
      } else if (const auto pid = f.ping_id()) {
        gw.add(C::pings_answered);
        push(ov::Frame::pong(*pid));
      }
      return;
    case ov::FrameType::GoAway: {
      const std::string reason(f.go_away_reason().value_or(""));
      const auto last = f.go_away_last_stream_id();
      gw.publish([&] {
        auto& r = gw.client_records[id];
        r.goaway_reasons.push_back(reason);
        r.goaway_last_stream_id = last;
      });
      ojson e;
      e["event"] = "goaway_received";
      e["client"] = id;
      e["reason"] = reason;
      gw.event(e);
      end_after_flush("goaway from the client: " + reason);
      return;
    }
    case ov::FrameType::Control:
      on_control(f);
      return;
  }
}

void Client::on_data(ov::Frame& f) {
  note_client_frame(f);
  const auto sid = f.stream_id;
  auto it = streams.find(sid);
  std::shared_ptr<Stream> s = it == streams.end() ? nullptr : it->second;
  if (f.has(ov::FrameFlags::SYN)) {
    if (f.has(ov::FrameFlags::ACK)) {
      gw.add(C::syn_acks_received);
      if (s) s->acked = true;
      return;
    }
    // Only the gateway opens streams.
    gw.protocol_error("client " + std::to_string(id) + ": the client opened stream " + std::to_string(sid));
    push(ov::Frame::rst(sid));
    gw.add(C::rsts_sent);
    return;
  }
  if (f.has(ov::FrameFlags::RST)) {
    gw.add(C::rsts_received);
    if (s) reset_stream(s, false);
    else gw.add(C::unknown_stream_frames);
    return;
  }
  if (f.has(ov::FrameFlags::FIN)) {
    gw.add(C::fins_received);
    if (s && !s->client_fin) {
      s->client_fin = true;
      s->wq_ready.notify();
    } else if (!s) {
      gw.add(C::unknown_stream_frames);
    }
    return;
  }
  const std::size_t n = f.payload.size();
  if (n == 0) return;
  gw.add(C::bytes_from_client, n);
  if (!s || s->client_fin) {
    gw.add(C::unknown_stream_frames);
    return;
  }
  if (static_cast<std::int64_t>(n) > s->client_window) {
    gw.add(C::flow_violations);
    gw.protocol_error("client " + std::to_string(id) + ": flow control window exceeded on stream " +
                      std::to_string(sid));
    reset_stream(s, true);
    return;
  }
  s->client_window -= static_cast<std::int64_t>(n);
  s->wq.push_back(n < kCopyBelow ? ov::Bytes::copy_from(f.payload.span()) : std::move(f.payload));
  s->wq_ready.notify();
}

}  // namespace vx::test_gateway
