#pragma once
// The inbound Windows Firewall rule that lets visitors reach the HTTP/3
// server: up to three netsh queries for a suitable rule, then one command that
// adds it. The outcome is only logged; the step never fails its caller.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace vx::direct {

inline constexpr std::string_view kFirewallRuleName = "Velmorix QUIC P2P";
// Looked for as well, never created.
inline constexpr std::string_view kFirewallRuleNameUdp = "Velmorix QUIC P2P UDP";

// The checks and the add command for `port`, run through `runner`; `exe_path`
// is the running program's path as text (empty when unknown). Blocking.
void configure_windows_firewall(std::uint16_t port, const std::string& exe_path, const process::Runner& runner);

// The program's own step: on Windows the checks above with the real command
// runner and the executable's path; elsewhere it only logs that it was
// skipped. Blocking: run it on the blocking pool.
void configure_firewall(std::uint16_t port);

}  // namespace vx::direct
