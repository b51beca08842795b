// Tunnels' public ports and the visitor relay: every connection accepted on a
// public port becomes a stream on the client's session.
#include "tools/test_gateway/client.hpp"

#include "common/transfer.hpp"
#include "platform/os.hpp"
#include "platform/socket_move.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>

namespace vx::test_gateway {

namespace {

// Visitor-bound chunks gathered into one write at most.
constexpr std::size_t kGatherChunks = 16;

// Whether the gateway's thread, where visitors start, has been busy of late:
// a visitor that brings a request then moves its socket to an I/O thread as
// if it carried bulk, so that the gateway does not hold small requests to
// one core.
bool busy_turn() {
  thread_local vx::BusyWatch watch;
  return watch.take_turn(std::chrono::steady_clock::now(), vx::os::thread_cpu_time);
}

}  // namespace

std::shared_ptr<Tunnel> Client::open_tunnel(std::string tunnel_id, std::string subdomain,
                                            std::optional<std::string> url, const ov::TunnelRequest& req,
                                            std::string& error) {
  const auto& o = gw.opts;
  auto t = std::make_shared<Tunnel>(ex);
  boost::system::error_code ec;
  t->acceptor.open(gw.listen_ep.protocol(), ec);
  if (!ec) t->acceptor.bind(tcp::endpoint(gw.listen_ep.address(), 0), ec);
  if (!ec) t->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "could not open a public port: " + ec.message();
    return nullptr;
  }
  t->id = std::move(tunnel_id);
  t->subdomain = std::move(subdomain);
  t->client_id = id;
  const auto pub = t->acceptor.local_endpoint();
  if (url) {
    t->url = std::move(*url);
  } else {
    t->url = o.url_template;
    t->url = replace_all(t->url, "{subdomain}", t->subdomain);
    t->url = replace_all(t->url, "{host}", o.public_host);
    t->url = replace_all(t->url, "{port}", std::to_string(pub.port()));
    t->url = replace_all(t->url, "{tunnel_id}", t->id);
  }

  TunnelInfo info;
  info.tunnel_id = t->id;
  info.subdomain = t->subdomain;
  info.url = t->url;
  info.protocol = req.protocol;
  info.local_port = req.local_port;
  info.public_endpoint = to_endpoint(pub);
  info.client_id = id;
  gw.live_tunnels[t->id] = t;
  tunnels.push_back(t);
  gw.add(C::tunnels_open);
  gw.publish([&] { gw.tunnel_records.push_back(info); });
  ojson e;
  e["event"] = "tunnel_created";
  e["tunnel_id"] = info.tunnel_id;
  e["subdomain"] = info.subdomain;
  e["url"] = info.url;
  e["public"] = endpoint_text(pub);
  e["client"] = id;
  gw.event(e);
  return t;
}

void Client::serve_public_port(const std::shared_ptr<Tunnel>& t) {
  auto self = shared_from_this();
  gw.spawn([self, t]() -> awaitable<void> {
    while (t->open && self->open) {
      auto [aec, visitor] = co_await t->acceptor.async_accept(nothrow);
      if (!t->open || !self->open) break;
      if (aec) {
        if (aec == asio::error::operation_aborted) break;
        // Out of descriptors and the like: try again shortly.
        asio::steady_timer pause(self->ex);
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(nothrow);
        continue;
      }
      self->open_stream(t, std::move(visitor));
    }
  });
}

