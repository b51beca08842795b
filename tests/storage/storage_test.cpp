// The stored key and the saved tunnel configurations: exact file bytes,
// modes, and what every kind of bad file gives. Each test points
// XDG_CONFIG_HOME at a scratch folder of its own (tests run as separate
// processes).
#include "tests/support/error_of.hpp"
#include "orvelline-client/src/storage/storage.hpp"
#include "common/error.hpp"
#include "platform/os.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
using vx::SavedTunnelConfig;
using vx::test::error_of;

// Each test gets its own TempDir, and SetUp keeps in `dir` the folder that use_config_home gives
// for tmp/xdg; that folder does not exist until a storage call makes it, as the first test
// asserts.
class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = vxtest::use_config_home(tmp.path() / "xdg");
  }
  // Creates the folder first because `dir` may not exist yet; binary mode puts bytes such as
  // "\r\n", a BOM or 0xff on disk unchanged.
  void write(const std::string& name, const std::string& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  // Lists every entry in the folder other than the two storage files; the tests expect none after
  // each save, so any extra file left behind by a save, finished or failed, makes them fail.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      auto n = e.path().filename().string();
      if (n != "credentials.json" && n != "tunnels.json") names.push_back(n);
    }
    return names;
  }

  // The scratch folder is owned here and is declared before `dir`, which points inside it.
  vxtest::TempDir tmp;
  fs::path dir;
};

