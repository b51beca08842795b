/*
 * Decodes, checks, encodes and escapes UTF-8 byte strings. decode validates one sequence at a
 * time, rejecting overlong forms, surrogates and values past U+10FFFF, and first_invalid, trim and
 * append_quoted walk text through it; lossy repeats the same byte ranges inline. escape_controls
 * and append_quoted make text readable on a terminal by turning controls, and in escape_controls
 * the bidirectional format characters, into visible escapes.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstdio>

namespace vx::utf8 {

// Requires i < s.size(). Length 0 marks invalid input: {} for a bad lead or continuation byte, and
// the last flag set when the string ends inside a sequence. Example: C3 A9 starts with cp 0x03,
// then (0x03 << 6) | 0x29 = 0xE9, length 2.
Char decode(std::string_view s, std::size_t i) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data()) + i;
  const std::size_t left = s.size() - i;
  const std::uint8_t c = p[0];
  if (c < 0x80) return {c, 1, false};
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xbf;  // bounds of the second byte
  char32_t cp;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
    if (c == 0xe0) lo = 0xa0;  // no overlong forms
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // at most U+10FFFF
  } else {
    return {};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (k >= left) return {0, 0, true};
    const std::uint8_t b = p[k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return {};
    cp = (cp << 6) | (b & 0x3f);
  }
  return {cp, len, false};
}

std::size_t first_invalid(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<std::uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Char ch = decode(s, i);
    if (ch.length == 0) return i;
    i += ch.length;
  }
  return std::string_view::npos;
}

bool valid(std::string_view s) noexcept { return first_invalid(s) == std::string_view::npos; }

// Writes the shortest UTF-8 form of cp; for example U+20AC gives 0xE0 | 0x2, 0x80 | 0x02, 0x80 |
// 0x2C, which is E2 82 AC.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string_view prefix(std::string_view s, std::size_t max_bytes) noexcept {
  std::size_t n = max_bytes < s.size() ? max_bytes : s.size();
  while (n > 0 && n < s.size() && (static_cast<std::uint8_t>(s[n]) & 0xc0) == 0x80) --n;
  return s.substr(0, n);
}

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Char ch = decode(s, begin);
    if (ch.length == 0 || !is_white_space(ch.code_point)) break;
    begin += ch.length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(s[start]) & 0xc0) == 0x80) --start;
    const Char ch = decode(s, start);
    if (ch.length != end - start || !is_white_space(ch.code_point)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

namespace {
// The bidirectional and invisible format character encoded at text[i]:
// U+061C, U+200E-U+200F, U+202A-U+202E or U+2066-U+2069; 0 for anything else.
char32_t bidi_format_at(std::string_view text, std::size_t i) noexcept {
  // Bytes past the end read as 0, which matches no pattern, so a short tail is never read out of
  // range.
  auto byte = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  if (byte(0) == 0xD8 && byte(1) == 0x9C) return 0x061C;
  if (byte(0) != 0xE2) return 0;
  const unsigned b1 = byte(1), b2 = byte(2);
  // The code point is rebuilt from the third byte: E2 80 AE gives 0x2000 + 0x2E = U+202E, and E2
  // 81 A6 gives 0x2040 + 0x26 = U+2066.
  if (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) return 0x2000 + (b2 - 0x80);
  if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return 0x2040 + (b2 - 0x80);
  return 0;
}
}  // namespace

std::string escape_controls(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto put_hex = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 0xF];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0x1B) {
      // ESC is shown as \e, so "\x1b[31m" reads as "\e[31m" and cannot set a colour.
      out += "\\e";
    } else if (c < 0x20 || c == 0x7F) {
      put_hex(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls arrive in UTF-8 as 0xC2 0x80..0x9F.
      put_hex(static_cast<unsigned char>(text[++i]));
    } else if (const char32_t format = bidi_format_at(text, i)) {
      // Invisible characters that reorder or hide what follows (a reversed,
      // spoofed URL) are written as \u{hex}.
      out += "\\u{";
      char buf[8];
      std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(format));
      out += buf;
      out += '}';
      // Skips the rest of the sequence: two bytes for U+061C, three for the others.
      i += format == 0x061C ? 1 : 2;
    } else {
      // Other bytes, invalid UTF-8 included, are copied as they are.
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void append_quoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  out += '"';
  std::size_t i = 0;
  char buf[16];
  while (i < s.size()) {
    const std::uint8_t c = p[i];
    if (c >= 0x20 && c < 0x7f) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x80) {  // other C0 controls and DEL
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
      ++i;
      continue;
    }
    const Char ch = decode(s, i);
    // A bad or cut sequence is escaped one byte at a time: only its first byte here, and each
    // following byte on its own pass; "\xff" gives \xff.
    if (ch.length == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    if (ch.code_point >= 0x80 && ch.code_point <= 0x9f) {  // C1 controls
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(ch.code_point));
      out += buf;
    } else {
      out.append(s.data() + i, ch.length);
    }
    i += ch.length;
  }
  out += '"';
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

std::string lossy(std::string_view s) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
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
    // A sequence that stops early becomes one U+FFFD, and i moves to the byte that broke it, which
    // is read again as a new start: E2 82 41 gives U+FFFD and then "A".
    if (got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

}  // namespace vx::utf8
