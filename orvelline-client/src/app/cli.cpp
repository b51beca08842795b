/*
 * Defines the program's command line with CLI11 and turns one parse into a Cli record or a
 * ParseExit. define builds a Definition whose Bound fields the parser writes into. Cli::try_parse
 * first checks arguments for valid UTF-8 and refuses "--flag=value" forms, then runs CLI11,
 * handles the help subcommand itself, and converts the result with to_cli. Error text from either
 * path goes through failure_text, so every usage error has the same layout. Cli::parse prints a
 * ParseExit and ends the process.
 */
#include "orvelline-client/src/app/cli.hpp"
#include "common/utf8.hpp"

#include "build_config.hpp"
#include "platform/os.hpp"
#include "platform/terminal.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace vx {
namespace {

constexpr const char* kAbout = "Velmorix - Expose local services to the internet";
constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Whole decimal number from 0 to 65535 (an optional leading '+').
std::optional<std::uint16_t> parse_port(const std::string& text) {
  // Examples: "+8080" gives 8080; "", "+" and "8a" give nullopt; "65536" is over the range and
  // gives nullopt.
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  unsigned long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

const CLI::Validator& port_check() {
  // Built once on first use. For CLI11 an empty returned string means the value passed; any other
  // string is the error message. "PORT" is the validator's name and its description is empty.
  static const CLI::Validator v(
      [](std::string& value) -> std::string {
        if (parse_port(value)) return {};
        return "'" + value + "' is not a port number (a whole number from 0 to 65535)";
      },
      "", "PORT");
  return v;
}

// The web UI's port: a port number other than 0. The address is printed and
// opened before the server listens, so "any free port" has no address to show.
const CLI::Validator& ui_port_check() {
  static const CLI::Validator v(
      [](std::string& value) -> std::string {
        const auto port = parse_port(value);
        if (port && *port != 0) return {};
        return "'" + value + "' is not a port the web UI can listen on (a whole number from 1 to 65535)";
      },
      "", "PORT");
  return v;
}

// Storage the parser writes into.
struct Bound {
  // These initial values stay in place when an option is not given. The http and tcp subcommands
  // share port and subdomain, and only one subcommand can be chosen.
  std::string server = default_server();
  std::string ui_port = "14444";
  std::string port;
  std::string subdomain;
  std::string host = "127.0.0.1";
  std::string api_key;
  bool yes = false;
  std::string help_target;
};

// The pointers refer to objects owned by app and are set by define. to_cli and try_parse read them
// after parsing, so define must run first.
struct Definition {
  CLI::App app{kAbout};
  Bound b;
  CLI::App* http = nullptr;
  CLI::App* tcp = nullptr;
  CLI::App* login = nullptr;
  CLI::App* status = nullptr;
  CLI::App* logout = nullptr;
  CLI::App* update = nullptr;
  CLI::App* help = nullptr;
  CLI::Option* http_subdomain = nullptr;
  CLI::Option* tcp_subdomain = nullptr;
  CLI::Option* api_key = nullptr;
};

std::string usage_of(const CLI::App* app, const std::string& prefix) {
  std::string name = prefix.empty() ? app->get_name() : prefix + " " + app->get_name();
  return CLI::Formatter().make_usage(app, name);
}

// The deepest selected command and the program-name prefix of its usage line.
std::string usage_for_error(const CLI::App* top) {
  const CLI::App* sub = nullptr;
  // With no arguments, get_subcommands lists only the subcommands chosen on the command line.
  // Because at most one is allowed, the last one listed is the selected command.
  for (const CLI::App* s : top->get_subcommands()) sub = s;
  if (sub) return usage_of(sub, top->get_name());
  return usage_of(top, "");
}

std::string failure_text(const std::string& message, const std::string& usage) {
  // Example: message "x" with usage "Usage: p" gives "error: x", a blank line, "Usage: p", a blank
  // line, and the hint, each ending in a newline.
  std::string s = "error: " + message + "\n\n";
  s += usage;
  if (!usage.empty() && usage.back() != '\n') s += '\n';
  s += "\nFor more information, try '--help'.\n";
  return s;
}

void add_globals(CLI::App* a, Bound& b) {
  // add_globals runs on the top-level app and on each subcommand, and every copy writes to the
  // same Bound fields. Whichever copy matches, the value ends up in one place.
  a->add_option("--server", b.server, "Server address")->type_name("SERVER")->default_str(default_server());
  a->add_option("--ui-port", b.ui_port, "UI server port (web UI mode only)")
      ->type_name("UI_PORT")
      ->default_str("14444")
      ->check(ui_port_check());
}

// The program's command definition. Both global options are also defined on
// every subcommand (bound to the same values), so they are accepted after the
// subcommand name and listed in each subcommand's help.
void define(Definition& d, const std::string& program_name) {
  auto& app = d.app;
  auto& b = d.b;
  app.name(program_name);
  app.set_version_flag("-V,--version", std::string("velmorix ") + build::kClientVersion);
  // Zero subcommands is allowed. That case leaves Cli::command empty, which means web UI mode.
  app.require_subcommand(0, 1);
  // Replaces CLI11's own error format, so parse errors from CLI11 look like the UTF-8 and
  // help-target errors built in try_parse.
  app.failure_message([](const CLI::App* top, const CLI::Error& e) {
    return failure_text(e.what(), usage_for_error(top));
  });
  add_globals(&app, b);

  d.http = app.add_subcommand("http", "Expose a local HTTP service");
  // The empty type name keeps a type tag off the positional PORT in help and usage. The same
  // applies to COMMAND below.
  d.http->add_option("PORT", b.port, "Local port to expose")->required()->type_name("")->check(port_check());
  d.http_subdomain = d.http->add_option("-s,--subdomain", b.subdomain, "Custom subdomain (Kavo+ tier required)")
                         ->type_name("SUBDOMAIN");
  d.http->add_option("--host", b.host, "Local host to forward to")->type_name("HOST")->default_str("127.0.0.1");
  add_globals(d.http, b);

  d.tcp = app.add_subcommand("tcp", "Expose a local TCP service (Kavo+ tier required)");
  d.tcp->add_option("PORT", b.port, "Local port to expose")->required()->type_name("")->check(port_check());
  d.tcp_subdomain = d.tcp->add_option("-s,--subdomain", b.subdomain, "Custom subdomain")->type_name("SUBDOMAIN");
  add_globals(d.tcp, b);

  d.login = app.add_subcommand("login", "Authenticate with your API key");
  d.api_key = d.login->add_option("--api-key", b.api_key, "API key (will prompt if not provided)")->type_name("API_KEY");
  add_globals(d.login, b);

  d.status = app.add_subcommand("status", "Show current authentication status");
  add_globals(d.status, b);

  d.logout = app.add_subcommand("logout", "Log out and remove stored credentials");
  add_globals(d.logout, b);

  d.update = app.add_subcommand("update", "Check for updates and optionally install the latest version");
  d.update->add_flag("--yes", b.yes)->description("Skip confirmation prompt and auto-install");
  add_globals(d.update, b);

  d.help = app.add_subcommand("help", kHelpAbout);
  d.help->add_option("COMMAND", b.help_target, "The subcommand whose help to print")->type_name("");
}

Cli to_cli(const Definition& d) {
  const Bound& b = d.b;
  Cli cli;
  cli.server = b.server;
  // ui_port already passed ui_port_check, so the fallback only matters when the stored text cannot
  // be parsed.
  cli.ui_port = parse_port(b.ui_port).value_or(14444);
  auto port = [&] { return parse_port(b.port).value_or(0); };
  if (d.http->parsed()) {
    Commands::Http h;
    h.port = port();
    // count() tells whether -s was actually given. An omitted option stays nullopt and is not
    // turned into an empty string.
    if (d.http_subdomain->count() > 0) h.subdomain = b.subdomain;
    h.host = b.host;
    cli.command = Commands{h};
  } else if (d.tcp->parsed()) {
    Commands::Tcp t;
    t.port = port();
    if (d.tcp_subdomain->count() > 0) t.subdomain = b.subdomain;
    cli.command = Commands{t};
  } else if (d.login->parsed()) {
    Commands::Login l;
    if (d.api_key->count() > 0) l.api_key = b.api_key;
    cli.command = Commands{l};
  } else if (d.status->parsed()) {
    cli.command = Commands{Commands::Status{}};
  } else if (d.logout->parsed()) {
    cli.command = Commands{Commands::Logout{}};
  } else if (d.update->parsed()) {
    cli.command = Commands{Commands::Update{b.yes}};
  }
  return cli;
}

// A flag takes no value: CLI11 would read "--yes=0" as false and "--yes=",
// "--yes=1" or "--yes=2" as true, so a command line that looks like a choice
// would silently install. Any "--flag=..." of a flag (help and version too)
// is refused as a malformed command line before CLI11 sees it.
void refuse_flag_values(const Definition& d, const std::vector<std::string>& args) {
  std::vector<std::string> flags;
  auto collect = [&](const CLI::App* app) {
    for (const CLI::Option* opt : app->get_options()) {
      // A flag is a named option that takes at most zero values. get_lnames gives its long names
      // without dashes, so "--" is added back.
      if (opt->get_positional() || opt->get_expected_max() != 0) continue;  // takes values
      for (const std::string& name : opt->get_lnames()) flags.push_back("--" + name);
    }
  };
  collect(&d.app);
  // The empty filter lists every subcommand, not only the chosen ones. A flag name from any
  // subcommand is therefore refused wherever it appears.
  for (const CLI::App* sub : d.app.get_subcommands({})) collect(sub);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;  // the rest are positional values
    // Only long forms are checked here; short options pass through to CLI11.
    if (arg.rfind("--", 0) != 0) continue;
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = arg.substr(0, eq);
    // FlagOverride is a CLI::ParseError, so try_parse handles it like any CLI11 failure and it
    // ends with code 2.
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) throw CLI::ArgumentMismatch::FlagOverride(name);
  }
}

}  // namespace

