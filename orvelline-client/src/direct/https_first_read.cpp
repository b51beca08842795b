#include "orvelline-client/src/direct/https_first_read.hpp"

#include "common/utf8.hpp"

namespace vx::direct {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The bytes as UTF-8 text: each maximal invalid subpart (the longest start
// of a sequence that could have been valid, else one byte) becomes one
// U+FFFD, as decoders that read text lossily do.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1, got = 0;
    while (got < need && j < s.size()) {
      const auto b = static_cast<unsigned char>(s[j]);
      if (got == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

bool starts_with_host_colon(std::string_view line) {
  constexpr std::string_view kHost = "host:";
  if (line.size() < kHost.size()) return false;
  for (std::size_t i = 0; i < kHost.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHost[i]) return false;
  }
  return true;
}

}  // namespace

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
    if (!starts_with_host_colon(line)) continue;
    // Invalid bytes never hide a ':' or white space of ASCII, so the value
    // can be decoded on its own.
    const std::string value = lossy_utf8(line.substr(5));
    const std::string_view trimmed = utf8::trim(value);
    return std::string(trimmed.substr(0, trimmed.find(':')));
  }
  return std::nullopt;
}

std::string subdomain_of(std::string_view host) { return std::string(host.substr(0, host.find('.'))); }

FirstReadVerdict judge_first_read(std::string_view first_read, const RouteLookup& lookup) {
  FirstReadVerdict verdict;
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
  return {};
}

}  // namespace vx::direct
