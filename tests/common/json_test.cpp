// The one strict JSON reader: the value tree with its positions, the record
// mapping, the string writer, and the cases on which the control-message
// reader and the stored-file reader once disagreed, now read alike by both.
#include "common/json/reader.hpp"
#include "common/json/record.hpp"
#include "common/json/writer.hpp"

#include "orvelline-client/src/storage/storage.hpp"
#include "orvelline-protocol/src/message.hpp"
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace json = vx::json;
using namespace std::string_literals;

// Returns the message of the json::Error that parsing throws, or "(read)" when the text parses, so
// each case compares one string whichever way it goes.
std::string parse_error(std::string_view text) {
  try {
    json::parse(text);
  } catch (const json::Error& e) {
    return e.what();
  }
  return "(read)";
}

// --- the value tree ----------------------------------------------------------

TEST(JsonTree, ValuesKnowWhereTheyStand) {
  // Key "a" appears twice; the tree keeps both members in document order, and neither replaces the
  // other.
  const std::string text = "{\"a\": [1, -2, 3.5, \"x\"], \"a\": null, \"b\": {\"c\": true}}";
  const json::Value v = json::parse(text);
  ASSERT_EQ(v.type, json::Value::Type::Object);
  ASSERT_EQ(v.members.size(), 3u);  // document order, a repeated key kept
  EXPECT_EQ(v.members[0].key, "a");
  EXPECT_EQ(v.members[1].key, "a");
  // key_end is an offset into the text just past the key's closing quote: 4 for the first member,
  // so the prefix is {"a".
  EXPECT_EQ(text.substr(0, v.members[0].key_end), "{\"a\"");
  const json::Value& list = v.members[0].value;
  ASSERT_EQ(list.items.size(), 4u);
  // A non-negative integer is typed UInt, a negative one Int with its value in sint, and 3.5 is
  // Float, keeping its source text.
  EXPECT_EQ(list.items[0].type, json::Value::Type::UInt);
  EXPECT_EQ(list.items[1].type, json::Value::Type::Int);
  EXPECT_EQ(list.items[1].sint, -2);
  EXPECT_EQ(list.items[2].type, json::Value::Type::Float);
  EXPECT_EQ(list.items[2].text, "3.5");
  // begin and end are offsets into the text, end exclusive, so substr(begin, end - begin) gives
  // the value's own characters, brackets or quotes included.
  EXPECT_EQ(text.substr(list.begin, list.end - list.begin), "[1, -2, 3.5, \"x\"]");
  EXPECT_EQ(text.substr(list.items[3].begin, list.items[3].end - list.items[3].begin), "\"x\"");
  EXPECT_TRUE(v.members[2].value.members.at(0).value.boolean);

  // Below keep_depth containers are checked, not kept.
  json::Reader r(R"([[1,[2]],{"k":[3]}])");
  // With keep_depth 1 the outer list keeps its two items, but the containers inside them come back
  // empty.
  const json::Value shallow = r.read_value(1);
  ASSERT_EQ(shallow.items.size(), 2u);
  EXPECT_TRUE(shallow.items[0].items.empty());
  EXPECT_TRUE(shallow.items[1].members.empty());
  // finish() is where text after the value is rejected; the trailing " x" case in the record test
  // fails there.
  r.finish();
  json::Reader bad(R"([[1,[2,]]])");
  // The trailing comma in [2,] lies below keep_depth 0, and it still throws: skipped containers
  // are parsed, only not stored.
  EXPECT_THROW(bad.read_value(0), json::Error);  // skipped parts are still checked
}

