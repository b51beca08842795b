// velmorix-test-gateway: the test gateway as a program, for scripts, the
// benchmarks and local trials. Prints one JSON line with its ports at start and
// one JSON line per event on standard output; runs until SIGINT, SIGTERM or the
// admin command "shutdown".
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <csignal>
#include <exception>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/utf8.hpp"
#include "platform/terminal.hpp"
#include "tools/test_gateway/test_gateway.hpp"

namespace asio = boost::asio;
namespace gw = vx::test_gateway;

namespace {

// CLI11 shows this as the heading of the help text. The startup line it describes comes from
// TestGateway::startup_line, which writes "admin" only when --admin was given, so without that
// option the first line holds "listen" alone.
constexpr const char* kDescription =
    "A test gateway for velmorix: speaks the gateway side of the tunnel protocol on loopback.\n"
    "Prints {\"listen\":\"HOST:PORT\",\"admin\":\"HOST:PORT\"} at start, then one JSON line per event\n"
    "(e.g. {\"event\":\"tunnel_created\",\"tunnel_id\":...,\"subdomain\":...,\"public\":\"HOST:PORT\"}).\n"
    "Every TCP connection to a tunnel's public port becomes a stream on the client's session.";

}  // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // Frame-sized buffers (up to a little over 1 MiB) come and go at the rate
  // of the traffic: keep them on the heap, and keep freed heap memory, rather
  // than mapping and faulting in fresh pages for each one.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  // Freed memory at the top of the heap goes back to the system only once more than 128 MiB of it
  // is free, so a burst of freed frame buffers stays at hand for the next burst.
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
#endif
  gw::Options opts;
  // Text options land in plain strings first and are copied into the optional fields of opts only
  // when given, so an empty value still counts: --reject-auth "" rejects every AuthRequest with an
  // empty error text.
  std::string reject_auth, reject_tunnel, auth_reply, tunnel_reply, assign_subdomain;
  bool quiet = false, no_observed_ip = false, no_p2p_answer = false;

  CLI::App app(kDescription, "velmorix-test-gateway");
  app.footer("Admin commands (one line each, one reply line \"ok ...\" or \"error ...\"; received adds lines):\n" +
             gw::TestGateway::help_text());
  app.add_option("--listen", opts.listen, "address the client connects to (port 0: any free port)")
      ->capture_default_str();
  app.add_option("--admin", opts.admin, "loopback address of the admin port, e.g. 127.0.0.1:0 (default: none)");
  app.add_option("--api-key", opts.api_key, "accept only this API key (default: any key)");
  // The option handles are kept so that count() can tell, after parsing, whether each option was
  // given at all.
  auto* ra = app.add_option("--reject-auth", reject_auth, "reject every AuthRequest with this error text");
  auto* rt = app.add_option("--reject-tunnel", reject_tunnel, "reject every TunnelRequest with this error text");
  auto* ar = app.add_option("--auth-reply", auth_reply, "answer AuthRequest with this control message JSON, verbatim");
  auto* tr = app.add_option("--tunnel-reply", tunnel_reply,
                            "answer TunnelRequest with this control message JSON, verbatim (no tunnel is made)");
  auto* as = app.add_option("--assign-subdomain", assign_subdomain,
                            "assign this subdomain whatever the client asks for");
  app.add_option("--public-host", opts.public_host, "host shown in tunnel urls")->capture_default_str();
  app.add_option("--url-template", opts.url_template,
                 "tunnel url; {subdomain}, {host}, {port} and {tunnel_id} are replaced")
      ->capture_default_str();
  app.add_option("--tier", opts.tier, "tier sent in a successful AuthResponse")->capture_default_str();
  app.add_flag("--no-observed-ip", no_observed_ip)->description("send no observed_ip in AuthResponse");
  app.add_flag("--no-p2p-answer", no_p2p_answer)->description("leave P2pRequest unanswered");
  // CLI::Range rejects values outside these bounds while parsing. The gateway's constructor clamps
  // read_size and queue_limit again for callers that fill Options directly.
  app.add_option("--read-size", opts.read_size, "bytes per socket read")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{4096}, std::size_t{1048576}));
  app.add_option("--queue-limit", opts.queue_limit, "stream bytes queued towards the client before readers wait")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{65536}, std::size_t{1} << 30));
  app.add_option("--io-threads", opts.io_threads, "threads for the client connections' socket reads and writes")
      ->capture_default_str()
      ->check(CLI::Range(0u, 16u));
  app.add_flag("-q,--quiet", quiet)->description("no diagnostics on standard error");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help text or the parse error and returns CLI11's exit code. That code is
    // 0 for --help; any other code becomes 2, so usage errors differ from startup failures, which
    // return 1.
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  if (ra->count() > 0) opts.reject_auth = reject_auth;
  if (rt->count() > 0) opts.reject_tunnel = reject_tunnel;
  if (ar->count() > 0) opts.auth_reply = auth_reply;
  if (tr->count() > 0) opts.tunnel_reply = tunnel_reply;
  if (as->count() > 0) opts.assign_subdomain = assign_subdomain;
  opts.send_observed_ip = !no_observed_ip;
  opts.answer_p2p = !no_p2p_answer;

  asio::io_context main_io;
  // Called on the gateway thread, one JSON text per call; the newline is added here so each event
  // is one line.
  opts.on_event = [](const std::string& line) { vx::term::write_stdout(line + "\n"); };
  if (!quiet) {
    opts.on_log = [](const std::string& line) {
      vx::term::write_stderr("test-gateway: " + vx::utf8::escape_controls(line) + "\n");
    };
  }
  // Runs on the gateway thread when the admin command "shutdown" arrives. It only makes
  // main_io.run return on this thread, which then calls gateway->stop, so the gateway thread never
  // has to stop and join itself.
  opts.on_shutdown = [&main_io] { asio::post(main_io, [&main_io] { main_io.stop(); }); };

  // Held in an optional so that a failing constructor (bad address, port in use, admin address not
  // on loopback) is reported with exit code 1 before anything reaches standard output.
  // Construction also starts the gateway thread.
  std::optional<gw::TestGateway> gateway;
  try {
    gateway.emplace(opts);
  } catch (const std::exception& e) {
    vx::term::write_stderr(std::string("Error: ") + e.what() + "\n");
    return 1;
  }
  // Printed after construction, so an address given with port 0 shows the port that was actually
  // bound.
  vx::term::write_stdout(gateway->startup_line() + "\n");

  asio::signal_set signals(main_io, SIGINT, SIGTERM);
  // Either signal stops main_io; which signal arrived is not used.
  signals.async_wait([&main_io](const boost::system::error_code&, int) { main_io.stop(); });
  main_io.run();
  // Ends every client connection and tunnel and waits up to five seconds for the gateway thread.
  // The destructor calls stop again, which then returns at once.
  gateway->stop();
  return 0;
}
