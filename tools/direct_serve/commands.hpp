#pragma once
// The subcommands of velmorix-direct-serve, one per server.
#include <CLI/CLI.hpp>

#include <functional>

namespace vx::direct_serve {

struct Subcommand {
  CLI::App* app = nullptr;
  std::function<int()> run;
  bool chosen() const { return app && app->parsed(); }
};

// "h3": the HTTP/3 server.
Subcommand add_h3(CLI::App& parent);

// "https": the HTTPS server.
Subcommand add_https(CLI::App& parent);

}  // namespace vx::direct_serve
