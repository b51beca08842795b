#pragma once
// The command line: global options, the subcommands and their arguments,
// parsed once at start into a Cli record.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vx {

// The subcommand with its arguments.
struct Commands {
  // http PORT [-s SUBDOMAIN] [--host HOST]
  struct Http {
    std::uint16_t port = 0;
    std::optional<std::string> subdomain;
    std::string host = "127.0.0.1";
    bool operator==(const Http&) const = default;
  };
  // tcp PORT [-s SUBDOMAIN]
  struct Tcp {
    std::uint16_t port = 0;
    std::optional<std::string> subdomain;
    bool operator==(const Tcp&) const = default;
  };
  // login [--api-key API_KEY]
  struct Login {
    std::optional<std::string> api_key;
    bool operator==(const Login&) const = default;
  };
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct Logout {
    bool operator==(const Logout&) const = default;
  };
  // update [--yes]
  struct Update {
    bool yes = false;
    bool operator==(const Update&) const = default;
  };

  using Variant = std::variant<Http, Tcp, Login, Status, Logout, Update>;
  Variant value;

  bool operator==(const Commands&) const = default;
};

// How parsing ended when it did not produce a Cli: help or version output
// (code 0, text for standard output) or a usage error (code 2, text for
// standard error).
struct ParseExit {
  int code = 0;
  std::string out;
  std::string err;
};

struct Cli {
  std::string server;             // --server SERVER, "<gateway host>:20001" by default
  std::uint16_t ui_port = 14444;  // --ui-port UI_PORT
  std::optional<Commands> command;  // absent: web UI mode

  bool operator==(const Cli&) const = default;

  // Parses the process's arguments (argv[0] is the program's path). Help and
  // version output end the process with code 0, a malformed command line with
  // code 2; nothing else of the program runs then.
  static Cli parse(int argc, char** argv);

  // The same without ending the process, for tests and for parse itself.
  static std::variant<Cli, ParseExit> try_parse(const std::vector<std::string>& args);
};

// The built-in gateway address: the build's gateway host and port 20001.
std::string default_server();

}  // namespace vx
