#pragma once
// The direct-path HTTPS server: one TLS-over-TCP listener on every IPv4
// interface that serves every tunnel on the direct TCP path. It ends TLS
// itself (the certificate picked by the exact server name), looks once at
// the start of what each visitor sends (the reachability probe, the Host
// line), and relays the visitor's decrypted bytes unchanged to the local
// service of the subdomain's route.
//
// Every member function runs on the server's executor (the program's I/O
// worker); the tables are also read there, by the handshakes and the
// connections.
#include "orvelline-client/src/direct/https/https_certs.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vx::direct {

// Limits that keep a host that connects and stays silent from holding tasks
// and descriptors without bound.
struct HttpsLimits {
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};   // TLS handshake
  std::chrono::milliseconds first_read{std::chrono::seconds(10)};  // first bytes after it
  std::chrono::milliseconds idle{std::chrono::minutes(5)};         // relay without a byte either way
  std::chrono::milliseconds accept_pause{100};                     // after an accept error
};

class P2pServer {
 public:
  // Empty tables, not listening.
  P2pServer(boost::asio::any_io_executor ex, std::uint16_t port, HttpsLimits limits = {});
  // Ends the accept loop like stop() (without its log event); connections
  // already accepted run on.
  ~P2pServer();
  P2pServer(const P2pServer&) = delete;
  P2pServer& operator=(const P2pServer&) = delete;

  // Builds the TLS configuration (the process-wide defaults, no ALPN, no
  // client certificates, certificates by SNI), binds 0.0.0.0:<port> (with
  // SO_REUSEADDR on Linux, for this socket alone on Windows) and starts the
  // accept loop. Throws vx::Error with the system's text when the port
  // cannot be bound (in use; below 1024 without CAP_NET_BIND_SERVICE);
  // nothing has changed then. Starting a running server binds the port
  // again, which the system refuses.
  void start();

  // Loads the chain and key for "<subdomain>.<base_domain>", replacing an
  // earlier one of that name. Throws vx::Error (see CertifiedKey::from_pem);
  // the table is unchanged then.
  void load_cert(std::string_view subdomain, std::string_view base_domain, std::string_view cert_pem,
                 std::string_view key_pem);

  // Routes the subdomain to "host:port", replacing an earlier route;
  // connections accepted afterwards use it.
  void add_route(std::string subdomain, std::string local_addr);

  // Removes the subdomain's route and every certificate whose name, up to
  // its first dot, is the subdomain.
  void remove_route(std::string_view subdomain);

  // Closes the listener (the port is free when this returns) and ends the
  // accept loop; relays under way go on. Nothing happens on a server that is
  // not running. The tables keep their entries.
  void stop();

  bool running() const;
  // The port bound (the given one, or the system's choice for port 0).
  std::uint16_t port() const;
  // Connection tasks running now.
  std::size_t connection_count() const;
  // Completes when no connection task runs.
  boost::asio::awaitable<void> wait_connections();

  std::optional<std::string> route(const std::string& subdomain) const;
  std::size_t cert_count() const;

  struct Shared;  // what the accept loop and the connections share

 private:
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_;
};

}  // namespace vx::direct