// 18446744073709551615 fits in 64 unsigned bits and is an integer; one more does not and becomes
// floating point, and -0 and 1E+2 are floating point too, each shown with its source text.
TEST(JsonTree, DescriptionsOfValues) {
  struct Case {
    std::string text, description;
  } cases[] = {
      {"null", "null"},
      {"false", "boolean `false`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"18446744073709551616", "floating point `18446744073709551616`"},
      {"-0", "floating point `-0`"},
      {"1E+2", "floating point `1E+2`"},
      {R"("a\"b\u0001")", R"(string "a\"b\u{1}")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::describe(json::parse(c.text)), c.description) << c.text;
}

TEST(JsonTree, SyntaxErrorsNameWhereTheyWereFound) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,\n  2,\n  x]", "expected value at line 3 column 3"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"(["\ud800)", "EOF while parsing a string at line 1 column 8"},
      {R"(["\ud800\)", "EOF while parsing a string at line 1 column 9"},
      {"\"\xe2\x82", "EOF while parsing a string at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1e-400", "(read)"},
      {"\xef\xbb\xbf[]", "expected value at line 1 column 1"},
      {"[] []", "trailing characters at line 1 column 4"},
      {std::string(127, '[') + std::string(127, ']'), "(read)"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  // The text is cut to 40 characters so that the 128-bracket case prints a short failure message.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text.substr(0, 40);
}

TEST(JsonWriter, StringsAreEscapedAsJsonRequires) {
  std::string out;
  json::append_string(out, "q\"b\\ \b\f\n\r\t \x01\x1f \x7f caf\xc3\xa9 /");
  EXPECT_EQ(out, "\"q\\\"b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f caf\xc3\xa9 /\"");
  // Everything written reads back as it was.
  for (std::string s : {"plain"s, "\x00\x1f\"\\"s, "\xf0\x9f\x98\x80 \xe2\x80\xa8"s}) {
    std::string text;
    json::append_string(text, s);
    // Each string, including one with an embedded NUL and one with U+2028, comes back byte for
    // byte in the parsed value's text.
    EXPECT_EQ(json::parse(text).text, s);
  }
}

// --- records -----------------------------------------------------------------

// A record as a request body would be: three fields, the last optional.
struct Pair {
  std::string name;
  std::uint16_t port = 0;
  // The only optional member; kFields marks it not required, so leaving it out is no error.
  std::optional<std::string> note;
};

Pair read_pair(std::string_view text) {
  // A field's index in kFields is the number read_record passes to the callback; without the false
  // flag a field must be present.
  static constexpr json::Field kFields[] = {{"name"}, {"port"}, {"note", false}};
  json::Reader r(text);
  Pair p;
  // The callback reads into the member the index names; a key not in kFields, such as "extra" with
  // its nested list, is skipped.
  json::read_record(r, "Pair", kFields, [&](std::size_t f) {
    if (f == 0) json::read_field(r, p.name);
    if (f == 1) json::read_field(r, p.port);
    if (f == 2) json::read_field(r, p.note);
  });
  // Without finish() the record test's trailing " x" would go unreported.
  r.finish();
  return p;
}

TEST(JsonRecord, StrictFieldsWithPositions) {
  struct Case {
    std::string text, error;  // error empty: read
  } cases[] = {
      {R"({"port":80,"name":"a","extra":{"x":[1]}})", ""},
      {R"({"name":"a","port":80,"note":null})", ""},
      {R"(["a",80,"n"])", ""},
      {R"({"name":"a"})", "missing field `port` at line 1 column 12"},
      {R"({"name":"a","name":"b","port":1})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","port":"80"})", "invalid type: string \"80\", expected u16 at line 1 column 23"},
      {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"name":7,"port":1})", "invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"(["a",80])", "invalid length 2, expected struct Pair with 3 elements at line 1 column 8"},
      {R"(["a",80,null,4])", "invalid length 4, expected struct Pair with 3 elements at line 1 column 15"},
      {R"("a")", "invalid type: string \"a\", expected struct Pair at line 1 column 3"},
      {R"({"name":"a","port":1} x)", "trailing characters at line 1 column 23"},
  };
  // got stays empty when read_pair succeeds, which is what an empty error in the table expects.
  for (const auto& c : cases) {
    std::string got;
    try {
      read_pair(c.text);
    } catch (const json::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error) << c.text;
  }
  // Keys may come in any order, and 65535, the largest u16, is accepted.
  const Pair p = read_pair(R"({"note":"n","port":65535,"name":"x"})");
  EXPECT_EQ(p.name, "x");
  EXPECT_EQ(p.port, 65535);
  EXPECT_EQ(p.note, "n");
}

// --- one reader for both callers ---------------------------------------------

const std::string kControlPrefix = "invalid control message: failed to parse control message: ";

// Checks that the protocol error starts with the fixed prefix and returns only the JSON reader's
// part, so it compares directly with the stored-file text.
std::string control_error(const std::string& text) {
  try {
    orvelline::decode_control(text);
  } catch (const orvelline::ProtocolError& e) {
    // compare returns 0 only when the message begins with the whole prefix.
    EXPECT_EQ(e.message().compare(0, kControlPrefix.size(), kControlPrefix), 0) << e.message();
    return e.message().substr(kControlPrefix.size());
  }
  return "(read)";
}

// Runs a stored-file reader and returns the vx::Error message, or "(read)" when nothing was
// thrown.
template <typename F>
std::string stored_error(F&& read) {
  try {
    read();
  } catch (const vx::Error& e) {
    return e.message();
  }
  return "(read)";
}

std::string at_column(std::size_t column) { return " at line 1 column " + std::to_string(column); }

