#pragma once
// One HTTP/3 request replayed to its tunnel's local service: the tunnel is
// picked by the first label of the requested host, the request goes out as
// HTTP/1.1 over a new TCP connection (Beast, on the same executor), and the
// answer comes back with its status, its fields and "x-tunnel-mode: p2p-quic"
// last. Both bodies stream.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelline-client/src/direct/text.hpp"  // subdomain_of
#include "orvelline-client/src/direct/quic/quic_endpoint.hpp"

namespace vx::direct {

// A request body without a length is held up to this size and then sent
// with its length; a larger one is answered 413.
inline constexpr std::size_t kUnsizedBodyLimit = 64 * 1024 * 1024;

// subdomain -> local service address ("host:port"), shared by the server and
// every request.
class RouteTable {
 public:
  void add(const std::string& subdomain, const std::string& local_addr);
  void remove(const std::string& subdomain);
  std::optional<std::string> find(const std::string& subdomain) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> routes_;
};

// A value of tab and 0x20..0x7E bytes only (empty counts).
bool visible_ascii(std::string_view v);

// The host the visitor asked for, without port: from the authority, else from
// the first "host" field (empty when that is not visible ASCII).
std::string request_host(const H3RequestHead& head);
// The method sent to the local service: the common ones as they are, any
// other as GET.
std::string local_method(std::string_view method);
// The request target's path without its query, for the log.
std::string log_path(const H3RequestHead& head);
// The length the visitor declared: every content-length field the same
// decimal number; nullopt when there is none or they disagree.
std::optional<std::uint64_t> declared_length(const std::vector<Field>& fields);
// The fields sent to the local service, in the visitor's order grouped by
// name: no pseudo fields, no host, no hop-by-hop fields, no content-length or
// expect (set by us), no value outside visible ASCII; cookie fields joined
// with "; "; "accept: */*" added when there is none.
std::vector<Field> forwarded_request_fields(const std::vector<Field>& fields);
// The largest field name or value the local request can carry.
inline constexpr std::size_t kMaxLocalFieldSize = 65533;
// Whether every field fits the local request (names and values up to
// kMaxLocalFieldSize); a request with one that does not is answered 431.
bool fits_local_request(const std::vector<Field>& fields);
// The local answer's fields for the visitor, in order grouped by name: names
// lower case, hop-by-hop fields (and those the connection field names)
// dropped, a content-length beside a transfer-encoding dropped, values
// outside visible ASCII left out, then the marker field.
std::vector<Field> forwarded_response_fields(const std::vector<Field>& fields);

// Serves one request; logs failures at DEBUG and never throws.
boost::asio::awaitable<void> proxy_h3_request(H3Stream stream, std::shared_ptr<RouteTable> routes);

}  // namespace vx::direct
