#include "orvelline-client/src/direct/quic/firewall.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/utf8.hpp"
#include "common/log.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"

namespace vx::direct {
namespace {

constexpr std::string_view kTarget = "velmorix::p2p_quic_server";

// The lower case of a letter of the scripts Windows paths are written in
// most (Latin with Latin-1 and Latin Extended-A, Greek, Cyrillic); other code
// points stay. A table of our own, so the result does not depend on the
// process's locale (towlower in the "C" locale maps ASCII only).
char32_t to_lower(char32_t c) {
  if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F))
    return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x178 && c != 0x17F) {
    // Pairs: even upper, odd lower, except in U+0139..U+0148 and U+0179..U+017E (odd upper).
    const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
  }
  if (c == 0x178) return 0xFF;
  return c;
}

// Decodes UTF-8 (each invalid sequence becomes U+FFFD) and lower-cases every
// code point, so listings compare in any letter case.
std::u32string lower_utf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Char c = utf8::decode(s, i);
    const char32_t cp = c.length == 0 ? U'\uFFFD' : c.code_point;
    out.push_back(to_lower(cp));
    i += c.length == 0 ? 1 : c.length;
  }
  return out;
}

bool found_by_name(const process::Runner& runner, std::string_view name) {
  auto r = runner({"netsh", "advfirewall", "firewall", "show", "rule", "name=" + std::string(name), "dir=in"});
  return r && r->exit_code == 0 && r->stdout_text.find("No rules match") == std::string::npos;
}

bool found_by_program(const process::Runner& runner, const std::string& exe_path) {
  auto r = runner({"netsh", "advfirewall", "firewall", "show", "rule", "name=all", "dir=in", "protocol=UDP"});
  if (!r) return false;
  const auto listing = lower_utf8(r->stdout_text);
  return listing.find(lower_utf8(exe_path)) != std::u32string::npos;
}

}  // namespace

void configure_windows_firewall(std::uint16_t port, const std::string& exe_path, const process::Runner& runner) {
  const bool exists = found_by_name(runner, kFirewallRuleName) || found_by_name(runner, kFirewallRuleNameUdp) ||
                      (!exe_path.empty() && found_by_program(runner, exe_path));
  if (exists) {
    log::debug(kTarget, "Windows Firewall: UDP rule already exists, skipping", {log::field("port", port)});
    return;
  }
  const std::string last = exe_path.empty() ? "localport=" + std::to_string(port) : "program=" + exe_path;
  auto r = runner({"netsh", "advfirewall", "firewall", "add", "rule", "name=" + std::string(kFirewallRuleName),
                   "dir=in", "action=allow", "protocol=UDP", last});
  if (r && r->exit_code == 0) {
    log::info(kTarget, "Windows Firewall: added inbound UDP rule for QUIC P2P", {log::field("port", port)});
    return;
  }
  // The hint is two events, one per line: the log writer shows a line break
  // inside a message as "\n", and the command line stays free of fields so it
  // can be copied as it is.
  log::warn(kTarget, "Windows Firewall: run this once in an Administrator PowerShell to allow QUIC P2P:",
            {log::field("port", port)});
  log::warn(kTarget, "  New-NetFirewallRule -DisplayName \"" + std::string(kFirewallRuleName) +
                         "\" -Direction Inbound -Action Allow -Protocol UDP -Program \"" + exe_path + "\"");
}

void configure_firewall(std::uint16_t port) {
  if constexpr (os::kIsWindows) {
    configure_windows_firewall(port, paths::current_executable_text(), process::run);
  } else {
    log::debug(kTarget, "firewall step skipped (not Windows)", {log::field("port", port)});
  }
}

}  // namespace vx::direct
