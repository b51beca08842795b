/*
 * Implements the strict JSON cursor: a byte position into the text, a nesting depth, a stack of
 * "first item still to come" flags (one per open container) and a flag for a colon still to be
 * read after a key. Every value operation starts with `peek`, which takes that colon and skips
 * white space before it classifies the next byte. `value` dispatches on that kind and recurses
 * through the container walks, either filling a `Value` or, with a null target, only checking the
 * text. Errors are thrown with a position that `position` works out by rescanning the text from
 * its start up to an offset.
 */
#include "common/json/reader.hpp"

#include "common/utf8.hpp"

#include <charconv>
#include <limits>

namespace vx::json {

std::string describe(const Value& v) {
  using T = Value::Type;
  switch (v.type) {
    case T::Null: return "null";
    case T::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case T::UInt: return "integer `" + std::to_string(v.uint) + "`";
    case T::Int: return "integer `" + std::to_string(v.sint) + "`";
    case T::Float: return "floating point `" + v.text + "`";
    case T::String: return "string " + utf8::quoted(v.text);
    case T::Array: return "sequence";
    case T::Object: return "map";
  }
  return "value";
}

// ---------------------------------------------------------------------------
// Positions and errors

std::string Reader::position(std::size_t offset) const {
  // An offset past the end is clamped, so an error at EOF reports the position just after the last
  // byte.
  if (offset > text_.size()) offset = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Columns count characters; a byte that is not UTF-8 counts as one, and
  // so does a sequence that the end of the text cuts short.
  std::size_t column = 0;
  // A sequence cut short by the end sets `i` to `offset`, which ends the loop after counting it as
  // one column. A sequence that runs past `offset` also ends the loop. Example: at the offset just
  // after "xé" ('é' is two bytes), the column is 2.
  for (std::size_t i = line_start; i < offset; ++column) {
    const utf8::Char ch = utf8::decode(text_, i);
    i += ch.length ? ch.length : ch.cut_off ? offset - i : 1;
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void Reader::fail_at(std::string what, std::size_t offset) const {
  throw Error(std::move(what) + position(offset));
}

// At the byte being looked at (it counts as read).
void Reader::peek_error(std::string what) const {
  // Passes `pos_ + 1`, so the offending byte counts as read. Example: in "[1 2]" the '2' at byte 3
  // gives offset 4, which is "column 4".
  fail_at(std::move(what), pos_ < text_.size() ? pos_ + 1 : pos_);
}

void Reader::eof_error(std::string what) const { fail_at(std::move(what), text_.size()); }

// ---------------------------------------------------------------------------
// The cursor

void Reader::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

void Reader::take_colon() {
  // The flag is set only by `next_member`, so this runs only right after a key has been read.
  if (!colon_pending_) return;
  colon_pending_ = false;
  skip_ws();
  if (pos_ >= text_.size()) eof_error("EOF while parsing an object");
  if (text_[pos_] != ':') peek_error("expected `:`");
  ++pos_;
}

void Reader::enter() {
  // The depth is raised before the check, so with a limit of 127 the 128th nested bracket fails,
  // and the error points at that bracket.
  if (++depth_ > max_depth_) peek_error("recursion limit exceeded");
}

Kind Reader::peek() {
  take_colon();
  skip_ws();
  if (pos_ >= text_.size()) eof_error("EOF while parsing a value");
  switch (text_[pos_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')) return Kind::Number;
      // `peek_error` never returns, so no kind is returned for a byte that starts no value.
      peek_error("expected value");
  }
}

void Reader::begin_object() {
  // Misuse by the caller is a `std::logic_error`, not a `json::Error` for the document.
  if (peek() != Kind::Object) throw std::logic_error("json::Reader::begin_object: not at an object");
  enter();
  ++pos_;
  // Pushes a flag that `after_item` pops when it reaches this container's closing bracket.
  first_.push_back(true);
}

void Reader::begin_array() {
  if (peek() != Kind::Array) throw std::logic_error("json::Reader::begin_array: not at an array");
  enter();
  ++pos_;
  first_.push_back(true);
}

// Before the next item of the innermost container, or its closing bracket:
// true when an item follows.
bool Reader::after_item(char close, const char* eof_context) {
  skip_ws();
  if (pos_ >= text_.size()) eof_error(eof_context);
  char c = text_[pos_];
  if (c == close) {
    ++pos_;
    --depth_;
    first_.pop_back();
    return false;
  }
  // A comma is demanded only after the first item. A leading comma, as in "[,1]", falls through to
  // the next `peek` and fails there with "expected value".
  if (!first_.back()) {
    if (c != ',') peek_error(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) eof_error("EOF while parsing a value");
    // Catches "[1,]" and "{\"a\":1,}" right at the closing bracket.
    if (text_[pos_] == close) peek_error("trailing comma");
  }
  first_.back() = false;
  return true;
}

bool Reader::next_member(std::string& key) {
  // A caller that ignored the last member's value still has the colon pending; `skip_value` reads
  // the colon and then checks and drops the value.
  if (colon_pending_) skip_value();  // the previous member's value was not read
  if (!after_item('}', "EOF while parsing an object")) return false;
  // `after_item` returned true, so `pos_` is at the first byte of the key.
  if (text_[pos_] != '"') peek_error("key must be a string");
  ++pos_;
  key.clear();
  string_body(&key);
  colon_pending_ = true;
  return true;
}

bool Reader::next_element() { return after_item(']', "EOF while parsing a list"); }

std::string Reader::read_string() {
  if (peek() != Kind::String) {
    // The wrong value is read through first (keeping no nested items), so the error position falls
    // just after it.
    const Value v = read_value(0);
    fail("invalid type: " + describe(v) + ", expected a string");
  }
  ++pos_;
  std::string s;
  string_body(&s);
  return s;
}

Value Reader::read_value(int keep_depth) {
  Value v;
  value(&v, keep_depth);
  return v;
}

void Reader::skip_value() { value(nullptr, 0); }

void Reader::finish() {
  skip_ws();
  if (pos_ < text_.size()) peek_error("trailing characters");
}

// One value; with `out` null it is only checked.
void Reader::value(Value* out, int keep_depth) {
  const Kind kind = peek();
  // Taken after `peek`, so `begin` excludes the white space and any colon in front of the value.
  const std::size_t begin = pos_;
  Value scratch;
  // The switch always writes to `v`; with no target, those writes go to a local that is thrown
  // away.
  Value& v = out ? *out : scratch;
  switch (kind) {
    case Kind::Null:
      ident("null");
      v.type = Value::Type::Null;
      break;
    case Kind::Bool:
      v.type = Value::Type::Bool;
      v.boolean = text_[pos_] == 't';
      ident(v.boolean ? "true" : "false");
      break;
    case Kind::String:
      v.type = Value::Type::String;
      ++pos_;
      string_body(out ? &v.text : nullptr);
      break;
    case Kind::Number:
      number(out);
      break;
    case Kind::Array: {
      v.type = Value::Type::Array;
      // With `keep_depth` 0 the children are still checked, but none is stored. Example:
      // `read_value(1)` on "[[1],2]" gives an Array with an empty Array item and UInt 2.
      const bool keep = out && keep_depth > 0;
      begin_array();
      while (next_element()) {
        if (keep) {
          v.items.emplace_back();
          value(&v.items.back(), keep_depth - 1);
        } else {
          value(nullptr, 0);
        }
      }
      break;
    }
    case Kind::Object: {
      v.type = Value::Type::Object;
      const bool keep = out && keep_depth > 0;
      begin_object();
      std::string key;
      while (next_member(key)) {
        if (keep) {
          // `pos_` is still just after the key's closing quote here, because the colon stays
          // pending until the nested `value` calls `peek`.
          v.members.push_back(Member{std::move(key), pos_, {}});
          value(&v.members.back().value, keep_depth - 1);
        } else {
          value(nullptr, 0);
        }
      }
      break;
    }
  }
  v.begin = begin;
  v.end = pos_;
}

void Reader::ident(std::string_view word) {
  // `peek` already matched the first letter, so the comparison starts at the second.
  ++pos_;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ >= text_.size()) eof_error("EOF while parsing a value");
    if (text_[pos_] != word[i]) {
      // Steps past the mismatching byte, so the error column includes it.
      ++pos_;
      fail("expected ident");
    }
    ++pos_;
  }
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when a number written with a fraction or an exponent is too large
// for a double (too small is zero, which is fine).
bool float_overflows(std::string_view text) {
  double d = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  // Reached only when the value is too large or too small for a double. Only the sign of the
  // estimated exponent is needed to tell these two cases apart.
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range: too large or too small. Estimate the decimal exponent.
  std::size_t i = text[0] == '-' ? 1 : 0;
  long long exp10 = 0;
  bool seen_nonzero = false;
  long long digits_before_point = 0;
  long long leading_zeros_after_point = 0;
  bool after_point = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (!seen_nonzero && c == '0') {
      if (after_point) ++leading_zeros_after_point;
      continue;
    }
    seen_nonzero = true;
    if (!after_point) ++digits_before_point;
  }
  // All digits are zero: the value is zero, not too large.
  if (!seen_nonzero) return false;
  if (i < text.size()) {
    long long e = 0;
    bool neg = false;
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // The exponent stops growing past about a million; this keeps `e` from overflowing on a long
      // run of exponent digits.
      if (e < 1000000) e = e * 10 + (text[i] - '0');
    }
    exp10 = neg ? -e : e;
  }
  // The decimal exponent of the leading nonzero digit. Example: "1.5e400" gives 1-1+400 = 400 (too
  // large). "0.001e-400" gives -400-2-1 = -403 (too small).
  const long long magnitude = digits_before_point > 0 ? digits_before_point - 1 + exp10
                                                      : exp10 - leading_zeros_after_point - 1;
  return magnitude > 0;
}

}  // namespace

