// One client connection: the session's reader and writer, the frames the
// client sends, the connection's end.
#include "tools/test_gateway/client.hpp"

#include <boost/asio/write.hpp>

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
  reset_socket(s->sock);
  remove_stream(s);
}

void Client::maybe_finish(const std::shared_ptr<Stream>& s) {
  if (s->dead || !s->read_done || !s->write_done) return;
  boost::system::error_code ec;
  s->sock.close(ec);
  remove_stream(s);
}

// ---------------------------------------------------------------------------
// The session's reader and writer.

awaitable<void> Client::reader() {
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
        gw.protocol_error("client " + std::to_string(id) + ": " + e.message());
        push(ov::Frame::go_away(last_stream_id, "protocol error"));
        end_after_flush("protocol error: " + e.message());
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

awaitable<void> Client::writer() {
  auto self = shared_from_this();
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(2 * kGatherFrames);
  while (open) {
    if (out.empty()) {
      if (shut_after_flush) {
        boost::system::error_code ec;
        sock.shutdown(tcp::socket::shutdown_send, ec);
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
    auto [ec, n] = co_await asio::async_write(sock, bufs, nothrow);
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
  if (tcp_reset) {
    reset_socket(sock);
  } else {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
  auto doomed = streams;
  for (auto& [sid, s] : doomed) reset_stream(s, false);
  auto ts = tunnels;
  for (auto& t : ts) gw.close_tunnel(t, "client connection ended");
  for (auto& [pid, p] : pings) p->timer.cancel();
  grace.cancel();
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
