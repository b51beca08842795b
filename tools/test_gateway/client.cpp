// One client connection: the session's reader and writer, the frames the
// client sends, the connection's end.
#include "tools/test_gateway/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/channel.hpp"
#include "common/transfer.hpp"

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

void reset_socket(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.set_option(asio::socket_base::linger(true, 0), ec);
  sock.close(ec);
}

// ---------------------------------------------------------------------------
// The socket.

template <typename T>
awaitable<T> Client::io(tcp::socket& s, awaitable<T> op) {
  if (s.get_executor() == ex) co_return co_await std::move(op);
  co_return co_await asio::co_spawn(s.get_executor(), std::move(op), asio::use_awaitable);
}

void Client::io_later(tcp::socket& s, std::function<void()> f) {
  if (s.get_executor() == ex) {
    f();
    return;
  }
  // What `f` holds is let go of on the gateway's thread, never on the I/O
  // thread; the connection stays alive meanwhile.
  asio::post(s.get_executor(), [f = std::move(f), self = shared_from_this()]() mutable {
    f();
    const auto home = self->ex;
    asio::post(home, [f = std::move(f), self = std::move(self)] {});
  });
}

awaitable<std::tuple<boost::system::error_code, std::size_t>> Client::read_some(tcp::socket& s,
                                                                                std::span<std::uint8_t> room) {
  co_return co_await io(s, [](tcp::socket& so, std::span<std::uint8_t> r)
                               -> awaitable<std::tuple<boost::system::error_code, std::size_t>> {
    co_return co_await so.async_read_some(asio::buffer(r.data(), r.size()), nothrow);
  }(s, room));
}

awaitable<std::tuple<boost::system::error_code, std::size_t>> Client::write_all(
    tcp::socket& s, const std::vector<asio::const_buffer>& bufs) {
  co_return co_await io(s, [](tcp::socket& so, const std::vector<asio::const_buffer>& b)
                               -> awaitable<std::tuple<boost::system::error_code, std::size_t>> {
    co_return co_await asio::async_write(so, b, vx::transfer_all_at_once, nothrow);
  }(s, bufs));
}

// ---------------------------------------------------------------------------
// Output.

void Client::push_out(OutFrame o) {
  if (!open || shut_after_flush) return;
  out_stream_bytes += o.stream_bytes;
  out_bytes += o.payload.size() + (o.has_header ? ov::FRAME_HEADER_LEN : 0);
  out.push_back(std::move(o));
  gw.add(C::frames_to_client);
  out_ready.notify();
}

void Client::push(ov::Frame f, std::size_t stream_bytes) {
  OutFrame o;
  o.header = f.header();
  o.payload = std::move(f.payload);
  o.stream_bytes = stream_bytes;
  push_out(std::move(o));
}

void Client::push_raw(ov::Bytes bytes) {
  OutFrame o;
  o.has_header = false;
  o.payload = std::move(bytes);
  push_out(std::move(o));
}

void Client::push_frame_raw(std::uint8_t version, std::uint8_t type, std::uint16_t flags, std::uint32_t sid,
                            ov::Bytes payload) {
  OutFrame o;
  o.header = raw_header(version, type, flags, sid, payload.size());
  o.payload = std::move(payload);
  push_out(std::move(o));
}

bool Client::send_control(const ov::ControlMessage& m) {
  try {
    push(ov::Frame::control(m));
    return true;
  } catch (const std::exception& e) {
    gw.log(std::string("cannot send ") + std::string(m.kind_name()) + ": " + e.what());
    return false;
  }
}

void Client::send_control_text(const std::string& text) {
  push_frame_raw(ov::PROTOCOL_VERSION, static_cast<std::uint8_t>(ov::FrameType::Control), 0, 0,
                 ov::Bytes::copy_from(text));
}

// ---------------------------------------------------------------------------
// Streams.

void Client::remove_stream(const std::shared_ptr<Stream>& s) {
  if (s->dead) return;
  s->dead = true;
  streams.erase(s->id);
  gw.sub(C::streams_open);
  s->wq_ready.notify();
}

void Client::reset_stream(const std::shared_ptr<Stream>& s, bool tell_client) {
  if (s->dead) return;
  if (tell_client) {
    push(ov::Frame::rst(s->id));
    gw.add(C::rsts_sent);
  }
  io_later(s->sock, [s] { reset_socket(s->sock); });
  remove_stream(s);
}

void Client::maybe_finish(const std::shared_ptr<Stream>& s) {
  if (s->dead || !s->read_done || !s->write_done) return;
  io_later(s->sock, [s] {
    boost::system::error_code ec;
    s->sock.close(ec);
  });
  remove_stream(s);
}

