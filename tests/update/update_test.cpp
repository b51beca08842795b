// The self-update pieces: version texts, the metadata body, the HTTPS client
// against a local release server (limits, redirects, size cap, trust), the
// background check and its notice (the swap of the executable: tests/platform).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/os.hpp"
#include "build_config.hpp"
#include "orvelline-client/src/update/update.hpp"
#include "common/error.hpp"
#include "tests/support/process.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using vx::update_detail::HttpResponse;

namespace {

// The path the version check requests; routes stored under this key answer check_for_update and
// the background check.
const std::string kVersionPath = "/api/v1/client/version";

// Runs one coroutine to completion on ctx and returns its value; an exception inside the coroutine
// is rethrown by result.get().
template <typename T>
T run_on(asio::io_context& ctx, asio::awaitable<T> task) {
  auto result = asio::co_spawn(ctx, std::move(task), asio::use_future);
  // restart() is needed because an earlier run() leaves the context stopped once it runs out of
  // work; without it the next run() would return at once and get() would wait on a future that is
  // never set.
  ctx.restart();
  ctx.run();
  return result.get();
}

// Reads the whole file in binary mode, so NUL and high bytes come back unchanged for the
// byte-for-byte comparisons of the download tests.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The inner block closes the stream, flushing the data before chmod sets the mode; the chmod
// result is not checked.
void write_file(const fs::path& p, std::string_view data, mode_t mode = 0644) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(p.c_str(), mode);
}

// mkdtemp overwrites the trailing XXXXXX of pattern in place and creates the directory, so the
// returned path is the directory it made.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "vx-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Uses the monotonic clock, so a change of the wall clock cannot upset the lower and upper time
// bounds the tests assert.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The release server of tests/update, run as a child process for the whole
// suite. It ends when its standard input closes.
class ReleaseServer {
 public:
  // Generates certificates into dir/certs, writes an empty route table, then starts the server; a
  // failing certs step throws before any server is started.
  ReleaseServer() : dir_(make_temp_dir()) {
    auto certs = vxtest::run_process(VX_PYTHON3, script({"certs", (dir_ / "certs").string()}));
    if (certs.exit_code != 0) throw std::runtime_error("release_server.py certs failed: " + certs.err);
    write_file(dir_ / "routes.json", "{}");
    server_.emplace(VX_PYTHON3, script({"serve", "--dir", (dir_ / "certs").string(), "--routes",
                                        (dir_ / "routes.json").string(), "--log", (dir_ / "log").string(),
                                        "--plain"}));
    // The server's first output line is a JSON object with both port numbers; at() throws if
    // either member is absent.
    const auto ports = json::parse(server_->read_line());
    https_port = ports.at("https").get<int>();
    http_port = ports.at("http").get<int>();
  }
  // Destroys the child's handle first, then removes the directory that holds its certificates,
  // routes and log.
  ~ReleaseServer() {
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Overwrites routes.json with r as a whole, so routes from an earlier call are not kept.
  void routes(const json& r) { write_file(dir_ / "routes.json", r.dump()); }
  fs::path ca() const { return dir_ / "certs" / "ca.pem"; }
  const fs::path& dir() const { return dir_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(https_port) + path; }

  // Each log line is parsed as one JSON request record; the redirect test reads the "scheme"
  // member of each.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(dir_ / "log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  int https_port = 0;
  int http_port = 0;

 private:
  // Puts the server script in front of the arguments, so the run is the Python interpreter given
  // by the caller, then the script, then args.
  static vxtest::RunOptions script(std::vector<std::string> args) {
    vxtest::RunOptions o;
    o.args = std::move(args);
    o.args.insert(o.args.begin(), VX_RELEASE_SERVER);
    return o;
  }

  fs::path dir_;
  // Optional so the child is started only after the certificates and the route file exist.
  std::optional<vxtest::Background> server_;
};

json version_body(const std::string& version) {
  return {{"body", json({{"version", version}, {"download_url", "https://example.invalid/dl"}}).dump()}};
}

// ---------------------------------------------------------------------------

TEST(WebBaseUrl, DerivesTheWebHostFromTheGatewayAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gateway.velmorix.example:20001", "https://velmorix.example"},
      {"127.0.0.1:20001", "https://127.0.0.1"},
      {"gateway.example.org", "https://example.org"},
      {"Gateway.example.org:1", "https://Gateway.example.org"},
      {"gateway.gateway.example.org:1", "https://gateway.example.org"},
      {"gateway.", "https://"},
      {"", "https://"},
      {"host:1:2", "https://host"},
  };
  for (const auto& [server, want] : cases) EXPECT_EQ(vx::web_base_url(server), want) << server;
}

