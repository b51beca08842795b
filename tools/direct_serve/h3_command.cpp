/*
 * Runs the "h3" subcommand: it starts the HTTP/3 server with the given certificate and routes,
 * then prints the listening port. Standard input is read on a thread of its own. Each line is
 * posted to the single I/O thread and runs there as a coroutine, which answers with one line. A
 * failed start, "quit", the end of input, SIGINT or SIGTERM each stop the io_context; after that
 * the server is stopped, and the program either joins the reader or exits at once if it is still
 * blocked.
 */
#include "tools/direct_serve/h3_command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "orvelline-client/src/direct/quic/quic_server.hpp"
#include "common/utf8.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "platform/terminal.hpp"
#include "tools/direct_serve/command_io.hpp"

namespace vx::direct_serve {

// Help text that describes the protocol which handle and start implement.
const char* const kH3CommandHelp =
    "Prints {\"listening\":PORT} once the server serves. Commands on standard input, one per line,\n"
    "each answered by one line \"ok\" or \"error ...\":\n"
    "  route SUB HOST:PORT                  add or replace a route\n"
    "  unroute SUB                          remove a route and the subdomain's certificate\n"
    "  cert SUB DOMAIN CERT_FILE KEY_FILE   present this chain and key for SUB.DOMAIN\n"
    "  stop                                 close every connection and the port\n"
    "  quit                                 end (so does the end of standard input)";

namespace {

namespace asio = boost::asio;
using vx::direct::P2pQuicServer;

// One command line from standard input.
asio::awaitable<void> handle(P2pQuicServer& server, asio::io_context& io, std::string line) {
  // The word count must match each verb exactly, so "route a" or "stop now" is answered as an
  // unknown command.
  const std::vector<std::string> w = words_of(line);
  if (w.empty()) co_return;
  try {
    if (w[0] == "route" && w.size() == 3) {
      co_await server.add_route(w[1], w[2]);
    } else if (w[0] == "unroute" && w.size() == 2) {
      co_await server.remove_route(w[1]);
    } else if (w[0] == "cert" && w.size() == 5) {
      co_await server.load_cert(w[1], w[2], read_pem_file(w[3]), read_pem_file(w[4]));
    } else if (w[0] == "stop" && w.size() == 1) {
      server.stop();
    } else if (w[0] == "quit" && w.size() == 1) {
      // Replies before stopping, since once run() returns no coroutine goes on.
      reply("ok");
      io.stop();
      co_return;
    } else {
      // The echoed line, like error texts, goes through utf8::escape_controls before it is
      // written.
      reply("error unknown command: " + utf8::escape_controls(line));
      co_return;
    }
    reply("ok");
  } catch (const std::exception& e) {
    reply("error " + utf8::escape_controls(e.what()));
  }
}

asio::awaitable<void> start(P2pQuicServer& server, const H3Options& options, asio::io_context& io, int& rc) {
  try {
    co_await server.start(read_pem_file(options.cert), read_pem_file(options.key));
    for (const std::string& spec : options.routes) {
      const auto [sub, target] = route_spec(spec);
      co_await server.add_route(sub, target);
    }
  } catch (const std::exception& e) {
    // A failed start is reported on standard error and never as a reply line.
    term::write_stderr(std::string("Error: ") + e.what() + "\n");
    rc = 1;
    io.stop();
    co_return;
  }
  // Printed only once start and every route have succeeded.
  reply("{\"listening\":" + std::to_string(server.bound_port()) + "}");
}

}  // namespace

int run_h3(const H3Options& options) {
  log::init(vx::term::log_colours_shown());
  asio::io_context io(1);
  asio::thread_pool blocking(1);
  int rc = 0;
  {
    P2pQuicServer server(io.get_executor(), blocking.get_executor(), options.port,
                         options.firewall ? P2pQuicServer::FirewallStep(direct::configure_firewall) : nullptr);
    // Given in MiB and converted to bytes, so 64 gives 67,108,864; at 0 or below the server's own
    // budget stays.
    if (options.held_budget_mib > 0) server.set_held_body_budget(options.held_budget_mib * 1024 * 1024);
    asio::co_spawn(io, start(server, options, io, rc), asio::detached);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Only stops the io_context; the server is stopped after run() returns.
    signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

    std::atomic<bool> input_ended{false};
    std::thread input([&] {
      std::string line;
      while (term::read_line(line)) {
        // Posting first puts the co_spawn on the I/O thread; the line is copied, as the reader
        // reuses it.
        asio::post(io, [&, line] { asio::co_spawn(io, handle(server, io, line), asio::detached); });
      }
      asio::post(io, [&io] { io.stop(); });
      input_ended = true;
    });
    io.run();
    server.stop();
    // False means the reader is still blocked in read_line, and joining would hang.
    if (!input_ended) {
      // The input thread is still blocked in its read: end without waiting.
      std::fflush(stdout);
      // _Exit skips destructors and does not flush stdout, so it is flushed by hand first.
      std::_Exit(rc);
    }
    // The reader has finished posting, so join returns at once; the server is destroyed at the
    // closing brace before the pool is joined.
    input.join();
  }
  blocking.join();
  return rc;
}

}  // namespace vx::direct_serve
