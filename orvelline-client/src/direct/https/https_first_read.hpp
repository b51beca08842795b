#pragma once
// What the direct HTTPS server decides from a visitor's first read, without
// any I/O: the reachability probe, the Host line and the subdomain it names,
// and the three fixed replies. The server looks once at the start of what the
// visitor sends; everything after that is relayed unchanged.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvelline-client/src/direct/text.hpp"  // subdomain_of

namespace vx::direct {

// Size of the first read; a Host line beyond it is not seen.
inline constexpr std::size_t kFirstReadSize = 8192;

inline constexpr std::string_view kProbePath = "/.well-known/p2p-probe";
// Searched for anywhere in the first read (case-sensitive).
inline constexpr std::string_view kProbeMarker = "GET /.well-known/p2p-probe";

inline constexpr std::string_view kProbeReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nOK";
inline constexpr std::string_view kMissingHostReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 19\r\n\r\nMissing Host header";
inline constexpr std::string_view kNoRouteReply =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 17\r\n\r\nNo route for host";

// The host named by the first line whose lower-case form begins with "host:"
// (lines end at LF, a CR before it dropped): the rest of that line, read as
// UTF-8 with each invalid sequence replaced by U+FFFD, trimmed of Unicode
// white space, up to its first ':'. Letter case is kept; an empty value gives
// an empty host. No such line: nullopt.
std::optional<std::string> extract_host(std::string_view request);

enum class FirstReadAction {
  kProbe,        // answer kProbeReply
  kMissingHost,  // answer kMissingHostReply
  kNoRoute,      // answer kNoRouteReply
  kRelay,        // connect to local_addr and relay, the first read first
};

struct FirstReadVerdict {
  FirstReadAction action = FirstReadAction::kMissingHost;
  std::string subdomain;   // kNoRoute, kRelay
  std::string local_addr;  // kRelay
};

// The local address of a subdomain's route, if it has one.
using RouteLookup = std::function<std::optional<std::string>(const std::string& subdomain)>;

// The decision on a first read: the probe marker anywhere wins (even without
// a Host line); then no Host line is kMissingHost; then the subdomain's
// route, looked up by exact text, is kRelay or kNoRoute.
FirstReadVerdict judge_first_read(std::string_view first_read, const RouteLookup& lookup);

// The fixed reply of an action; empty for kRelay.
std::string_view fixed_reply(FirstReadAction action);

}  // namespace vx::direct