// Ties the built-in gateway host to the built-in service domain through the same derivation.
TEST(WebBaseUrl, DefaultGatewayGivesTheServiceDomain) {
  EXPECT_EQ(vx::web_base_url(std::string(vx::build::kGatewayHost) + ":20001"),
            std::string("https://") + vx::build::kServiceDomain);
}

// Exactly three dot-separated decimal parts, each with at most one leading plus, leading zeros
// allowed, and no value above 4294967295; any prefix, suffix, space or empty part gives nullopt.
TEST(ParseVersion, AcceptsOnlyThreeDecimalNumbers) {
  using V = vx::Version;
  const std::vector<std::pair<std::string, std::optional<V>>> cases = {
      {"1.2.3", V{1, 2, 3}},
      {"0.1.14", V{0, 1, 14}},
      {"+1.2.3", V{1, 2, 3}},
      {"1.+2.+3", V{1, 2, 3}},
      {"4294967295.0.0", V{4294967295u, 0, 0}},
      {"007.0.1", V{7, 0, 1}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1..3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"4294967296.0.0", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"+.1.2", std::nullopt},
      {"++1.2.3", std::nullopt},
      {"", std::nullopt},
      {"..", std::nullopt},
      {"1.2.", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(vx::parse_version(text), want) << '"' << text << '"';
}

// The body must be a JSON object with string members version and download_url, each exactly once
// at the top level; extra or nested members with those names are ignored, while arrays, bare
// strings, trailing text, invalid UTF-8, a trailing NUL and 200-deep nesting are refused.
TEST(ParseVersionResponse, NeedsBothTextMembersOnce) {
  struct Case {
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"version":"1.2.3","download_url":"https://x/y"})", true},
      {R"({"download_url":"u","version":"1.2.3","notes":[1,2],"version_x":3})", true},
      {R"({"version":"1.2.3"})", false},
      {R"({"download_url":"u"})", false},
      {R"({"version":1,"download_url":"u"})", false},
      {R"({"version":"1.2.3","download_url":null})", false},
      {R"({"version":"1.2.3","download_url":"u","version":"9.9.9"})", false},
      {R"({"version":"1.2.3","download_url":"u","download_url":"v"})", false},
      {R"({"a":{"version":"x"},"version":"1.2.3","download_url":"u"})", true},
      {R"([{"version":"1.2.3","download_url":"u"}])", false},
      {R"("1.2.3")", false},
      {"<html>not json</html>", false},
      {"", false},
      {R"({"version":"1.2.3","download_url":"u"} trailing)", false},
      {"{\"version\":\"1.2.3\",\"download_url\":\"\xff\"}", false},
      {"\xEF\xBB\xBF{\"version\":\"1.2.3\",\"download_url\":\"u\"}", true},
      {std::string(R"({"version":"1.2.3","download_url":"u"})") + '\0', false},
      {R"({"x":)" + std::string(200, '[') + std::string(200, ']') + R"(,"version":"1.2.3","download_url":"u"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vx::parse_version_response(c.body).has_value(), c.ok) << c.body;
  // The version member is returned as written, plus sign included, not in a normalized form.
  const auto r = vx::parse_version_response(R"({"version":"+0.2.0","download_url":"https://d/x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "+0.2.0");
  EXPECT_EQ(r->download_url, "https://d/x");
}

// The text is the number, a space and the reason phrase; codes without a phrase, 0 included, get
// the placeholder.
TEST(StatusText, NumberAndStandardPhrase) {
  EXPECT_EQ(vx::update_detail::status_text(404), "404 Not Found");
  EXPECT_EQ(vx::update_detail::status_text(403), "403 Forbidden");
  EXPECT_EQ(vx::update_detail::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(vx::update_detail::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(vx::update_detail::status_text(0), "0 <unknown status code>");
}

// Only the four-byte "\x7f" "ELF" prefix counts; three of its bytes, a script or another format is
// refused.
TEST(LooksLikeExecutable, WantsTheElfMagic) {
  EXPECT_TRUE(vx::update_detail::looks_like_executable(std::string_view("\x7f" "ELF\x02\x01", 6)));
  EXPECT_FALSE(vx::update_detail::looks_like_executable("\x7f" "EL"));
  EXPECT_FALSE(vx::update_detail::looks_like_executable("#!/bin/sh\n"));
  EXPECT_FALSE(vx::update_detail::looks_like_executable("MZ\x90\x00"));
  EXPECT_FALSE(vx::update_detail::looks_like_executable(""));
}

// ELF headers: class (4), byte order (5), e_machine (18, in that order).
std::string elf_head(unsigned char cls, unsigned char data, unsigned machine) {
  // Builds a 64-byte zeroed header with the magic, class at byte 4, byte order at byte 5, a 1 at
  // byte 6, and the machine in bytes 18 and 19 in the header's own order: machine 183 with order 1
  // gives bytes 183,0, with order 2 gives 0,183.
  std::string h(64, '\0');
  h.replace(0, 4, "\x7f" "ELF");
  h[4] = static_cast<char>(cls);
  h[5] = static_cast<char>(data);
  h[6] = 1;
  h[18] = static_cast<char>(data == 1 ? machine & 0xFF : machine >> 8);
  h[19] = static_cast<char>(data == 1 ? machine >> 8 : machine & 0xFF);
  return h;
}

// executable_machine renders "elf/<class>/<byte order>/<machine>"; class 0, byte order 3, or a
// header cut to 19 bytes, which loses the second machine byte, give nullopt.
TEST(ExecutableMachine, ClassByteOrderAndMachineOfTheHeader) {
  struct Case {
    const char* name;
    std::string head;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"x86-64", elf_head(2, 1, 62), "elf/2/1/62"},
      {"aarch64", elf_head(2, 1, 183), "elf/2/1/183"},
      {"i386", elf_head(1, 1, 3), "elf/1/1/3"},
      {"big-endian ppc64", elf_head(2, 2, 21), "elf/2/2/21"},
      {"no class", elf_head(0, 1, 62), std::nullopt},
      {"no byte order", elf_head(2, 3, 62), std::nullopt},
      {"cut before e_machine", elf_head(2, 1, 62).substr(0, 19), std::nullopt},
      {"script", "#!/bin/sh\necho hello there, this is long enough\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vx::os::executable_machine(c.head), c.want) << c.name;

  // The running program is one of this system's executables; another
  // processor's, or one that cannot be told apart, is refused.
  const auto ours = vx::os::this_program_machine();
  ASSERT_TRUE(ours.has_value());
#if defined(__x86_64__)
  EXPECT_EQ(*ours, "elf/2/1/62");
#endif
  // Picks a machine different from ours: 62 when ours is 183, otherwise 183, so the header never
  // matches.
  EXPECT_FALSE(vx::update_detail::same_machine(elf_head(2, 1, *ours == "elf/2/1/183" ? 62 : 183), ours));
  EXPECT_FALSE(vx::update_detail::same_machine(elf_head(0, 1, 62), ours));
  // Only the magic, too short to hold a class, byte order or machine.
  EXPECT_FALSE(vx::update_detail::same_machine("\x7f" "ELF", ours));
  // When the running program's own machine is unknown, any well-formed header passes.
  EXPECT_TRUE(vx::update_detail::same_machine(elf_head(2, 1, 183), std::nullopt));
}

// Two spaces of indent, both versions with a "v" prefix, and a blank line after the notice.
TEST(UpdateNotice, OneLineAndAnEmptyLine) {
  // The test runs with NO_COLOR set, so the line is plain.
  EXPECT_EQ(vx::update_notice_text({"0.1.14", "0.2.0", "https://d"}),
            "  \u2B06 Update available: v0.2.0 (current: v0.1.14). Run `velmorix update` to upgrade.\n\n");
}

// The release base variable is honoured only when it is HTTPS; the tests unset each variable at
// the end so later tests see the built-in values.
TEST(Urls, ReleaseAssetAndDownloadPage) {
  ::unsetenv("VELMORIX_RELEASE_BASE_URL");
  EXPECT_EQ(vx::update_detail::release_asset_url(),
            std::string(vx::build::kReleaseBaseUrl) + "/velmorix-releases/cli/latest/" + vx::build::kReleaseAsset);
  ::setenv("VELMORIX_RELEASE_BASE_URL", "https://127.0.0.1:9/velmorix-releases/cli/latest/", 1);
  EXPECT_EQ(vx::update_detail::release_asset_url(),
            std::string("https://127.0.0.1:9/velmorix-releases/cli/latest/") + vx::build::kReleaseAsset);
  // Only an HTTPS address replaces the built-in one.
  ::setenv("VELMORIX_RELEASE_BASE_URL", "http://127.0.0.1:9", 1);
  // rfind with position 0 returns 0 only when the address starts with the built-in base, i.e. the
  // plain-HTTP value was ignored.
  EXPECT_EQ(vx::update_detail::release_asset_url().rfind(vx::build::kReleaseBaseUrl, 0), 0u);
  ::unsetenv("VELMORIX_RELEASE_BASE_URL");
  EXPECT_EQ(vx::update_detail::download_page_url(), std::string("https://") + vx::build::kServiceDomain + "/download");

  ::unsetenv("VELMORIX_WEB_API_PORT");
  // With no port variable the endpoint is the web base of the gateway address plus the version
  // path; a port is appended only when the variable is set.
  EXPECT_EQ(vx::update_detail::version_endpoint("gateway.a.example:20001"), "https://a.example/api/v1/client/version");
  ::setenv("VELMORIX_WEB_API_PORT", "8443", 1);
  EXPECT_EQ(vx::update_detail::version_endpoint("gateway.a.example:20001"),
            "https://a.example:8443/api/v1/client/version");
  // A zero, out-of-range, signed, or non-decimal port is ignored and no port is added.
  for (const char* bad : {"0", "65536", "12ab", "-1", "/x"}) {
    ::setenv("VELMORIX_WEB_API_PORT", bad, 1);
    EXPECT_EQ(vx::update_detail::version_endpoint("h:1"), "https://h/api/v1/client/version") << bad;
  }
  ::unsetenv("VELMORIX_WEB_API_PORT");
}

// ---------------------------------------------------------------------------
// HTTPS against the local release server.

class Https : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(v);
    }
    server = new ReleaseServer();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", server->ca().c_str(), 1);
    ::setenv("VELMORIX_WEB_API_PORT", std::to_string(server->https_port).c_str(), 1);
  }
  // Only the port is unset; SSL_CERT_FILE is overwritten by the next SetUp anyway.
  void TearDown() override { ::unsetenv("VELMORIX_WEB_API_PORT"); }

  // Downloads `path` into a fresh file; returns the response or throws.
  HttpResponse download(const std::string& path, std::chrono::milliseconds limit, std::uint64_t max_body,
                        std::string* body = nullptr) {
    // The temporary file lives in the server's directory, which the suite removes, and is read
    // back before it goes out of scope.
    vx::files::TempFile target(server->dir(), "download-");
    auto r = run_on(ctx, vx::update_detail::https_download(server->url(path), limit, max_body, target.file(), {}));
    if (body) *body = read_file(target.path());
    return r;
  }

  // Turns a vx::Error into its message so tests compare exact texts; exceptions of other types
  // still propagate.
  std::string download_error(const std::string& path, std::chrono::milliseconds limit, std::uint64_t max_body) {
    try {
      download(path, limit, max_body);
    } catch (const vx::Error& e) {
      return e.message();
    }
    return "no error";
  }

  static ReleaseServer* server;
  // A fresh context per test, reused by every run_on call within that test.
  asio::io_context ctx;
};
ReleaseServer* Https::server = nullptr;

// Versions are compared by number against the running 0.1.14: "0.1.9" gives no update since 9 <
// 14, although the text "0.1.9" sorts after "0.1.14"; "v0.2.0" fails to parse and gives none.
TEST_F(Https, CheckForUpdateComparesWithTheRunningVersion) {
  struct Case {
    json answer;
    bool newer;
  };
  const std::vector<Case> cases = {
      {version_body("0.1.15"), true},
      {version_body("0.2.0"), true},
      {version_body("1.0.0"), true},
      {version_body("+0.1.15"), true},
      {version_body("0.1.14"), false},
      {version_body("0.1.9"), false},
      {version_body("0.0.99"), false},
      {version_body("v0.2.0"), false},
      // The status is not looked at; the body decides.
      {{{"status", 404}, {"body", version_body("0.2.0")["body"]}}, true},
      {{{"status", 500}, {"body", "<html>oops</html>"}}, false},
      {{{"body", "<html>hello</html>"}}, false},
      {{{"body", R"({"version":"0.2.0"})"}}, false},
  };
  for (const auto& c : cases) {
    server->routes({{kVersionPath, c.answer}});
    const auto info = run_on(ctx, vx::check_for_update("127.0.0.1:20001"));
    EXPECT_EQ(info.has_value(), c.newer) << c.answer.dump();
    if (info) {
      EXPECT_EQ(info->current, "0.1.14");
      // latest carries the served text, so "+0.1.15" keeps its plus sign.
      EXPECT_EQ(info->latest, json::parse(c.answer["body"].get<std::string>())["version"]);
      EXPECT_EQ(info->download_url, "https://example.invalid/dl");
    }
  }
}

// check_for_update is expected to return empty when trust fails, while https_get throws an error
// that mentions the certificate.
TEST_F(Https, CertificateIsAlwaysVerified) {
  server->routes({{kVersionPath, version_body("0.2.0")}});
  // A trust store without the test CA: the same server is refused.
  const fs::path other = server->dir() / "other-ca";
  // Generates a second, unrelated CA into the server directory so it is removed with the rest.
  std::string args = "python3 " VX_RELEASE_SERVER " certs " + other.string();
  ASSERT_EQ(std::system(args.c_str()), 0);
  ::setenv("SSL_CERT_FILE", (other / "ca.pem").c_str(), 1);
  EXPECT_FALSE(run_on(ctx, vx::check_for_update("127.0.0.1:20001")));
  try {
    run_on(ctx, vx::update_detail::https_get(server->url(kVersionPath), 5s, 1 << 20));
    FAIL() << "an untrusted certificate was accepted";
  } catch (const vx::Error& e) {
    EXPECT_NE(e.message().find("certificate"), std::string::npos) << e.message();
  }
  // A certificate for another name: "localhost" is in it, "127.0.0.2" is not.
  ::setenv("SSL_CERT_FILE", server->ca().c_str(), 1);
  EXPECT_THROW(run_on(ctx, vx::update_detail::https_get(
                               "https://127.0.0.2:" + std::to_string(server->https_port) + kVersionPath, 5s, 1 << 20)),
               vx::Error);
}

// A one-second limit against a 60-second stall: the elapsed time must be at least 0.9 s and far
// below the stall.
TEST_F(Https, TimeLimitEndsAStalledRequest) {
  server->routes({{"/stall", {{"stall", 60}}}, {"/stall-body", {{"body", std::string(1000, 'x')}, {"stall_after", 10}}}});
  auto start = std::chrono::steady_clock::now();
  try {
    run_on(ctx, vx::update_detail::https_get(server->url("/stall"), 1s, 1 << 20));
    FAIL() << "no error";
  } catch (const vx::Error& e) {
    EXPECT_NE(e.message().find("Timeout"), std::string::npos) << e.message();
  }
  EXPECT_GE(seconds_since(start), 0.9);
  EXPECT_LT(seconds_since(start), 30);

  // A download that stalls before its response, and one that stalls within
  // its body.
  EXPECT_EQ(download_error("/stall", 1s, 1 << 20), "failed to download binary");
  EXPECT_EQ(download_error("/stall-body", 1s, 1 << 20), "failed to read binary data");
}

// 200004 bytes fit under the 1 MiB cap; the chunked route must yield the same bytes, and a 404
// returns its status with nothing kept in the file.
TEST_F(Https, DownloadKeepsOnlyASuccessfulBody) {
  const std::string elf = std::string("\x7f" "ELF", 4) + std::string(200000, 'e');
  server->routes({{"/ok", {{"body", elf}}},
                  {"/chunked", {{"body", elf}, {"chunked", true}}},
                  {"/missing", {{"status", 404}, {"body", "not here"}}}});
  std::string body;
  auto r = download("/ok", 10s, 1 << 20, &body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body_bytes, elf.size());
  EXPECT_EQ(body, elf);
  r = download("/chunked", 10s, 1 << 20, &body);
  EXPECT_EQ(body, elf);
  r = download("/missing", 10s, 1 << 20, &body);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body, "");
}

// The limit is reported in whole MiB, so 4096 bytes shows as 0; /claims-big announces 1<<40 bytes
// with an empty body, so it is refused on the announced length with the 256 MiB cap.
TEST_F(Https, DownloadSizeIsCapped) {
  server->routes({{"/big", {{"body", std::string(5000, 'x')}}},
                  {"/big-chunked", {{"body", std::string(5000, 'x')}, {"chunked", true}}},
                  {"/claims-big", {{"body", ""}, {"length", 1ull << 40}}}});
  const std::string want = "the download is larger than the limit of 0 MiB";
  EXPECT_EQ(download_error("/big", 10s, 4096), want);
  EXPECT_EQ(download_error("/big-chunked", 10s, 4096), want);
  EXPECT_EQ(download_error("/claims-big", 10s, vx::update_detail::kMaxDownloadBytes),
            "the download is larger than the limit of 256 MiB");
  // The metadata reader's own cap: the body is dropped, so it does not parse.
  for (const char* path : {"/big", "/big-chunked"}) {
    // https_get does not throw on its cap but sets body_too_large and empties the body; a cap
    // equal to the 5000-byte body is not exceeded.
    const auto r = run_on(ctx, vx::update_detail::https_get(server->url(path), 10s, 4096));
    EXPECT_TRUE(r.body_too_large) << path;
    EXPECT_EQ(r.body, "") << path;
  }
  EXPECT_FALSE(run_on(ctx, vx::update_detail::https_get(server->url("/big"), 10s, 5000)).body_too_large);
}

// Ten redirects are followed and an eleventh fails; any redirect to plain HTTP fails, and the log
// must show no request over HTTP, so the plain target is never fetched.
TEST_F(Https, RedirectsOnlyToHttpsAndAtMostTen) {
  const std::string elf = std::string("\x7f" "ELF", 4) + "payload";
  json routes = {{"/final", {{"body", elf}}},
                 {"/plain-target", {{"body", elf}}},
                 {"/to-plain",
                  {{"status", 302},
                   {"headers", {{"Location", "http://127.0.0.1:" + std::to_string(server->http_port) + "/plain-target"}}}}}};
  // /r<n> redirects n more times before /final.
  for (int n = 1; n <= 11; ++n) {
    const std::string next = n == 1 ? "/final" : "/r" + std::to_string(n - 1);
    routes["/r" + std::to_string(n)] = {{"status", 302}, {"headers", {{"Location", server->url(next)}}}};
  }
  server->routes(routes);
  std::string body;
  EXPECT_EQ(download("/r10", 10s, 1 << 20, &body).status, 200);
  EXPECT_EQ(body, elf);
  EXPECT_EQ(download_error("/r11", 10s, 1 << 20), "failed to download binary");
  EXPECT_EQ(download_error("/to-plain", 10s, 1 << 20), "failed to download binary");
  EXPECT_THROW(run_on(ctx, vx::update_detail::https_get(server->url("/to-plain"), 10s, 1 << 20)), vx::Error);
  for (const auto& r : server->requests()) EXPECT_NE(r["scheme"], "http") << r.dump();
}

// A stalled version endpoint makes the background check return empty after its own limit of about
// three seconds, not throw.
TEST_F(Https, BackgroundCheckGivesUpAfterThreeSeconds) {
  server->routes({{kVersionPath, {{"stall", 60}}}});
  asio::thread_pool workers(2);
  const auto start = std::chrono::steady_clock::now();
  auto info = asio::co_spawn(workers, vx::background_update_check("127.0.0.1:20001"), asio::use_future).get();
  EXPECT_FALSE(info);
  EXPECT_GE(seconds_since(start), 2.9);
  EXPECT_LT(seconds_since(start), 30);
}

// Each case starts a check on the workers and waits in show_update_notice, whose text goes to
// standard error; the stalled case prints nothing after the check's time limit.
TEST_F(Https, NoticeShowsTheBackgroundResult) {
  asio::thread_pool workers(2);
  // Newer release: the notice; same version, hanging check or no handle:
  // nothing.
  struct Case {
    json answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {version_body("0.3.1"),
       "  \u2B06 Update available: v0.3.1 (current: v0.1.14). Run `velmorix update` to upgrade.\n\n"},
      {version_body("0.1.14"), ""},
      {{{"stall", 60}}, ""},
  };
  for (const auto& c : cases) {
    server->routes({{kVersionPath, c.answer}});
    auto handle = vx::start_background_update_check(workers.get_executor(), "127.0.0.1:20001");
    ::testing::internal::CaptureStderr();
    run_on(ctx, vx::show_update_notice(std::move(handle)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want) << c.answer.dump();
  }
  ::testing::internal::CaptureStderr();
  // A null handle prints nothing and does not wait.
  run_on(ctx, vx::show_update_notice(nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// reset() must return well before the two-second stall ends; join() then waits for the pool to
// finish the running check with nobody awaiting it.
TEST_F(Https, DroppedHandleNeitherWaitsNorBreaksTheCheck) {
  server->routes({{kVersionPath, {{"stall", 2}, {"body", version_body("0.2.0")["body"]}}}});
  asio::thread_pool workers(2);
  const auto start = std::chrono::steady_clock::now();
  vx::start_background_update_check(workers.get_executor(), "127.0.0.1:20001").reset();
  EXPECT_LT(seconds_since(start), 1.5);
  workers.join();  // the check still finishes on its own
}

// A second thread stops, joins and destroys the pool after 300 ms while the main thread waits in
// show_update_notice; the unique_ptr lets that thread destroy the pool, and stopper is joined only
// after the captured text is checked.
TEST_F(Https, RuntimeShutDownWakesTheNotice) {
  // The workers stop with the check still running: the waiting notice ends
  // without a notice instead of waiting for ever.
  server->routes({{kVersionPath, {{"stall", 60}}}});
  auto workers = std::make_unique<asio::thread_pool>(1);
  auto handle = vx::start_background_update_check(workers->get_executor(), "127.0.0.1:20001");
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    workers->stop();
    workers->join();
    workers.reset();
  });
  ::testing::internal::CaptureStderr();
  run_on(ctx, vx::show_update_notice(std::move(handle)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  stopper.join();
}

}  // namespace
