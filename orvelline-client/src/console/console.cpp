/*
 * Formats console output: it decides once whether to emit ANSI color sequences, wraps text in SGR
 * open and reset sequences, and writes whole lines to standard output or standard error. The
 * printers in vx pass caller-supplied text through utf8::escape_controls before painting it. They
 * then build single lines for errors, warnings, the banner, request logs, the tunnel block and
 * disconnect notices.
 */
#include "orvelline-client/src/console/console.hpp"
#include "common/utf8.hpp"

#include "build_config.hpp"
#include "platform/local_time.hpp"
#include "platform/terminal.hpp"

#include <cstdlib>
#include <ctime>

namespace vx {
namespace console {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// A variable that is unset or not valid UTF-8 gives nullopt, so an invalid value counts as unset.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!utf8::valid(s)) return std::nullopt;
  return s;
}

std::string open_sequence(Color color, unsigned styles) {
  // Each color's enum value is used as its SGR code, and the parts are joined with ';'. Example:
  // kBold|kUnderline with Color::None gives "\x1b[1;4m".
  std::string seq = "\x1b[";
  bool first = true;
  auto add = [&](unsigned code) {
    if (!first) seq += ';';
    seq += std::to_string(code);
    first = false;
  };
  if (styles & kBold) add(1);
  if (styles & kDimmed) add(2);
  if (styles & kUnderline) add(4);
  if (color != Color::None) add(static_cast<unsigned>(color));
  seq += 'm';
  return seq;
}

}  // namespace

bool decide_colors(const std::function<std::optional<std::string>(const char*)>& getenv, bool stdout_terminal) {
  // Rules in order of precedence: CLICOLOR_FORCE set to anything but "0" forces colors even when
  // NO_COLOR is set; NO_COLOR set to any value turns them off; CLICOLOR="0" turns them off;
  // otherwise colors depend on whether standard output is a color terminal.
  if (auto force = getenv("CLICOLOR_FORCE"); force && *force != "0") return true;
  if (getenv("NO_COLOR")) return false;
  auto clicolor = getenv("CLICOLOR");
  if (clicolor && *clicolor == "0") return false;
  return stdout_terminal;
}

bool colors_enabled() {
  // Decided once on the first call; later changes to the environment or terminal have no effect.
  static const bool enabled = decide_colors(env_value, term::stdout_is_colour_terminal());
  return enabled;
}

std::string paint(std::string_view text, Color color, unsigned styles, bool colored) {
  // With nothing to apply, no sequences are added at all, so the text comes back unchanged.
  if (!colored || (color == Color::None && styles == kPlain)) return std::string(text);
  const std::string open = open_sequence(color, styles);
  std::string out = open;
  std::size_t pos = 0;
  while (true) {
    // Each reset inside the text would end the outer style early, so the style is reopened after
    // it. Example: "a\x1b[0mb" painted becomes open, "a", reset, open, "b", reset.
    auto hit = text.find(kReset, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit + kReset.size() - pos));
    out += open;
    pos = hit + kReset.size();
  }
  out.append(text.substr(pos));
  out += kReset;
  return out;
}

std::string paint(std::string_view text, Color color, unsigned styles) {
  return paint(text, color, styles, colors_enabled());
}

std::string timestamp() { return local_time::clock_now(); }

std::string rule() {
  std::string s;
  s.reserve(150);
  // Each U+2500 box-drawing character is three bytes in UTF-8, so 50 of them fill the 150 reserved
  // bytes.
  for (int i = 0; i < 50; ++i) s += "\u2500";
  return s;
}

void out_line(std::string_view line) {
  // The line and its newline go out in one write.
  std::string s(line);
  s += '\n';
  term::write_stdout(s);
}

void err_line(std::string_view line) {
  std::string s(line);
  s += '\n';
  term::write_stderr(s);
}

}  // namespace console

using console::Color;
using console::paint;

