#include "orvelline-client/src/storage/storage.hpp"

#include "common/json/reader.hpp"
#include "common/json/record.hpp"
#include "common/json/writer.hpp"
#include "common/utf8.hpp"

#include "platform/error.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vx {
namespace fs = std::filesystem;
namespace {

constexpr const char* kCredentialsFile = "credentials.json";
constexpr const char* kTunnelsFile = "tunnels.json";
constexpr std::size_t kMaxFileSize = 64u << 20;  // far beyond any real file
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

Error os_error(int err) { return Error(os::error_text(err)); }

// ---------------------------------------------------------------------------
// Files

#ifndef _WIN32
void make_dir_0700(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (prefix == prefix.root_path()) continue;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) continue;
    if (errno != ENOENT) throw os_error(errno);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) throw os_error(errno);
  }
}

// Reads a whole file; errno-based errors.
std::string read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw os_error(errno);
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw os_error(err);
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > kMaxFileSize) {
      ::close(fd);
      throw os_error(EFBIG);
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Whether the path's metadata can be read (through a symbolic link when
// `follow`).
bool metadata_readable(const fs::path& path, bool follow) {
  struct stat st {};
  return (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

// Replaces `target` with `bytes`: a temporary file beside it, written whole,
// flushed to disk and renamed over the target. `mode` 0 keeps the usual
// creation mode (0666 less the umask).
void write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = target.parent_path() /
                 ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter.fetch_add(1)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? mode : 0666);
  if (fd < 0) throw os_error(errno);
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw os_error(err);
  };
  if (mode && ::fchmod(fd, mode) != 0) fail(errno);
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) fail(errno);
  // Make the rename itself durable; a failure here loses nothing.
  int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw os_error(errno);
}

// The folder that holds the key is for the user alone.
void restrict_dir(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 0077) != 0 && st.st_uid == ::getuid()) {
    if (::chmod(dir.c_str(), 0700) != 0) throw os_error(errno);
  }
}
#else
Error fs_error(const std::error_code& ec) { return Error(os::error_text(ec)); }

void make_dir_0700(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw fs_error(ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("could not open " + path.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Error("could not read " + path.string());
  return data;
}

bool metadata_readable(const fs::path& path, bool follow) {
  std::error_code ec;
  auto st = follow ? fs::status(path, ec) : fs::symlink_status(path, ec);
  return !ec && fs::exists(st);
}

void write_file_atomic(const fs::path& target, std::string_view bytes, int) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = target;
  tmp += ".tmp-" + std::to_string(counter.fetch_add(1));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw Error("could not write " + tmp.string());
    }
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw fs_error(ec);
  }
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) throw fs_error(ec);
}

void restrict_dir(const fs::path&) {}
#endif

// ---------------------------------------------------------------------------
// tunnels.json records

using json::append_string;

constexpr json::Field kConfigFields[] = {
    {"id"}, {"name"}, {"protocol"}, {"local_port"}, {"local_host"}, {"subdomain", false},
};

// One element of tunnels.json: an object of the six members, or an array of
// exactly six values in field order.
SavedTunnelConfig read_config(json::Reader& r) {
  SavedTunnelConfig c;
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

fs::path credentials_path() { return config_dir() / kCredentialsFile; }
fs::path tunnels_path() { return config_dir() / kTunnelsFile; }

}  // namespace

// ---------------------------------------------------------------------------

fs::path config_dir() {
  auto dir = paths::config_dir();
  if (!dir) throw Error("failed to find config directory");
  make_dir_0700(*dir);
  return *dir;
}

std::string credentials_text(std::string_view key) {
  std::string out = "{\n  \"api_key\": ";
  append_string(out, key);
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
    append_string(out, c.id);
    member("name", false);
    append_string(out, c.name);
    member("protocol", false);
    append_string(out, c.protocol);
    member("local_port", false);
    out += std::to_string(c.local_port);
    member("local_host", false);
    append_string(out, c.local_host);
    member("subdomain", false);
    if (c.subdomain) append_string(out, *c.subdomain);
    else out += "null";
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
    if (r.peek() != json::Kind::Array) {
      const json::Value v = r.read_value(0);
      r.fail("invalid type: " + json::describe(v) + ", expected a sequence");
    }
    r.begin_array();
    while (r.next_element()) list.push_back(read_config(r));
    r.finish();
  } catch (const json::Error& e) {
    throw Error(e.what());
  }
  return list;
}

std::string parse_credentials(std::string_view text) {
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
        key.reset();
        if (v.type == json::Value::Type::String) key = std::move(v.text);
      }
    } else {
      r.skip_value();
    }
    r.finish();
  } catch (const json::Error& e) {
    throw Error(e.what());
  }
  if (!key) throw Error("invalid credentials file");
  return *key;
}

std::string load_api_key() {
  const fs::path path = credentials_path();
  std::string text;
  try {
    text = read_file(path);
  } catch (const Error& e) {
    throw e.context(std::string(kNoApiKeyMessage));
  }
  return parse_credentials(text);
}

void save_api_key(std::string_view key) {
  const fs::path dir = config_dir();
  restrict_dir(dir);
  write_file_atomic(dir / kCredentialsFile, credentials_text(key), 0600);
}

void delete_api_key() {
  const fs::path path = credentials_path();
  if (!metadata_readable(path, false)) return;
  remove_file(path);
}

std::vector<SavedTunnelConfig> load_saved_configs() {
  const fs::path path = tunnels_path();
  if (!metadata_readable(path, true)) return {};
  return parse_saved_configs(read_file(path));
}

void save_saved_configs(const std::vector<SavedTunnelConfig>& configs) {
  const fs::path dir = config_dir();
  write_file_atomic(dir / kTunnelsFile, saved_configs_text(configs), 0);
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
