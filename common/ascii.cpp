/*
 * Letter case and trimming over string_views: iequals and starts_with_nocase compare byte by byte
 * through the char lower, and trim chains trim_front then trim_back.
 */
#include "common/ascii.hpp"

namespace vx::ascii {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  // Lengths must match, since lower maps one byte to one byte.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim_front(std::string_view s, std::string_view blanks) noexcept {
  const auto first = s.find_first_not_of(blanks);
  // An empty or all-blank input gives an empty view.
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

std::string_view trim_back(std::string_view s, std::string_view blanks) noexcept {
  const auto last = s.find_last_not_of(blanks);
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

std::string_view trim(std::string_view s, std::string_view blanks) noexcept {
  // Example: trim("  ab\t", kSpaceTab) gives "ab".
  return trim_back(trim_front(s, blanks), blanks);
}

}  // namespace vx::ascii
