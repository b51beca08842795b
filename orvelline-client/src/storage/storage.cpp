#include "orvelline-client/src/storage/storage.hpp"

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/terminal.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

namespace vx {
namespace fs = std::filesystem;
namespace {

constexpr const char* kCredentialsFile = "credentials.json";
constexpr const char* kTunnelsFile = "tunnels.json";
constexpr std::size_t kMaxFileSize = 64u << 20;  // far beyond any real file
constexpr int kMaxDepth = 128;
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// ---------------------------------------------------------------------------
// JSON text out

void put_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// ---------------------------------------------------------------------------
// JSON text in: a strict reader that names line and column in its errors.

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  [[noreturn]] void fail(const std::string& what) const { fail_at(what, i_); }

  [[noreturn]] void fail_at(const std::string& what, std::size_t pos) const {
    std::size_t line = 1, col = 0;
    for (std::size_t k = 0; k < pos && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        col = 0;
      } else if ((static_cast<unsigned char>(s_[k]) & 0xC0) != 0x80) {
        ++col;
      }
    }
    throw Error(what + " at line " + std::to_string(line) + " column " + std::to_string(col));
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  // After the top-level value only whitespace may follow.
  void expect_end() {
    skip_ws();
    if (!at_end()) {
      ++i_;
      fail("trailing characters");
    }
  }

  // Reads the next non-blank character, which must be `c`.
  void expect(char c, const char* eof_context) {
    skip_ws();
    if (at_end()) fail(std::string("EOF while parsing ") + eof_context);
    if (s_[i_] != c) {
      ++i_;
      fail(std::string("expected `") + c + "`");
    }
    ++i_;
  }

  // After an element of an array or object: true when another follows.
  bool next_item(char close, const char* eof_context) {
    skip_ws();
    if (at_end()) fail(std::string("EOF while parsing ") + eof_context);
    char c = s_[i_++];
    if (c == ',') return true;
    if (c == close) return false;
    fail(std::string("expected `,` or `") + close + "`");
  }

  // At an opening bracket already consumed: true when the container is empty.
  bool empty_container(char close, const char* eof_context) {
    skip_ws();
    if (at_end()) fail(std::string("EOF while parsing ") + eof_context);
    if (s_[i_] == close) {
      ++i_;
      return true;
    }
    return false;
  }

  // Reads a member name and its colon.
  std::string member_name() {
    skip_ws();
    if (at_end()) fail("EOF while parsing an object");
    if (s_[i_] != '"') {
      ++i_;
      fail("key must be a string");
    }
    ++i_;
    std::string key = string_body();
    expect(':', "an object");
    return key;
  }

  nlohmann::json value(int depth) {
    skip_ws();
    if (at_end()) fail("EOF while parsing a value");
    char c = s_[i_];
    if (c == '{' || c == '[') {
      if (depth >= kMaxDepth) {
        ++i_;
        fail("recursion limit exceeded");
      }
      ++i_;
      if (c == '[') {
        nlohmann::json arr = nlohmann::json::array();
        if (empty_container(']', "a list")) return arr;
        do {
          arr.push_back(value(depth + 1));
        } while (next_item(']', "a list"));
        return arr;
      }
      nlohmann::json obj = nlohmann::json::object();
      if (empty_container('}', "an object")) return obj;
      do {
        std::string key = member_name();
        obj[key] = value(depth + 1);
      } while (next_item('}', "an object"));
      return obj;
    }
    if (c == '"') {
      ++i_;
      return string_body();
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (literal("true")) return true;
    if (literal("false")) return false;
    if (literal("null")) return nullptr;
    ++i_;
    fail("expected value");
  }

  std::size_t pos() const { return i_; }

 private:
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) == word) {
      i_ += word.size();
      return true;
    }
    // A prefix of the word followed by something else, or the end.
    std::size_t k = 0;
    while (k < word.size() && i_ + k < s_.size() && s_[i_ + k] == word[k]) ++k;
    if (k > 0) {
      i_ += k;
      if (i_ >= s_.size()) fail("EOF while parsing a value");
      ++i_;
      fail("expected ident");
    }
    return false;
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) fail("EOF while parsing a string");
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail("invalid escape");
    }
    return v;
  }

  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // The rest of a string after its opening quote (the text is valid UTF-8).
  std::string string_body() {
    std::string out;
    while (true) {
      if (at_end()) fail("EOF while parsing a string");
      char c = s_[i_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) fail("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") fail("unexpected end of hex escape");
            i_ += 2;
            unsigned lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: fail("invalid escape");
      }
    }
  }

  nlohmann::json number() {
    const std::size_t start = i_;
    bool negative = false, is_float = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    auto digits = [&] {
      std::size_t n = 0;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
        ++i_;
        ++n;
      }
      return n;
    };
    auto need_digits = [&] {
      if (at_end()) fail("EOF while parsing a value");
      if (digits() == 0) {
        ++i_;
        fail("invalid number");
      }
    };
    if (!at_end() && s_[i_] == '0') {
      ++i_;
      if (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') {
        ++i_;
        fail("invalid number");
      }
    } else {
      need_digits();
    }
    if (!at_end() && s_[i_] == '.') {
      ++i_;
      is_float = true;
      need_digits();
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      is_float = true;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      need_digits();
    }
    std::string text(s_.substr(start, i_ - start));
    if (!is_float) {
      errno = 0;
      if (negative) {
        long long v = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == 0) return v;
      } else {
        unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == 0) return v;
      }
    }
    double d = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(d)) fail_at("number out of range", i_);
    return d;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// "string \"x\"", "integer `5`" ...: what a value was, for type errors.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::string: {
      std::string s = "string ";
      put_json_string(s, v.get_ref<const std::string&>());
      return s;
    }
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<long long>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<unsigned long long>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

