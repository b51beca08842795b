/*
 * Sets up each tunnel's direct path inside the manager loop. `enable` and `automatic` pick a port
 * choice: the running HTTP/3 server's ports, else a NAT mapping, else, for `enable` only, the 443
 * fallback. `request` then records the choice on the tunnel's record and sends P2pRequest.
 * `handle` routes the gateway's answers: `on_status` serves from a cached certificate or sends a
 * certificate request, and `on_cert_response` stores the issued chain and then serves. `serve`
 * reads the transport and ports that `request` recorded, so that call must come first, and it
 * brings the tunnel up on the shared `https_` or `quic_` slot, which the first tunnel of each
 * transport fills.
 */
#include "orvelline-client/src/manager/negotiation.hpp"

#include <algorithm>
#include <exception>

#include "common/error.hpp"
#include "common/log.hpp"

namespace vx::manager {
namespace {

namespace asio = boost::asio;
using orvelline::ControlMessage;

constexpr std::string_view kTarget = "velmorix::tunnel_manager";

std::string error_text(const std::exception_ptr& p) { return Error::from(p).message(); }

}  // namespace

DirectNegotiation::DirectNegotiation(TunnelTable& tunnels, std::string p2p_domain, NatTraversal nat,
                                     std::unique_ptr<DirectPath> direct, Send send)
    : tunnels_(tunnels),
      domain_(std::move(p2p_domain)),
      nat_(std::move(nat)),
      direct_(std::move(direct)),
      send_(std::move(send)) {}

// Unknown tunnels give the empty text, which `on_status` and `forget` take to mean there is no
// such tunnel.
std::string DirectNegotiation::subdomain_of(const std::string& id) {
  const TunnelInfo* t = find(id);
  return t ? t->subdomain : std::string();
}

// An unknown id changes nothing.
void DirectNegotiation::set_off(const std::string& id) {
  if (TunnelInfo* t = find(id)) t->p2p_status = P2pState::Off;
}

// Transport and listen port are stored on the record before sending, because `serve` later reads
// them there to choose the server and its port. Only the announced port goes to the gateway. For
// an unknown tunnel nothing is stored, but the message is still sent.
asio::awaitable<void> DirectNegotiation::request(const std::string& id, const PortChoice& choice) {
  if (TunnelRecord* r = tunnels_.find(id)) {
    r->transport = choice.transport;
    r->listen_port = choice.listen;
  }
  ControlMessage message(orvelline::P2pRequest{id, choice.announced});
  co_await send_(std::move(message));
}

// ---- the two ways in ----------------------------------------------------------------

asio::awaitable<void> DirectNegotiation::enable(EnableP2p c) {
  const TunnelInfo* found = find(c.tunnel_id);
  if (!found) {
    c.reply.send(Error("tunnel not found"));
    co_return;
  }
  if (!direct_) {
    c.reply.send(Error("direct path not available in this build"));
    co_return;
  }
  // A copy, so the id and subdomain used after the awaits below do not rest on a pointer into the
  // table.
  const TunnelInfo tunnel = *found;
  PortChoice choice;
  // An HTTP/3 server already runs, so the tunnel takes its announced and listen ports and the QUIC
  // transport, and no new mapping is made.
  if (quic_) {
    log::info(kTarget, "reusing existing QUIC P2P server port", {log::field("port", quic_.announced_port)});
    choice = PortChoice{quic_.announced_port, quic_.listen_port, DirectTransport::Quic};
  } else {
    std::exception_ptr failed;
    NatMapping mapping;
    try {
      // Having no NAT traversal takes the same path as a failed mapping.
      if (!nat_) throw Error("NAT traversal not available");
      mapping = co_await nat_(kDefaultDirectPort);
    } catch (...) {
      failed = std::current_exception();
    }
    // On failure `choice` keeps its defaults: announce 443, listen on 443, HTTPS.
    if (failed) {
      log::info(kTarget, "NAT traversal failed (" + error_text(failed) + "), using port 443 (manual forwarding assumed)");
    } else {
      log::info(kTarget, "NAT port mapping created for P2P",
                {log::field("external_port", mapping.external_port), log::field("transport", to_text(mapping.transport))});
      // For example, a mapping of external 51000 to internal 443 announces 51000 to the gateway
      // and listens on 443.
      choice = PortChoice{mapping.external_port, mapping.internal_port, mapping.transport};
    }
  }
  std::exception_ptr failed;
  try {
    co_await request(tunnel.tunnel_id, choice);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    c.reply.send(Error("failed to send P2P request: " + error_text(failed)));
    co_return;
  }
  // The status becomes Pending only after a successful send, so a failed send leaves it unchanged.
  // The tunnel is looked up again rather than reached through `found`.
  if (TunnelInfo* t = find(tunnel.tunnel_id)) {
    t->p2p_status = P2pState::Pending;
    t->p2p_port = choice.announced;
  }
  log::info(kTarget, "P2P request sent",
            {log::field("tunnel_id", tunnel.tunnel_id), log::field("subdomain", tunnel.subdomain),
             log::field("listen_port", choice.announced)});
  c.reply.send(Done{});
}

// Unlike `enable` there is no fallback. Without a direct path or NAT traversal nothing is tried,
// and a failed mapping leaves the tunnel on the relay without a reply to anyone.
asio::awaitable<void> DirectNegotiation::automatic(std::string id) {
  if (!direct_ || !nat_) co_return;
  const std::string sub = subdomain_of(id);
  log::info(kTarget, "auto-P2P: attempting NAT traversal", {log::field("sub", sub)});
  PortChoice choice;
  if (quic_) {
    log::info(kTarget, "auto-P2P: reusing existing QUIC server port",
              {log::field("port", quic_.announced_port), log::field("sub", sub)});
    choice = PortChoice{quic_.announced_port, quic_.listen_port, DirectTransport::Quic};
  } else {
    std::exception_ptr failed;
    NatMapping mapping;
    try {
      mapping = co_await nat_(kDefaultDirectPort);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      log::info(kTarget, "auto-P2P: NAT traversal failed (" + error_text(failed) + "), staying on relay",
                {log::field("sub", sub)});
      co_return;
    }
    choice = PortChoice{mapping.external_port, mapping.internal_port, mapping.transport};
  }
  log::info(kTarget, "auto-P2P: NAT traversal succeeded, requesting P2P",
            {log::field("listen_port", choice.announced), log::field("sub", sub),
             log::field("transport", to_text(choice.transport))});
  // Here Pending is set before the send, so a failed send has to undo it below.
  if (TunnelInfo* t = find(id)) {
    t->p2p_status = P2pState::Pending;
    t->p2p_port = choice.announced;
  }
  std::exception_ptr failed;
  try {
    co_await request(id, choice);
  } catch (...) {
    failed = std::current_exception();
  }
  if (!failed) co_return;
  log::warn(kTarget, "auto-P2P: failed to send request: " + error_text(failed));
  // A send fails only as the connection ends: no tunnel is going anywhere.
  for (TunnelRecord& r : tunnels_) {
    TunnelInfo& t = r.info;
    if (t.p2p_status == P2pState::Pending) {
      t.p2p_status = P2pState::Off;
      t.p2p_port.reset();
    }
  }
}

// ---- the gateway's messages ------------------------------------------------------------

asio::awaitable<bool> DirectNegotiation::handle(const ControlMessage& message) {
  // Without a direct path every message goes back to the loop, which logs it as unhandled.
  if (!direct_) co_return false;
  if (const auto* m = message.get_if<orvelline::P2pStatus>()) {
    co_await on_status(*m);
  } else if (const auto* m = message.get_if<orvelline::P2pCertResponse>()) {
    co_await on_cert_response(*m);
  } else if (const auto* m = message.get_if<orvelline::P2pActivated>()) {
    on_activated(*m);
  } else if (const auto* m = message.get_if<orvelline::P2pDeactivated>()) {
    co_await on_deactivated(*m);
  } else {
    co_return false;
  }
  co_return true;
}

// An unreachable tunnel is turned Off. An empty subdomain means the tunnel is unknown and is only
// logged.
asio::awaitable<void> DirectNegotiation::on_status(const orvelline::P2pStatus& m) {
  if (!m.reachable) {
    log::info(kTarget, "P2P: not eligible",
              {log::field("tunnel_id", m.tunnel_id), log::field("err_msg", m.error.value_or("not reachable"))});
    set_off(m.tunnel_id);
    co_return;
  }
  const std::string sub = subdomain_of(m.tunnel_id);
  if (sub.empty()) {
    log::warn(kTarget, "P2P: tunnel not found for CSR generation", {log::field("tunnel_id", m.tunnel_id)});
    co_return;
  }
  // With a cached certificate the key is recorded and the tunnel is served at once, and no
  // P2pCertRequest goes out.
  std::optional<CachedCert> cached = co_await direct_->cached_cert(sub);
  if (cached) {
    log::info(kTarget, "P2P: reusing cached cert \u2014 skipping ACME",
              {log::field("tunnel_id", m.tunnel_id), log::field("subdomain", sub)});
    if (TunnelRecord* r = tunnels_.find(m.tunnel_id)) r->direct_key = cached->key_pem;
    co_await serve(Variant::Cached, m.tunnel_id, std::move(cached->chain_pem), std::move(cached->key_pem));
    co_return;
  }
  log::info(kTarget, "P2P: client is reachable, generating CSR",
            {log::field("tunnel_id", m.tunnel_id), log::field("detected_ip", m.detected_ip)});
  std::exception_ptr failed;
  CertRequest req;
  try {
    req = co_await direct_->new_request(sub, domain_);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    log::warn(kTarget, "failed to generate CSR: " + error_text(failed), {log::field("tunnel_id", m.tunnel_id)});
    set_off(m.tunnel_id);
    co_return;
  }
  // The key is recorded before the request is sent, because `on_cert_response` falls back to it
  // when the response carries no key.
  if (TunnelRecord* r = tunnels_.find(m.tunnel_id)) r->direct_key = req.key_pem;
  try {
    ControlMessage ask(orvelline::P2pCertRequest{m.tunnel_id, std::move(req.csr_b64)});
    co_await send_(std::move(ask));
  } catch (...) {
    failed = std::current_exception();
  }
  // A failed send is only logged; the tunnel's status is left untouched.
  if (failed) {
    log::warn(kTarget, "failed to send P2pCertRequest: " + error_text(failed), {log::field("tunnel_id", m.tunnel_id)});
  }
}

// The key comes from the response first, else from the record that `on_status` filled. With no
// chain or no key the function returns without `set_off`, so the status stays as it was. An
// unknown tunnel gets an empty subdomain and the HTTPS transport.
asio::awaitable<void> DirectNegotiation::on_cert_response(const orvelline::P2pCertResponse& m) {
  if (!m.success) {
    log::warn(kTarget, "P2P cert issuance failed",
              {log::field("tunnel_id", m.tunnel_id), log::field("err_msg", m.error.value_or("unknown"))});
    set_off(m.tunnel_id);
    co_return;
  }
  const TunnelRecord* record = tunnels_.find(m.tunnel_id);
  std::optional<std::string> key = m.private_key_pem;
  if (!key && record) key = record->direct_key;
  if (!m.cert_chain_pem || !key) co_return;
  const std::string sub = record ? record->info.subdomain : std::string();
  const DirectTransport transport =
      record && record->transport ? *record->transport : DirectTransport::Https;
  log::info(kTarget, "P2P: cert received, starting server",
            {log::field("tunnel_id", m.tunnel_id), log::field("subdomain", sub),
             log::field("transport", to_text(transport))});
  // The certificate is cached before serving, so it is stored even when serving then fails. An
  // exception from `store` leaves this function to its caller.
  co_await direct_->store(sub, *m.cert_chain_pem, *key, m.expires_at);
  co_await serve(Variant::Fresh, m.tunnel_id, *m.cert_chain_pem, *key);
}

void DirectNegotiation::on_activated(const orvelline::P2pActivated& m) {
  log::info(kTarget, "P2P activated! Traffic now direct.",
            {log::field("tunnel_id", m.tunnel_id), log::field("subdomain", subdomain_of(m.tunnel_id)),
             log::field("public_ip", m.public_ip), log::field("dns_ttl", m.dns_ttl)});
  // An unknown id is only logged.
  if (TunnelInfo* t = find(m.tunnel_id)) {
    t->p2p_status = P2pState::Active;
    t->p2p_ip = m.public_ip;
  }
}

// The subdomain is read first because `forget` needs it to drop the routes. The record stays in
// the table with its key; only its transport and listen port are cleared.
asio::awaitable<void> DirectNegotiation::on_deactivated(const orvelline::P2pDeactivated& m) {
  log::warn(kTarget, "P2P deactivated, falling back to relay",
            {log::field("tunnel_id", m.tunnel_id), log::field("reason", m.reason)});
  const std::string sub = subdomain_of(m.tunnel_id);
  if (TunnelInfo* t = find(m.tunnel_id)) {
    t->p2p_status = P2pState::Off;
    t->p2p_ip.reset();
    t->p2p_port.reset();
  }
  co_await forget(m.tunnel_id, sub);
}

// Clears the record's transport and listen port, then removes the subdomain's route from whichever
// servers run. An empty subdomain leaves the servers untouched.
asio::awaitable<void> DirectNegotiation::forget(std::string id, std::string sub) {
  if (TunnelRecord* r = tunnels_.find(id)) {
    r->transport.reset();
    r->listen_port.reset();
  }
  if (sub.empty()) co_return;
  if (https_) co_await https_.server->remove_route(sub);
  if (quic_) co_await quic_.server->remove_route(sub);
}

// The servers are stopped but stay in their slots, so `https_` and `quic_` still test true
// afterward.
void DirectNegotiation::stop_servers() {
  if (https_) https_.server->stop();
  if (quic_) quic_.server->stop();
}

// ---- serving ----------------------------------------------------------------------------

asio::awaitable<void> DirectNegotiation::serve(Variant variant, std::string id, std::string chain_pem,
                                               std::string key_pem) {
  // The record's values, as set by `request` and the enable steps, decide the server. An unknown
  // tunnel is served with an empty subdomain and address and the default ports.
  const TunnelRecord* r = tunnels_.find(id);
  const std::string sub = r ? r->info.subdomain : std::string();
  const std::string local_addr = r ? r->local_addr : std::string();
  PortChoice port;
  if (r && r->info.p2p_port) port.announced = *r->info.p2p_port;
  if (r && r->listen_port) port.listen = *r->listen_port;
  if (r && r->transport) port.transport = *r->transport;
  // A transport that was never recorded, or was cleared by `forget`, means HTTPS.
  const bool quic = port.transport == DirectTransport::Quic;
  bool served = false;
  if (quic) {
    served = co_await serve_quic(variant, id, sub, local_addr, port, chain_pem, key_pem);
  } else {
    served = co_await serve_https(variant, id, sub, local_addr, port, chain_pem, key_pem);
  }
  // A server that does not start or a certificate that does not load turns the tunnel Off, and no
  // P2pReady is sent.
  if (!served) {
    set_off(id);
    co_return;
  }
  std::exception_ptr failed;
  try {
    // The protocol is set only for QUIC; for HTTPS it stays absent.
    orvelline::P2pReady ready{id, port.announced, std::nullopt};
    if (quic) ready.protocol = std::string(to_text(DirectTransport::Quic));
    ControlMessage message(std::move(ready));
    co_await send_(std::move(message));
  } catch (...) {
    failed = std::current_exception();
  }
  // A failed send is only logged; the route stays on the server.
  if (failed) {
    log::warn(kTarget,
              (variant == Variant::Cached ? "failed to send P2pReady (cached cert): " : "failed to send P2pReady: ") +
                  error_text(failed),
              {log::field("tunnel_id", id)});
  }
}

asio::awaitable<bool> DirectNegotiation::serve_quic(Variant variant, const std::string& id, const std::string& sub,
                                                    const std::string& local_addr, PortChoice port,
                                                    const std::string& chain_pem, const std::string& key_pem) {
  std::exception_ptr failed;
  // The first QUIC tunnel starts the server with its own chain, loads the same certificate under
  // its name and adds its route. The slot is filled only when all three succeed; otherwise the new
  // server is released with the local pointer.
  if (!quic_) {
    std::unique_ptr<P2pServerHandle> server = direct_->make_server(DirectTransport::Quic, port.listen);
    try {
      co_await server->start(chain_pem, key_pem);
      // Its own name's certificate too, so that leaving takes it along.
      co_await server->load_cert(sub, domain_, chain_pem, key_pem);
      co_await server->add_route(sub, local_addr);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      log::warn(kTarget, (variant == Variant::Cached ? "failed to start QUIC P2P server (cached cert): "
                                                     : "failed to start QUIC P2P server: ") +
                             error_text(failed));
      co_return false;
    }
    // The slot keeps this tunnel's listen and announced ports, which later tunnels reuse through
    // `enable` and `automatic`.
    quic_ = ServerSlot{std::move(server), port.listen, port.announced};
    co_return true;
  }
  // A tunnel joining the running server presents its own certificate.
  try {
    co_await quic_.server->load_cert(sub, domain_, chain_pem, key_pem);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    log::warn(kTarget, "failed to load cert into QUIC P2P server: " + error_text(failed), {log::field("tunnel_id", id)});
    co_return false;
  }
  // Exceptions from `add_route` are not caught here and leave `serve` to its caller, unlike those
  // from `load_cert`.
  co_await quic_.server->add_route(sub, local_addr);
  co_return true;
}

asio::awaitable<bool> DirectNegotiation::serve_https(Variant variant, const std::string& id, const std::string& sub,
                                                     const std::string& local_addr, PortChoice port,
                                                     const std::string& chain_pem, const std::string& key_pem) {
  const bool cached = variant == Variant::Cached;
  std::exception_ptr failed;
  // The first HTTPS server starts with no certificate of its own.
  if (!https_) {
    std::unique_ptr<P2pServerHandle> server = direct_->make_server(DirectTransport::Https, port.listen);
    try {
      const std::string none;  // its certificates come by load_cert
      co_await server->start(none, none);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      log::warn(kTarget,
                (cached ? "failed to start P2P server (cached cert): " : "failed to start P2P server: ") +
                    error_text(failed));
      co_return false;
    }
    // A cached start fills the slot only after the certificate loads and the route is added. A
    // fresh start fills the slot right after `start` and loads below, so a failed fresh load
    // leaves the started server in its slot.
    if (cached) {
      // Kept only once the cached certificate is in and routed.
      try {
        co_await server->load_cert(sub, domain_, chain_pem, key_pem);
      } catch (...) {
        failed = std::current_exception();
      }
      if (failed) {
        log::warn(kTarget, "failed to load cached cert into P2P server: " + error_text(failed));
        co_return false;  // the new server ends here
      }
      co_await server->add_route(sub, local_addr);
      https_ = ServerSlot{std::move(server), port.listen, port.announced};
      co_return true;
    }
    https_ = ServerSlot{std::move(server), port.listen, port.announced};
  }
  // Tunnels joining a running server, and the first fresh one, load their certificate here.
  try {
    co_await https_.server->load_cert(sub, domain_, chain_pem, key_pem);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    if (cached) {
      log::warn(kTarget, "failed to load cached cert into P2P server: " + error_text(failed));
    } else {
      log::warn(kTarget, "failed to load cert into P2P server: " + error_text(failed), {log::field("tunnel_id", id)});
    }
    co_return false;
  }
  co_await https_.server->add_route(sub, local_addr);
  co_return true;
}

}  // namespace vx::manager
