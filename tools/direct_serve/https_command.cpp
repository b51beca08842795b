/*
 * Runs the direct HTTPS server for the https subcommand and answers the commands in
 * kHttpsCommandHelp. Startup installs the TLS provider, loads each --cert spec, adds each --route,
 * then starts the listener; any failure there prints "Error: ..." to stderr and returns 1. It then
 * prints {"listening":PORT} and reads standard input on its own thread, posting each line to the
 * single-threaded io_context, where handle replies with one line. A signal, "quit" or the end of
 * input stops the loop; run_https then joins the input thread if its loop finished, or ends the
 * process at once if it is still blocked in a read.
 */
#include "tools/direct_serve/https_command.hpp"

#include "common/utf8.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "platform/terminal.hpp"
#include "platform/tls.hpp"
#include "tools/direct_serve/command_io.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

namespace vx::direct_serve {

// The verbs and word counts listed here match the branches in handle.
const char* const kHttpsCommandHelp =
    "Prints {\"listening\":PORT} once the server listens. Commands on standard input, one per line,\n"
    "each answered by one line \"ok ...\" or \"error ...\":\n"
    "  route SUB HOST:PORT            add or replace a route\n"
    "  unroute SUB                    remove a route and the subdomain's certificates\n"
    "  cert SUB CERT_FILE KEY_FILE    load a chain and key for SUB.<base domain>\n"
    "  stop | start                   close the listener / listen again\n"
    "  stats                          ok {\"connections\":N,\"certs\":N,\"running\":BOOL,\"port\":N}\n"
    "  quit                           end (so does the end of standard input)";

namespace {

namespace asio = boost::asio;
using vx::direct::P2pServer;

// Shared by the startup --cert specs and the "cert" command. Both files are read before load_cert
// runs.
void load_cert_files(P2pServer& server, const std::string& base_domain, const std::string& subdomain,
                     const std::string& cert_file, const std::string& key_file) {
  server.load_cert(subdomain, base_domain, read_pem_file(cert_file), read_pem_file(key_file));
}

// One command line from standard input.
void handle(P2pServer& server, const HttpsOptions& options, asio::io_context& io, const std::string& line) {
  const std::vector<std::string> w = words_of(line);
  // A blank line gets no reply at all, unlike an unknown command.
  if (w.empty()) return;
  try {
    if (w[0] == "route" && w.size() == 3) {
      server.add_route(w[1], w[2]);
      reply("ok");
    } else if (w[0] == "unroute" && w.size() == 2) {
      server.remove_route(w[1]);
      reply("ok");
    } else if (w[0] == "cert" && w.size() == 4) {
      load_cert_files(server, options.base_domain, w[1], w[2], w[3]);
      reply("ok");
    } else if (w[0] == "stop" && w.size() == 1) {
      server.stop();
      reply("ok");
    } else if (w[0] == "start" && w.size() == 1) {
      server.start();
      reply("ok");
    } else if (w[0] == "stats" && w.size() == 1) {
      reply("ok {\"connections\":" + std::to_string(server.connection_count()) +
            ",\"certs\":" + std::to_string(server.cert_count()) +
            ",\"running\":" + (server.running() ? "true" : "false") + ",\"port\":" + std::to_string(server.port()) +
            "}");
    } else if (w[0] == "quit" && w.size() == 1) {
      reply("ok");
      // The "ok" is written before the stop, so the client sees it.
      io.stop();
    } else {
      // A known verb with the wrong word count also ends up here, and the whole line is echoed
      // back through escape_controls.
      reply("error unknown command: " + utf8::escape_controls(line));
    }
  } catch (const std::exception& e) {
    // Any exception from the server or from a file read becomes one "error ..." reply, and the
    // loop keeps running.
    reply("error " + utf8::escape_controls(e.what()));
  }
}

}  // namespace

int run_https(const HttpsOptions& options) {
  try {
    tls::install_default_provider();
  } catch (const std::exception& e) {
    term::write_stderr(std::string("Error: ") + e.what() + "\n");
    return 1;
  }
  log::init(vx::term::log_colours_shown());

  asio::io_context io(1);
  P2pServer server(io.get_executor(), options.port, options.limits);
  try {
    for (const std::string& spec : options.certs) {
      // When a is npos, b is searched from npos and is npos too, so both cases hit the same error.
      // For "api,c.pem,k.pem", a=3 and b=9, giving "api", "c.pem" and "k.pem".
      const auto a = spec.find(','), b = spec.find(',', a == std::string::npos ? a : a + 1);
      if (a == std::string::npos || b == std::string::npos) throw Error("--cert wants SUB,CERT_FILE,KEY_FILE");
      load_cert_files(server, options.base_domain, spec.substr(0, a), spec.substr(a + 1, b - a - 1),
                      spec.substr(b + 1));
    }
    for (const std::string& spec : options.routes) {
      const auto [sub, target] = route_spec(spec);
      server.add_route(sub, target);
    }
    // The listener starts only after every certificate and route has loaded.
    server.start();
  } catch (const std::exception& e) {
    term::write_stderr(std::string("Error: ") + e.what() + "\n");
    return 1;
  }
  // Before the port line: what a test counts from then on is the server's.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  reply("{\"listening\":" + std::to_string(server.port()) + "}");

  // Written by the input thread and read by the main thread after run returns, hence atomic.
  std::atomic<bool> input_ended{false};
  std::thread input([&] {
    std::string line;
    while (term::read_line(line)) {
      asio::post(io, [&, line] { handle(server, options, io, line); });
    }
    // The stop is posted before the flag is set. If the main thread reads the flag first, it takes
    // the _Exit path, which also ends with code 0.
    asio::post(io, [&io] { io.stop(); });
    input_ended = true;
  });
  io.run();
  if (!input_ended) {
    // The input thread is still blocked in its read: end without waiting.
    std::fflush(stdout);
    // std::_Exit skips destructors, so the still-blocked input thread is never joined.
    std::_Exit(0);
  }
  // Joined only once the input thread has left its read loop.
  input.join();
  return 0;
}

}  // namespace vx::direct_serve
