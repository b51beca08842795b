#pragma once
// One HTTPS GET as the self-update makes it, on the system's HTTP client:
// libcurl on Linux, WinHTTP on Windows (its certificate store, the user's
// proxy settings). The call blocks; callers run it on a thread of their own
// and may ask it to stop through `cancelled`.
//
// Both clients: HTTPS only (redirects too, at most 10, followed to HTTPS
// addresses only), certificate and host name verification always on, one
// total time limit for the whole request, proxies from proxy::user_settings.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace vx::http {

struct Get {
  std::string url;
  std::string user_agent;
  std::chrono::milliseconds limit{0};  // for the whole request, redirects included
  std::uint64_t max_body = 0;          // a longer body ends the transfer (too_large)
  // When open, a 2xx body is written here (through this handle) instead of
  // being kept in memory, and any other status ends the transfer before its
  // body (refused_status).
  files::File* target = nullptr;
  // Called after each piece written to `target` with the bytes so far and
  // the announced total (0 when unknown), on the transfer's thread.
  std::function<void(std::uint64_t, std::uint64_t)> progress;
  const std::atomic<bool>* cancelled = nullptr;  // may be null
};

struct Outcome {
  bool completed = false;      // the whole response arrived
  long status = 0;             // 0 when no response began
  std::string body;            // the body kept in memory
  std::uint64_t bytes = 0;     // body bytes received
  bool too_large = false;      // the body (or its announced length) is over max_body
  bool refused_status = false; // a download stopped at a status outside 2xx
  int write_error = 0;         // os error of a failed write to `target`
  std::string error;           // the client's message when not completed
};

// Performs `get`; never throws for transfer failures (they are in Outcome).
Outcome get(const Get& get);

// The address a redirect's Location names, resolved against `base` (an
// absolute http(s) address): absolute addresses as they are, "//host..."
// with base's scheme, "/path" on base's origin, anything else relative to
// base's folder; the fragment of `location` dropped. Empty when `base` is
// not absolute.
std::string resolve_location(std::string_view base, std::string_view location);

// Whether `url` starts with the scheme "https:" (any letter case).
bool is_https(std::string_view url);

// The most redirects one request follows.
inline constexpr int kMaxRedirects = 10;

}  // namespace vx::http
