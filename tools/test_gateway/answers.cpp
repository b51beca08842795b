// The gateway's answers to the client's control messages: authentication,
// tunnel requests, tunnel closes, heartbeats and direct-path requests.
#include "tools/test_gateway/client.hpp"

namespace vx::test_gateway {

namespace {

constexpr std::size_t kMaxTunnelsPerClient = 1024;

}  // namespace

// Counts the message, then decodes it; a frame that does not decode is counted as invalid,
// reported as a protocol error and dropped. A message that decodes is first logged, then
// dispatched by kind. Each handled kind returns from its own branch.
void Client::on_control(const ov::Frame& f) {
  gw.add(C::control_received);
  ov::ControlMessage m;
  try {
    m = ov::ControlMessage::from_frame(f);
  } catch (const std::exception& e) {
    gw.add(C::control_invalid);
    gw.protocol_error("client " + std::to_string(id) + ": " + e.what());
    return;
  }
  {
    // The copy is masked so that the log never shows the API key, while on_auth_request below
    // still gets the key the client actually sent.
    ov::ControlMessage shown = m;
    if (auto* a = shown.get_if<ov::AuthRequest>()) a->api_key = "***";
    std::string text;
    try {
      text = shown.to_json();
    } catch (const std::exception&) {
      // If the copy cannot be serialised, only its tag reaches the log.
      text = std::string(shown.tag());
    }
    gw.publish([&] {
      gw.control_log.push_back(std::move(text));
      // The log keeps at most kControlLogMax entries and drops the oldest first.
      if (gw.control_log.size() > kControlLogMax) gw.control_log.pop_front();
    });
  }
  if (const auto* a = m.get_if<ov::AuthRequest>()) {
    on_auth_request(*a);
    return;
  }
  if (const auto* t = m.get_if<ov::TunnelRequest>()) {
    on_tunnel_request(*t);
    return;
  }
  if (const auto* c = m.get_if<ov::TunnelClose>()) {
    // Only a tunnel that matches the id and is still open gets closed. An already closed tunnel
    // falls through to the "unknown tunnel" log line.
    for (auto& t : tunnels) {
      if (t->id == c->tunnel_id && t->open) {
        gw.close_tunnel(t, "closed by the client");
        return;
      }
    }
    gw.log("client " + std::to_string(id) + ": TunnelClose for unknown tunnel " + c->tunnel_id);
    return;
  }
  if (const auto* h = m.get_if<ov::Heartbeat>()) {
    send_control(ov::HeartbeatAck{h->timestamp});
    return;
  }
  if (const auto* p = m.get_if<ov::P2pRequest>()) {
    // With answer_p2p off, the request gets no reply at all. With it on, the answer always says
    // the path is unreachable.
    if (gw.opts.answer_p2p) {
      ov::P2pStatus st;
      st.tunnel_id = p->tunnel_id;
      st.detected_ip = remote_ip;
      st.reachable = false;
      st.error = "direct path is not offered by the test gateway";
      send_control(st);
    }
    return;
  }
  // Any other kind is only logged, and the client gets no reply.
  gw.log("client " + std::to_string(id) + ": unhandled control message " + m.diagnostic());
}

// Records what the client presented before deciding. A configured auth_reply is sent verbatim, and
// success is read back from that same text. Otherwise precedence is reject_auth, then the key
// check, where an empty configured key accepts any key, then success.
void Client::on_auth_request(const ov::AuthRequest& a) {
  const auto& o = gw.opts;
  gw.publish([&] {
    auto& r = gw.client_records[id];
    r.api_key = a.api_key;
    r.client_version = a.client_version;
    r.compression = a.compression;
  });
  bool ok;
  if (o.auth_reply) {
    send_control_text(*o.auth_reply);
    ok = false;
    try {
      const auto reply = ov::decode_control(*o.auth_reply);
      // ok stays false when the canned text does not decode or is not an AuthResponse.
      const auto* r = reply.get_if<ov::AuthResponse>();
      ok = r && r->success;
    } catch (const std::exception&) {
    }
  } else {
    ov::AuthResponse r;
    if (o.reject_auth) {
      r.error = *o.reject_auth;
    } else if (!o.api_key.empty() && a.api_key != o.api_key) {
      r.error = "invalid API key";
    } else {
      r.success = true;
      r.user_id = o.user_id;
      r.tier = o.tier;
      if (o.send_observed_ip) r.observed_ip = remote_ip;
    }
    ok = r.success;
    send_control(r);
  }
  // This flag is what on_tunnel_request checks first.
  authenticated = ok;
  gw.publish([&] { gw.client_records[id].authenticated = ok; });
  ojson e;
  e["event"] = "authenticated";
  e["client"] = id;
  e["success"] = ok;
  gw.event(e);
  // A gateway closes the connection of a client it turned away.
  if (!ok) end_after_flush("authentication rejected");
}

// Checks run in order. An unauthenticated client is refused even when tunnel_reply is set. A
// canned tunnel_reply is sent as is and creates no tunnel.
void Client::on_tunnel_request(const ov::TunnelRequest& req) {
  const auto& o = gw.opts;
  ov::TunnelResponse r;
  const auto reject = [&](std::string text) {
    r.success = false;
    r.error = std::move(text);
    send_control(r);
  };
  if (!authenticated) return reject("not authenticated");
  if (o.tunnel_reply) {
    send_control_text(*o.tunnel_reply);
    return;
  }
  if (o.reject_tunnel) return reject(*o.reject_tunnel);
  // Subdomain precedence: the forced assign_subdomain, then the client's own request, then a
  // generated one.
  std::string sub = o.assign_subdomain ? *o.assign_subdomain
                                       : (req.subdomain ? *req.subdomain : gw.generate_subdomain());
  if (!valid_subdomain(sub)) return reject("invalid subdomain");
  if (tunnels.size() >= kMaxTunnelsPerClient) return reject("too many tunnels");
  // Uniqueness is checked across every client's live tunnels, not only this connection's.
  for (const auto& [tid, t] : gw.live_tunnels) {
    if (t->subdomain == sub) return reject("subdomain " + sub + " is already in use");
  }
  auto t = std::make_shared<Tunnel>(sock.get_executor());
  boost::system::error_code ec;
  t->acceptor.open(gw.listen_ep.protocol(), ec);
  if (!ec) t->acceptor.bind(tcp::endpoint(gw.listen_ep.address(), 0), ec);
  if (!ec) t->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // A failed step leaves ec set, so every later step is skipped.
  if (ec) return reject("could not open a public port: " + ec.message());
  // The counter is gateway-wide and advances only after a port opened, giving "tun-1", "tun-2" and
  // so on.
  t->id = "tun-" + std::to_string(gw.next_tunnel_id++);
  t->subdomain = sub;
  t->client_id = id;
  const auto pub = t->acceptor.local_endpoint();

  TunnelInfo info;
  info.tunnel_id = t->id;
  info.subdomain = sub;
  info.protocol = req.protocol;
  info.local_port = req.local_port;
  info.public_endpoint = to_endpoint(pub);
  info.client_id = id;
  std::string url = o.url_template;
  url = replace_all(url, "{subdomain}", sub);
  url = replace_all(url, "{host}", o.public_host);
  url = replace_all(url, "{port}", std::to_string(pub.port()));
  url = replace_all(url, "{tunnel_id}", t->id);
  info.url = url;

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

  r.success = true;
  r.tunnel_id = t->id;
  r.url = url;
  r.subdomain = sub;
  send_control(r);
  // The response is queued before the port starts accepting, so the client learns the tunnel id
  // before any stream for it.
  serve_public_port(t);
}

}  // namespace vx::test_gateway