// The same malformed value, as an ignored member of a control message, of
// credentials.json and of a tunnels.json record, gives the same text at the
// same place. These are the cases the two readers once answered differently.
TEST(OneReader, MalformedValuesReadAlikeInMessagesAndStoredFiles) {
  struct Case {
    std::string value;
    std::string error;
    // Columns count characters, not bytes: in "café" 1 the 1 is the eighth character although the
    // ninth byte.
    std::size_t column;  // characters into `value` where the error stands
    const char* was;     // what one of the old readers said
  } cases[] = {
      {R"("\udc00")", "lone trailing surrogate in hex escape", 7, "stored files: lone leading surrogate"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape", 13, ""},
      {R"("\ud800x")", "unexpected end of hex escape", 8, "stored files: column 7"},
      {"\"caf\xc3\xa9\" 1", "expected `,` or `}`", 8, "control messages: column 9 (bytes)"},
      {"\"\xe2\x82\xac\xe2\x82\xac\" x", "expected `,` or `}`", 6, "control messages: column 10 (bytes)"},
      {"[1,]", "trailing comma", 4, "stored files: expected value"},
      {R"({"a":1,})", "trailing comma", 8, "stored files: key must be a string"},
      {"tru ", "expected ident", 4, ""},
      {"-x", "invalid number", 2, ""},
  };
  // Each prefix ends at an open slot for key "x"; the case value and a closing brace finish it, so
  // only the value is malformed, and the prefixes are ASCII, so their size in bytes is also their
  // length in characters.
  const std::string control = R"({"type":"tunnel_close","tunnel_id":"t","x":)";
  const std::string credentials = R"({"api_key":"k","x":)";
  const std::string record = R"([{"id":"i","name":"n","protocol":"p","local_port":1,"local_host":"h","x":)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " (" + c.was + ")");
    // The expected column is the prefix length plus the value's own column, so each of the three
    // readers must place the error identically.
    EXPECT_EQ(control_error(control + c.value + "}"), c.error + at_column(control.size() + c.column));
    EXPECT_EQ(stored_error([&] { vx::parse_credentials(credentials + c.value + "}"); }),
              c.error + at_column(credentials.size() + c.column));
    EXPECT_EQ(stored_error([&] { vx::parse_saved_configs(record + c.value + "}]"); }),
              c.error + at_column(record.size() + c.column));
  }
}

// A port's value is converted by the same rules in a TunnelRequest and in a
// tunnels.json record (the record's errors add the position after the value).
TEST(OneReader, FieldValuesConvertAlike) {
  struct Case {
    std::string value, error;
    const char* was;
  } cases[] = {
      {"-0", "invalid type: floating point `-0`, expected u16", "stored files: invalid value: integer `0`"},
      {"8e1", "invalid type: floating point `8e1`, expected u16", "stored files: floating point `80.0`"},
      {R"("\u0001")", R"(invalid type: string "\u{1}", expected u16)", R"(stored files: string "\u0001")"},
      {"65536", "invalid value: integer `65536`, expected u16", ""},
      {"-1", "invalid value: integer `-1`, expected u16", ""},
      {"null", "invalid type: null, expected u16", ""},
  };
  const std::string request = R"({"type":"tunnel_request","subdomain":null,"protocol":"http","local_port":)";
  // local_host follows local_port, so only the port's value can be wrong in the record.
  const std::string record = R"([{"id":"i","name":"n","protocol":"p","local_port":)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " (" + c.was + ")");
    EXPECT_EQ(control_error(request + c.value + "}"), c.error);
    // For the record the column is right after the value, e.g. "-1" gives record.size() + 2.
    EXPECT_EQ(stored_error([&] { vx::parse_saved_configs(record + c.value + R"(,"local_host":"h"}])"); }),
              c.error + at_column(record.size() + c.value.size()));
  }
}

// Both count nesting the same way: 127 levels in all, the document's own
// value being the first.
TEST(OneReader, OneNestingLimit) {
  // nested(n) is n opening brackets followed by n closing ones.
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // credentials.json: the object is level 1.
  EXPECT_EQ(stored_error([&] { vx::parse_credentials(R"({"api_key":"k","x":)" + nested(126) + "}"); }), "(read)");
  // The 127th bracket is level 128; the prefix is 19 characters, so the error stands at column
  // 146.
  EXPECT_EQ(stored_error([&] { vx::parse_credentials(R"({"api_key":"k","x":)" + nested(127) + "}"); }),
            "recursion limit exceeded" + at_column(19 + 127));
  // A control message the same.
  EXPECT_EQ(control_error(R"({"type":"tunnel_close","tunnel_id":"t","x":)" + nested(126) + "}"), "(read)");
}

}  // namespace