// ---------------------------------------------------------------------------
// What the client sent on its streams.

std::uint64_t TestGateway::Impl::add_stream_record(StreamRecord r) {
  stream_log.push_back(std::move(r));
  if (stream_log.size() > kStreamLogMax) {
    stream_log.pop_front();
    ++stream_log_dropped;
  }
  return stream_log_dropped + stream_log.size() - 1;
}

StreamRecord* TestGateway::Impl::stream_record(std::uint64_t seq) {
  if (seq < stream_log_dropped || seq - stream_log_dropped >= stream_log.size()) return nullptr;
  return &stream_log[seq - stream_log_dropped];
}

void Client::note_stream(std::uint32_t sid, const std::string& tunnel_id) {
  StreamRecord r;
  r.client_id = id;
  r.stream_id = sid;
  r.tunnel_id = tunnel_id;
  std::uint64_t seq = 0;
  gw.publish([&] { seq = gw.add_stream_record(std::move(r)); });
  stream_records[sid] = seq;
  // Streams ids only grow: the oldest entries are the ones whose records
  // have fallen off the log first.
  if (stream_records.size() > kStreamLogMax) stream_records.erase(stream_records.begin());
}

void Client::note_client_frame(const ov::Frame& f) {
  const bool flagged = !f.flags.empty();
  if (!flagged && f.payload.empty()) return;
  auto it = stream_records.find(f.stream_id);
  if (it == stream_records.end()) {
    if (!flagged) return;  // data for a stream we never opened: counted elsewhere
    note_stream(f.stream_id, "");
    it = stream_records.find(f.stream_id);
  }
  const std::uint64_t seq = it->second;
  if (!flagged) {
    // Payload bytes only: no waiter needs waking for these.
    std::lock_guard lk(gw.mu);
    if (auto* r = gw.stream_record(seq)) r->bytes += f.payload.size();
    return;
  }
  gw.publish([&] {
    if (auto* r = gw.stream_record(seq)) {
      r->flags.push_back(flags_text(f.flags));
      r->bytes += f.payload.size();
    }
  });
}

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

// ---------------------------------------------------------------------------
// The connection's end.

awaitable<bool> Client::sleep(std::chrono::milliseconds d) {
  auto self = shared_from_this();
  auto timer = std::make_shared<asio::steady_timer>(ex);
  std::erase_if(sleeps, [](const auto& w) { return w.expired(); });
  sleeps.push_back(timer);
  timer->expires_after(d);
  co_await timer->async_wait(nothrow);
  co_return open && !shut_after_flush;
}

void Client::end_after_flush(const std::string& reason) {
  if (!open || shut_after_flush) return;
  draining = true;
  shut_after_flush = true;
  end_reason_pending = reason;
  out_ready.notify();
  stall_sig.notify();
  auto self = shared_from_this();
  gw.spawn([self]() -> awaitable<void> {
    self->grace.expires_after(std::chrono::seconds(5));
    co_await self->grace.async_wait(nothrow);
    self->end(self->end_reason_pending, false);
  });
}

void Client::end(const std::string& reason, bool tcp_reset) {
  if (!open) return;
  auto keep = shared_from_this();
  open = false;
  io_later(sock, [keep, tcp_reset] {
    if (tcp_reset) {
      reset_socket(keep->sock);
    } else {
      boost::system::error_code ec;
      keep->sock.shutdown(tcp::socket::shutdown_both, ec);
      keep->sock.close(ec);
    }
  });
  auto doomed = streams;
  for (auto& [sid, s] : doomed) reset_stream(s, false);
  auto ts = tunnels;
  for (auto& t : ts) gw.close_tunnel(t, "client connection ended");
  for (auto& [pid, p] : pings) p->timer.cancel();
  const auto before = gw.held.size();
  std::erase_if(gw.held, [&](const HeldRequest& h) {
    const auto c = h.client.lock();
    return !c || c.get() == this;
  });
  gw.sub(C::requests_held, before - gw.held.size());
  grace.cancel();
  for (auto& w : sleeps) {
    if (auto t = w.lock()) t->cancel();
  }
  out_ready.notify();
  out_space.notify();
  stall_sig.notify();
  gw.live_clients.erase(id);
  gw.sub(C::clients_connected);
  gw.publish([&] {
    auto& r = gw.client_records[id];
    r.connected = false;
    r.end_reason = reason;
  });
  gw.log("client " + std::to_string(id) + " disconnected: " + reason);
  ojson e;
  e["event"] = "client_disconnected";
  e["client"] = id;
  e["reason"] = reason;
  gw.event(e);
}

}  // namespace vx::test_gateway