// Loading with no folder creates it, then fails with a two-entry chain: the outer no-key message
// and the OS cause. Where POSIX modes apply, both the folder and its parent end up 0700.
TEST_F(Storage, MissingFolderIsCreatedPrivateAndMissingKeySaysSo) {
  ASSERT_FALSE(fs::exists(dir));
  auto e = error_of([] { vx::load_api_key(); });
  EXPECT_EQ(e.message(), "No API key found. Run 'velmorix login' to authenticate.");
  ASSERT_EQ(e.chain().size(), 2u);
  EXPECT_EQ(e.chain()[1], "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(dir));
  if (vxtest::kPosixModes) EXPECT_EQ(vxtest::file_mode(dir), 0700u);
  if (vxtest::kPosixModes) EXPECT_EQ(vxtest::file_mode(dir.parent_path()), 0700u);
}

// The file is the pretty-printed object with two-space indentation and no trailing newline; the
// file is 0600 and the folder 0700.
TEST_F(Storage, SavedKeyHasTheExactBytesAndModes) {
  vx::save_api_key("vrex_abc");
  EXPECT_EQ(vxtest::read_file(dir / "credentials.json"), "{\n  \"api_key\": \"vrex_abc\"\n}");
  if (vxtest::kPosixModes) EXPECT_EQ(vxtest::file_mode(dir / "credentials.json"), 0600u);
  if (vxtest::kPosixModes) EXPECT_EQ(vxtest::file_mode(dir), 0700u);
  EXPECT_EQ(vx::load_api_key().reveal(), "vrex_abc");
  EXPECT_TRUE(leftovers().empty());

  // A later save replaces the whole file.
  vx::save_api_key("vrex_second_and_longer_key");
  // The second, longer key replaces the first completely and leaves no extra file behind.
  EXPECT_EQ(vx::load_api_key().reveal(), "vrex_second_and_longer_key");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Storage, KeysRoundTripWithJsonEscapes) {
  struct Case {
    std::string key, json;
  } cases[] = {
      {"vrex_a\"b", R"("vrex_a\"b")"},
      {"vrex_back\\slash", R"("vrex_back\\slash")"},
      {"vrex_\b\f\n\r\t", R"("vrex_\b\f\n\r\t")"},
      {std::string("vrex_\x01\x1f\x7f", 8), "\"vrex_\\u0001\\u001f\x7f\""},
      {"vrex_caf\xc3\xa9/\xe2\x82\xac", "\"vrex_caf\xc3\xa9/\xe2\x82\xac\""},
      {"", "\"\""},
      {"  padded  ", "\"  padded  \""},
  };
  // Every case saves over the same file, so each check reads only that case's bytes.
  for (const auto& c : cases) {
    vx::save_api_key(c.key);
    EXPECT_EQ(vxtest::read_file(dir / "credentials.json"), "{\n  \"api_key\": " + c.json + "\n}");
    EXPECT_EQ(vx::load_api_key().reveal(), c.key);
  }
}

// A case either loads a key or fails with a message holding `error_has`. Extra members and
// whitespace are ignored, a duplicate key keeps the last value, and escaped surrogate pairs decode
// to UTF-8. A missing or non-string key, or a top-level value that is not an object, gives
// "invalid credentials file". Malformed text gives the parser's message, with its position where
// it has one. A BOM, nesting too deep, and so on are all rejected, and an invalid UTF-8 byte
// counts as no key.
TEST_F(Storage, CredentialsFileContentsAndTheirOutcome) {
  const std::string kInvalid = "invalid credentials file";
  const std::string kNoKey = "No API key found. Run 'velmorix login' to authenticate.";
  struct Case {
    std::string bytes;
    std::optional<std::string> key;  // the key, or
    std::string error_has;           // a text the outermost message holds
  } cases[] = {
      {R"({"api_key":"vrex_k","other":1,"nested":{"a":[1,2]}})", "vrex_k", ""},
      {"  {\"api_key\" : \"vrex_k\"}\r\n\t ", "vrex_k", ""},
      {R"({"api_key":"vrex_one","api_key":"vrex_two"})", "vrex_two", ""},
      {R"({"api_key":"\u0076rex_\ud83d\ude00"})", "vrex_\xf0\x9f\x98\x80", ""},
      {R"({"api_key":5})", std::nullopt, kInvalid},
      {R"({"api_key":null})", std::nullopt, kInvalid},
      {R"({"key":"vrex_k"})", std::nullopt, kInvalid},
      {R"(["vrex_k"])", std::nullopt, kInvalid},
      {R"("vrex_k")", std::nullopt, kInvalid},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {"\xef\xbb\xbf{\"api_key\":\"vrex_k\"}", std::nullopt, "expected value at line 1 column 1"},
      {R"({"api_key":"vrex_k"} {})", std::nullopt, "trailing characters at line 1 column 22"},
      {"{\"api_key\":\n\"vrex_k\",}", std::nullopt, "at line 2"},
      {R"({"api_key":"vrex_k)", std::nullopt, "EOF while parsing a string"},
      {"{\"api_key\":\"a\x01\"}", std::nullopt, "control character"},
      {R"({"api_key":"\ud800"})", std::nullopt, "hex escape"},
      {R"({"api_key":"\q"})", std::nullopt, "invalid escape"},
      {R"({"api_key":01})", std::nullopt, "invalid number"},
      {"{\"api_key\":\"\xff\"}", std::nullopt, kNoKey},
      {std::string(100000, '['), std::nullopt, "recursion limit exceeded"},
      {"{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", std::nullopt, "recursion limit exceeded"},
  };
  // `write` replaces the whole file for each case.
  for (const auto& c : cases) {
    write("credentials.json", c.bytes);
    if (c.key) {
      EXPECT_EQ(vx::load_api_key().reveal(), *c.key) << c.bytes;
    } else {
      auto e = error_of([] { vx::load_api_key(); });
      // The failure output is cut to 60 bytes, because one case is 100000 brackets long.
      EXPECT_NE(e.message().find(c.error_has), std::string::npos) << c.bytes.substr(0, 60) << " -> " << e.message();
      // Every other bad file must not be reported as a missing key.
      if (c.error_has != kNoKey) {
        EXPECT_NE(e.message(), kNoKey);
      }
    }
  }
}

// A folder at the file's path cannot be read. This still gives the no-key message, with the OS
// cause second in the chain: access denied on Windows, EISDIR elsewhere.
TEST_F(Storage, UnreadableCredentialsCountAsNoKey) {
  fs::create_directories(dir / "credentials.json");  // a folder where the file should be
  auto e = error_of([] { vx::load_api_key(); });
  EXPECT_EQ(e.message(), "No API key found. Run 'velmorix login' to authenticate.");
#ifdef _WIN32
  EXPECT_EQ(e.chain().at(1), vx::os::system_error_text(ERROR_ACCESS_DENIED));  // Windows opens no folder as a file
#else
  EXPECT_EQ(e.chain().at(1), vx::os::error_text(EISDIR));
#endif
}

// Deleting a file that is already gone succeeds, so repeated calls pass. A non-empty folder at
// that path cannot be removed, and the message then carries the OS error.
TEST_F(Storage, DeleteKeyIsIdempotent) {
  vx::save_api_key("vrex_k");
  vx::delete_api_key();
  EXPECT_FALSE(fs::exists(dir / "credentials.json"));
  vx::delete_api_key();
  vx::delete_api_key();
  // A folder in its place cannot be removed as a file: the error is reported.
  fs::create_directories(dir / "credentials.json" / "x");
  auto e = error_of([] { vx::delete_api_key(); });
  EXPECT_NE(e.message().find("(os error"), std::string::npos) << e.message();
}

// The config home is a plain file, so no folder can be created under it. Both save and load report
// the bare OS text (ENOTDIR) as the outer message.
TEST_F(Storage, ConfigFolderThatCannotBeMadeGivesTheFileSystemError) {
  std::ofstream(tmp.path() / "plain-file") << "x";
  vxtest::use_config_home(tmp.path() / "plain-file");
  auto e = error_of([] { vx::save_api_key("vrex_k"); });
  EXPECT_EQ(e.message(), vx::os::error_text(ENOTDIR));
  e = error_of([] { vx::load_saved_configs(); });
  EXPECT_EQ(e.message(), vx::os::error_text(ENOTDIR));
}

#ifndef _WIN32  // folder modes are POSIX
// A folder that already exists with mode 0755 is set to 0700 by a save.
TEST_F(Storage, SavingTightensAnOpenFolder) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  vx::save_api_key("vrex_k");
  if (vxtest::kPosixModes) EXPECT_EQ(vxtest::file_mode(dir), 0700u);
}
#endif

