#pragma once
// The local relay: joins one visitor stream of the gateway's session to a new
// TCP connection to the local service and copies bytes both ways until both
// directions have ended. The first line of each direction is observed as it
// passes (first_line.hpp). When the service cannot be reached, or closes
// without sending anything, the visitor gets an HTTP 502 reply (replies.hpp).
// The relay prints nothing: its caller shows the console request line from
// the outcome.
// (The direct-path servers relay their TLS and HTTP/3 visitors themselves,
// with limits of their own: direct/https, direct/quic.)
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "orvelline-client/src/relay/first_line.hpp"
#include "orvelline-client/src/relay/replies.hpp"
#include "orvelline-protocol/src/frame.hpp"
#include "orvelline-protocol/src/stream.hpp"

namespace vx {

// Reads from the local service go straight into the blocks that become the
// visitor stream's frames. A read's block starts at the smaller size and
// doubles while reads keep filling it, so bulk transfers move in large frames.
// A direction that waits for input holds no buffer: idle streams cost only
// their bookkeeping. (Bytes from the visitor are written to the service from
// the session's own read blocks, without a copy.)
inline constexpr std::size_t kRelayReadMin = 16 * 1024;
inline constexpr std::size_t kRelayReadMax = 128 * 1024;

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

// Relays `visitor`, a stream the gateway opened on the session, to the local
// service at `local_addr` ("host:port"). Returns
// when both directions have ended; throws vx::Error only when the service
// could not be reached (the visitor has then received the connect-failure
// reply and FIN). Its two directions run on a strand of their own when the
// current executor is multi-threaded. A relay that starts
// elsewhere than the stream's MuxStream::bulk_executor() (beside the
// session's socket) moves there, with its local connection, once it carries
// bulk; the caller's coroutine resumes where it was.
boost::asio::awaitable<RelayOutcome> proxy_stream(orvelline::MuxStream visitor, std::string local_addr);

}  // namespace vx
