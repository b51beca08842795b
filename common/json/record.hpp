#pragma once
// Strict mapping of JSON values onto records and their fields.
//
// Conversions (`convert`) turn one value into a field's type, strictly: a
// text only from a string, a boolean only from true or false, an integer
// only from a number written without fraction or exponent and within the
// type's range, a list of texts only from an array of strings, an optional
// field from null (absent) or its inner type. A mismatch throws json::Error
// with "invalid type: <value>, expected <type>" or "invalid value: <value>,
// expected <type>" and no position; a caller that wants one appends it
// (`Reader::position(value.end)`) or calls `Reader::fail`.
//
// `read_record` reads the object or array at a Reader's cursor as a record
// of named fields:
//  - an object: a member named like a field sets it ("duplicate field `f`"
//    when it comes twice), other members are checked and ignored, and after
//    the closing brace a required field never set is "missing field `f`"
//    (the first in field order);
//  - an array: exactly one element per field, in field order; any other
//    count is "invalid length N, expected struct <Name> with K elements";
//  - any other value: "invalid type: <value>, expected struct <Name>".
// Every such error carries the position; `read_field` is called with the
// cursor at the field's value and must read it (errors it raises through
// the Reader carry the position after the value).
#include "common/json/reader.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vx::json {

[[noreturn]] void invalid_type(const Value& v, std::string_view expected);
[[noreturn]] void invalid_value(const Value& v, std::string_view expected);

void convert(const Value& v, std::string& out);
void convert(const Value& v, bool& out);
// The value must have been read keeping its elements (keep_depth >= 1).
void convert(const Value& v, std::vector<std::string>& out);

template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

template <typename T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
void convert(const Value& v, T& out) {
  constexpr auto name = integer_name<T>();
  if (v.type == Value::Type::UInt) {
    if (v.uint > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) invalid_value(v, name);
    out = static_cast<T>(v.uint);
  } else if (v.type == Value::Type::Int) {
    if constexpr (std::is_unsigned_v<T>) {
      invalid_value(v, name);
    } else {
      if (v.sint < static_cast<std::int64_t>(std::numeric_limits<T>::min())) invalid_value(v, name);
      out = static_cast<T>(v.sint);
    }
  } else {
    invalid_type(v, name);
  }
}

template <typename T>
void convert(const Value& v, std::optional<T>& out) {
  if (v.type == Value::Type::Null) {
    out.reset();
    return;
  }
  T inner{};
  convert(v, inner);
  out = std::move(inner);
}

// One field of a record.
struct Field {
  std::string_view name;
  bool required = true;
};

void read_record(Reader& reader, std::string_view record_name, std::span<const Field> fields,
                 const std::function<void(std::size_t field)>& read_field);

// Reads the next value and converts it into `out`; a mismatch fails at the
// position after the value.
template <typename T>
void read_field(Reader& reader, T& out) {
  const Value v = reader.read_value(1);
  try {
    convert(v, out);
  } catch (const Error& e) {
    reader.fail(e.what());
  }
}

}  // namespace vx::json
