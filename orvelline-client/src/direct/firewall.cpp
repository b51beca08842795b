/*
 * Makes sure Windows Firewall lets inbound UDP reach this program for the QUIC direct path, using
 * netsh through an injectable process runner. configure_firewall turns the executable path into
 * UTF-8 and calls configure_windows_firewall with process::run. That function first looks for an
 * existing rule under either rule name or, when the path is known, by program, and adds a rule
 * only when none is found. If adding fails, it logs a PowerShell command to run by hand. On other
 * systems the step only logs.
 */
#include "orvelline-client/src/direct/firewall.hpp"

#include <algorithm>
#include <cwctype>
#include <optional>
#include <vector>

#include "platform/log.hpp"
#include "platform/paths.hpp"

namespace vx::direct {
namespace {

constexpr std::string_view kTarget = "velmorix::p2p_quic_server";

// Decodes UTF-8 (each invalid sequence becomes U+FFFD) and lower-cases every
// code point, so listings compare in any letter case.
std::u32string lower_utf8(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // need is the count of continuation bytes: 0 for ASCII and 1 to 3 by lead byte. The value 4
    // marks a byte that cannot start a sequence, such as a continuation byte or 0xF8 and above.
    const std::size_t need = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 4;
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (need == 0) {
      cp = b;
    } else if (need < 4 && i + need < s.size()) {
      // Shifting 0x3F right by need keeps the payload bits of the lead byte: 5, 4 or 3 of them.
      char32_t v = b & (0x3F >> need);
      std::size_t k = 1;
      for (; k <= need; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) break;
        v = (v << 6) | (c & 0x3F);
      }
      // A value below min is an overlong encoding. For C0 80, v is 0, which is below 0x80, so C0
      // becomes U+FFFD and 80 is then decoded on its own, also as U+FFFD.
      const char32_t min = need == 1 ? 0x80 : need == 2 ? 0x800 : 0x10000;
      if (k > need && v >= min && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        cp = v;
        len = need + 1;
      }
    }
    out.push_back(static_cast<char32_t>(std::towlower(static_cast<wint_t>(cp))));
    // After any invalid sequence only one byte is consumed, so the next byte is decoded afresh.
    i += len;
  }
  return out;
}

bool found_by_name(const process::Runner& runner, std::string_view name) {
  auto r = runner({"netsh", "advfirewall", "firewall", "show", "rule", "name=" + std::string(name), "dir=in"});
  // A failed run, a non-zero exit or the "No rules match" text all count as not found.
  return r && r->exit_code == 0 && r->stdout_text.find("No rules match") == std::string::npos;
}

bool found_by_program(const process::Runner& runner, const std::string& exe_path) {
  // Lists every inbound UDP rule; the program path may match anywhere in the listing, in any
  // letter case.
  auto r = runner({"netsh", "advfirewall", "firewall", "show", "rule", "name=all", "dir=in", "protocol=UDP"});
  if (!r) return false;
  const auto listing = lower_utf8(r->stdout_text);
  // A failed run answers false above; here both sides are decoded and lower-cased the same way.
  return listing.find(lower_utf8(exe_path)) != std::u32string::npos;
}

}  // namespace

void configure_windows_firewall(std::uint16_t port, const std::string& exe_path, const process::Runner& runner) {
  // Short-circuits: the program listing is requested only when both name lookups miss and a path
  // is known.
  const bool exists = found_by_name(runner, kFirewallRuleName) || found_by_name(runner, kFirewallRuleNameUdp) ||
                      (!exe_path.empty() && found_by_program(runner, exe_path));
  if (exists) {
    log::debug(kTarget, "Windows Firewall: UDP rule already exists, skipping", {log::field("port", port)});
    return;
  }
  // A known path limits the rule to this program; without one the rule is opened by local port
  // instead, e.g. "localport=4433".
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
#ifdef _WIN32
  // UTF-16 to UTF-8; a character that does not convert becomes U+FFFD.
  std::string exe;
  if (auto p = paths::current_executable()) {
    const std::wstring w = p->wstring();
    for (std::size_t i = 0; i < w.size(); ++i) {
      // For example, the pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; a lone
      // surrogate becomes U+FFFD.
      char32_t cp = static_cast<char16_t>(w[i]);
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char16_t>(w[++i]) - 0xDC00);
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
      // Standard UTF-8 lengths: 1 byte below 0x80, 2 below 0x800, 3 below 0x10000, else 4.
      if (cp < 0x80) {
        exe.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        exe.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        exe.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        exe.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        exe.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        exe.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        exe.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        exe.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        exe.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        exe.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
    }
  }
  // When the path is unknown, exe stays empty and the rule falls back to the port.
  configure_windows_firewall(port, exe, process::run);
#else
  log::debug(kTarget, "firewall step skipped (not Windows)", {log::field("port", port)});
#endif
}

}  // namespace vx::direct
