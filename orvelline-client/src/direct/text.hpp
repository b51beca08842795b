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

}  // namespace vx::direct
