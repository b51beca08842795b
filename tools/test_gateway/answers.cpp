// The gateway's answers to the client's control messages: authentication,
// tunnel requests, tunnel closes, heartbeats and direct-path requests.
#include "tools/test_gateway/client.hpp"

namespace vx::test_gateway {

namespace {

constexpr std::size_t kMaxTunnelsPerClient = 1024;

}  // namespace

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
    ov::ControlMessage shown = m;
    if (auto* a = shown.get_if<ov::AuthRequest>()) a->api_key = "***";
    std::string text;
    try {
      text = shown.to_json();
    } catch (const std::exception&) {
      text = std::string(shown.tag());
    }
    gw.publish([&] {
      gw.control_log.push_back(std::move(text));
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
  gw.log("client " + std::to_string(id) + ": unhandled control message " + m.diagnostic());
}

// ---------------------------------------------------------------------------
// Answer policies.

AnswerPolicy TestGateway::Impl::take_policy(bool tunnel) {
  AnswerPolicy& slot = tunnel ? tunnel_policy : auth_policy;
  AnswerPolicy p = slot;
  if (p.once) slot = AnswerPolicy::automatic();
  return p;
}

AnnouncePolicy TestGateway::Impl::take_announce_policy() {
  AnnouncePolicy p = announce_policy;
  if (p.once) announce_policy = AnnouncePolicy::after_syn();
  return p;
}

std::size_t TestGateway::Impl::release(bool tunnel, std::size_t n) {
  // Taken out first: an answer may end a connection, which drops that
  // connection's other held requests from `held`.
  std::vector<HeldRequest> chosen;
  for (auto it = held.begin(); it != held.end() && chosen.size() < n;) {
    if (std::holds_alternative<ov::TunnelRequest>(it->request) == tunnel) {
      chosen.push_back(std::move(*it));
      it = held.erase(it);
    } else {
      ++it;
    }
  }
  sub(C::requests_held, chosen.size());
  std::size_t answered = 0;
  for (auto& h : chosen) {
    const auto c = h.client.lock();
    if (!c || !c->open || c->shut_after_flush) continue;
    AnswerPolicy p = take_policy(tunnel);
    if (p.kind == AnswerPolicy::Kind::Hold) p = AnswerPolicy::automatic();
    c->handle_request(std::move(h.request), p);
    ++answered;
  }
  publish([] {});
  return answered;
}

void Client::handle_request(Request r, const AnswerPolicy& p) {
  using K = AnswerPolicy::Kind;
  if (p.kind == K::Hold) {
    gw.held.push_back(HeldRequest{weak_from_this(), std::move(r)});
    gw.add(C::requests_held);
    gw.publish([] {});
    return;
  }
  if (p.kind == K::Delay) {
    auto self = shared_from_this();
    gw.spawn([self, r = std::move(r), delay = p.delay]() -> awaitable<void> {
      if (co_await self->sleep(delay)) self->handle_request(r, AnswerPolicy::automatic());
    });
    return;
  }
  if (const auto* a = std::get_if<ov::AuthRequest>(&r)) {
    answer_auth(*a, p);
  } else {
    answer_tunnel(std::get<ov::TunnelRequest>(r), p);
  }
}

// ---------------------------------------------------------------------------
// Authentication.

void Client::on_auth_request(const ov::AuthRequest& a) {
  gw.publish([&] {
    auto& r = gw.client_records[id];
    r.api_key = a.api_key;
    r.client_version = a.client_version;
    r.compression = a.compression;
  });
  handle_request(a, gw.take_policy(false));
}

void Client::answer_auth(const ov::AuthRequest& a, const AnswerPolicy& p) {
  using K = AnswerPolicy::Kind;
  const auto& o = gw.opts;
  bool ok = false;
  if (p.kind == K::Close) {
    end("closed instead of an answer", false);
    return;
  }
  if (p.kind == K::Reply) {
    const std::string text = p.text.value_or("");
    send_control_text(text);
    try {
      const auto reply = ov::decode_control(text);
      const auto* r = reply.get_if<ov::AuthResponse>();
      ok = r && r->success;
    } catch (const std::exception&) {
    }
  } else {
    ov::AuthResponse r;
    if (p.kind == K::Reject) {
      r.error = p.text;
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

// ---------------------------------------------------------------------------
// Tunnel requests.

void Client::on_tunnel_request(const ov::TunnelRequest& req) {
  if (!authenticated) {
    ov::TunnelResponse r;
    r.error = "not authenticated";
    send_control(r);
    return;
  }
  handle_request(req, gw.take_policy(true));
}

void Client::answer_tunnel(const ov::TunnelRequest& req, const AnswerPolicy& p) {
  using K = AnswerPolicy::Kind;
  const auto& o = gw.opts;
  ov::TunnelResponse r;
  const auto reject = [&](std::optional<std::string> text) {
    r.success = false;
    r.error = std::move(text);
    send_control(r);
  };
  switch (p.kind) {
    case K::Close:
      end("closed instead of an answer", false);
      return;
    case K::Reject:
      return reject(p.text);
    case K::Reply: {
      const std::string text = p.text.value_or("");
      std::shared_ptr<Tunnel> t;
      if (p.open_tunnel) {
        std::optional<ov::TunnelResponse> said;
        try {
          const auto m = ov::decode_control(text);
          if (const auto* tr = m.get_if<ov::TunnelResponse>(); tr && tr->success) said = *tr;
        } catch (const std::exception&) {
        }
        if (said) {
          const std::string tid = said->tunnel_id.value_or("");
          std::string error;
          if (gw.live_tunnels.contains(tid)) {
            gw.log("client " + std::to_string(id) + ": verbatim reply names open tunnel " + tid + "; no new port");
          } else if (tunnels.size() >= kMaxTunnelsPerClient) {
            gw.log("client " + std::to_string(id) + ": too many tunnels for a verbatim reply");
          } else if (!(t = open_tunnel(tid, said->subdomain.value_or(""), said->url.value_or(""), req, error))) {
            gw.log("client " + std::to_string(id) + ": " + error);
          }
        }
      }
      send_control_text(text);
      if (t) serve_public_port(t);
      return;
    }
    default:
      break;
  }
  std::string sub = o.assign_subdomain ? *o.assign_subdomain
                                       : (req.subdomain ? *req.subdomain : gw.generate_subdomain());
  if (!valid_subdomain(sub)) return reject("invalid subdomain");
  if (tunnels.size() >= kMaxTunnelsPerClient) return reject("too many tunnels");
  for (const auto& [tid, t] : gw.live_tunnels) {
    if (t->subdomain == sub) return reject("subdomain " + sub + " is already in use");
  }
  // (A verbatim reply may have taken an id of this form already.)
  while (gw.live_tunnels.contains("tun-" + std::to_string(gw.next_tunnel_id))) ++gw.next_tunnel_id;
  std::string error;
  auto t = open_tunnel("tun-" + std::to_string(gw.next_tunnel_id), sub, std::nullopt, req, error);
  if (!t) return reject(error);
  ++gw.next_tunnel_id;
  r.success = true;
  r.tunnel_id = t->id;
  r.url = t->url;
  r.subdomain = sub;
  send_control(r);
  serve_public_port(t);
}

}  // namespace vx::test_gateway
