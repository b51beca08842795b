// The real program as a user meets it: exit codes, the exact texts on each
// stream, the files the account commands leave, the colour rules of the
// environment, the log filter and the error exit with its Enter pause.
//
// Every run points the configuration folder at a scratch folder and passes a
// loopback --server, so the background update check never leaves the machine.
#include "tests/support/process.hpp"
#include "tests/support/raw_socket.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace {

namespace fs = std::filesystem;
using vxtest::RunOptions;
using vxtest::RunResult;

// Paths to the built program and to the console probe come from the build as macros.
constexpr const char* kBin = VX_VELMORIX_BIN;
constexpr const char* kProbe = VX_PROBE_BIN;
constexpr const char* kServer = "127.0.0.1:9";
// The exact message of the error exit when no key is stored.
constexpr const char* kNoKey = "No API key found. Run 'velmorix login' to authenticate.";
constexpr const char* kPrefixError = "Error: API key must start with 'vrex_'\n";
constexpr const char* kPause = "  Press Enter to continue...";

// Output read through a pseudo-terminal ends lines with CR LF, so CRs are removed before
// comparing.
std::string strip_cr(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Builds the failure context: exit code, signal, timeout flag and both streams.
std::string describe(const RunResult& r) {
  return "exit=" + std::to_string(r.exit_code) + " signal=" + std::to_string(r.signal) +
         (r.timed_out ? " TIMED OUT" : "") + "\n--- stdout:\n" + r.out + "\n--- stderr:\n" + r.err;
}

// Each test gets its own TempDir, so configuration files never carry over between tests.
class Program : public ::testing::Test {
 protected:
  fs::path xdg() const { return tmp.path() / "xdg"; }
  fs::path cfg() const { return xdg() / "velmorix"; }
  fs::path credentials() const { return cfg() / "credentials.json"; }

  RunOptions options(std::vector<std::string> args, std::string input = "") const {
    RunOptions o;
    o.args = std::move(args);
    o.stdin_data = std::move(input);
    // Configuration and home both point inside the temp folder, so credentials land at
    // xdg/velmorix/credentials.json.
    o.env["XDG_CONFIG_HOME"] = xdg().string();
    o.env["HOME"] = (tmp.path() / "home").string();
    return o;
  }
  // A command with the loopback server added.
  RunResult run(std::vector<std::string> args, std::string input = "",
                std::map<std::string, std::optional<std::string>> env = {}) const {
    // --server goes after the caller's arguments; the Server line of status echoes it.
    args.push_back("--server");
    args.push_back(kServer);
    auto o = options(std::move(args), std::move(input));
    // Entries given by the caller replace the fixture's values for the same name.
    for (auto& [k, v] : env) o.env[k] = v;
    auto r = vxtest::run_process(kBin, o);
    // A timeout is reported as a failure, but the result is still returned for the caller's
    // checks.
    EXPECT_FALSE(r.timed_out) << describe(r);
    return r;
  }
  void store_key(const std::string& key) {
    fs::create_directories(cfg());
    // Writes the same layout login writes, with the key inserted unescaped, so keys holding quotes
    // or backslashes would break the JSON.
    std::ofstream(credentials(), std::ios::binary) << "{\n  \"api_key\": \"" << key << "\"\n}";
  }

  vxtest::TempDir tmp;
};

// ---------------------------------------------------------------------------
// Command line

TEST_F(Program, MalformedLinesExitTwoBeforeTouchingAnything) {
  // Missing or extra arguments, unknown commands, ports outside 1 to 65535, and options the
  // command does not take.
  const std::vector<std::vector<std::string>> cases = {
      {"stat"}, {"bogus"}, {"http"}, {"http", "abc"}, {"http", "65536"}, {"--ui-port", "70000"}, {"--ui-port", "0"},
      {"tcp", "22", "--host", "127.0.0.1"}, {"http", "1", "2"}, {"login", "--api-key"},
      {"http", "\xc3"},
  };
  for (const auto& args : cases) {
    // run_process is called directly, so no --server is appended and each line stays exactly as
    // listed.
    auto r = vxtest::run_process(kBin, options(args));
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(r.exit_code, 2) << line << describe(r);
    EXPECT_EQ(r.out, "") << line;
    EXPECT_TRUE(has(r.err, "Usage: velmorix")) << line << describe(r);
    EXPECT_FALSE(has(r.err, "Error:")) << line;
    // No configuration folder may exist, which shows that the arguments are rejected before any
    // file work.
    EXPECT_FALSE(fs::exists(xdg())) << line;
  }
}

TEST_F(Program, HelpAndVersionExitZeroOnStandardOutput) {
  auto r = vxtest::run_process(kBin, options({"--version"}));
  EXPECT_EQ(r.exit_code, 0);
  // The version line is exact, so it must change along with the program's version.
  EXPECT_EQ(r.out, "velmorix 0.1.14\n");
  EXPECT_EQ(r.err, "");

  r = vxtest::run_process(kBin, options({"help", "http"}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(has(r.out, "Expose a local HTTP service")) << r.out;
  EXPECT_TRUE(has(r.out, "Custom subdomain (Kavo+ tier required)")) << r.out;
  EXPECT_EQ(r.err, "");

  r = vxtest::run_process(kBin, options({"--help"}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(has(r.out, "Velmorix - Expose local services to the internet")) << r.out;
  // Help creates no configuration folder either.
  EXPECT_FALSE(fs::exists(xdg()));
}

// ---------------------------------------------------------------------------
// Account commands

TEST_F(Program, LoginStoresTheKeyPrivately) {
  // The long key also shows the cut of the status preview below.
  auto r = run({"login", "--api-key", "vrex_abcdefghijklmnopqrstuvwxyz0123456789"});
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_EQ(r.out, "API key saved successfully!\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(vxtest::read_file(credentials()), "{\n  \"api_key\": \"vrex_abcdefghijklmnopqrstuvwxyz0123456789\"\n}");
  // The file and its folder are readable by the owner alone.
  EXPECT_EQ(vxtest::file_mode(credentials()), 0600u);
  EXPECT_EQ(vxtest::file_mode(cfg()), 0700u);

  r = run({"status"});
  EXPECT_EQ(r.exit_code, 0);
  // The preview keeps the first 16 bytes, "vrex_" plus 11 characters, then adds "...".
  EXPECT_EQ(r.out, "Authenticated\n  Key: vrex_abcdefghijk...\n  Server: 127.0.0.1:9\n");

  // A key with a quotation mark is stored escaped and read back whole.
  r = run({"login", "--api-key", "vrex_q\"uote"});
  EXPECT_EQ(r.exit_code, 0);
  // The quote is stored as \" in the JSON; the 11-byte key is shown whole by status because it is
  // under 16 bytes.
  EXPECT_EQ(vxtest::read_file(credentials()), "{\n  \"api_key\": \"vrex_q\\\"uote\"\n}");
  r = run({"status"});
  EXPECT_EQ(r.out, "Authenticated\n  Key: vrex_q\"uote...\n  Server: 127.0.0.1:9\n");
}

TEST_F(Program, LoginPromptReadsOneTrimmedLine) {
  struct Case {
    std::string typed, stored;
  } cases[] = {
      {"  vrex_typed\t\r\n", "vrex_typed"},
      {"vrex_last_line_without_end", "vrex_last_line_without_end"},
      {"\xc2\xa0vrex_unicode\xe3\x80\x80\nsecond line\n", "vrex_unicode"},
      {"vrex_\n", "vrex_"},
  };
  // Leading and trailing spaces, tabs, CR and the Unicode spaces of the third case are trimmed,
  // and only the first line is read. The prefix alone ("vrex_") is accepted.
  for (const auto& c : cases) {
    auto r = run({"login"}, c.typed);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "Enter your Velmorix API key:\nAPI key saved successfully!\n");
    EXPECT_EQ(vxtest::read_file(credentials()), "{\n  \"api_key\": \"" + c.stored + "\"\n}");
  }
}

TEST_F(Program, KeysWithoutThePrefixAreRejectedAtOnce) {
  // A stored key lets each rejected case prove that the existing file is left unchanged.
  store_key("vrex_existing");
  const std::string before = vxtest::read_file(credentials());
  struct Case {
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {{"login", "--api-key", " vrex_spaced"}, ""},
      {{"login", "--api-key", "VREX_upper"}, ""},
      {{"login", "--api-key", "vrex"}, ""},
      {{"login", "--api-key", ""}, ""},
      {{"login"}, ""},  // standard input at its end: an empty key
      {{"login"}, "vre\n"},
      {{"login"}, "\n"},
  };
  // The prefix check is case-sensitive and does not trim --api-key, so a leading space fails;
  // "vrex" fails as shorter than the prefix.
  for (const auto& c : cases) {
    auto r = run(c.args, c.input);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err, kPrefixError);
    // A rejected key ends without the error exit's Enter pause, unlike the other errors.
    EXPECT_FALSE(has(r.out, "Press Enter")) << r.out;
    EXPECT_EQ(vxtest::read_file(credentials()), before);
  }
  // Nothing is created either when there was no key.
  fs::remove_all(cfg());
  // A rejection creates neither the folder nor the file.
  auto r = run({"login", "--api-key", "nope"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(fs::exists(credentials()));
}

// A missing file, non-JSON text, an empty file, a non-string api_key and invalid bytes all read as
// not authenticated, with exit 0. An empty key string still counts as authenticated.
TEST_F(Program, StatusShowsAKeyPreviewOrNotAuthenticated) {
  const std::string kNot = "Not authenticated\n  Run 'velmorix login' to authenticate\n";
  struct Case {
    std::optional<std::string> file;  // credentials.json bytes; nullopt: no file
    std::string out;
  } cases[] = {
      {std::nullopt, kNot},
      {"{\"api_key\":\"vrex_12345\"}", "Authenticated\n  Key: vrex_12345...\n  Server: 127.0.0.1:9\n"},
      {"{\"api_key\":\"vrex_0123456789abcdefghijklmnopqrstuvwxyzAB\"}",
       "Authenticated\n  Key: vrex_0123456789a...\n  Server: 127.0.0.1:9\n"},
      // The 16th byte falls inside a two-byte character: cut before it.
      {"{\"api_key\":\"vrex_0123456789\xc3\xa9xyz\"}", "Authenticated\n  Key: vrex_0123456789...\n  Server: 127.0.0.1:9\n"},
      // A key from elsewhere cannot drive the terminal.
      {"{\"api_key\":\"\\u001b[2J\"}", "Authenticated\n  Key: \\e[2J...\n  Server: 127.0.0.1:9\n"},
      {"{\"api_key\":\"\"}", "Authenticated\n  Key: ...\n  Server: 127.0.0.1:9\n"},
      {"not json", kNot},
      {"", kNot},
      {"{\"api_key\":42}", kNot},
      {"\xff\xfe", kNot},
  };
  for (const auto& c : cases) {
    // Each case starts with no configuration folder at all.
    fs::remove_all(cfg());
    if (c.file) {
      fs::create_directories(cfg());
      std::ofstream(credentials(), std::ios::binary) << *c.file;
    }
    auto r = run({"status"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, c.out) << (c.file ? *c.file : "(none)");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Program, LogoutTwiceSucceedsBothTimes) {
  store_key("vrex_k");
  // The second run finds no file and still reports success with exit 0.
  for (int i = 0; i < 2; ++i) {
    auto r = run({"logout"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "Logged out successfully\n");
    EXPECT_FALSE(fs::exists(credentials()));
  }
}

TEST_F(Program, LoginPromptOnATerminalDoesNotEchoTheKey) {
  auto o = options({"login", "--server", kServer});
  bool typed = false;
  // The callback sees the terminal output so far and may return text to type, which here is typed
  // once, after the prompt.
  auto r = vxtest::run_in_pty(kBin, o, [&](const std::string& seen) -> std::optional<std::string> {
    if (!typed && has(seen, "Enter your Velmorix API key:")) {
      typed = true;
      // The key ends with CR, as the Enter key sends it on a terminal.
      return std::string("vrex_secret_typed\r");
    }
    return std::nullopt;
  });
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_TRUE(has(r.out, "API key saved successfully!")) << r.out;
  // Echo is off while the key is typed, so the key never appears in the terminal output.
  EXPECT_FALSE(has(r.out, "vrex_secret_typed")) << r.out;
  // The terminal's echo setting is read after the program ends, so the program must switch echo
  // back on.
  EXPECT_TRUE(r.echo_on) << "echo not restored";
  EXPECT_TRUE(has(vxtest::read_file(credentials()), "\"vrex_secret_typed\""));
}

TEST_F(Program, CtrlCAtTheKeyPromptRestoresEcho) {
  auto o = options({"login", "--server", kServer});
  bool sent = false;
  auto r = vxtest::run_in_pty(kBin, o, [&](const std::string& seen) -> std::optional<std::string> {
    if (!sent && has(seen, "Enter your Velmorix API key:")) {
      sent = true;
      // \x03 is Ctrl+C, which the terminal turns into SIGINT before any Enter.
      return std::string("vrex_half\x03");
    }
    return std::nullopt;
  });
  // The program ends by SIGINT itself rather than by an exit code, after turning echo back on.
  EXPECT_EQ(r.signal, SIGINT) << describe(r);
  EXPECT_TRUE(r.echo_on) << "echo left off after Ctrl+C";
  EXPECT_FALSE(has(r.out, "vrex_half")) << r.out;
  EXPECT_FALSE(fs::exists(credentials()));
}

// Where Ctrl+C ends the program at once (the prompts), SIGTERM and SIGHUP do
// too: nothing is saved, nothing waits.
TEST_F(Program, SigtermAndSighupAtAPromptEndTheProgramAsTheSystemDoes) {
  const struct {
    std::vector<std::string> args;
    std::string prompt;
  } prompts[] = {
      {{"login", "--server", kServer}, "Enter your Velmorix API key:"},
      {{"http", "8080", "--server", kServer}, kPause},  // the error exit's pause
  };
  // Both prompts are covered: the key prompt and the error exit's pause.
  for (const auto& p : prompts) {
    // Each signal is paired with the text the step hands to the runner; the program must then end
    // by that same signal.
    for (const auto& [name, sig] : {std::pair{"\x04sigterm", SIGTERM}, std::pair{"\x04sighup", SIGHUP}}) {
      bool sent = false;
      auto step = [&](const std::string& out) -> std::optional<std::string> {
        if (sent || !has(out, p.prompt)) return std::nullopt;
        sent = true;
        return std::string(name);
      };
      auto r = vxtest::run_interactive(kBin, options(p.args), step);
      EXPECT_EQ(r.signal, sig) << p.args[0] << " " << describe(r);
      // No "Shutting down" line may appear, so the orderly shutdown is not used at a prompt.
      EXPECT_FALSE(has(r.err, "Shutting down")) << describe(r);
    }
  }
  // None of the interrupted login runs saved a key.
  EXPECT_FALSE(fs::exists(credentials()));
}

// ---------------------------------------------------------------------------
// The error exit

TEST_F(Program, HttpWithoutKeyShowsTheErrorBlockAndPauses) {
  auto r = run({"http", "8080"});
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  // The error block is a blank line, "Error: " with the message, then a blank line, all on stderr.
  EXPECT_EQ(r.err, std::string("\nError: ") + kNoKey + "\n\n");
  // The banner, then the pause without a line end.
  EXPECT_TRUE(has(r.out, "\n  v 0.1.14\n\n")) << r.out;
  // This guard keeps the substr below from running on output shorter than the prompt.
  ASSERT_GE(r.out.size(), std::string(kPause).size());
  EXPECT_EQ(r.out.substr(r.out.size() - std::string(kPause).size()), kPause);
  // The banner comes before the pause.
  EXPECT_LT(r.out.find("v 0.1.14"), r.out.find(kPause));

  // tcp takes the same road.
  r = run({"tcp", "22"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, std::string("\nError: ") + kNoKey + "\n\n");
}

TEST_F(Program, TheErrorExitWaitsForEnter) {
  auto o = options({"http", "8080", "--server", kServer});
  int polls_after_prompt = 0;
  // The step is called again with the output so far each time it is polled.
  auto r = vxtest::run_interactive(kBin, o, [&](const std::string& out) -> std::optional<std::string> {
    if (!has(out, kPause)) return std::nullopt;
    // The program keeps waiting while nothing is typed.
    if (++polls_after_prompt < 10) return std::nullopt;
    if (polls_after_prompt == 10) return std::string("\n");
    return std::nullopt;
  });
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  // The count shows the pause lasted through at least ten polls before Enter was sent.
  EXPECT_GE(polls_after_prompt, 10) << describe(r);
}

TEST_F(Program, ErrorsOfTheFileSystemShowTheSystemMessage) {
  fs::create_directories(tmp.path());
  std::ofstream(tmp.path() / "file") << "x";
  // XDG_CONFIG_HOME names a plain file, so creating the velmorix folder under it fails.
  auto r = run({"login", "--api-key", "vrex_k"}, "", {{"XDG_CONFIG_HOME", (tmp.path() / "file").string()}});
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  // The system's message text and error number are shown as they are.
  EXPECT_EQ(r.err, "\nError: Not a directory (os error 20)\n\n");
  // Login prints no banner, so stdout holds only the pause.
  EXPECT_EQ(r.out, kPause);
}

TEST_F(Program, WebUiModeOnATakenPortEndsWithTheBindError) {
  // A listener of the test holds the port.
  vx::test::raw::Fd holder = vx::test::raw::listen_on("127.0.0.1", 0, 1);
  // The listener bound port 0, so the system chose a free port; it is read back here and passed to
  // --ui-port.
  const std::string port = std::to_string(vx::test::raw::local_port(holder.get()));
  // The browser launcher is a stub that does nothing.
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  // A stub xdg-open on PATH makes the browser launch of the web UI mode do nothing.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 0\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);

  // The stub's folder comes first on PATH, ahead of the system folders.
  auto r = run({"--ui-port", port}, "", {{"PATH", bin.string() + ":/usr/bin:/bin"}});
  // The port is released only after the program has ended.
  holder.reset();
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_EQ(r.err, "\nError: Address already in use (os error 98)\n\n") << r.err;
  // The Web UI line is printed before the bind fails.
  EXPECT_TRUE(has(r.out, "  Web UI: http://127.0.0.1:" + port + "\n")) << r.out;
  EXPECT_TRUE(has(r.out, kPause)) << r.out;
}

// ---------------------------------------------------------------------------
// Colours of console lines

TEST_F(Program, ConsoleColoursFollowTheEnvironment) {
  const std::string red_not = "\x1b[1;31mNot authenticated\x1b[0m\n";
  const std::string red_error = "\x1b[1;31mError:\x1b[0m ";
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    bool colored;
  } cases[] = {
      {{}, false},
      {{{"NO_COLOR", ""}}, false},
      {{{"CLICOLOR_FORCE", "1"}}, true},
      {{{"CLICOLOR_FORCE", ""}}, true},
      {{{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", ""}}, true},
      {{{"CLICOLOR_FORCE", "0"}}, false},
      {{{"CLICOLOR_FORCE", "\xff"}}, false},  // not valid text: as if unset
      {{{"CLICOLOR", "1"}}, false},           // output is not a terminal
  };
  // With output going to a pipe there is no colour by default. Any CLICOLOR_FORCE value except
  // "0", even an empty one, forces colour and wins over NO_COLOR. "0" or invalid text counts as
  // unset, and CLICOLOR=1 alone does not colour a pipe.
  for (const auto& c : cases) {
    std::string desc;
    for (const auto& [k, v] : c.env) desc += k + "=" + v.value_or("(unset)") + " ";
    auto r = run({"status"}, "", c.env);
    EXPECT_EQ(has(r.out, red_not), c.colored) << desc << describe(r);
    if (!c.colored) {
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << desc;
    }
    // A key-less http run reaches the error exit, so the Error prefix on stderr and the dimmed
    // pause on stdout are checked too.
    r = run({"http", "1"}, "", c.env);
    EXPECT_EQ(has(r.err, red_error), c.colored) << desc << describe(r);
    EXPECT_EQ(has(r.out, "\x1b[2mPress Enter to continue...\x1b[0m"), c.colored) << desc;
    if (!c.colored) {
      EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << desc;
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << desc;
    }
  }
}

TEST_F(Program, ConsoleColoursOnATerminal) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    bool colored;
  } cases[] = {
      {{}, true},
      {{{"CLICOLOR", "0"}}, false},
      {{{"NO_COLOR", "1"}}, false},
      {{{"NO_COLOR", ""}}, false},
      {{{"CLICOLOR_FORCE", "0"}}, true},
  };
  // On a terminal colour is on by default; CLICOLOR=0 and NO_COLOR, even empty, turn it off, while
  // CLICOLOR_FORCE=0 leaves the default in place.
  for (const auto& c : cases) {
    auto o = options({"status", "--server", kServer});
    for (const auto& [k, v] : c.env) o.env[k] = v;
    // The callback never types; status needs no input.
    auto r = vxtest::run_in_pty(kBin, o, [](const std::string&) { return std::nullopt; });
    std::string desc;
    for (const auto& [k, v] : c.env) desc += k + "=" + v.value_or("(unset)") + " ";
    EXPECT_EQ(r.exit_code, 0) << desc << describe(r);
    EXPECT_EQ(has(strip_cr(r.out), "\x1b[1;31mNot authenticated\x1b[0m\n"), c.colored) << desc << r.out;
    EXPECT_TRUE(has(r.out, "Not authenticated")) << desc << r.out;
  }
}

// Every console helper, line for line, plain and coloured.
TEST(ConsoleHelpers, LinesAreExact) {
  vxtest::RunOptions o;
  o.args = {"console"};
  // NO_COLOR gives the plain lines first; the coloured run follows below.
  o.env["NO_COLOR"] = "1";
  auto r = vxtest::run_process(kProbe, o);
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  // Request and disconnect lines carry the current time, which is replaced before comparing.
  const std::regex stamp("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]");
  std::string out = std::regex_replace(r.out, stamp, "HH:MM:SS");
  std::string rule;
  // The rule under each tunnel block is 50 box-drawing characters.
  for (int i = 0; i < 50; ++i) rule += "\u2500";
  auto block = [&](const std::string& url, const std::string& local, const std::string& sub) {
    return "Tunnel established!\n\n  Forwarding: " + url + "\n  Local:     " + local + "\n  Subdomain: " + sub +
           "\n\nPress Ctrl+C to stop the tunnel\n" + rule + "\n\n";
  };
  std::string banner_tail = "\n\n  v 0.1.14\n\n";
  ASSERT_TRUE(has(out, banner_tail)) << out;
  // The banner opens with an empty line in plain mode.
  EXPECT_EQ(out[0], '\n');
  std::string rest = out.substr(out.find(banner_tail) + banner_tail.size());
  // Status 0 is still printed, an empty subdomain shows as [], and control bytes in method and
  // path appear as \x07 and \e text.
  std::string want = block("https://demo.example.test", "http://localhost:8080", "demo") +
                     block("tcp://demo.example.test:40001", "tcp://localhost:22", "demo") +
                     block("http://x", "http://[::1]:0", "x") +
                     "HH:MM:SS [demo] GET / 0 12ms\n"
                     "HH:MM:SS [demo] GET / 199 12ms\n"
                     "HH:MM:SS [demo] GET / 200 12ms\n"
                     "HH:MM:SS [demo] GET / 299 12ms\n"
                     "HH:MM:SS [demo] GET / 300 12ms\n"
                     "HH:MM:SS [demo] GET / 404 12ms\n"
                     "HH:MM:SS [demo] GET / 500 12ms\n"
                     "HH:MM:SS [] POST\\x07 /p?q=\\e]0;t\\x07 201 0ms\n"
                     "HH:MM:SS Disconnected\n"
                     "HH:MM:SS Disconnected: a\n"
                     "HH:MM:SS Disconnected: a, b, c\n"
                     "HH:MM:SS Tunnel disconnected: gone\n";
  EXPECT_EQ(rest, want);
  // Escape sequences and CR LF inside error and warning texts are written as visible escapes.
  EXPECT_EQ(r.err, "Error: boom \\e[31mred\nWarning: careful\\r\\n\n");
  // Five art lines between the leading empty line and the one after.
  std::string art = out.substr(1, out.find(banner_tail));
  EXPECT_EQ(std::count(art.begin(), art.end(), '\n'), 5) << art;

  // The second run forces colour instead.
  o.env.erase("NO_COLOR");
  o.env["CLICOLOR_FORCE"] = "1";
  r = vxtest::run_process(kProbe, o);
  ASSERT_EQ(r.exit_code, 0);
  out = std::regex_replace(r.out, stamp, "HH:MM:SS");
  const std::string dim_stamp = "\x1b[2mHH:MM:SS\x1b[0m ";
  // Status colours: 0, 199 and 500 share bright red, 200 and 299 green, 300 yellow, 404 red.
  for (const std::string& line : std::vector<std::string>{
           "\x1b[2mv\x1b[0m \x1b[2m0.1.14\x1b[0m\n",
           "\x1b[1;32mTunnel established!\x1b[0m\n",
           "  \x1b[1;97mForwarding:\x1b[0m \x1b[4;96mhttps://demo.example.test\x1b[0m\n",
           "  \x1b[1;97mLocal:    \x1b[0m http://localhost:8080\n",
           "  \x1b[1;97mSubdomain:\x1b[0m \x1b[93mdemo\x1b[0m\n",
           "\x1b[2mPress Ctrl+C to stop the tunnel\x1b[0m\n",
           "\x1b[2m" + rule + "\x1b[0m\n",
           dim_stamp + "\x1b[93m[demo]\x1b[0m \x1b[1;97mGET\x1b[0m \x1b[97m/\x1b[0m \x1b[91m0\x1b[0m \x1b[2m12ms\x1b[0m\n",
           "\x1b[91m199\x1b[0m", "\x1b[32m200\x1b[0m", "\x1b[32m299\x1b[0m", "\x1b[33m300\x1b[0m",
           "\x1b[31m404\x1b[0m", "\x1b[91m500\x1b[0m",
           dim_stamp + "\x1b[93m[]\x1b[0m",
           dim_stamp + "\x1b[1;33mDisconnected\x1b[0m\n",
           dim_stamp + "\x1b[1;33mDisconnected:\x1b[0m \x1b[93ma, b, c\x1b[0m\n",
           dim_stamp + "\x1b[1;33mTunnel disconnected:\x1b[0m \x1b[93mgone\x1b[0m\n",
       }) {
    EXPECT_TRUE(has(out, line)) << "missing: " << line;
  }
  // In colour mode the banner's colour code comes before its first newline.
  EXPECT_EQ(out.substr(0, 6), "\x1b[96m\n");
  // Only the prefixes are coloured; the escaped message text stays as in plain mode.
  EXPECT_EQ(r.err, "\x1b[1;31mError:\x1b[0m boom \\e[31mred\n\x1b[1;33mWarning:\x1b[0m careful\\r\\n\n");
}

// ---------------------------------------------------------------------------
// Log lines

TEST(LogLines, FilterAndColoursFollowTheEnvironment) {
  // The default filter passes info and above for velmorix targets but drops the orvelline_protocol
  // event. Any value holding an invalid directive, level or text falls back to that default. In
  // "warn,velmorix::nat=error" the nat target's own level overrides the global warn, so only its
  // error remains.
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string out;  // exact standard output
  } cases[] = {
      {{{"NO_COLOR", "1"}},
       " INFO tunnels disconnected gracefully\n WARN warn event\nERROR error event\n"
       " INFO outside \\e[2J text path=/a\\nb\n"},
      {{{"NO_COLOR", "1"}, {"VELMORIX_LOG", "velmorix=debug"}},
       " INFO tunnels disconnected gracefully\nDEBUG debug event n=7 text=a b\n WARN warn event\nERROR error event\n"
       " INFO outside \\e[2J text path=/a\\nb\n"},
      // One directive that does not parse: the default filter, silently.
      {{{"NO_COLOR", "1"}, {"VELMORIX_LOG", "velmorix=debug,=oops"}},
       " INFO tunnels disconnected gracefully\n WARN warn event\nERROR error event\n"
       " INFO outside \\e[2J text path=/a\\nb\n"},
      {{{"NO_COLOR", "1"}, {"VELMORIX_LOG", "velmorix=loud"}},
       " INFO tunnels disconnected gracefully\n WARN warn event\nERROR error event\n"
       " INFO outside \\e[2J text path=/a\\nb\n"},
      {{{"NO_COLOR", "1"}, {"VELMORIX_LOG", "\xff"}},
       " INFO tunnels disconnected gracefully\n WARN warn event\nERROR error event\n"
       " INFO outside \\e[2J text path=/a\\nb\n"},
      {{{"NO_COLOR", "1"}, {"VELMORIX_LOG", "orvelline_protocol=info"}}, " INFO protocol event\n"},
      {{{"NO_COLOR", "1"}, {"VELMORIX_LOG", "warn,velmorix::nat=error"}}, "ERROR error event\n"},
      {{{"NO_COLOR", "1"}, {"VELMORIX_LOG", "trace"}},
       " INFO tunnels disconnected gracefully\nDEBUG debug event n=7 text=a b\nTRACE trace event\n WARN warn event\n"
       "ERROR error event\n INFO protocol event\n INFO outside \\e[2J text path=/a\\nb\n"},
      // Log lines are coloured even into a file, unless NO_COLOR is non-empty.
      {{},
       "\x1b[32m INFO\x1b[m tunnels disconnected gracefully\n\x1b[33m WARN\x1b[m warn event\n"
       "\x1b[31mERROR\x1b[m error event\n\x1b[32m INFO\x1b[m outside \\e[2J text path=/a\\nb\n"},
      // Only the targets below the prefix pass.
      {{{"NO_COLOR", ""}, {"VELMORIX_LOG", "velmorix::tunnel=trace"}},
       "\x1b[34mDEBUG\x1b[m debug event n=7 text=a b\n\x1b[35mTRACE\x1b[m trace event\n"
       "\x1b[32m INFO\x1b[m outside \\e[2J text path=/a\\nb\n"},
  };
  for (const auto& c : cases) {
    vxtest::RunOptions o;
    o.args = {"log"};
    o.env = c.env;
    // The probe exits with 3 or 4 when logger setup misbehaves, so exit 0 also shows that the
    // second init was refused.
    auto r = vxtest::run_process(kProbe, o);
    std::string desc;
    for (const auto& [k, v] : c.env) desc += k + "=" + v.value_or("(unset)") + " ";
    EXPECT_EQ(r.exit_code, 0) << desc << describe(r);
    EXPECT_EQ(r.out, c.out) << desc;
  }
}

TEST_F(Program, TheProgramsOwnDebugEventsFollowTheFilter) {
  auto r = run({"status"}, "", {{"VELMORIX_LOG", "velmorix=debug"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_code, 0);
  // The program logs its own start at debug, with the command and server as fields.
  EXPECT_TRUE(has(r.out, "DEBUG starting command=status server=127.0.0.1:9\n")) << r.out;
  r = run({"status"}, "", {{"NO_COLOR", "1"}});
  EXPECT_FALSE(has(r.out, "DEBUG")) << r.out;
  // An unparsable directive makes the whole value fall back to the default, so the debug line
  // disappears again.
  r = run({"status"}, "", {{"VELMORIX_LOG", "velmorix=debug,!!"}, {"NO_COLOR", "1"}});
  EXPECT_FALSE(has(r.out, "DEBUG")) << r.out;
}

}  // namespace
