#pragma once
// P2pQuicServer: the direct-path HTTP/3 server. One QUIC endpoint on UDP on
// every IPv4 interface serves all tunnels whose direct path uses QUIC; a
// request goes to the local service of its host's first label. Each tunnel's
// host name gets its own certificate (chosen by the name the visitor asks
// for), the certificate given to start() serves every other name.
//
// Call every member on the I/O executor given at construction.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "orvelline-client/src/direct/quic/firewall.hpp"
#include "orvelline-client/src/direct/quic/h3_proxy.hpp"
#include "orvelline-client/src/direct/quic/quic_endpoint.hpp"

namespace vx {
class TaskGroup;
}

namespace vx::direct {

class P2pQuicServer {
 public:
  // The firewall step for a bound port; blocking, run on `blocking`.
  using FirewallStep = std::function<void(std::uint16_t port)>;

  P2pQuicServer(boost::asio::any_io_executor io, boost::asio::any_io_executor blocking, std::uint16_t port,
                FirewallStep firewall = configure_firewall);
  // A running server shuts down as on stop(), without the "stopped" event.
  ~P2pQuicServer();
  P2pQuicServer(const P2pQuicServer&) = delete;
  P2pQuicServer& operator=(const P2pQuicServer&) = delete;

  // Loads the certificate chain and key, binds 0.0.0.0:port (a taken port
  // fails), runs the firewall step and starts serving. Throws vx::Error: the
  // certificate errors of QuicIdentity::from_pem, or the socket error's text.
  boost::asio::awaitable<void> start(std::string cert_pem, std::string key_pem);
  boost::asio::awaitable<void> add_route(std::string subdomain, std::string local_addr);
  // Drops the subdomain's route and its certificate.
  boost::asio::awaitable<void> remove_route(std::string subdomain);
  // The certificate presented for "<subdomain>.<base_domain>". Throws
  // vx::Error as QuicIdentity::from_pem does; the table is unchanged then.
  boost::asio::awaitable<void> load_cert(std::string subdomain, std::string base_domain, std::string cert_pem,
                                         std::string key_pem);
  // Closes every connection (application error 0, "shutdown") and the port.
  void stop();

  // What one visitor address may hold of request bodies sent without a
  // length, all its requests together (kHeldBodyBudgetPerAddress); for the
  // next start.
  void set_held_body_budget(std::size_t bytes) { held_budget_ = bytes; }

  std::uint16_t port() const { return port_; }
  // The UDP port bound (the system's choice when created with port 0); 0 when not running.
  std::uint16_t bound_port() const;
  bool running() const { return endpoint_ != nullptr; }

 private:
  void shut_down();

  boost::asio::any_io_executor io_, blocking_;
  std::uint16_t port_;
  FirewallStep firewall_;
  std::size_t held_budget_ = kHeldBodyBudgetPerAddress;
  std::shared_ptr<RouteTable> routes_ = std::make_shared<RouteTable>();
  std::shared_ptr<QuicCertTable> certs_ = std::make_shared<QuicCertTable>();
  std::map<std::string, std::string> cert_hosts_;  // subdomain -> host name of its certificate
  std::shared_ptr<QuicEndpoint> endpoint_;
  std::shared_ptr<TaskGroup> requests_;  // one task per request
};

}  // namespace vx::direct