constexpr const char* kFieldNames[6] = {"id", "name", "protocol", "local_port", "local_host", "subdomain"};

// Puts one field's value into the record; a wrong type or range fails at the
// reader's position.
void set_field(Reader& r, SavedTunnelConfig& c, int field, const nlohmann::json& v) {
  if (field == 3) {
    if (v.is_number_unsigned() && v.get<unsigned long long>() <= 65535) {
      c.local_port = static_cast<std::uint16_t>(v.get<unsigned long long>());
      return;
    }
    if (v.is_number_integer()) r.fail("invalid value: " + describe(v) + ", expected u16");
    r.fail("invalid type: " + describe(v) + ", expected u16");
  }
  if (field == 5) {
    if (v.is_null()) {
      c.subdomain.reset();
      return;
    }
    if (v.is_string()) {
      c.subdomain = v.get<std::string>();
      return;
    }
    r.fail("invalid type: " + describe(v) + ", expected a string");
  }
  if (!v.is_string()) r.fail("invalid type: " + describe(v) + ", expected a string");
  std::string s = v.get<std::string>();
  switch (field) {
    case 0: c.id = std::move(s); break;
    case 1: c.name = std::move(s); break;
    case 2: c.protocol = std::move(s); break;
    case 4: c.local_host = std::move(s); break;
    default: break;
  }
}

SavedTunnelConfig read_config(Reader& r) {
  constexpr const char* kExpected = "struct SavedTunnelConfig with 6 elements";
  r.skip_ws();
  if (r.at_end()) r.fail("EOF while parsing a value");
  SavedTunnelConfig c;
  if (r.peek() == '{') {
    r.expect('{', "an object");
    bool seen[6] = {};
    if (!r.empty_container('}', "an object")) {
      do {
        std::string key = r.member_name();
        int field = -1;
        for (int f = 0; f < 6; ++f) {
          if (key == kFieldNames[f]) field = f;
        }
        if (field >= 0 && seen[field]) r.fail(std::string("duplicate field `") + kFieldNames[field] + "`");
        nlohmann::json v = r.value(2);
        if (field < 0) continue;  // not a field: read and ignored
        seen[field] = true;
        set_field(r, c, field, v);
      } while (r.next_item('}', "an object"));
    }
    for (int f = 0; f < 5; ++f) {
      if (!seen[f]) r.fail(std::string("missing field `") + kFieldNames[f] + "`");
    }
    return c;
  }
  if (r.peek() == '[') {
    r.expect('[', "a list");
    std::size_t count = 0;
    if (!r.empty_container(']', "a list")) {
      do {
        nlohmann::json v = r.value(2);
        if (count < 6) set_field(r, c, static_cast<int>(count), v);
        ++count;
      } while (r.next_item(']', "a list"));
    }
    if (count != 6) r.fail("invalid length " + std::to_string(count) + ", expected " + kExpected);
    return c;
  }
  nlohmann::json v = r.value(1);
  r.fail("invalid type: " + describe(v) + ", expected struct SavedTunnelConfig");
}