std::string default_server() { return std::string(build::kGatewayHost) + ":20001"; }

std::variant<Cli, ParseExit> Cli::try_parse(const std::vector<std::string>& args) {
  std::string program = "velmorix";
  if (!args.empty()) {
    auto name = std::filesystem::path(args[0]).filename().string();
    // A program name that is empty or not valid UTF-8 falls back to the fixed default name used in
    // usage and help.
    if (!name.empty() && utf8::valid(name)) program = name;
  }

  Definition d;
  define(d, program);

  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!utf8::valid(args[i])) {
      return ParseExit{2, "", failure_text("invalid UTF-8 was detected in one or more arguments", usage_of(&d.app, ""))};
    }
  }

  // These pointers borrow from program and args, and both outlive the parse call.
  std::vector<const char*> argv;
  argv.push_back(program.c_str());
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].c_str());

  try {
    refuse_flag_values(d, args);
    d.app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    // app.exit writes help or version text to out and errors to err. It returns 0 for help and
    // version; any nonzero code is reported as 2.
    const int rc = d.app.exit(e, out, err);
    return ParseExit{rc == 0 ? 0 : 2, out.str(), err.str()};
  }

  if (d.help->parsed()) {
    if (d.b.help_target.empty()) {
      // app.help() would show the help of the selected `help` subcommand.
      return ParseExit{0, d.app.get_formatter()->make_help(&d.app, d.app.get_name(), CLI::AppFormatMode::Normal), ""};
    }
    // Matches the target by exact subcommand name. Help for each subcommand is headed with the
    // top-level program name.
    for (const CLI::App* sub : {d.http, d.tcp, d.login, d.status, d.logout, d.update, d.help}) {
      if (sub->get_name() == d.b.help_target) return ParseExit{0, sub->help(d.app.get_name()), ""};
    }
    return ParseExit{2, "",
                     failure_text("unrecognized subcommand '" + d.b.help_target + "'", usage_of(d.help, program))};
  }
  return to_cli(d);
}

Cli Cli::parse(int argc, char** argv) {
  auto result = try_parse(os::utf8_arguments(argc, argv));
  if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
  const auto& exit = std::get<ParseExit>(result);
  if (!exit.out.empty()) term::write_stdout(exit.out);
  if (!exit.err.empty()) term::write_stderr(exit.err);
  // _Exit does not flush C streams or run atexit handlers, so all buffered output is flushed
  // explicitly first.
  std::fflush(nullptr);
  std::_Exit(exit.code);  // worker threads may already run; no static destructors
}

}  // namespace vx
