#pragma once
// ASCII text rules: letter case and blank trimming for protocol words,
// header names, settings and admin lines. Only A-Z and a-z are letters here,
// whatever the process's locale; every other byte (UTF-8 included) is kept as
// it is. The Unicode-aware trim is utf8::trim.
#include <string>
#include <string_view>

namespace vx::ascii {

// Blank sets for trim: space and tab (words on a line); space, tab, CR and
// LF (values from settings and the environment); and the six characters the
// C library calls white space (space, \t, \n, \v, \f, \r).
inline constexpr std::string_view kSpaceTab = " \t";
inline constexpr std::string_view kLineBlanks = " \t\r\n";
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// A-Z to a-z; every other byte unchanged.
constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s);

// Equal when letter case is ignored.
bool iequals(std::string_view a, std::string_view b) noexcept;
// Whether `s` begins with `prefix`, letter case ignored.
bool starts_with_nocase(std::string_view s, std::string_view prefix) noexcept;

// `s` without the bytes of `blanks` at its start, at its end, or at both.
std::string_view trim_front(std::string_view s, std::string_view blanks) noexcept;
std::string_view trim_back(std::string_view s, std::string_view blanks) noexcept;
std::string_view trim(std::string_view s, std::string_view blanks) noexcept;

}  // namespace vx::ascii
