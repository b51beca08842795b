#pragma once
// The replies the relay itself writes to the visitor.
#include <string>
#include <string_view>

namespace vx {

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

}  // namespace vx
