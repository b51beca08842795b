#pragma once
// What the manager's direct-path negotiation needs of the rest of the
// program, behind one narrow seam: the certificate cache (run off the I/O
// worker) and the two direct-path servers. The program's implementation
// (direct_servers.hpp) joins the cache and the HTTPS and HTTP/3 servers; a
// build without them passes no DirectPath and the manager answers "direct
// path not available in this build". Tests pass their own.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vx::manager {

// A cached chain and the key it was issued for.
struct CachedCert {
  std::string chain_pem;
  std::string key_pem;
};

// The key (the subdomain's cached one, else a new one) and the certificate
// request for the tunnel's host name, its DER in standard Base64.
struct CertRequest {
  std::string key_pem;
  std::string csr_b64;
};

// The manager's hold on one direct-path server (direct::P2pServer for HTTPS,
// direct::P2pQuicServer for HTTP/3), whichever it is. Every call runs on the
// manager's loop; failures throw vx::Error.
class P2pServerHandle {
 public:
  virtual ~P2pServerHandle() = default;
  // Binds the port and starts serving. The HTTP/3 server presents this
  // chain to names without one of their own; the HTTPS server takes its
  // certificates only through load_cert.
  virtual boost::asio::awaitable<void> start(std::string cert_pem, std::string key_pem) = 0;
  // The chain and key for "<subdomain>.<base_domain>".
  virtual boost::asio::awaitable<void> load_cert(std::string subdomain, std::string base_domain,
                                                 std::string cert_pem, std::string key_pem) = 0;
  virtual boost::asio::awaitable<void> add_route(std::string subdomain, std::string local_addr) = 0;
  // Drops the subdomain's route and its certificate.
  virtual boost::asio::awaitable<void> remove_route(std::string subdomain) = 0;
  // Closes the port; the tables stay.
  virtual void stop() = 0;
};

enum class DirectTransport { Https, Quic };

// The transport's name on the wire and in the log: "tcp" or "quic".
inline const char* to_text(DirectTransport t) noexcept { return t == DirectTransport::Quic ? "quic" : "tcp"; }

// The seam itself: the certificate cache and the making of server handles.
class DirectPath {
 public:
  virtual ~DirectPath() = default;

  // The subdomain's cached chain and key when the chain expires more than
  // 30 days from now and its leaf belongs to the cached key; nothing
  // otherwise (missing, unreadable or unusable material). Never throws.
  virtual boost::asio::awaitable<std::optional<CachedCert>> cached_cert(std::string subdomain) = 0;
  // A key and request for "<subdomain>.<base_domain>"; the key is cached
  // (a failure to store it is dropped). Throws vx::Error when no request
  // can be made.
  virtual boost::asio::awaitable<CertRequest> new_request(std::string subdomain, std::string base_domain) = 0;
  // Caches chain, key and, when given, the expiry; each failure is dropped.
  virtual boost::asio::awaitable<void> store(std::string subdomain, std::string chain_pem, std::string key_pem,
                                             std::optional<std::int64_t> expires_at) = 0;
  // A handle on a new server of that transport for `port`, not started.
  virtual std::unique_ptr<P2pServerHandle> make_server(DirectTransport transport, std::uint16_t port) = 0;
};

// Makes the manager's DirectPath on the loop's executor (where its servers
// run). Empty: this build has no direct path.
using DirectPathFactory = std::function<std::unique_ptr<DirectPath>(boost::asio::any_io_executor loop)>;

}  // namespace vx::manager
