// velmorix-direct-serve https: the HTTPS server on 0.0.0.0:--port with the
// certificates of --cert and the routes of --route, and these commands on
// standard input (each answered by "ok" or "error: TEXT"):
//   route SUBDOMAIN HOST:PORT         add_route
//   unroute SUBDOMAIN                 remove_route (the subdomain's certificates too)
//   cert SUBDOMAIN CHAIN_FILE KEY_FILE  load_cert for SUBDOMAIN.<--base-domain>
//   stop | start                      close the listener / listen again
//   stats                             ok {"connections":N,"certs":N,"running":BOOL,"port":N}
//   quit                              end (so does the end of standard input)
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "orvelline-client/src/direct/https_server.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/terminal.hpp"
#include "platform/tls.hpp"
#include "tools/direct_serve/commands.hpp"

namespace asio = boost::asio;

namespace vx::direct_serve {
namespace {

using direct::P2pServer;

// The certs and routes strings are split later by configure, and the three millisecond limits
// become direct::HttpsLimits in run_https. Defaults are 10 s for the handshake and the first read,
// and 300 s for idle.
struct HttpsOptions {
  std::uint16_t port = 443;
  std::string base_domain = "example.test";
  std::vector<std::string> certs;   // SUBDOMAIN,CHAIN_FILE,KEY_FILE
  std::vector<std::string> routes;  // SUBDOMAIN=HOST:PORT
  long long handshake_ms = 10000, first_read_ms = 10000, idle_ms = 300000;
};

// Reads at most 1 << 20 bytes (1 MiB) through files::read_bounded. An empty result becomes an
// Error naming the path, which the caller turns into an error reply.
std::string read_pem_file(const std::string& path) {
  std::optional<std::string> text = files::read_bounded(path, 1 << 20);
  if (!text) throw Error("cannot read " + path + ": no such file");
  return *text;
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Every reply and status line is written as exactly one line of standard output.
void say(const std::string& line) { term::write_stdout(line + "\n"); }

// One command line; returns the reply's text after "ok" (may be empty).
std::string command(P2pServer& server, const HttpsOptions& o, const std::string& line, bool& quit) {
  // Splits on whitespace, so repeated spaces collapse. A blank line gives an empty verb, which
  // falls through to the final return and is answered with a bare "ok".
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  const std::string verb = w.empty() ? "" : w[0];
  if (verb == "route" && w.size() == 3) {
    server.add_route(w[1], w[2]);
  } else if (verb == "unroute" && w.size() == 2) {
    server.remove_route(w[1]);
  } else if (verb == "cert" && w.size() == 4) {
    // Both PEM files are read before load_cert is called, so a read failure throws before the
    // server is touched.
    server.load_cert(w[1], o.base_domain, read_pem_file(w[2]), read_pem_file(w[3]));
  } else if (verb == "stop" && w.size() == 1) {
    server.stop();
  } else if (verb == "start" && w.size() == 1) {
    server.start();
  } else if (verb == "stats" && w.size() == 1) {
    // The reply begins with a space so that the caller's "ok" + this text reads "ok {...}".
    return " {\"connections\":" + std::to_string(server.connection_count()) +
           ",\"certs\":" + std::to_string(server.cert_count()) +
           ",\"running\":" + (server.running() ? "true" : "false") + ",\"port\":" + std::to_string(server.port()) +
           "}";
  } else if (verb == "quit" && w.size() == 1) {
    // Only sets the flag; the caller stops the I/O loop after it has printed "ok".
    quit = true;
  } else if (!verb.empty()) {
    // A known verb with the wrong number of words also lands here. For example, "route www" is
    // reported as unknown command route.
    throw Error("unknown command " + verb);
  }
  return "";
}

// Loads all certificates, then all routes, and only then starts listening. Any throw leaves the
// server not started, and run_https reports the error.
void configure(P2pServer& server, const HttpsOptions& o) {
  for (const std::string& spec : o.certs) {
    // b is searched only after the first comma; with no comma at all, b stays npos. Tracing
    // "www,a.pem,b.pem": a=3 and b=9, giving subdomain "www", chain substr(4,5)="a.pem" and key
    // substr(10)="b.pem". A third comma stays in the key path.
    const auto a = spec.find(',');
    const auto b = a == std::string::npos ? a : spec.find(',', a + 1);
    if (b == std::string::npos) throw Error("--cert wants SUBDOMAIN,CHAIN_FILE,KEY_FILE");
    server.load_cert(spec.substr(0, a), o.base_domain, read_pem_file(spec.substr(a + 1, b - a - 1)),
                     read_pem_file(spec.substr(b + 1)));
  }
  for (const std::string& spec : o.routes) {
    // Splits at the first '=', so everything after it, colons included, is the target.
    const auto eq = spec.find('=');
    if (eq == std::string::npos) throw Error("--route wants SUBDOMAIN=HOST:PORT");
    server.add_route(spec.substr(0, eq), spec.substr(eq + 1));
  }
  server.start();
}

int run_https(const HttpsOptions& o) {
  tls::install_default_provider();
  const direct::HttpsLimits limits{std::chrono::milliseconds(o.handshake_ms),
                                   std::chrono::milliseconds(o.first_read_ms), std::chrono::milliseconds(o.idle_ms)};
  // The concurrency hint is 1, and only the main thread calls run, so every command and server
  // handler runs on that one thread.
  asio::io_context io(1);
  P2pServer server(io.get_executor(), o.port, limits);
  try {
    configure(server, o);
  } catch (const std::exception& e) {
    // A setup failure is reported on standard output as {"error":...} in place of the port line,
    // with exit code 1.
    say("{\"error\":" + json_string(e.what()) + "}");
    return 1;
  }
  // Before the port line: what a test counts from then on is the server's.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Either signal stops the loop, and run_https then falls through to its exit.
  signals.async_wait([&](boost::system::error_code, int) { io.stop(); });
  say("{\"port\":" + std::to_string(server.port()) + "}");
  // Standard input is read on a thread of its own; each line is handled on
  // the I/O thread.
  std::thread reader([&] {
    std::string line;
    while (term::read_line(line)) {
      // The line is captured by value because the reader reuses its buffer for the next read.
      asio::post(io, [&, line] {
        bool quit = false;
        try {
          say("ok" + command(server, o, line, quit));
        } catch (const std::exception& e) {
          say("error: " + term::escape_controls(e.what()));
        }
        // Stopping after say ensures the "ok" for quit is written before the process ends.
        if (quit) io.stop();
      });
    }
    // End of input stops the server just as quit does.
    asio::post(io, [&io] { io.stop(); });
  });
  io.run();
  // std::_Exit skips destructors and atexit handlers, so stdout is flushed by hand first. Every
  // shutdown path here exits with code 0.
  reader.detach();  // may still wait on standard input
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

// The options live in a shared_ptr so that CLI11 can write into them during parsing, and the run
// callback below can read them after this function returns.
Subcommand add_https(CLI::App& parent) {
  auto o = std::make_shared<HttpsOptions>();
  auto* app = parent.add_subcommand("https", "the HTTPS server (TLS over TCP on 0.0.0.0)");
  app->footer(
      "Prints {\"port\":N} once it listens. Commands on standard input, one per line, each answered\n"
      "by \"ok\" or \"error: TEXT\": route SUBDOMAIN HOST:PORT, unroute SUBDOMAIN,\n"
      "cert SUBDOMAIN CHAIN_FILE KEY_FILE, stop, start, stats, quit.");
  app->add_option("--port", o->port, "TCP port (0: any free port)")->capture_default_str();
  app->add_option("--base-domain", o->base_domain, "certificates are for SUBDOMAIN.<base domain>")
      ->capture_default_str();
  app->add_option("--cert", o->certs, "SUBDOMAIN,CHAIN_FILE,KEY_FILE: a chain and key to load (repeatable)");
  app->add_option("--route", o->routes, "SUBDOMAIN=HOST:PORT (repeatable)");
  // The range check allows 1 ms to 86400000 ms (24 hours).
  app->add_option("--handshake-ms", o->handshake_ms, "TLS handshake limit")
      ->capture_default_str()
      ->check(CLI::Range(1LL, 86400000LL));
  app->add_option("--first-read-ms", o->first_read_ms, "limit for the first bytes after the handshake")
      ->capture_default_str()
      ->check(CLI::Range(1LL, 86400000LL));
  app->add_option("--idle-ms", o->idle_ms, "relay idle limit (no byte either way)")
      ->capture_default_str()
      ->check(CLI::Range(1LL, 86400000LL));
  // The lambda holds its own copy of the shared_ptr, keeping the options alive as long as the
  // Subcommand.
  return Subcommand{app, [o] { return run_https(*o); }};
}

}  // namespace vx::direct_serve
