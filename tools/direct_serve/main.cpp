// velmorix-direct-serve: runs one of the program's direct-path servers alone,
// for tests and local trials. One subcommand per server; each prints
// {"port":N} once it serves and then reads commands from standard input, one
// per line, answering "ok" or "error: TEXT". End of input or SIGINT/SIGTERM
// stops the server and the program.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

#include "platform/log.hpp"
#include "tools/direct_serve/commands.hpp"

int main(int argc, char** argv) {
  vx::log::init();
  CLI::App app("Runs a velmorix direct-path server alone (tests, local trials).", "velmorix-direct-serve");
  app.require_subcommand(1);
  vx::direct_serve::Subcommand h3 = vx::direct_serve::add_h3(app);
  vx::direct_serve::Subcommand https = vx::direct_serve::add_https(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  try {
    if (h3.chosen()) return h3.run();
    if (https.chosen()) return https.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 2;
}
