#pragma once
// The `h3` subcommand: the direct HTTP/3 server alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vx::direct_serve {

struct H3Options {
  std::uint16_t port = 443;
  std::string cert, key;            // the start certificate chain and key (PEM files)
  std::vector<std::string> routes;  // "SUB=HOST:PORT"
  bool firewall = false;            // run the firewall step (a logged skip off Windows)
  std::size_t held_budget_mib = 0;  // 0: the server's own budget of held request bodies
};

// The commands read from standard input, for --help.
extern const char* const kH3CommandHelp;

// Runs the server until SIGINT, SIGTERM, "quit" or the end of standard
// input; returns the exit code.
int run_h3(const H3Options& options);

}  // namespace vx::direct_serve