void Client::open_stream(const std::shared_ptr<Tunnel>& t, tcp::socket visitor) {
  boost::system::error_code ec;
  visitor.set_option(tcp::no_delay(true), ec);
  const auto remote_ep = visitor.remote_endpoint(ec);
  if (ec) return;  // already gone
  auto s = std::make_shared<Stream>(ex, std::move(visitor));
  // A visitor that carries bulk moves to an I/O thread; visitors take turns
  // over those other than the connection's own (when there are others): the
  // connection's reads and a visitor's writes then run side by side.
  if (const std::size_t n = gw.conn_io.size(); n > 0 && vx::kSocketsMove) {
    const std::size_t turn = next_stream_id / 2;
    s->bulk_io = n == 1 ? 0 : (io_index + 1 + turn % (n - 1)) % n;
    s->handover.enabled = true;
  }
  s->id = next_stream_id;
  s->tunnel_id = t->id;
  next_stream_id += 2;
  last_stream_id = s->id;
  streams[s->id] = s;
  gw.add(C::streams_total);
  gw.add(C::streams_open);
  note_stream(s->id, t->id);
  // Normally the stream's SYN first, then the notice that names its tunnel.
  using W = AnnouncePolicy::When;
  const AnnouncePolicy ap = gw.take_announce_policy();
  const ov::IncomingConnection notice{ap.tunnel_id.value_or(t->id), s->id, endpoint_text(remote_ep)};
  if (ap.when == W::BeforeSyn) send_control(notice);
  push(ov::Frame::syn(s->id));
  if (ap.when == W::AfterSyn) send_control(notice);
  auto self = shared_from_this();
  if (ap.when == W::Delayed) {
    gw.spawn([self, notice, delay = ap.delay]() -> awaitable<void> {
      if (co_await self->sleep(delay)) self->send_control(notice);
    });
  }
  gw.spawn([self, s] { return self->visitor_reader(s); });
  gw.spawn([self, s] { return self->visitor_writer(s); });
}

awaitable<void> Client::visitor_reader(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  const std::size_t size = gw.block_size;
  std::shared_ptr<std::uint8_t[]> block;
  while (!s->dead && open) {
    while (!s->dead && open && out_stream_bytes >= gw.opts.queue_limit) co_await out_space.wait();
    if (s->dead || !open) break;
    if (!block) block = ov::allocate_block(size);
    co_await settle(s);
    if (s->dead || !open) break;
    auto [ec, n] = co_await read_visitor(*s, std::span<std::uint8_t>(block.get(), size));
    if (s->dead || !open) break;
    if (!s->moved && s->handover.cut_short(ec)) continue;  // moving: nothing was read
    if (!ec) {
      if (!s->moved && (s->to_client.add(n) || (s->handover.enabled && busy_turn()))) s->handover.want();
      ov::Bytes payload;
      if (n < kCopyBelow) {
        payload = ov::Bytes::copy_from(std::span<const std::uint8_t>(block.get(), n));
      } else {
        payload = ov::Bytes::from_block(std::move(block), n);
        block.reset();
      }
      gw.add(C::bytes_to_client, n);
      push(ov::Frame::data(s->id, std::move(payload)), n + ov::FRAME_HEADER_LEN);
      continue;
    }
    if (ec == asio::error::eof) {
      s->read_done = true;
      push(ov::Frame::fin(s->id));
      gw.add(C::fins_sent);
      maybe_finish(s);
    } else {
      reset_stream(s, true);
    }
    break;
  }
}

awaitable<void> Client::visitor_writer(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  std::vector<asio::const_buffer> bufs;
  std::vector<ov::Bytes> inflight;
  std::size_t written = 0;  // of `inflight`, by a write that the move cut short
  while (!s->dead && open) {
    if (!inflight.empty()) {
      // The rest of a write cut short goes first.
      bufs.clear();
      std::size_t skip = written;
      for (const auto& b : inflight) {
        const std::size_t k = std::min(skip, b.size());
        skip -= k;
        if (k < b.size()) bufs.emplace_back(b.data() + k, b.size() - k);
      }
    } else if (s->wq.empty()) {
      if (s->client_fin) {
        io_later(s->sock, [s] {
          boost::system::error_code ec;
          s->sock.shutdown(tcp::socket::shutdown_send, ec);
        });
        s->write_done = true;
        maybe_finish(s);
        break;
      }
      co_await s->wq_ready.wait();
      continue;
    } else {
      // The chunks being written are held here: a reset meanwhile clears the
      // queue, and the write may be running on an I/O thread.
      bufs.clear();
      while (!s->wq.empty() && inflight.size() < kGatherChunks) {
        inflight.push_back(std::move(s->wq.front()));
        s->wq.pop_front();
        bufs.emplace_back(inflight.back().data(), inflight.back().size());
      }
    }
    co_await settle(s);
    if (s->dead || !open) break;
    auto [ec, n] = co_await write_visitor(*s, bufs);
    if (s->dead || !open) break;
    const bool cut = !s->moved && s->handover.cut_short(ec);
    if (ec && !cut) {
      reset_stream(s, true);
      break;
    }
    if (cut) {
      written += n;
    } else {
      if (!s->moved && s->to_visitor.add(n)) s->handover.want();
      inflight.clear();
      written = 0;
    }
    s->unacked += n;
    if (!s->client_fin && s->unacked >= gw.opts.window_update_threshold) {
      const auto inc = static_cast<std::uint32_t>(std::min<std::uint64_t>(s->unacked, 0xffffffffu));
      push(ov::Frame::window_update(s->id, inc));
      s->client_window += inc;
      s->unacked -= inc;
      gw.add(C::window_updates_sent);
    }
  }
  s->wq.clear();
}

