/*
 * Maps JSON onto records. `invalid_type` and `invalid_value` build "invalid ...: <description>,
 * expected ..." messages, and the `convert` overloads check a parsed `Value` and copy it out.
 * `read_record` walks an object by field name or an array by position; at each field it calls
 * `read_field` with the field's index, and the callback reads that value from the same reader.
 * Errors from `r.fail` carry a position, but those thrown by `invalid_type` have none.
 */
#include "common/json/record.hpp"

namespace vx::json {

void invalid_type(const Value& v, std::string_view expected) {
  throw Error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

void invalid_value(const Value& v, std::string_view expected) {
  throw Error("invalid value: " + describe(v) + ", expected " + std::string(expected));
}

void convert(const Value& v, std::string& out) {
  if (v.type != Value::Type::String) invalid_type(v, "a string");
  out = v.text;
}

void convert(const Value& v, bool& out) {
  if (v.type != Value::Type::Bool) invalid_type(v, "a boolean");
  out = v.boolean;
}

void convert(const Value& v, std::vector<std::string>& out) {
  if (v.type != Value::Type::Array) invalid_type(v, "a sequence");
  std::vector<std::string> list;
  // The list is built apart and moved into `out` only at the end, so a non-string element leaves
  // `out` unchanged.
  list.reserve(v.items.size());
  for (const Value& e : v.items) {
    if (e.type != Value::Type::String) invalid_type(e, "a string");
    list.push_back(e.text);
  }
  out = std::move(list);
}

void read_record(Reader& r, std::string_view record_name, std::span<const Field> fields,
                 const std::function<void(std::size_t)>& read_field) {
  const Kind kind = r.peek();
  if (kind == Kind::Object) {
    std::vector<bool> seen(fields.size());
    r.begin_object();
    std::string key;
    while (r.next_member(key)) {
      std::size_t f = 0;
      while (f < fields.size() && fields[f].name != key) ++f;
      if (f == fields.size()) {
        // Unknown keys are allowed, but their values are still checked.
        r.skip_value();
        continue;
      }
      // Reported at the position just after the repeated key.
      if (seen[f]) r.fail("duplicate field `" + key + "`");
      seen[f] = true;
      // If the callback leaves the value unread, the next `next_member` call skips it.
      read_field(f);
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].required && !seen[f]) r.fail("missing field `" + std::string(fields[f].name) + "`");
    }
    return;
  }
  if (kind == Kind::Array) {
    r.begin_array();
    std::size_t count = 0;
    while (r.next_element()) {
      // Elements beyond the fields are checked and counted. Example: three elements for two fields
      // fails with "invalid length 3, expected struct R with 2 elements". In array form every
      // field is needed, whatever its `required` flag says.
      if (count < fields.size()) {
        read_field(count);
      } else {
        r.skip_value();
      }
      ++count;
    }
    if (count != fields.size()) {
      r.fail("invalid length " + std::to_string(count) + ", expected struct " + std::string(record_name) +
             " with " + std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"));
    }
    return;
  }
  // Any other kind is read through first, so the error points just after it.
  const Value v = r.read_value(0);
  r.fail("invalid type: " + describe(v) + ", expected struct " + std::string(record_name));
}

}  // namespace vx::json