// Builds a config whose name holds quotes, so the layout test also checks escaping; protocol and
// host are fixed.
SavedTunnelConfig cfg(std::string id, std::uint16_t port, std::optional<std::string> sub) {
  return SavedTunnelConfig{std::move(id), "My \"web\"", "http", port, "127.0.0.1", std::move(sub)};
}

// An empty list is written as "[]" with no newline. Members follow field order, an absent
// subdomain is null, an id containing a newline is escaped, and port 0 is accepted. Loading the
// file gives back the same list.
TEST_F(Storage, SavedConfigsHaveTheExactLayout) {
  EXPECT_EQ(vx::saved_configs_text({}), "[]");
  std::vector<SavedTunnelConfig> list = {cfg("a-1", 8080, std::nullopt), cfg("b\n2", 0, "demo")};
  const std::string want =
      "[\n"
      "  {\n"
      "    \"id\": \"a-1\",\n"
      "    \"name\": \"My \\\"web\\\"\",\n"
      "    \"protocol\": \"http\",\n"
      "    \"local_port\": 8080,\n"
      "    \"local_host\": \"127.0.0.1\",\n"
      "    \"subdomain\": null\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"b\\n2\",\n"
      "    \"name\": \"My \\\"web\\\"\",\n"
      "    \"protocol\": \"http\",\n"
      "    \"local_port\": 0,\n"
      "    \"local_host\": \"127.0.0.1\",\n"
      "    \"subdomain\": \"demo\"\n"
      "  }\n"
      "]";
  vx::save_saved_configs(list);
  EXPECT_EQ(vxtest::read_file(dir / "tunnels.json"), want);
  EXPECT_EQ(vx::load_saved_configs(), list);
  EXPECT_TRUE(leftovers().empty());

  // Saving an empty list rewrites the file to "[]", and loading it gives an empty list.
  vx::save_saved_configs({});
  EXPECT_EQ(vxtest::read_file(dir / "tunnels.json"), "[]");
  EXPECT_TRUE(vx::load_saved_configs().empty());
}

// A missing tunnels file loads as an empty list, not an error, and the folder is still created.
TEST_F(Storage, MissingTunnelsFileIsAnEmptyList) {
  EXPECT_TRUE(vx::load_saved_configs().empty());
  EXPECT_TRUE(fs::is_directory(dir));
}

