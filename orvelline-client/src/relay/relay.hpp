#pragma once
// The local relay: joins one visitor stream from the gateway to a new TCP
// connection to the local service and copies bytes both ways until both
// directions have ended. The first line of each direction is observed as it
// passes (the visitor's request line, the service's status line) for the
// console request line. When the service cannot be reached, or closes without
// sending anything, the visitor gets an HTTP 502 reply.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/executor.hpp"
#include "orvelline-client/src/net/dial.hpp"
#include "orvelline-protocol/src/stream.hpp"

namespace vx {

// Longest first line (line feed included) that is held for parsing; a longer
// one is forwarded all the same but yields no request line or status.
inline constexpr std::size_t kFirstLineLimit = 8192;

// Reads from the local service go straight into the blocks that become the
// visitor stream's frames. A read's block starts at the smaller size and
// doubles while reads keep filling it, so bulk transfers move in large frames.
// A direction that waits for input holds no buffer: idle streams cost only
// their bookkeeping. (Bytes from the visitor are written to the service from
// the session's own read blocks, without a copy.)
inline constexpr std::size_t kRelayReadMin = 16 * 1024;
inline constexpr std::size_t kRelayReadMax = 128 * 1024;

// Sent when the local service closes (or fails) before sending any byte.
inline constexpr std::string_view kNoData502Response =
    "HTTP/1.1 502 Bad Gateway\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 47\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Local service closed without sending a response";

// The reply sent when the local service cannot be reached; `error_text` is the
// connection error's display text.
std::string connect_failure_response(std::string_view error_text);

struct RequestLine {
  std::string method;
  std::string path;
  bool operator==(const RequestLine&) const = default;
};

// Method and path of a request line: the line is trimmed of white space at
// both ends and split at every space; fewer than two pieces give nothing.
std::optional<RequestLine> parse_request_line(std::string_view line);

// The status code of a status line: the second space-separated piece as a
// decimal number 0..65535 (an optional leading '+', digits only).
std::optional<std::uint16_t> parse_status_code(std::string_view line);

// What one relay saw; reported once both directions have ended.
struct RelayOutcome {
  std::uint32_t stream_id = 0;
  std::optional<RequestLine> request;  // the visitor's first line, when it held method and path
  std::uint16_t status = 0;            // the service's status code, 502 for the no-data reply, else 0
  std::uint64_t elapsed_ms = 0;        // from the connection to the service until both directions ended
  std::uint64_t req_bytes = 0;         // bytes behind the first line, visitor to service
  std::uint64_t resp_bytes = 0;        // bytes behind the first line, service to visitor
  std::optional<std::string> req_err;  // the error that ended a direction, if any
  std::optional<std::string> resp_err;
};

// Relays a TCP connection that stands in for a visitor stream (tests, tools).
// Logs like proxy_stream but prints nothing. Throws vx::Error after the
// connect-failure reply when the service cannot be reached.
boost::asio::awaitable<RelayOutcome> relay_tcp(boost::asio::ip::tcp::socket visitor, std::uint32_t stream_id,
                                               std::string local_addr);


// Relays one incoming stream to the local service at `local_addr` and prints
// the console request line (tagged with `label`) when the visitor's first line
// was a request line. Returns when both directions have ended; throws vx::Error
// only when the service could not be reached (the visitor has then received
// the connect-failure reply and FIN).
boost::asio::awaitable<void> proxy_stream(orvelline::MuxStream stream, std::string local_addr, std::string label);

// The same relay without the console line.
boost::asio::awaitable<RelayOutcome> relay_stream(orvelline::MuxStream stream, std::string local_addr);

}  // namespace vx