namespace {

std::string safe(std::string_view text) { return utf8::escape_controls(text); }

std::string stamp() { return paint(console::timestamp(), Color::None, console::kDimmed); }

Color status_color(std::uint16_t status) {
  // Example: 204 gives Green and 404 gives Red. Anything outside 200 to 499, such as 101 or 503,
  // gives BrightRed.
  if (status >= 200 && status <= 299) return Color::Green;
  if (status >= 300 && status <= 399) return Color::Yellow;
  if (status >= 400 && status <= 499) return Color::Red;
  return Color::BrightRed;
}

constexpr std::string_view kBannerArt =
    "\n"
    R"( _    __     __                    _     )" "\n"
    R"(| |  / /__  / /___ ___  ____  _____(_)  __)" "\n"
    R"(| | / / _ \/ / __ `__ \/ __ \/ ___/ / |/_/)" "\n"
    R"(| |/ /  __/ / / / / / / /_/ / /  / />  <  )" "\n"
    R"(|___/\___/_/_/ /_/ /_/\____/_/  /_/_/|_|  )" "\n";

}  // namespace

void print_error(std::string_view msg) {
  console::err_line(paint("Error:", Color::Red, console::kBold) + " " + safe(msg));
}

void print_warning(std::string_view msg) {
  console::err_line(paint("Warning:", Color::Yellow, console::kBold) + " " + safe(msg));
}

void print_banner() {
  // The art ends with a newline, and the extra one adds a blank line before the version line.
  term::write_stdout(paint(kBannerArt, Color::BrightCyan) + "\n");
  console::out_line("  " + paint("v", Color::None, console::kDimmed) + " " +
                    paint(build::kClientVersion, Color::None, console::kDimmed));
  console::out_line("");
}

void print_request_log(std::string_view label, std::string_view method, std::string_view path,
                       std::uint16_t status, std::uint64_t elapsed_ms) {
  std::string line = stamp();
  line += ' ';
  line += paint("[" + safe(label) + "]", Color::BrightYellow);
  line += ' ';
  line += paint(safe(method), Color::BrightWhite, console::kBold);
  line += ' ';
  line += paint(safe(path), Color::BrightWhite);
  line += ' ';
  line += paint(std::to_string(status), status_color(status));
  line += ' ';
  line += paint(std::to_string(elapsed_ms) + "ms", Color::None, console::kDimmed);
  console::out_line(line);
}

std::string local_address(std::string_view protocol, std::string_view host, std::uint16_t port) {
  // An "https" protocol is shown with the "http" scheme. "tcp" and any other protocol pass through
  // as given.
  const std::string_view scheme = protocol == "https" ? std::string_view("http") : protocol;
  std::string shown;
  if (host == "127.0.0.1") {
    shown = "localhost";
  } else if (host.find(':') != std::string_view::npos && host.front() != '[') {
    shown = "[" + std::string(host) + "]";
  } else {
    shown = std::string(host);
  }
  return std::string(scheme) + "://" + shown + ":" + std::to_string(port);
}

void print_tunnel_established(std::string_view url, std::string_view subdomain, std::string_view protocol,
                              std::string_view local_host, std::uint16_t local_port) {
  console::out_line(paint("Tunnel established!", Color::Green, console::kBold));
  console::out_line("");
  console::out_line("  " + paint("Forwarding:", Color::BrightWhite, console::kBold) + " " +
                    paint(safe(url), Color::BrightCyan, console::kUnderline));
  // The label is padded to the width of "Subdomain:".
  console::out_line("  " + paint("Local:    ", Color::BrightWhite, console::kBold) + " " +
                    safe(local_address(protocol, local_host, local_port)));
  console::out_line("  " + paint("Subdomain:", Color::BrightWhite, console::kBold) + " " +
                    paint(safe(subdomain), Color::BrightYellow));
  console::out_line("");
  console::out_line(paint("Press Ctrl+C to stop the tunnel", Color::None, console::kDimmed));
  console::out_line(paint(console::rule(), Color::None, console::kDimmed));
  console::out_line("");
}

void print_disconnected(const std::vector<std::string>& subdomains) {
  std::string line = stamp() + " ";
  // An empty list prints a bare "Disconnected". Otherwise the escaped names are joined with ", ",
  // as in "Disconnected: a, b".
  if (subdomains.empty()) {
    line += paint("Disconnected", Color::Yellow, console::kBold);
  } else {
    std::string joined;
    for (std::size_t i = 0; i < subdomains.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += safe(subdomains[i]);
    }
    line += paint("Disconnected:", Color::Yellow, console::kBold) + " " + paint(joined, Color::BrightYellow);
  }
  console::out_line(line);
}

void print_tunnel_disconnected(std::string_view subdomain) {
  console::out_line(stamp() + " " + paint("Tunnel disconnected:", Color::Yellow, console::kBold) + " " +
                    paint(safe(subdomain), Color::BrightYellow));
}

}  // namespace vx
