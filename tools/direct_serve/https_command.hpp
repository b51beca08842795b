#pragma once
// The `https` subcommand: the direct HTTPS server alone.
#include "orvelline-client/src/direct/https/https_server.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vx::direct_serve {

struct HttpsOptions {
  std::uint16_t port = 443;
  std::string base_domain = "example.test";
  std::vector<std::string> certs;   // "SUB,CERT_FILE,KEY_FILE"
  std::vector<std::string> routes;  // "SUB=HOST:PORT"
  vx::direct::HttpsLimits limits;
};

// The commands read from standard input, for --help.
extern const char* const kHttpsCommandHelp;

// Runs the server until SIGINT, SIGTERM, "quit" or the end of standard
// input; returns the exit code.
int run_https(const HttpsOptions& options);

}  // namespace vx::direct_serve