void Reader::number(Value* out) {
  const std::size_t n = text_.size();
  auto digit_at = [&](std::size_t i) { return i < n && is_digit(text_[i]); };
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
    if (pos_ >= n) fail("invalid number");
    // Steps past the byte after the minus sign, so it counts as read in the error.
    if (!digit_at(pos_)) {
      ++pos_;
      fail("invalid number");
    }
  }
  bool overflow = false;
  std::uint64_t magnitude = 0;
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero may not be followed by more digits ("01").
    if (digit_at(pos_)) peek_error("invalid number");
  } else {
    while (digit_at(pos_)) {
      const std::uint64_t d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Set when `magnitude * 10 + d` would go past 2^64-1. From then on `magnitude` wraps and is
      // not used, because the number takes the fraction path instead.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      magnitude = magnitude * 10 + d;
      ++pos_;
    }
  }
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= n) eof_error("EOF while parsing a value");
    if (!digit_at(pos_)) peek_error("invalid number");
    while (digit_at(pos_)) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) eof_error("EOF while parsing a value");
    if (!digit_at(pos_)) peek_error("invalid number");
    while (digit_at(pos_)) ++pos_;
  }
  const std::string_view written = text_.substr(start, pos_ - start);
  if (!is_float && !overflow) {
    if (!negative) {
      if (out) {
        out->type = Value::Type::UInt;
        out->uint = magnitude;
      }
      return;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    // A magnitude of 0 ("-0") and anything above 2^63 fall through to the fraction path.
    if (magnitude != 0 && magnitude <= kMinMagnitude) {
      if (out) {
        out->type = Value::Type::Int;
        // 2^63 does not fit in an int64, so the minimum value is stored directly instead of
        // negating it.
        out->sint = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude);
      }
      return;
    }
    // -0 and integers beyond 64 bits are numbers with a fraction.
  }
  // Integers beyond 64 bits reach this check too. Only a value too large for a double is rejected;
  // the text is kept as written.
  if (float_overflows(written)) fail("number out of range");
  if (out) {
    out->type = Value::Type::Float;
    out->text = std::string(written);
  }
}

