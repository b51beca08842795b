/*
 * Turns a visitor's first read into a verdict with no I/O: judge_first_read checks for the probe
 * marker, then uses extract_host to find the Host line, then asks the caller's lookup for the
 * subdomain's route; fixed_reply maps each non-relay verdict to its canned answer.
 */
#include "orvelline-client/src/direct/https/https_first_read.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace vx::direct {

std::optional<std::string> extract_host(std::string_view request) {
  std::size_t pos = 0;
  while (pos < request.size()) {
    std::size_t lf = request.find('\n', pos);
    std::string_view line;
    if (lf == std::string_view::npos) {
      line = request.substr(pos);  // a last piece without LF keeps a CR at its end
      pos = request.size();
    } else {
      line = request.substr(pos, lf - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = lf + 1;
    }
    // "host:" is five bytes long, so the header's value starts at offset 5.
    if (!ascii::starts_with_nocase(line, "host:")) continue;
    // Invalid bytes never hide a ':' or white space of ASCII, so the value
    // can be decoded on its own.
    const std::string value = utf8::lossy(line.substr(5));
    const std::string_view trimmed = utf8::trim(value);
    // For example, "Host:  App.example.com:8443" trims to "App.example.com:8443" and gives
    // "App.example.com".
    return std::string(trimmed.substr(0, trimmed.find(':')));
  }
  return std::nullopt;
}

FirstReadVerdict judge_first_read(std::string_view first_read, const RouteLookup& lookup) {
  FirstReadVerdict verdict;
  // Checked before the Host line, so a probe with no Host still gets kProbeReply.
  if (first_read.find(kProbeMarker) != std::string_view::npos) {
    verdict.action = FirstReadAction::kProbe;
    return verdict;
  }
  const std::optional<std::string> host = extract_host(first_read);
  if (!host) {
    verdict.action = FirstReadAction::kMissingHost;
    return verdict;
  }
  verdict.subdomain = subdomain_of(*host);
  if (std::optional<std::string> local = lookup(verdict.subdomain)) {
    verdict.action = FirstReadAction::kRelay;
    verdict.local_addr = std::move(*local);
  } else {
    verdict.action = FirstReadAction::kNoRoute;
  }
  return verdict;
}

std::string_view fixed_reply(FirstReadAction action) {
  switch (action) {
    case FirstReadAction::kProbe: return kProbeReply;
    case FirstReadAction::kMissingHost: return kMissingHostReply;
    case FirstReadAction::kNoRoute: return kNoRouteReply;
    case FirstReadAction::kRelay: break;
  }
  // kRelay has no fixed reply and falls through to an empty view.
  return {};
}

}  // namespace vx::direct