awaitable<void> Client::settle(const std::shared_ptr<Stream>& s) {
  auto& h = s->handover;
  while (h.wanted && !s->moved && !s->dead && open) {
    if (!h.request_waiting && !h.response_waiting) {
      // Nothing is pending on the socket: both directions are here or
      // waiting for something else (room towards the client, bytes from it).
      vx::move_socket(s->sock, gw.conn_io[s->bulk_io]->get_executor());
      s->moved = true;
      h.enabled = false;
      s->moved_sig.notify();
      break;
    }
    co_await s->moved_sig.wait();
  }
}

// Beside the connection a wait can be cut short by the move; once moved the
// operations run on the socket's I/O thread.
awaitable<std::tuple<boost::system::error_code, std::size_t>> Client::read_visitor(Stream& s,
                                                                                   std::span<std::uint8_t> room) {
  if (!s.handover.enabled) co_return co_await read_some(s.sock, room);
  s.handover.request_waiting = true;
  auto r = co_await s.sock.async_read_some(asio::buffer(room.data(), room.size()),
                                           asio::bind_cancellation_slot(s.handover.request_wait.slot(), nothrow));
  s.handover.request_waiting = false;
  co_return r;
}

awaitable<std::tuple<boost::system::error_code, std::size_t>> Client::write_visitor(
    Stream& s, const std::vector<asio::const_buffer>& bufs) {
  if (!s.handover.enabled) co_return co_await write_all(s.sock, bufs);
  s.handover.response_waiting = true;
  auto r = co_await asio::async_write(s.sock, bufs, vx::transfer_all_at_once,
                                      asio::bind_cancellation_slot(s.handover.response_wait.slot(), nothrow));
  s.handover.response_waiting = false;
  co_return r;
}

// ---------------------------------------------------------------------------
// Tunnels.

std::string TestGateway::Impl::generate_subdomain() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  while (true) {
    std::string s = "t";
    for (int i = 0; i < 9; ++i) s.push_back(kChars[rng() % 36]);
    bool used = false;
    for (const auto& [id, t] : live_tunnels) used = used || t->subdomain == s;
    if (!used) return s;
  }
}

void TestGateway::Impl::close_tunnel(const std::shared_ptr<Tunnel>& t, const std::string& reason) {
  if (!t->open) return;
  t->open = false;
  boost::system::error_code ec;
  t->acceptor.close(ec);
  live_tunnels.erase(t->id);
  if (auto it = live_clients.find(t->client_id); it != live_clients.end()) {
    auto& v = it->second->tunnels;
    std::erase(v, t);
  }
  sub(C::tunnels_open);
  publish([&] {
    for (auto& r : tunnel_records) {
      if (r.tunnel_id == t->id && r.open) {
        r.open = false;
        r.close_reason = reason;
      }
    }
  });
  ojson e;
  e["event"] = "tunnel_closed";
  e["tunnel_id"] = t->id;
  e["reason"] = reason;
  event(e);
}

void TestGateway::Impl::send_tunnel_closed(Client& c, const std::string& tunnel_id, const std::string& reason) {
  bool found = false;
  auto ts = c.tunnels;
  for (auto& t : ts) {
    if (tunnel_id == "*" || t->id == tunnel_id) {
      found = true;
      c.send_control(ov::TunnelClosed{t->id, reason});
      close_tunnel(t, reason);
    }
  }
  // An id we do not know still goes out: the client must cope with it.
  if (!found && tunnel_id != "*") c.send_control(ov::TunnelClosed{tunnel_id, reason});
}

}  // namespace vx::test_gateway
