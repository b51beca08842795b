#include "platform/file_names.hpp"

#include <cstddef>

namespace vx::files {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_lower(std::string_view s, std::string_view lower_word) {
  if (s.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (lower(s[i]) != lower_word[i]) return false;
  }
  return true;
}

// Whether `stem` (the name before its first dot, trailing blanks removed)
// names a device on Windows: such a name opens the device in every folder.
bool is_device_name(std::string_view stem) {
  for (std::string_view word : {"con", "prn", "aux", "nul"}) {
    if (equals_lower(stem, word)) return true;
  }
  if (stem.size() < 4 || !(equals_lower(stem.substr(0, 3), "com") || equals_lower(stem.substr(0, 3), "lpt")))
    return false;
  const std::string_view number = stem.substr(3);
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  // The Latin-1 superscript digits count as digits too (UTF-8 C2 B9, C2 B2, C2 B3).
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

bool windows_refuses(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == '\\' || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
      return true;
  }
  if (name.back() == '.' || name.back() == ' ') return true;
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  return is_device_name(stem);
}

}  // namespace

bool is_plain_file_name(std::string_view name, NameRules rules) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of(std::string_view("/\0", 2)) != name.npos) return false;
  return rules != NameRules::windows || !windows_refuses(name);
}

}  // namespace vx::files
