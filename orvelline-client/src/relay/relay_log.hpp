#pragma once
// One visitor stream of the gateway from start to end, as both modes run it:
// relayed to the local service, then its console request line shown.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "orvelline-protocol/src/stream.hpp"

namespace vx {

// Relays `stream` to `local_addr` ("host:port") and prints the request line
// under `label` once the visitor's first line held a method and path. A relay
// that fails is logged at DEBUG under `log_target` ("proxy error: ...", field
// stream_id); `log_target` must outlive the relay (a literal). Never throws.
boost::asio::awaitable<void> relay_and_log(orvelline::MuxStream stream, std::string local_addr, std::string label,
                                           std::string_view log_target);

}  // namespace vx
