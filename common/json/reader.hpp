#pragma once
// The strict JSON reader: one document, no byte-order mark, strings of
// well-formed UTF-8, integers told apart from numbers with a fraction or an
// exponent, a nesting limit, and every error naming where it was found
// ("expected `,` or `}` at line 1 column 24").
//
// Two ways in:
//  - `parse` reads a whole document into a tree of `Value`s; every value
//    knows where it stands in the text (`begin`, `end`), so a caller can
//    check it and still report a position (`Reader::position`).
//  - `Reader` is a cursor over the text for callers that map a document onto
//    records as they go, so nothing they do not keep is ever held in memory:
//    `peek` the next value's kind, walk objects (`begin_object`,
//    `next_member`) and arrays (`begin_array`, `next_element`), take
//    strings (`read_string`) or whole values (`read_value`), or check and
//    drop them (`skip_value`), then `finish`. `read_record` (record.hpp)
//    maps an object or array onto a record's fields strictly.
//
// Errors are thrown as vx::json::Error, whose text is the whole message:
// what went wrong, then " at line L column C". Lines count from 1, columns
// count the characters of the line before the reading position (the byte
// that showed the fault counts as read).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vx::json {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Arrays and objects nest at most this deep, the outermost counting as the
// first level; one level more is "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

// What the next value is, as `Reader::peek` sees it.
enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
  // UInt: an integer from 0 to 2^64-1; Int: a negative integer down to
  // -2^63; Float: a number with a fraction or an exponent, -0, or an integer
  // beyond those ranges (`text` holds it as written).
  enum class Type : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  std::string text;              // String: the text, escapes resolved; Float: as written
  std::vector<Value> items;      // Array: its elements (when kept)
  std::vector<Member> members;   // Object: its members in document order (when kept)
  std::size_t begin = 0;         // byte offset of the value's first byte
  std::size_t end = 0;           // byte offset just after its last byte
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // byte offset just after the key's closing quote
  Value value;
};

// What a value is, for type errors: "null", "boolean `true`", "integer `5`",
// "floating point `8e1`", "string \"x\"" (in utf8::quoted form), "sequence",
// "map".
std::string describe(const Value& v);

class Reader {
 public:
  explicit Reader(std::string_view text, int max_depth = kMaxDepth) : text_(text), max_depth_(max_depth) {}

  // --- positions and errors
  std::size_t offset() const { return pos_; }
  // " at line L column C" for a byte offset.
  std::string position(std::size_t offset) const;
  [[noreturn]] void fail(std::string what) const { fail_at(std::move(what), pos_); }
  [[noreturn]] void fail_at(std::string what, std::size_t offset) const;

  // --- the cursor
  // The kind of the next value (white space skipped). Errors: "EOF while
  // parsing a value", "expected value" for a byte that starts none.
  Kind peek();
  // At an object: steps in. next_member reads the next key (false after the
  // closing brace, which it consumes); the value operations that follow read
  // the colon first.
  void begin_object();
  bool next_member(std::string& key);
  // At an array: steps in. next_element is true when an element follows
  // (false after the closing bracket, which it consumes).
  void begin_array();
  bool next_element();
  // The next value, which must be a string (else "invalid type: ...,
  // expected a string" after the value).
  std::string read_string();
  // The next value. Containers nested more than `keep_depth` levels below
  // it are checked but left empty (items and members not kept).
  Value read_value(int keep_depth = kMaxDepth);
  // Checks the next value and drops it.
  void skip_value();
  // After the document's value only white space may follow ("trailing
  // characters").
  void finish();

 private:
  void skip_ws();
  void take_colon();
  void enter();
  [[noreturn]] void peek_error(std::string what) const;
  [[noreturn]] void eof_error(std::string what) const;
  void value(Value* out, int keep_depth);
  void ident(std::string_view word);
  void number(Value* out);
  void string_body(std::string* out);
  std::uint32_t hex4();
  bool after_item(char close, const char* eof_context);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  int max_depth_;
  bool colon_pending_ = false;
  // Per open container: whether its first item is still to come.
  std::vector<bool> first_;
};

// Reads `text` as one whole document.
Value parse(std::string_view text, int max_depth = kMaxDepth);

}  // namespace vx::json
