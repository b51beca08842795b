#pragma once
// Small text rules the direct-path servers share.
#include <string>
#include <string_view>

namespace vx::direct {

// `s` with A-Z turned to a-z (field names, host names); other bytes unchanged.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The subdomain of a host: the host up to its first '.' (all of it without
// one). Both direct-path servers route by it.
inline std::string subdomain_of(std::string_view host) { return std::string(host.substr(0, host.find('.'))); }

}  // namespace vx::direct
