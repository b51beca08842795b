#pragma once
// UTF-8 text: the one decoder, validator, white-space trimmer and the two
// escaped forms of outside text (for a terminal, and the quoted form of
// diagnostics and error messages).
#include <cstddef>
#include <string>
#include <string_view>

namespace vx::utf8 {

// One character decoded at a position. `length` is 0 when the bytes there
// are not well-formed UTF-8 (overlong forms, surrogates, values above
// U+10FFFF and stray continuation bytes included); `cut_off` is then true
// when they are the valid start of a sequence that the end of the text cuts
// short.
struct Char {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool cut_off = false;
};

// The character at s[i] (i < s.size()).
Char decode(std::string_view s, std::size_t i) noexcept;

// Index of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t first_invalid(std::string_view s) noexcept;
bool valid(std::string_view s) noexcept;

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
void append(std::string& out, char32_t code_point);

// The longest prefix of s of at most `max_bytes` bytes that does not end in
// the middle of a character.
std::string_view prefix(std::string_view s, std::size_t max_bytes) noexcept;

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// s without the white space (Unicode White_Space) at both ends. Bytes that
// are not well-formed UTF-8 are not white space.
std::string_view trim(std::string_view s) noexcept;

// The bytes as UTF-8 text, read lossily: each maximal invalid subpart (the
// longest start of a sequence that could have been valid, else one byte)
// becomes one U+FFFD.
std::string lossy(std::string_view s);

// Text from outside made safe for a terminal: control characters (C0, DEL,
// and the C1 range when it appears as UTF-8) are written as \n, \r, \t, \e or
// \xHH, the bidirectional and invisible format characters (U+061C,
// U+200E-U+200F, U+202A-U+202E, U+2066-U+2069) as \u{hex}; everything else
// is kept as it is.
std::string escape_controls(std::string_view text);

// The quoted form used by diagnostic texts and error messages: the text in
// double quotes, with \" and \\, \n \r \t \0, other control characters (C0,
// DEL, C1) as \u{hex}, and bytes that are not UTF-8 as \xNN.
std::string quoted(std::string_view s);
void append_quoted(std::string& out, std::string_view s);

}  // namespace vx::utf8
