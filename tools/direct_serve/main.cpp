// velmorix-direct-serve: one subcommand per direct-path server, each run
// alone with the certificates and routes given on its command line, and
// driven further through commands on standard input.
#include <CLI/CLI.hpp>

#include <chrono>
#include <string>

#include "tools/direct_serve/h3_command.hpp"
#include "tools/direct_serve/https_command.hpp"

namespace ds = vx::direct_serve;

int main(int argc, char** argv) {
  CLI::App app("Runs a velmorix direct-path server alone, for tests and local trials.", "velmorix-direct-serve");
  // Exactly one subcommand must be given; otherwise parsing fails and main returns 2.
  app.require_subcommand(1);

  ds::HttpsOptions https;
  // The limits are parsed into plain long long variables, seeded from the HttpsLimits defaults so
  // --help shows them. They are copied back as milliseconds only when https was chosen.
  long long handshake_ms = https.limits.handshake.count();
  long long first_read_ms = https.limits.first_read.count();
  long long idle_ms = https.limits.idle.count();
  CLI::App* https_cmd = app.add_subcommand("https", "the direct HTTPS server (TLS over TCP on 0.0.0.0:PORT)");
  https_cmd->footer(ds::kHttpsCommandHelp);
  https_cmd->add_option("--port", https.port, "TCP port (0: any free port)")->capture_default_str();
  https_cmd->add_option("--base-domain", https.base_domain, "certificates are for SUB.<base domain>")
      ->capture_default_str();
  https_cmd->add_option("--cert", https.certs, "SUB,CERT_FILE,KEY_FILE: load a chain and key (repeatable)");
  https_cmd->add_option("--route", https.routes, "SUB=HOST:PORT: route a subdomain (repeatable)");
  https_cmd->add_option("--handshake-ms", handshake_ms, "TLS handshake limit")
      ->capture_default_str()
      ->check(CLI::Range(1LL, 86400000LL));
  https_cmd->add_option("--first-read-ms", first_read_ms, "limit for the first bytes after the handshake")
      ->capture_default_str()
      ->check(CLI::Range(1LL, 86400000LL));
  https_cmd->add_option("--idle-ms", idle_ms, "relay idle limit (no byte either way)")
      ->capture_default_str()
      ->check(CLI::Range(1LL, 86400000LL));

  ds::H3Options h3;
  CLI::App* h3_cmd = app.add_subcommand("h3", "the direct HTTP/3 server (QUIC on UDP 0.0.0.0:PORT)");
  h3_cmd->footer(ds::kH3CommandHelp);
  h3_cmd->add_option("--port", h3.port, "UDP port (0: any free port)")->capture_default_str();
  // --cert and --key are required only when the h3 subcommand is chosen.
  h3_cmd->add_option("--cert", h3.cert, "chain PEM file of the start certificate (every other name)")->required();
  h3_cmd->add_option("--key", h3.key, "key PEM file of the start certificate")->required();
  h3_cmd->add_option("--route", h3.routes, "SUB=HOST:PORT: route a subdomain (repeatable)");
  h3_cmd->add_option("--held-budget-mib", h3.held_budget_mib,
                     "request bodies without a length one address may hold at once (0: the built-in 256)");
  h3_cmd->add_flag("--firewall", h3.firewall, "run the firewall step (Windows only; a logged skip elsewhere)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help text or the parse error and returns its code. --help yields 0;
    // every other parse error maps to 2.
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  // Only the chosen subcommand reports parsed(), so exactly one branch runs.
  if (https_cmd->parsed()) {
    https.limits.handshake = std::chrono::milliseconds(handshake_ms);
    https.limits.first_read = std::chrono::milliseconds(first_read_ms);
    https.limits.idle = std::chrono::milliseconds(idle_ms);
    return ds::run_https(https);
  }
  if (h3_cmd->parsed()) return ds::run_h3(h3);
  // Returns 2 if neither subcommand was parsed.
  return 2;
}
