#pragma once
// The direct-path negotiation of the manager's loop, per tunnel:
//
//   P2pRequest (us) -> P2pStatus -> P2pCertRequest (us; skipped with a
//   usable cached certificate) -> P2pCertResponse -> P2pReady (us) ->
//   P2pActivated, later maybe P2pDeactivated
//
// A reachable P2pStatus serves the tunnel at once from a cached chain that
// is valid for 30 more days and belongs to the cached key; otherwise the key
// (the cached one, else a new one) and its request go out as P2pCertRequest.
// P2pCertResponse caches chain, key and expiry, then serves the tunnel.
// Serving it sends P2pReady with the announced port ("quic" for HTTP/3).
//
// It runs inside the loop, on the loop's tunnel table (where each tunnel's
// key, transport and listening port are kept), one handler at a time to its
// end. Everything outside (NAT traversal, the certificate cache, the
// two servers, the session's send) comes in through its constructor, so
// tests drive it with their own.
//
// Ports: a server listens on the port the mapping forwards to (the
// mapping's internal port: 443 for a router's mapping and the manual
// fallback, the STUN probe's local port for HTTP/3) and the gateway is
// told the external one. The first tunnel of a transport starts that
// server; later ones join it, and a tunnel joining the HTTP/3 server uses
// its announced port and its own certificate.
//
// A tunnel that leaves the table (removed, or closed by the gateway) leaves
// the servers too: its routes and certificates go, its record (key,
// transport, port) with it; the cached files stay.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvelline-client/src/manager/direct_path.hpp"
#include "orvelline-client/src/manager/tunnel_manager.hpp"
#include "orvelline-client/src/manager/tunnel_table.hpp"
#include "orvelline-protocol/src/message.hpp"

namespace vx::manager {

// The port of a tunnel without one of its own.
inline constexpr std::uint16_t kDefaultDirectPort = 443;

// A running server, the port it listens on and the port the gateway was
// told for it.
struct ServerSlot {
  std::unique_ptr<P2pServerHandle> server;
  std::uint16_t listen_port = 0;
  std::uint16_t announced_port = 0;
  explicit operator bool() const noexcept { return server != nullptr; }
};

class DirectNegotiation {
 public:
  // Sends one control message through the session; throws when it cannot.
  using Send = std::function<boost::asio::awaitable<void>(orvelline::ControlMessage)>;

  // `tunnels` is the loop's table, which must outlive this. Without
  // `direct` the direct path is not available; without `nat` the automatic
  // attempt is not made and EnableP2p takes the manual fallback.
  DirectNegotiation(TunnelTable& tunnels, std::string p2p_domain, NatTraversal nat,
                    std::unique_ptr<DirectPath> direct, Send send);

  bool available() const noexcept { return direct_ != nullptr; }

  // EnableP2p: answers "tunnel not found", "direct path not available in
  // this build", "failed to send P2P request: ..." or success once the
  // P2pRequest went out.
  boost::asio::awaitable<void> enable(EnableP2p command);
  // The attempt after a new tunnel: only with a router mapping (or a
  // running HTTP/3 server); else the tunnel stays on the relay.
  boost::asio::awaitable<void> automatic(std::string tunnel_id);
  // P2pStatus, P2pCertResponse, P2pActivated, P2pDeactivated; false for
  // every other message (and for these when the direct path is not available).
  boost::asio::awaitable<bool> handle(const orvelline::ControlMessage& message);
  // Off both servers; a tunnel still in the table (deactivated) forgets its
  // transport and port, its key stays.
  boost::asio::awaitable<void> forget(std::string tunnel_id, std::string subdomain);
  // Disconnect: closes both servers' ports; they stay in their slots.
  void stop_servers();

  // For tests and the loop's own checks.
  const ServerSlot& https() const noexcept { return https_; }
  const ServerSlot& quic() const noexcept { return quic_; }

 private:
  struct PortChoice {
    std::uint16_t announced = kDefaultDirectPort;
    std::uint16_t listen = kDefaultDirectPort;
    DirectTransport transport = DirectTransport::Https;
  };
  enum class Variant { Cached, Fresh };

  boost::asio::awaitable<void> on_status(const orvelline::P2pStatus& m);
  boost::asio::awaitable<void> on_cert_response(const orvelline::P2pCertResponse& m);
  void on_activated(const orvelline::P2pActivated& m);
  boost::asio::awaitable<void> on_deactivated(const orvelline::P2pDeactivated& m);

  // Brings the tunnel up on its server and sends P2pReady; a server that
  // does not start or a certificate that does not load turns it off.
  boost::asio::awaitable<void> serve(Variant variant, std::string tunnel_id, std::string chain_pem,
                                     std::string key_pem);
  boost::asio::awaitable<bool> serve_quic(Variant variant, const std::string& tunnel_id, const std::string& subdomain,
                                          const std::string& local_addr, PortChoice port, const std::string& chain_pem,
                                          const std::string& key_pem);
  boost::asio::awaitable<bool> serve_https(Variant variant, const std::string& tunnel_id,
                                           const std::string& subdomain, const std::string& local_addr,
                                           PortChoice port, const std::string& chain_pem, const std::string& key_pem);
  // Records the choice and sends P2pRequest; throws when the send fails.
  boost::asio::awaitable<void> request(const std::string& tunnel_id, const PortChoice& choice);

  TunnelInfo* find(const std::string& tunnel_id) { return tunnels_.info(tunnel_id); }
  std::string subdomain_of(const std::string& tunnel_id);
  void set_off(const std::string& tunnel_id);

  TunnelTable& tunnels_;
  std::string domain_;
  NatTraversal nat_;
  std::unique_ptr<DirectPath> direct_;
  Send send_;
  ServerSlot https_;
  ServerSlot quic_;
};

}  // namespace vx::manager
