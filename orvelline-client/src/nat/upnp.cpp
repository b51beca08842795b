// UPnP IGD mapping: our own SSDP search on Asio UDP, then miniupnpc for the
// description and AddPortMapping, each call on a thread of its own that owns
// its data (an abandoned call finishes there; nothing waits for it).
#include "orvelline-client/src/net/dial.hpp"
#include "common/handover.hpp"
#include "orvelline-client/src/nat/messages.hpp"
#include "orvelline-client/src/nat/nat.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <fmt/format.h>

#include <cstring>
#include <string_view>

namespace vx::nat {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// What miniupnpc read from the router's description. Owned through a
// shared pointer by the result and by any call still running on its thread.
struct UpnpGateway {
  UPNPUrls urls{};
  IGDdatas data{};
  std::string location;
  UpnpGateway() = default;
  UpnpGateway(const UpnpGateway&) = delete;
  UpnpGateway& operator=(const UpnpGateway&) = delete;
  ~UpnpGateway() { FreeUPNPUrls(&urls); }
};

const std::string& gateway_location(const UpnpGateway& gateway) { return gateway.location; }

namespace {

// The search's own limit; the driver's 8 seconds normally end it first.
constexpr auto kSearchLimit = 10s;
constexpr std::size_t kSsdpAnswerBuffer = 2048;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// Sends the M-SEARCH and gives the LOCATION of the first answer that names
// one; other datagrams are skipped.
asio::awaitable<std::string> ssdp_search(const NatOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) throw Error("failed to bind the SSDP search socket", {io_error_text(ec)});
  const auto group = asio::ip::make_address(options.ssdp_address, ec);
  if (ec) throw Error("bad SSDP address " + options.ssdp_address);
  const std::string_view request = ssdp_search_request();
  co_await socket.async_send_to(asio::buffer(request.data(), request.size()), udp::endpoint(group, options.ssdp_port),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw Error("failed to send the SSDP search", {io_error_text(ec)});

  asio::steady_timer timer(ex, kSearchLimit);
  std::array<char, kSsdpAnswerBuffer> buf{};
  while (true) {
    udp::endpoint sender;
    auto r = co_await (socket.async_receive_from(asio::buffer(buf), sender, as_tuple) || timer.async_wait(as_tuple));
    if (r.index() == 1) throw Error("no answer to the SSDP search");
    auto [rec, n] = std::get<0>(r);
    if (rec == asio::error::operation_aborted) throw boost::system::system_error(rec);
    if (rec) throw Error("SSDP receive failed", {io_error_text(rec)});
    if (auto location = ssdp_answer_location(std::string_view(buf.data(), n))) co_return std::move(*location);
  }
}

// Our own IPv4 address on the route to `host` (a connected UDP socket;
// nothing is sent).
asio::ip::address_v4 local_address_toward(asio::any_io_executor ex, const UrlHost& gateway) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(gateway.host, ec);
  if (ec) throw Error("UPnP gateway address is not an IPv4 address: " + gateway.host);
  udp::socket probe(ex);
  probe.open(udp::v4(), ec);
  if (!ec) probe.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) probe.connect(udp::endpoint(address, gateway.port), ec);
  udp::endpoint local;
  if (!ec) local = probe.local_endpoint(ec);
  if (ec) throw Error("failed to learn the local address toward the UPnP gateway", {io_error_text(ec)});
  return local.address().to_v4();
}

// The jobs of the miniupnpc thread.
struct ReadDescription {
  std::string location;
  std::shared_ptr<const UpnpGateway> operator()() const {
    auto g = std::make_shared<UpnpGateway>();
    g->location = location;
    char lan[64] = {};
    if (UPNP_GetIGDFromUrl(location.c_str(), &g->urls, &g->data, lan, sizeof lan) != 1)
      throw Error("no UPnP-IGD gateway found", {"no Internet gateway device described at " + location});
    return g;
  }
};

// The service type is the one the router's description names
// (WANIPConnection:1 or :2): a router answers the actions of its own type.
struct AddPortMapping {
  std::shared_ptr<const UpnpGateway> gateway;
  std::string client;
  std::uint16_t external_port;
  std::uint16_t internal_port;
  int operator()() const {
    const std::string external = std::to_string(external_port);
    const std::string internal = std::to_string(internal_port);
    const std::string lease = std::to_string(kMappingLeaseSecs);
    return UPNP_AddPortMapping(gateway->urls.controlURL, gateway->data.first.servicetype, external.c_str(),
                               internal.c_str(), client.c_str(), kUpnpMappingDescription, "TCP", nullptr,
                               lease.c_str());
  }
};

std::string upnp_error_text(int code) {
  const char* text = strupnperror(code);
  return text ? fmt::format("{} ({})", text, code) : fmt::format("UPnP error {}", code);
}

}  // namespace

asio::awaitable<NatMapping> map_port_upnp(std::uint16_t internal_port, NatOptions options) {
  auto ex = co_await asio::this_coro::executor;
  log::info(kLogTarget, "attempting UPnP port mapping", {log::field("internal_port", internal_port)});

  // The search: SSDP, then the description at the answer's LOCATION.
  std::string location;
  try {
    location = co_await ssdp_search(options);
  } catch (const Error& e) {
    throw e.context("no UPnP-IGD gateway found");
  }
  const auto host = http_url_host(location);
  if (!host) throw Error("no UPnP-IGD gateway found", {"the search answer's LOCATION is no http URL: " + location});
  const std::string gateway_addr = host->ipv6 ? fmt::format("[{}]:{}", host->host, host->port)
                                              : fmt::format("{}:{}", host->host, host->port);
  std::shared_ptr<const UpnpGateway> gateway;
  if (!host->ipv6) {
    ReadDescription job{location};  // a named job: see common/handover.hpp
    gateway = co_await on_own_thread(std::move(job));
  }
  log::info(kLogTarget, "UPnP gateway discovered", {log::field("gateway_addr", gateway_addr)});
  if (host->ipv6) throw Error("UPnP gateway returned non-IPv4 address");

  const std::string client = local_address_toward(ex, *host).to_string();
  for (const std::uint16_t port : kMappingPorts) {
    AddPortMapping job{gateway, client, port, internal_port};
    const int code = co_await on_own_thread(std::move(job));
    if (code == UPNPCOMMAND_SUCCESS) {
      log::info(kLogTarget, "UPnP port mapping created",
                {log::field("external_port", port), log::field("internal_port", internal_port)});
      co_return NatMapping{"tcp", std::nullopt, gateway, port, internal_port, true};
    }
    log::debug(kLogTarget, fmt::format("UPnP mapping failed for port: {}", upnp_error_text(code)),
               {log::field("external_port", port)});
  }
  throw Error("UPnP port mapping failed for all attempted ports (443, 8443)");
}

}  // namespace vx::nat
