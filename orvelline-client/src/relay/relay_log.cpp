// g++ 12 reports a false -Wmismatched-new-delete for coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "orvelline-client/src/relay/relay_log.hpp"

#include <exception>

#include "orvelline-client/src/console/console.hpp"
#include "orvelline-client/src/relay/relay.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

namespace vx {

// The id is read before `stream` is moved into proxy_stream, so the catch block below can still
// name the stream in its log field.
boost::asio::awaitable<void> relay_and_log(orvelline::MuxStream stream, std::string local_addr, std::string label,
                                           std::string_view log_target) {
  const std::uint32_t stream_id = stream.id();
  try {
    RelayOutcome out = co_await proxy_stream(std::move(stream), std::move(local_addr));
    // A console line is shown only when the visitor's first line held a method and path; otherwise
    // the relay ends without output.
    if (out.request) print_request_log(label, out.request->method, out.request->path, out.status, out.elapsed_ms);
  } catch (...) {
    // Any failure of the relay, including an unreachable service, ends here as a DEBUG line
    // instead of leaving the coroutine.
    log::debug(log_target, "proxy error: " + Error::from(std::current_exception()).message(),
               {log::field("stream_id", stream_id)});
  }
}

}  // namespace vx
