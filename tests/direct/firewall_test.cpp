// The firewall step against a fake command runner: which netsh commands run,
// in which order, and what is logged.
#include "orvelline-client/src/direct/quic/firewall.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace vx::direct {
namespace {

using Argv = std::vector<std::string>;
using Reply = std::optional<process::Outcome>;

const Argv kCheck1 = {"netsh", "advfirewall", "firewall", "show", "rule", "name=Velmorix QUIC P2P", "dir=in"};
const Argv kCheck2 = {"netsh", "advfirewall", "firewall", "show", "rule", "name=Velmorix QUIC P2P UDP", "dir=in"};
const Argv kCheck3 = {"netsh", "advfirewall", "firewall", "show", "rule", "name=all", "dir=in", "protocol=UDP"};
const std::string kExe = "C:\\Program Files\\Velmorix\\velmorix.exe";
Argv add_with(const std::string& last) {
  return {"netsh", "advfirewall", "firewall", "add", "rule", "name=Velmorix QUIC P2P", "dir=in", "action=allow",
          "protocol=UDP", last};
}
const Reply kNoRules = process::Outcome{0, "\nNo rules match the specified criteria.\n"};
const Reply kFailed = process::Outcome{1, ""};
const Reply kNotStarted = std::nullopt;
const Reply kOk = process::Outcome{0, "Ok.\n"};

struct Case {
  const char* name;
  std::string exe;
  std::vector<Reply> replies;  // one per command, in order
  std::vector<Argv> commands;  // expected
  std::string log;             // expected, exactly
};

TEST(FirewallStep, ChecksThenAddsAndLogsTheOutcome) {
  const std::string warn1 =
      " WARN Windows Firewall: run this once in an Administrator PowerShell to allow QUIC P2P: port=443\n";
  const Case cases[] = {
      {"rule of our name exists", kExe, {process::Outcome{0, "Rule Name: Velmorix QUIC P2P\n"}}, {kCheck1},
       "DEBUG Windows Firewall: UDP rule already exists, skipping port=443\n"},
      {"second name exists", kExe, {kNoRules, process::Outcome{0, "Rule Name: Velmorix QUIC P2P UDP\n"}},
       {kCheck1, kCheck2}, "DEBUG Windows Firewall: UDP rule already exists, skipping port=443\n"},
      {"program listed in other letter case, exit code ignored", kExe,
       {kFailed, kNoRules, process::Outcome{1, "Program: c:\\PROGRAM FILES\\velmorix\\VELMORIX.EXE\n"}},
       {kCheck1, kCheck2, kCheck3}, "DEBUG Windows Firewall: UDP rule already exists, skipping port=443\n"},
      {"letter case beyond ASCII, invalid bytes in the listing", "C:\\Users\\\xc3\x89mile\\velmorix.exe",
       {kNoRules, kNoRules, process::Outcome{0, "\xff\xfe Program: c:\\users\\\xc3\xa9mile\\VELMORIX.EXE\n"}},
       {kCheck1, kCheck2, kCheck3}, "DEBUG Windows Firewall: UDP rule already exists, skipping port=443\n"},
      {"no rule: added for the program", kExe, {kNoRules, kNoRules, process::Outcome{0, "Program: C:\\other.exe\n"}, kOk},
       {kCheck1, kCheck2, kCheck3, add_with("program=" + kExe)},
       " INFO Windows Firewall: added inbound UDP rule for QUIC P2P port=443\n"},
      {"unknown path: no program check, rule for the port", "", {kNoRules, kNoRules, kOk},
       {kCheck1, kCheck2, add_with("localport=443")},
       " INFO Windows Firewall: added inbound UDP rule for QUIC P2P port=443\n"},
      {"add refused: the hint", kExe, {kNoRules, kNoRules, kNoRules, kFailed},
       {kCheck1, kCheck2, kCheck3, add_with("program=" + kExe)},
       warn1 + " WARN   New-NetFirewallRule -DisplayName \"Velmorix QUIC P2P\" -Direction Inbound -Action Allow "
               "-Protocol UDP -Program \"C:\\Program Files\\Velmorix\\velmorix.exe\"\n"},
      {"netsh missing, path unknown: empty program in the hint", "", {kNotStarted, kNotStarted, kNotStarted},
       {kCheck1, kCheck2, add_with("localport=443")},
       warn1 + " WARN   New-NetFirewallRule -DisplayName \"Velmorix QUIC P2P\" -Direction Inbound -Action Allow "
               "-Protocol UDP -Program \"\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<Argv> ran;
    auto runner = [&](const Argv& argv) -> Reply {
      ran.push_back(argv);
      return ran.size() <= c.replies.size() ? c.replies[ran.size() - 1] : kFailed;
    };
    const auto log = vx::test::captured_log([&] { configure_windows_firewall(443, c.exe, runner); });
    EXPECT_EQ(ran, c.commands) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
  }
}

TEST(FirewallStep, SkippedOffWindows) {
#ifndef _WIN32
  const auto log = vx::test::captured_log([] { configure_firewall(8443); });
  EXPECT_EQ(log, "DEBUG firewall step skipped (not Windows) port=8443\n");
#endif
}

#ifndef _WIN32  // sh and printf; tests/platform runs the Windows runner
TEST(CommandRunner, ReturnsExitCodeAndStandardOutput) {
  auto r = process::run({"sh", "-c", "printf 'a b\\n'; echo err >&2; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_text, "a b\n");
  // One argument stays one argument, blanks and quotes included.
  r = process::run({"printf", "%s|", "name=Velmorix QUIC P2P", "\"q\""});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "name=Velmorix QUIC P2P|\"q\"|");
  EXPECT_FALSE(process::run({"velmorix-no-such-command-here"}));
  EXPECT_FALSE(process::run({}));
}
#endif

}  // namespace
}  // namespace vx::direct
