// A small program for the end-to-end tests: writes log events or every
// console helper's lines, so tests can look at the bytes a real process
// writes under a given environment.
#include "orvelline-client/src/console/console.hpp"
#include "common/log.hpp"
#include "platform/terminal.hpp"

#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "log") == 0) {
    if (!vx::log::init(vx::term::log_colours_shown())) return 3;
    if (vx::log::init(vx::term::log_colours_shown())) return 4;  // a second logger is refused
    vx::log::info("velmorix::ui_server", "tunnels disconnected gracefully");
    vx::log::debug("velmorix::tunnel", "debug event", {vx::log::field("n", 7), vx::log::field("text", "a b")});
    vx::log::trace("velmorix::tunnel", "trace event");
    vx::log::warn("velmorix::nat", "warn event");
    vx::log::error("velmorix::nat", "error event");
    vx::log::info("orvelline_protocol::session", "protocol event");
    vx::log::info("velmorix::tunnel", "outside \x1b[2J text", {vx::log::field("path", "/a\nb")});
    return 0;
  }
  vx::print_banner();
  vx::print_error("boom \x1b[31mred");
  vx::print_warning("careful\r\n");
  vx::print_tunnel_established("https://demo.example.test", "demo", "https", "127.0.0.1", 8080);
  vx::print_tunnel_established("tcp://demo.example.test:40001", "demo", "tcp", "127.0.0.1", 22);
  vx::print_tunnel_established("http://x", "x", "http", "::1", 0);
  for (std::uint16_t s : {0, 199, 200, 299, 300, 404, 500}) vx::print_request_log("demo", "GET", "/", s, 12);
  vx::print_request_log("", "POST\x07", "/p?q=\x1b]0;t\x07", 201, 0);
  vx::print_disconnected({});
  vx::print_disconnected({"a"});
  vx::print_disconnected({"a", "b", "c"});
  vx::print_tunnel_disconnected("gone");
  return 0;
}