// The accepted cases are: a full object; no subdomain or a null one, giving nullopt; extra
// members; the bounds 0 and 65535; and a six-element array in field order. The failing cases are:
// a missing or duplicate field, a port out of u16 range or of the wrong type, other array lengths,
// trailing text or a trailing comma, early EOF, a top-level object, a BOM, invalid UTF-8, and
// nesting too deep.
TEST_F(Storage, TunnelsFileContentsAndTheirOutcome) {
  const std::string ok_obj =
      R"({"id":"i","name":"n","protocol":"tcp","local_port":22,"local_host":"h","subdomain":"s"})";
  struct Case {
    std::string bytes;
    std::optional<std::vector<SavedTunnelConfig>> want;
    std::string error_has;
  } cases[] = {
      {"[" + ok_obj + "]", std::vector{SavedTunnelConfig{"i", "n", "tcp", 22, "h", "s"}}, ""},
      {R"([{"id":"i","name":"n","protocol":"p","local_port":0,"local_host":"h"}])",
       std::vector{SavedTunnelConfig{"i", "n", "p", 0, "h", std::nullopt}}, ""},
      {R"([{"id":"i","name":"n","protocol":"p","local_port":65535,"local_host":"h","subdomain":null,"extra":{"x":[1]}}])",
       std::vector{SavedTunnelConfig{"i", "n", "p", 65535, "h", std::nullopt}}, ""},
      {R"([["i","n","p",1,"h",null]])", std::vector{SavedTunnelConfig{"i", "n", "p", 1, "h", std::nullopt}}, ""},
      {" [ ]\n\r\t", std::vector<SavedTunnelConfig>{}, ""},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {"[\n  {\"id\":\"i\",\"name\":\"n\",\"protocol\":\"p\",\"local_port\":1}\n]", std::nullopt,
       "missing field `local_host` at line 2 column 53"},
      {R"([{"id":"i","id":"j","name":"n","protocol":"p","local_port":1,"local_host":"h"}])", std::nullopt,
       "duplicate field `id`"},
      {R"([{"id":"i","name":"n","protocol":"p","local_port":70000,"local_host":"h"}])", std::nullopt,
       "invalid value: integer `70000`, expected u16"},
      {R"([{"id":"i","name":"n","protocol":"p","local_port":-1,"local_host":"h"}])", std::nullopt,
       "invalid value: integer `-1`, expected u16"},
      {R"([{"id":"i","name":"n","protocol":"p","local_port":80.0,"local_host":"h"}])", std::nullopt,
       "invalid type: floating point"},
      {R"([{"id":"i","name":"n","protocol":"p","local_port":"80","local_host":"h"}])", std::nullopt,
       "invalid type: string \"80\", expected u16"},
      {R"([{"id":5,"name":"n","protocol":"p","local_port":1,"local_host":"h"}])", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {R"([{"id":"i","name":"n","protocol":"p","local_port":1,"local_host":"h","subdomain":7}])", std::nullopt,
       "invalid type: integer `7`"},
      {R"([["i","n","p",1,"h"]])", std::nullopt, "invalid length 5, expected struct SavedTunnelConfig with 6 elements"},
      {R"([["i","n","p",1,"h",null,"x"]])", std::nullopt, "invalid length 7"},
      {R"([[]])", std::nullopt, "invalid length 0"},
      {"[" + ok_obj + "] []", std::nullopt, "trailing characters"},
      {"[" + ok_obj + "] x", std::nullopt, "trailing characters"},
      {"[" + ok_obj + ",]", std::nullopt, "trailing comma"},
      {"[" + ok_obj, std::nullopt, "EOF while parsing a list"},
      {ok_obj, std::nullopt, "invalid type: map, expected a sequence"},
      {"[5]", std::nullopt, "invalid type: integer `5`, expected struct SavedTunnelConfig"},
      {"\xef\xbb\xbf[]", std::nullopt, "expected value"},
      {"[\"\xc3\x28\"]", std::nullopt, "valid UTF-8"},
      {"[" + std::string(5000, '[') + std::string(5000, ']') + "]", std::nullopt, "recursion limit exceeded"},
  };
  // Each case overwrites tunnels.json before it loads.
  for (const auto& c : cases) {
    write("tunnels.json", c.bytes);
    if (c.want) {
      EXPECT_EQ(vx::load_saved_configs(), *c.want) << c.bytes;
    } else {
      auto e = error_of([] { vx::load_saved_configs(); });
      EXPECT_NE(e.message().find(c.error_has), std::string::npos) << c.bytes.substr(0, 80) << " -> " << e.message();
      // Every failure except the UTF-8 one must also give a " at line " position.
      if (c.error_has.find("UTF-8") == std::string::npos) {
        EXPECT_NE(e.message().find(" at line "), std::string::npos) << e.message();
      }
    }
  }
}

#ifndef _WIN32  // the file size limit is POSIX's
// Both files are saved first, and their old contents are what must survive the failed saves below.
TEST_F(Storage, AFailedWriteLeavesTheOldFileWhole) {
  const std::vector<SavedTunnelConfig> old = {cfg("keep", 1, std::nullopt)};
  vx::save_saved_configs(old);
  vx::save_api_key("vrex_keep");
  const std::string old_text = vxtest::read_file(dir / "tunnels.json");

  // Files may not grow past 64 bytes: the new contents cannot be written.
  std::signal(SIGXFSZ, SIG_IGN);
  // Keeps the current limits so they can be restored once both saves have failed.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 64;
  // Only the soft limit drops to 64 bytes. SIGXFSZ is ignored, so a write past the limit fails
  // with an error instead of killing the process.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Twenty configs come to far more than 64 bytes, so this save cannot finish.
  std::vector<SavedTunnelConfig> big(20, cfg("new", 2, "sub"));
  auto e = error_of([&] { vx::save_saved_configs(big); });
  // A key of 205 characters also makes the credentials file longer than 64 bytes.
  auto e2 = error_of([] { vx::save_api_key("vrex_" + std::string(200, 'x')); });
  ::setrlimit(RLIMIT_FSIZE, &saved);

  // Both saves report the OS text for an oversized file.
  EXPECT_EQ(e.message(), "File too large (os error 27)");
  EXPECT_EQ(e2.message(), "File too large (os error 27)");
  // After the failures, tunnels.json still holds its old bytes and both files still load. No
  // partial or extra file is left behind.
  EXPECT_EQ(vxtest::read_file(dir / "tunnels.json"), old_text);
  EXPECT_EQ(vx::load_saved_configs(), old);
  EXPECT_EQ(vx::load_api_key().reveal(), "vrex_keep");
  EXPECT_TRUE(leftovers().empty());
}
#endif

// Whatever prints a key shows the mask; only reveal() gives the key.
TEST(ApiKeyType, EveryFormattingIsMasked) {
  // `reveal` gives the key. Fmt formatting, padded formatting, ostream output and gtest's printer
  // all give "<redacted>". Width applies to the mask: 12 minus its 10 characters leaves two
  // spaces. Equality still compares the real keys.
  const vx::ApiKey key("vrex_secret_value");
  EXPECT_EQ(key.reveal(), "vrex_secret_value");
  EXPECT_EQ(fmt::format("{}", key), "<redacted>");
  EXPECT_EQ(fmt::format("[{:>12}]", key), "[  <redacted>]");
  std::ostringstream os;
  os << key;
  EXPECT_EQ(os.str(), "<redacted>");
  EXPECT_EQ(::testing::PrintToString(key), "<redacted>");
  EXPECT_EQ(key, vx::ApiKey("vrex_secret_value"));
  EXPECT_NE(key, vx::ApiKey("vrex_other"));
}

// The compact dump lists members sorted by name, not in field order. An absent subdomain is null,
// and a present one is its string.
TEST(SavedConfigJson, MembersAreOrderedByName) {
  auto j = vx::saved_config_to_json(SavedTunnelConfig{"id1", "web", "http", 3000, "localhost", std::nullopt});
  EXPECT_EQ(j.dump(),
            R"({"id":"id1","local_host":"localhost","local_port":3000,"name":"web","protocol":"http","subdomain":null})");
  j = vx::saved_config_to_json(SavedTunnelConfig{"id1", "web", "http", 3000, "localhost", "demo"});
  EXPECT_EQ(j["subdomain"], "demo");
  // The default host is the IPv4 loopback text, the same host that `cfg` uses.
  EXPECT_EQ(vx::default_local_host(), "127.0.0.1");
}

}  // namespace