std::uint32_t Reader::hex4() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) eof_error("EOF while parsing a string");
    // The position moves past each digit before it is checked, so a bad digit counts as read.
    const char c = text_[pos_++];
    std::uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
    else fail("invalid escape");
    v = (v << 4) | d;
  }
  return v;
}

// The rest of a string after its opening quote; its text (escapes
// resolved) goes to `out` unless that is null.
void Reader::string_body(std::string* out) {
  const std::size_t n = text_.size();
  while (true) {
    // Plain run: printable ASCII without quote or backslash.
    const std::size_t run = pos_;
    while (pos_ < n) {
      const auto c = static_cast<std::uint8_t>(text_[pos_]);
      // A run of plain bytes is copied in a single append; anything else is handled one item at a
      // time below.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++pos_;
    }
    if (out && pos_ > run) out->append(text_.data() + run, pos_ - run);
    if (pos_ >= n) eof_error("EOF while parsing a string");
    const auto c = static_cast<std::uint8_t>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c == '\\') {
      ++pos_;
      if (pos_ >= n) eof_error("EOF while parsing a string");
      char ch = 0;
      switch (text_[pos_++]) {
        case '"': ch = '"'; break;
        case '\\': ch = '\\'; break;
        case '/': ch = '/'; break;
        case 'b': ch = '\b'; break;
        case 'f': ch = '\f'; break;
        case 'n': ch = '\n'; break;
        case 'r': ch = '\r'; break;
        case 't': ch = '\t'; break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xdc00 && cp <= 0xdfff) fail("lone trailing surrogate in hex escape");
          if (cp >= 0xd800 && cp <= 0xdbff) {
            for (const char want : {'\\', 'u'}) {
              if (pos_ >= n) eof_error("EOF while parsing a string");
              if (text_[pos_++] != want) fail("unexpected end of hex escape");
            }
            const std::uint32_t lo = hex4();
            if (lo < 0xdc00 || lo > 0xdfff) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          if (out) utf8::append(*out, cp);
          continue;
        }
        default:
          fail("invalid escape");
      }
      if (out) *out += ch;
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Non-ASCII: one UTF-8 sequence.
    const utf8::Char u = utf8::decode(text_, pos_);
    if (u.cut_off) eof_error("EOF while parsing a string");
    // A sequence that is not valid UTF-8 is rejected after stepping past its first byte.
    if (u.length == 0) {
      ++pos_;
      fail("invalid unicode code point");
    }
    // Valid non-ASCII bytes are copied unchanged, so the output stays UTF-8.
    if (out) out->append(text_.data() + pos_, u.length);
    pos_ += u.length;
  }
}

Value parse(std::string_view text, int max_depth) {
  Reader r(text, max_depth);
  Value v = r.read_value();
  // Anything but white space after the single value is rejected.
  r.finish();
  return v;
}

}  // namespace vx::json
