/*
 * Provides the program's DirectPath: certificate cache work runs as closures on the blocking pool
 * through on_pool, while server handles wrap the HTTPS and HTTP/3 servers on the manager's loop
 * executor. Handles only forward calls, wrapping the HTTPS server's synchronous methods in
 * coroutines so both transports share one interface. program_options plugs real NAT traversal and
 * this DirectPath into the default manager options, both carrying the same blocking executor.
 */
#include "orvelline-client/src/manager/direct_servers.hpp"

#include <openssl/evp.h>

#include <limits>

#include "common/handover.hpp"
#include "orvelline-client/src/direct/certs/cert_cache.hpp"
#include "orvelline-client/src/direct/https/https_server.hpp"
#include "orvelline-client/src/direct/quic/quic_server.hpp"
#include "orvelline-client/src/nat/nat.hpp"
#include "common/error.hpp"

namespace vx::manager {
namespace {

namespace asio = boost::asio;

// Standard Base64 with padding, no line breaks.
std::string base64(const std::vector<std::uint8_t>& der) {
  // Capping the input at half of INT_MAX keeps the int cast below in range and leaves the encoded
  // length representable by EVP_EncodeBlock's int result.
  if (der.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 2)) throw Error("request too large");
  // Four output characters per started group of three input bytes, plus one byte for the NUL that
  // EVP_EncodeBlock writes; 4 bytes of DER give a 9-byte buffer and n == 8.
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), static_cast<int>(der.size()));
  // Trims the NUL terminator and any spare space, leaving exactly the encoded characters.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The handles on the two servers: calls passed on, the HTTPS server's
// synchronous ones inside a coroutine.
class HttpsServerHandle final : public P2pServerHandle {
 public:
  HttpsServerHandle(asio::any_io_executor ex, std::uint16_t port) : server_(std::move(ex), port) {}
  // The chain and key are ignored: the HTTPS server takes certificates only through load_cert. The
  // synchronous call runs when the awaitable is awaited, not when start() is called.
  asio::awaitable<void> start(std::string, std::string) override {
    server_.start();
    co_return;
  }
  asio::awaitable<void> load_cert(std::string subdomain, std::string base_domain, std::string cert_pem,
                                  std::string key_pem) override {
    server_.load_cert(subdomain, base_domain, cert_pem, key_pem);
    co_return;
  }
  asio::awaitable<void> add_route(std::string subdomain, std::string local_addr) override {
    server_.add_route(std::move(subdomain), std::move(local_addr));
    co_return;
  }
  asio::awaitable<void> remove_route(std::string subdomain) override {
    server_.remove_route(subdomain);
    co_return;
  }
  void stop() override { server_.stop(); }

 private:
  direct::P2pServer server_;
};

class QuicServerHandle final : public P2pServerHandle {
 public:
  QuicServerHandle(asio::any_io_executor io, asio::any_io_executor blocking, std::uint16_t port)
      : server_(std::move(io), std::move(blocking), port) {}
  asio::awaitable<void> start(std::string cert_pem, std::string key_pem) override {
    // Unlike the HTTPS handle, the chain and key are passed on and become the fallback certificate
    // of the HTTP/3 server.
    co_await server_.start(std::move(cert_pem), std::move(key_pem));
  }
  asio::awaitable<void> load_cert(std::string subdomain, std::string base_domain, std::string cert_pem,
                                  std::string key_pem) override {
    co_await server_.load_cert(std::move(subdomain), std::move(base_domain), std::move(cert_pem), std::move(key_pem));
  }
  asio::awaitable<void> add_route(std::string subdomain, std::string local_addr) override {
    co_await server_.add_route(std::move(subdomain), std::move(local_addr));
  }
  asio::awaitable<void> remove_route(std::string subdomain) override {
    co_await server_.remove_route(std::move(subdomain));
  }
  void stop() override { server_.stop(); }

 private:
  direct::P2pQuicServer server_;
};

class ProgramDirectPath final : public DirectPath {
 public:
  ProgramDirectPath(asio::any_io_executor loop, asio::any_io_executor blocking)
      : loop_(std::move(loop)), blocking_(std::move(blocking)) {}

