// One client connection: the socket, the output queue, its streams and what
// the client sent on them, the connection's end.
#include "tools/test_gateway/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/transfer.hpp"

#include <span>
#include <tuple>

namespace vx::test_gateway {

// Linger on with a zero timeout makes close send RST instead of FIN. Errors from both calls are
// ignored.
void reset_socket(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.set_option(asio::socket_base::linger(true, 0), ec);
  sock.close(ec);
}

// ---------------------------------------------------------------------------
// The socket.

template <typename T>
awaitable<T> Client::io(tcp::socket& s, awaitable<T> op) {
  // On the gateway's own executor the operation is awaited in place. Otherwise it runs on the
  // socket's executor, and its result is awaited from here.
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
    // f runs where the socket lives. Then f, with whatever it captured, is posted back to the
    // gateway's executor so that it is destroyed there, while self keeps the Client alive
    // throughout.
    f();
    const auto home = self->ex;
    asio::post(home, [f = std::move(f), self = std::move(self)] {});
  });
}

awaitable<std::tuple<boost::system::error_code, std::size_t>> Client::read_some(tcp::socket& s,
                                                                                std::span<std::uint8_t> room) {
  co_return co_await io(s, [](tcp::socket& so, std::span<std::uint8_t> r)
                               -> awaitable<std::tuple<boost::system::error_code, std::size_t>> {
    // With nothrow, failures come back as the error_code in the tuple rather than as exceptions.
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
  // Frames are dropped once the connection is closed or ending. out_stream_bytes counts only
  // visitor Data bytes, for queue_limit. out_bytes counts everything: a 1000-byte Data frame adds
  // 1000 + FRAME_HEADER_LEN, while raw bytes add only their own size.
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
  // The length field matches the payload actually sent, while version, type and flags are taken
  // exactly as given.
  o.header = raw_header(version, type, flags, sid, payload.size());
  o.payload = std::move(payload);
  push_out(std::move(o));
}

// A message that cannot be encoded is logged, and false is returned instead of throwing.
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
  // Sent on stream 0 with no flags and the current protocol version. The text is not validated.
  push_frame_raw(ov::PROTOCOL_VERSION, static_cast<std::uint8_t>(ov::FrameType::Control), 0, 0,
                 ov::Bytes::copy_from(text));
}

// ---------------------------------------------------------------------------
// Streams.

void Client::remove_stream(const std::shared_ptr<Stream>& s) {
  // dead makes removal happen once. The notifies wake the stream's waiting coroutines so that they
  // see dead and stop.
  if (s->dead) return;
  s->dead = true;
  streams.erase(s->id);
  gw.sub(C::streams_open);
  s->wq_ready.notify();
  s->moved_sig.notify();
}

void Client::reset_stream(const std::shared_ptr<Stream>& s, bool tell_client) {
  if (s->dead) return;
  if (tell_client) {
    push(ov::Frame::rst(s->id));
    gw.add(C::rsts_sent);
  }
  // The visitor's socket is reset on whichever thread owns it.
  io_later(s->sock, [s] { reset_socket(s->sock); });
  remove_stream(s);
}

void Client::maybe_finish(const std::shared_ptr<Stream>& s) {
  // A stream closes gracefully only when both directions are done.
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
  // Sequence numbers stay stable as old entries fall off. For example, with 3 dropped and 5 held,
  // the newest record is number 3 + 5 - 1 = 7.
  return stream_log_dropped + stream_log.size() - 1;
}

StreamRecord* TestGateway::Impl::stream_record(std::uint64_t seq) {
  // A record that has been dropped, or one not yet made, yields null. With 3 dropped, number 2
  // gives null and number 4 gives stream_log[1].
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
  // Frames carrying neither flags nor payload leave no trace.
  if (!flagged && f.payload.empty()) return;
  auto it = stream_records.find(f.stream_id);
  if (it == stream_records.end()) {
    if (!flagged) return;  // data for a stream we never opened: counted elsewhere
    // A flagged frame on an unknown stream gets a record with an empty tunnel id.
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
// The connection's end.

awaitable<bool> Client::sleep(std::chrono::milliseconds d) {
  // self keeps the Client alive while suspended. Expired entries are pruned on each call, so
  // sleeps does not grow without bound.
  auto self = shared_from_this();
  auto timer = std::make_shared<asio::steady_timer>(ex);
  std::erase_if(sleeps, [](const auto& w) { return w.expired(); });
  sleeps.push_back(timer);
  timer->expires_after(d);
  co_await timer->async_wait(nothrow);
  // end() cancels the timer early, and then the result is false.
  co_return open && !shut_after_flush;
}

void Client::end_after_flush(const std::string& reason) {
  // The flags set below make push_out refuse new frames. The notifies let the writer flush and
  // release stalled waiters.
  if (!open || shut_after_flush) return;
  draining = true;
  shut_after_flush = true;
  end_reason_pending = reason;
  out_ready.notify();
  stall_sig.notify();
  auto self = shared_from_this();
  // After 5 seconds the connection is ended anyway. If end() ran first, it cancelled grace and set
  // open to false, so this call does nothing.
  gw.spawn([self]() -> awaitable<void> {
    self->grace.expires_after(std::chrono::seconds(5));
    co_await self->grace.async_wait(nothrow);
    // end_reason_pending is read when the timer fires, not when the coroutine was spawned.
    self->end(self->end_reason_pending, false);
  });
}

void Client::end(const std::string& reason, bool tcp_reset) {
  // The open flag makes this run once. keep holds the Client for the socket step posted to another
  // thread.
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
  // The loop walks a copy, because reset_stream erases from streams.
  auto doomed = streams;
  for (auto& [sid, s] : doomed) reset_stream(s, false);
  auto ts = tunnels;
  for (auto& t : ts) gw.close_tunnel(t, "client connection ended");
  for (auto& [pid, p] : pings) p->timer.cancel();
  const auto before = gw.held.size();
  // Held requests are dropped if they belong to this client or their client is already gone, and
  // the counter falls by exactly the number removed.
  std::erase_if(gw.held, [&](const HeldRequest& h) {
    const auto c = h.client.lock();
    return !c || c.get() == this;
  });
  gw.sub(C::requests_held, before - gw.held.size());
  grace.cancel();
  for (auto& w : sleeps) {
    if (auto t = w.lock()) t->cancel();
  }
  // Waiters on these signals wake and see the connection closed.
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