fs::path credentials_path() { return config_dir() / kCredentialsFile; }
fs::path tunnels_path() { return config_dir() / kTunnelsFile; }

}  // namespace

// ---------------------------------------------------------------------------

fs::path config_dir() {
  auto dir = paths::config_dir();
  if (!dir) throw Error("failed to find config directory");
  files::create_dirs(*dir);
  return *dir;
}

std::string credentials_text(std::string_view key) {
  std::string out = "{\n  \"api_key\": ";
  put_json_string(out, key);
  out += "\n}";
  return out;
}

std::string saved_configs_text(const std::vector<SavedTunnelConfig>& configs) {
  if (configs.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const auto& c = configs[i];
    if (i > 0) out += ',';
    out += "\n  {";
    auto member = [&](const char* name, bool first) {
      if (!first) out += ',';
      out += "\n    \"";
      out += name;
      out += "\": ";
    };
    member("id", true);
    put_json_string(out, c.id);
    member("name", false);
    put_json_string(out, c.name);
    member("protocol", false);
    put_json_string(out, c.protocol);
    member("local_port", false);
    out += std::to_string(c.local_port);
    member("local_host", false);
    put_json_string(out, c.local_host);
    member("subdomain", false);
    if (c.subdomain) put_json_string(out, *c.subdomain);
    else out += "null";
    out += "\n  }";
  }
  out += "\n]";
  return out;
}

std::vector<SavedTunnelConfig> parse_saved_configs(std::string_view text) {
  if (!term::valid_utf8(text)) throw Error(kNotUtf8);
  Reader r(text);
  std::vector<SavedTunnelConfig> list;
  r.skip_ws();
  if (r.at_end()) r.fail("EOF while parsing a value");
  if (r.peek() != '[') {
    nlohmann::json v = r.value(0);
    r.fail("invalid type: " + describe(v) + ", expected a sequence");
  }
  r.expect('[', "a list");
  if (!r.empty_container(']', "a list")) {
    do {
      list.push_back(read_config(r));
    } while (r.next_item(']', "a list"));
  }
  r.expect_end();
  return list;
}

std::string parse_credentials(std::string_view text) {
  if (!term::valid_utf8(text)) throw Error(std::string(kNoApiKeyMessage), {kNotUtf8});
  Reader r(text);
  nlohmann::json v = r.value(0);
  r.expect_end();
  if (!v.is_object()) throw Error("invalid credentials file");
  auto it = v.find("api_key");
  if (it == v.end() || !it->is_string()) throw Error("invalid credentials file");
  return it->get<std::string>();
}

std::string load_api_key() {
  const fs::path path = credentials_path();
  std::optional<std::string> text;
  try {
    text = files::read_bounded(path, kMaxFileSize);
  } catch (const Error& e) {
    throw e.context(std::string(kNoApiKeyMessage));
  }
  if (!text) throw Error(std::string(kNoApiKeyMessage), {os::error_text(ENOENT)});
  return parse_credentials(*text);
}

void save_api_key(std::string_view key) {
  const fs::path dir = config_dir();
  // The folder that holds the key is for the user alone.
  files::make_private_dir(dir);
  files::write_atomic(dir / kCredentialsFile, credentials_text(key), fs::perms::owner_read | fs::perms::owner_write);
}

void delete_api_key() {
  const fs::path path = credentials_path();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  fs::remove(path, ec);
  if (ec) throw Error(os::error_text(ec));
}

std::vector<SavedTunnelConfig> load_saved_configs() {
  const fs::path path = tunnels_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  std::optional<std::string> text = files::read_bounded(path, kMaxFileSize);
  if (!text) return {};
  return parse_saved_configs(*text);
}

void save_saved_configs(const std::vector<SavedTunnelConfig>& configs) {
  const fs::path dir = config_dir();
  files::write_atomic(dir / kTunnelsFile, saved_configs_text(configs), fs::perms::unknown);
}

nlohmann::json saved_config_to_json(const SavedTunnelConfig& c) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["protocol"] = c.protocol;
  j["local_port"] = c.local_port;
  j["local_host"] = c.local_host;
  j["subdomain"] = c.subdomain ? nlohmann::json(*c.subdomain) : nlohmann::json(nullptr);
  return j;
}

std::string default_local_host() { return "127.0.0.1"; }

}  // namespace vx