  asio::awaitable<std::optional<CachedCert>> cached_cert(std::string subdomain) override {
    // The closure captures its own copy of `subdomain`, since it runs on the blocking pool rather
    // than in this coroutine frame.
    auto read = [subdomain]() -> std::optional<CachedCert> {
      try {
        if (!direct::is_cached_cert_valid(subdomain)) return std::nullopt;
        std::optional<std::string> chain = direct::load_cached_cert(subdomain);
        // The key file is read only when a chain was found.
        std::optional<std::string> key = chain ? direct::load_cached_key(subdomain) : std::nullopt;
        // A chain left over from an older key (the key file was lost, and
        // the request for the new one never answered) is of no use.
        if (!chain || !key || !direct::chain_matches_key(*chain, *key)) return std::nullopt;
        return CachedCert{std::move(*chain), std::move(*key)};
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    co_return co_await on_pool(blocking_, std::move(read));
  }

  asio::awaitable<CertRequest> new_request(std::string subdomain, std::string base_domain) override {
    auto make = [subdomain, base_domain]() -> CertRequest {
      // Failures to generate the key and request, and the size check in base64, are not caught
      // here.
      direct::KeyAndCsr made = direct::generate_key_and_csr(subdomain, base_domain);
      CertRequest out{made.key_pair.pem(), base64(made.csr_der)};
      try {
        direct::save_key_pem(subdomain, out.key_pem);
      } catch (const std::exception&) {
        // The request goes out all the same; the key is held in memory.
      }
      return out;
    };
    co_return co_await on_pool(blocking_, std::move(make));
  }

  asio::awaitable<void> store(std::string subdomain, std::string chain_pem, std::string key_pem,
                              std::optional<std::int64_t> expires_at) override {
    // The closure's true result is discarded by store.
    auto write = [subdomain, chain_pem, key_pem, expires_at]() -> bool {
      // Each step on its own: serving goes on whatever fails here.
      try {
        direct::save_cert_pem(subdomain, chain_pem);
      } catch (const std::exception&) {
      }
      // A key that would not read back is not cached: the subdomain's cached
      // key is reused for every later request.
      try {
        // A key that fails is_reusable_key is skipped, leaving the previously cached key in place.
        if (direct::is_reusable_key(key_pem)) direct::save_key_pem(subdomain, key_pem);
      } catch (const std::exception&) {
      }
      if (expires_at) {
        try {
          direct::save_expires_at(subdomain, *expires_at);
        } catch (const std::exception&) {
        }
      }
      return true;
    };
    co_await on_pool(blocking_, std::move(write));
  }

  std::unique_ptr<P2pServerHandle> make_server(DirectTransport transport, std::uint16_t port) override {
    // Every transport other than Quic gets an HTTPS server; only the HTTP/3 server also takes the
    // blocking executor, for its firewall step.
    if (transport == DirectTransport::Quic) return std::make_unique<QuicServerHandle>(loop_, blocking_, port);
    return std::make_unique<HttpsServerHandle>(loop_, port);
  }

 private:
  asio::any_io_executor loop_, blocking_;
};

asio::awaitable<NatMapping> real_nat_traversal(std::uint16_t internal_port, asio::any_io_executor blocking) {
  nat::NatMapping m = co_await nat::try_nat_traversal(internal_port, std::move(blocking));
  // Any transport text other than "quic" is mapped to Https; both ports are copied unchanged.
  co_return NatMapping{m.transport == "quic" ? DirectTransport::Quic : DirectTransport::Https, m.external_port,
                      m.internal_port};
}

}  // namespace

DirectPathFactory program_direct_path(asio::any_io_executor blocking) {
  // The blocking executor is fixed now, while the loop executor is supplied later, when the
  // manager creates its DirectPath.
  return [blocking](asio::any_io_executor loop) -> std::unique_ptr<DirectPath> {
    return std::make_unique<ProgramDirectPath>(std::move(loop), blocking);
  };
}

ManagerOptions program_options(asio::any_io_executor blocking) {
  ManagerOptions o = default_options();
  // Each call starts a traversal for the given port on the captured blocking executor.
  o.nat_traversal = [blocking](std::uint16_t port) { return real_nat_traversal(port, blocking); };
  o.direct_path = program_direct_path(blocking);
  return o;
}

}  // namespace vx::manager
