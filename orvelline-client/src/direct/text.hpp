#pragma once
// Small text rules the direct-path servers share.
#include <string>
#include <string_view>

namespace vx::direct {

// The subdomain of a host: the host up to its first '.' (all of it without
// one). Both direct-path servers route by it.
inline std::string subdomain_of(std::string_view host) { return std::string(host.substr(0, host.find('.'))); }

}  // namespace vx::direct
