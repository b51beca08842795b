/*
 * Reads and writes the per-user credentials and saved-tunnel files in the configuration folder,
 * and renders saved tunnels for the web API. Each file has a text builder and a parser that work
 * without the disk; the load and save functions wrap them with a bounded read or an atomic write.
 * The one member list in write_config drives both the tunnels.json text and the web API's JSON
 * object, while kConfigFields gives the order for reading. Texts are checked for UTF-8 before
 * parsing, and JSON reader errors are rethrown as vx::Error.
 */
#include "orvelline-client/src/storage/storage.hpp"

#include "common/json/reader.hpp"
#include "common/json/record.hpp"
#include "common/json/writer.hpp"
#include "common/utf8.hpp"

#include "common/error.hpp"
#include "platform/files.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <type_traits>

namespace vx {
namespace fs = std::filesystem;
namespace {

constexpr const char* kCredentialsFile = "credentials.json";
constexpr const char* kTunnelsFile = "tunnels.json";
// 64u << 20 is 67,108,864 bytes, the read cap for both files.
constexpr std::size_t kMaxFileSize = 64u << 20;  // far beyond any real file
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// ---------------------------------------------------------------------------
// tunnels.json records

using json::append_string;

// The position of each entry is the case number in read_config's switch, so reordering entries
// changes which member a value lands in.
constexpr json::Field kConfigFields[] = {
    {"id"}, {"name"}, {"protocol"}, {"local_port"}, {"local_host"}, {"subdomain", false},
};

// One element of tunnels.json: an object of the six members, or an array of
// exactly six values in field order.
SavedTunnelConfig read_config(json::Reader& r) {
  SavedTunnelConfig c;
  // read_record hands the lambda each field's index in kConfigFields; the default case takes index
  // 5, subdomain.
  json::read_record(r, "SavedTunnelConfig", kConfigFields, [&](std::size_t field) {
    switch (field) {
      case 0: json::read_field(r, c.id); break;
      case 1: json::read_field(r, c.name); break;
      case 2: json::read_field(r, c.protocol); break;
      case 3: json::read_field(r, c.local_port); break;
      case 4: json::read_field(r, c.local_host); break;
      default: json::read_field(r, c.subdomain); break;
    }
  });
  return c;
}

// The members of one element of tunnels.json in file order, each handed to
// `member(name, value)`: the one list both written forms (the file's text and
// the web API's object) are made from.
template <typename Member>
void write_config(const SavedTunnelConfig& c, Member&& member) {
  member("id", c.id);
  member("name", c.name);
  member("protocol", c.protocol);
  member("local_port", c.local_port);
  member("local_host", c.local_host);
  member("subdomain", c.subdomain);
}

// Overloads chosen by each member's type in write_config: strings quoted through append_string,
// the port as bare digits (8080 gives 8080), and an absent subdomain as null.
void append_value(std::string& out, const std::string& v) { append_string(out, v); }
void append_value(std::string& out, std::uint16_t v) { out += std::to_string(v); }
void append_value(std::string& out, const std::optional<std::string>& v) {
  if (v) append_string(out, *v);
  else out += "null";
}

// Both paths go through config_dir, so merely locating a file creates the configuration folder
// when it is missing.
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
  // For key abc the text is {, a newline, two spaces and "api_key": "abc", then a newline and }.
  std::string out = "{\n  \"api_key\": ";
  append_string(out, key);
  out += "\n}";
  return out;
}

std::string saved_configs_text(const std::vector<SavedTunnelConfig>& configs) {
  // Without this the loop would produce "[" and "\n]" for an empty list.
  if (configs.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const auto& c = configs[i];
    if (i > 0) out += ',';
    out += "\n  {";
    // Reset for each element, so commas go only between members and never before an element's
    // first member.
    bool first = true;
    write_config(c, [&](const char* name, const auto& value) {
      if (!first) out += ',';
      first = false;
      out += "\n    \"";
      out += name;
      out += "\": ";
      append_value(out, value);
    });
    out += "\n  }";
  }
  out += "\n]";
  return out;
}

std::vector<SavedTunnelConfig> parse_saved_configs(std::string_view text) {
  if (!utf8::valid(text)) throw Error(kNotUtf8);
  std::vector<SavedTunnelConfig> list;
  try {
    json::Reader r(text);
    // A non-array value is read only so that the error can describe what was found instead.
    if (r.peek() != json::Kind::Array) {
      const json::Value v = r.read_value(0);
      r.fail("invalid type: " + json::describe(v) + ", expected a sequence");
    }
    r.begin_array();
    while (r.next_element()) list.push_back(read_config(r));
    r.finish();
  } catch (const json::Error& e) {
    // Callers see only vx::Error, carrying the reader's message.
    throw Error(e.what());
  }
  return list;
}

std::string parse_credentials(std::string_view text) {
  // Invalid UTF-8 is reported like an unreadable file in load_api_key: kNoApiKeyMessage with the
  // reason as detail.
  if (!utf8::valid(text)) throw Error(std::string(kNoApiKeyMessage), {kNotUtf8});
  // Any JSON value is read; only an object with a string "api_key" holds a
  // key (of several such members the last counts, as in any JSON object).
  std::optional<std::string> key;
  try {
    json::Reader r(text);
    if (r.peek() == json::Kind::Object) {
      r.begin_object();
      std::string name;
      while (r.next_member(name)) {
        if (name != "api_key") {
          r.skip_value();
          continue;
        }
        json::Value v = r.read_value(0);
        // Reset for every "api_key" member, so a later non-string one clears an earlier string:
        // {"api_key":"a","api_key":1} ends in "invalid credentials file".
        key.reset();
        if (v.type == json::Value::Type::String) key = std::move(v.text);
      }
    } else {
      // A non-object is still read in full, so malformed JSON gives the reader's error rather than
      // "invalid credentials file".
      r.skip_value();
    }
    r.finish();
  } catch (const json::Error& e) {
    throw Error(e.what());
  }
  if (!key) throw Error("invalid credentials file");
  return *key;
}

ApiKey load_api_key() {
  const fs::path path = credentials_path();
  std::optional<std::string> text;
  try {
    text = files::read_bounded(path, kMaxFileSize);
  } catch (const Error& e) {
    // Read failures are reported under kNoApiKeyMessage, with the file system's error below it.
    throw e.context(std::string(kNoApiKeyMessage));
  }
  // No text from read_bounded is treated as a missing file and reported with ENOENT's text.
  if (!text) throw Error(std::string(kNoApiKeyMessage), {os::error_text(ENOENT)});
  return ApiKey(parse_credentials(*text));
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
  // symlink_status looks at the link itself, so a link at the path is removed rather than its
  // target; no entry means nothing to do.
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  fs::remove(path, ec);
  if (ec) throw Error(os::error_text(ec));
}

std::vector<SavedTunnelConfig> load_saved_configs() {
  const fs::path path = tunnels_path();
  std::error_code ec;
  // fs::exists returns false when the check itself fails, so an error here also gives an empty
  // list rather than throwing.
  if (!fs::exists(path, ec)) return {};
  std::optional<std::string> text = files::read_bounded(path, kMaxFileSize);
  if (!text) return {};
  return parse_saved_configs(*text);
}

void save_saved_configs(const std::vector<SavedTunnelConfig>& configs) {
  const fs::path dir = config_dir();
  // Unlike credentials.json, no owner-only mode is requested and the folder is not made private.
  files::write_atomic(dir / kTunnelsFile, saved_configs_text(configs), fs::perms::unknown);
}

nlohmann::json saved_config_to_json(const SavedTunnelConfig& c) {
  nlohmann::json j = nlohmann::json::object();
  write_config(c, [&](const char* name, const auto& value) {
    // The optional subdomain becomes a string or JSON null; every other member is assigned as it
    // is.
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<std::string>>) {
      j[name] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    } else {
      j[name] = value;
    }
  });
  return j;
}

std::string default_local_host() { return "127.0.0.1"; }

}  // namespace vx
