#pragma once
// Human-facing console lines: the banner, error and warning lines, the tunnel
// block, one line per relayed request and the disconnect notices, with their
// colours and local time stamps.
//
// Every helper writes complete lines, each line in one write under the console
// lock shared with the logger. Text arguments that may come from outside
// (messages, URLs, subdomains, methods, paths) are shown with control
// characters escaped; callers pass them as they are.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

namespace console {

// Foreground colours (ANSI SGR codes; None = no colour).
enum class Color : std::uint8_t {
  None = 0,
  Red = 31,
  Green = 32,
  Yellow = 33,
  BrightRed = 91,
  BrightYellow = 93,
  BrightCyan = 96,
  BrightWhite = 97,
};

// Style bits; combine with |.
enum Style : unsigned {
  kPlain = 0,
  kBold = 1u << 0,
  kDimmed = 1u << 1,
  kUnderline = 1u << 2,
};

// Whether console lines are coloured. Decided once per process from
// CLICOLOR_FORCE, NO_COLOR, CLICOLOR and whether standard output is a
// terminal; the same for standard output and standard error.
bool colors_enabled();

// The colouring rule itself. `getenv` returns a variable's value, or nothing
// when the variable is unset (a value that is not valid UTF-8 counts as unset).
bool decide_colors(const std::function<std::optional<std::string>(const char*)>& getenv, bool stdout_terminal);

// One styled piece: "ESC[<styles>;<colour>m<text>ESC[0m" when colouring is
// on and the piece has a colour or a style, else the bare text. A reset
// sequence inside `text` is followed by the opening sequence again.
std::string paint(std::string_view text, Color color, unsigned styles = kPlain);
// The same with colouring decided by the caller.
std::string paint(std::string_view text, Color color, unsigned styles, bool colored);

// The local wall-clock time as "%H:%M:%S".
std::string timestamp();

// A rule of 50 box-drawing characters (U+2500).
std::string rule();

// Writes one complete line (a line end is appended) in one write.
void out_line(std::string_view line);
void err_line(std::string_view line);

}  // namespace console

// "Error: <msg>" on standard error ("Error:" red bold).
void print_error(std::string_view msg);

// "Warning: <msg>" on standard error ("Warning:" yellow bold).
void print_warning(std::string_view msg);

// The start-up banner with the program's version, on standard output.
void print_banner();

// "<time> [<label>] <method> <path> <status> <elapsed>ms" on standard output.
void print_request_log(std::string_view label, std::string_view method, std::string_view path,
                       std::uint16_t status, std::uint64_t elapsed_ms);

// The nine-line tunnel block of command mode, on standard output. Its Local
// line is local_address(protocol, local_host, local_port).
void print_tunnel_established(std::string_view url, std::string_view subdomain, std::string_view protocol,
                              std::string_view local_host, std::uint16_t local_port);

// "<scheme>://<host>:<port>", where the tunnel relays to: the scheme is the
// protocol ("https" shows as "http"), the host "localhost" for the default
// 127.0.0.1, an IPv6 address in brackets, any other host as given.
std::string local_address(std::string_view protocol, std::string_view host, std::uint16_t port);

// "<time> Disconnected: a, b" (or "<time> Disconnected" for no entries).
void print_disconnected(const std::vector<std::string>& subdomains);

// "<time> Tunnel disconnected: <subdomain>".
void print_tunnel_disconnected(std::string_view subdomain);

}  // namespace vx
