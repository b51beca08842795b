/*
 * Runs the P2P QUIC/HTTP3 server on top of QuicEndpoint. start parses the fallback identity, binds
 * an endpoint whose request handler spawns proxy_h3_request tasks into a TaskGroup, runs the
 * optional firewall step on the blocking executor, then replaces any earlier endpoint and starts
 * its receive loop. Routes and per-host certificates live in routes_ and certs_; cert_hosts_
 * remembers which host each subdomain's certificate was loaded under, so it can be removed later.
 * shut_down closes the endpoint and cancels the request group.
 */
#include "orvelline-client/src/direct/quic/quic_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/task_group.hpp"
#include "orvelline-client/src/net/dial.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

namespace asio = boost::asio;

namespace vx::direct {
namespace {
constexpr std::string_view kTarget = "velmorix::p2p_quic_server";
}

P2pQuicServer::P2pQuicServer(asio::any_io_executor io, asio::any_io_executor blocking, std::uint16_t port,
                             FirewallStep firewall)
    : io_(std::move(io)), blocking_(std::move(blocking)), port_(port), firewall_(std::move(firewall)) {}

P2pQuicServer::~P2pQuicServer() { shut_down(); }

std::uint16_t P2pQuicServer::bound_port() const { return endpoint_ ? endpoint_->local_port() : 0; }

asio::awaitable<void> P2pQuicServer::start(std::string cert_pem, std::string key_pem) {
  // The PEM is parsed before anything is bound, so a bad certificate throws and leaves the running
  // endpoint untouched.
  auto identity = QuicIdentity::from_pem(cert_pem, key_pem);
  std::shared_ptr<QuicEndpoint> ep;
  auto routes = routes_;
  auto requests = std::make_shared<TaskGroup>(io_);
  try {
    ep = std::make_shared<QuicEndpoint>(io_, asio::ip::udp::endpoint(asio::ip::address_v4::any(), port_), certs_,
                                        [routes, requests](H3Stream s) {
                                          requests->spawn(proxy_h3_request(std::move(s), routes));
                                        });
  } catch (const boost::system::system_error& e) {
    // Bind and socket errors become an Error carrying the I/O error text.
    throw Error(vx::io_error_text(e.code()));
  }
  ep->set_held_budget(held_budget_);
  // The fallback identity is set on the shared certificate table only after the new endpoint has
  // bound.
  certs_->set_fallback(std::move(identity));
  const std::uint16_t bound = ep->local_port();
  if (firewall_) {
    auto step = firewall_;
    // The firewall step is given the port actually bound, and it runs on the blocking executor.
    // start waits for it to finish.
    co_await asio::co_spawn(
        blocking_, [step, bound]() -> asio::awaitable<void> {
          step(bound);
          co_return;
        },
        asio::use_awaitable);
  }
  log::info(kTarget, "P2P QUIC/HTTP3 server started", {log::field("port", bound)});
  // The old endpoint is closed only after the new one bound and the firewall step finished. A
  // failure before this point leaves the old one running.
  shut_down();  // an endpoint of an earlier start ends here
  endpoint_ = ep;
  requests_ = requests;
  // The detached receive loop holds ep, keeping the endpoint alive until run() returns after
  // close().
  asio::co_spawn(
      io_,
      [ep]() -> asio::awaitable<void> {
        co_await ep->run();
      },
      asio::detached);
}

asio::awaitable<void> P2pQuicServer::add_route(std::string subdomain, std::string local_addr) {
  routes_->add(subdomain, local_addr);
  log::debug(kTarget, "QUIC P2P route added", {log::field("subdomain", subdomain), log::field("local_addr", local_addr)});
  co_return;
}

asio::awaitable<void> P2pQuicServer::remove_route(std::string subdomain) {
  routes_->remove(subdomain);
  // The subdomain's certificate is removed along with its route.
  if (auto it = cert_hosts_.find(subdomain); it != cert_hosts_.end()) {
    certs_->remove(it->second);
    cert_hosts_.erase(it);
  }
  log::debug(kTarget, "QUIC P2P route removed", {log::field("subdomain", subdomain)});
  co_return;
}

asio::awaitable<void> P2pQuicServer::load_cert(std::string subdomain, std::string base_domain, std::string cert_pem,
                                               std::string key_pem) {
  auto identity = QuicIdentity::from_pem(cert_pem, key_pem);
  const std::string host = subdomain + "." + base_domain;
  // When the subdomain was loaded under another host, that host's certificate is removed before
  // the new one is stored.
  if (auto it = cert_hosts_.find(subdomain); it != cert_hosts_.end() && it->second != host) certs_->remove(it->second);
  certs_->put(host, std::move(identity));
  cert_hosts_[subdomain] = host;
  log::debug(kTarget, "QUIC P2P certificate loaded", {log::field("host", host)});
  co_return;
}

void P2pQuicServer::shut_down() {
  if (!endpoint_) return;
  log::info(kTarget, "P2P QUIC server shutting down");
  endpoint_->close(0, "shutdown");
  endpoint_.reset();
  // Requests still running end with their streams; the group stops their
  // local exchanges at once.
  requests_->cancel();
  requests_.reset();
}

void P2pQuicServer::stop() {
  // Only a running server logs that it stopped. Calling this again does nothing.
  if (!endpoint_) return;
  shut_down();
  log::info(kTarget, "P2P QUIC server stopped");
}

}  // namespace vx::direct
