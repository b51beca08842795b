// velmorix-direct-serve h3: the HTTP/3 server on --port with the start
// certificate, routes from --route, and these commands on standard input:
//   route SUBDOMAIN HOST:PORT        add_route
//   unroute SUBDOMAIN                remove_route
//   cert SUBDOMAIN DOMAIN CHAIN KEY  load_cert (PEM files)
//   stop                             stop (the program keeps reading)
//   quit                             stop and end
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "orvelline-client/src/direct/quic_server.hpp"
#include "platform/error.hpp"
#include "tools/direct_serve/commands.hpp"

namespace asio = boost::asio;

namespace vx::direct_serve {
namespace {

// Reads the whole file in binary, with no size cap.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Filled in by the CLI options in add_h3, and kept alive through the shared_ptr captured by run.
struct H3Options {
  int port = 0;
  std::string cert, key;
  std::vector<std::string> routes;  // SUBDOMAIN=HOST:PORT
  bool firewall = false;
};

// Missing words stay empty and any words past five are ignored, so "route a" calls add_route("a",
// ""); a blank line matches no verb and does nothing.
asio::awaitable<void> command(direct::P2pQuicServer& server, const std::string& line, bool& quit) {
  std::istringstream in(line);
  std::string verb, a, b, c, d;
  in >> verb >> a >> b >> c >> d;
  if (verb == "route") {
    co_await server.add_route(a, b);
  } else if (verb == "unroute") {
    co_await server.remove_route(a);
  } else if (verb == "cert") {
    co_await server.load_cert(a, b, read_file(c), read_file(d));
  } else if (verb == "stop") {
    server.stop();
  } else if (verb == "quit") {
    // Only sets the flag; the caller acts on it after replying.
    quit = true;
  } else if (!verb.empty()) {
    throw Error("unknown command " + verb);
  }
}

int run_h3(const H3Options& o) {
  // One I/O thread runs the server and every command; the single-thread pool takes the server's
  // blocking work.
  asio::io_context io(1);
  asio::thread_pool blocking(1);
  // The firewall step is handed over only with --firewall, and null otherwise.
  direct::P2pQuicServer server(io.get_executor(), blocking.get_executor(), static_cast<std::uint16_t>(o.port),
                               o.firewall ? direct::P2pQuicServer::FirewallStep(direct::configure_firewall) : nullptr);
  int rc = 0;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Standard input is read on a thread of its own; each line is handled on the I/O thread.
  std::thread reader;
  auto main_task = [&]() -> asio::awaitable<void> {
    try {
      co_await server.start(read_file(o.cert), read_file(o.key));
      for (const auto& r : o.routes) {
        const auto eq = r.find('=');
        // Routes split at the first '=', as in route_spec.
        if (eq == std::string::npos) throw Error("--route wants SUBDOMAIN=HOST:PORT");
        co_await server.add_route(r.substr(0, eq), r.substr(eq + 1));
      }
    } catch (const std::exception& e) {
      std::cout << "{\"error\":\"" << e.what() << "\"}" << std::endl;
      rc = 1;
      signals.cancel();
      co_return;
    }
    // Printed only after start and every --route have succeeded; until then no command is read.
    std::cout << "{\"port\":" << server.bound_port() << "}" << std::endl;
    // Started only after the start-up steps, so no command can run before the server is up.
    reader = std::thread([&] {
      std::string line;
      while (std::getline(std::cin, line)) {
        // co_spawn is called from the reader thread; the line is copied into the coroutine because
        // the loop reuses it.
        asio::co_spawn(
            io,
            [&server, line, &signals]() -> asio::awaitable<void> {
              bool quit = false;
              try {
                co_await command(server, line, quit);
                // Each line gets exactly one reply, "ok" or "error: ...".
                std::cout << "ok" << std::endl;
              } catch (const std::exception& e) {
                std::cout << "error: " << e.what() << std::endl;
              }
              // Quitting goes through the same signal handler, which stops the server and the
              // io_context.
              if (quit) signals.cancel();
            },
            asio::detached);
      }
      // End of input stops the program the same way, posted so the cancel runs on the I/O thread.
      asio::post(io, [&signals] { signals.cancel(); });
    });
  };
  asio::co_spawn(io, main_task(), asio::detached);
  // The error code is ignored, so a real signal and a cancel both lead to the same shutdown.
  signals.async_wait([&](boost::system::error_code, int) {
    server.stop();
    io.stop();
  });
  io.run();
  // Joining could hang while getline still waits for input.
  if (reader.joinable()) reader.detach();  // may still wait on standard input
  blocking.join();
  std::cout.flush();
  // _Exit skips destructors and stream flushing, hence the flush just before it.
  std::_Exit(rc);
}

}  // namespace

Subcommand add_h3(CLI::App& parent) {
  auto opts = std::make_shared<H3Options>();
  auto* app = parent.add_subcommand("h3", "the HTTP/3 server");
  app->add_option("--port", opts->port, "UDP port on 0.0.0.0 (0: any free port)")->capture_default_str();
  app->add_option("--cert", opts->cert, "certificate chain PEM file")->required();
  app->add_option("--key", opts->key, "private key PEM file")->required();
  app->add_option("--route", opts->routes, "SUBDOMAIN=HOST:PORT (repeatable)");
  app->add_flag("--firewall", opts->firewall, "run the firewall step (Windows only; logs a skip elsewhere)");
  return Subcommand{app, [opts] { return run_h3(*opts); }};
}

}  // namespace vx::direct_serve
