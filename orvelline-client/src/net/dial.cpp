/*
 * Turns "host:port" text into TCP endpoints and connects to the first one that accepts, on the
 * calling coroutine's executor. `literal_endpoint` lets literal IPv4 and bracketed IPv6 addresses
 * skip the resolver. Other text is split at the last colon and resolved. Failures come back as
 * error codes in tuples, so each can be rethrown as vx::Error with `io_error_text`.
 */
#include "orvelline-client/src/net/dial.hpp"

#include "common/error.hpp"
#include "platform/os.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

namespace vx {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Yields the error code in a tuple instead of throwing, so the caller chooses the vx::Error text.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::optional<tcp::endpoint> literal_endpoint(std::string_view text) {
  // The last colon is the port's, so "[::1]:80" splits into "[::1]" and "80".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port_text.empty() || port > 65535)
    return std::nullopt;
  boost::system::error_code aec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto a = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), aec);
    if (aec) return std::nullopt;
    return tcp::endpoint(a, static_cast<std::uint16_t>(port));
  }
  // An unbracketed IPv6 host such as "::1" fails here and falls through to the resolver in
  // `connect_tcp`.
  auto a = asio::ip::make_address_v4(std::string(host), aec);
  if (aec) return std::nullopt;
  return tcp::endpoint(a, static_cast<std::uint16_t>(port));
}

}  // namespace

std::string io_error_text(const boost::system::error_code& ec) {
  // Asio's own codes are the system's (Winsock's on Windows); errno values
  // come in the generic category.
  if (ec.category() == boost::system::system_category()) return os::system_error_text(ec.value());
  if (ec.category() == boost::system::generic_category()) return os::error_text(ec.value());
  return ec.message();
}

asio::awaitable<tcp::socket> connect_tcp(std::string address) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  if (auto ep = literal_endpoint(address)) {
    endpoints.push_back(*ep);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) throw Error("invalid socket address");
    std::string host = address.substr(0, colon);
    std::string port_text = address.substr(colon + 1);
    unsigned port = 0;
    auto [p, pec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (pec != std::errc() || p != port_text.data() + port_text.size() || port_text.empty() || port > 65535)
      throw Error("invalid port value");
    tcp::resolver resolver(ex);
    // The port is already checked as decimal, so `numeric_service` stops any service-name lookup.
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                          tcp::resolver::numeric_service, kNoThrow);
    if (rec) throw Error(io_error_text(rec));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (endpoints.empty()) throw Error("could not resolve to any address");
  boost::system::error_code last;
  // Each endpoint gets a fresh socket; a failed one is dropped, and only the last error is
  // reported.
  for (const auto& ep : endpoints) {
    tcp::socket s(ex);
    auto [cec] = co_await s.async_connect(ep, kNoThrow);
    if (!cec) co_return s;
    last = cec;
  }
  throw Error(io_error_text(last));
}

}  // namespace vx
