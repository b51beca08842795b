// The command line as a record: what each accepted line turns into, and which
// lines end parsing with help/version (0) or a usage error (2).
#include "orvelline-client/src/app/cli.hpp"

#include <gtest/gtest.h>

namespace {

using vx::Cli;
using vx::Commands;
using vx::ParseExit;

// try_parse gets an argv-style list whose first entry is a program path. It yields either the
// parsed record or a ParseExit that carries an exit code and the stdout and stderr text.
std::variant<Cli, ParseExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/velmorix");
  return Cli::try_parse(args);
}

// On a ParseExit it records a failure with the code and stderr, then returns a default Cli so the
// comparison that follows still runs and reports the difference.
Cli expect_cli(const std::vector<std::string>& args) {
  auto r = parse(args);
  if (auto* e = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "rejected (" << e->code << "): " << e->err;
    return {};
  }
  return std::get<Cli>(r);
}

// The defaults are what the parser fills in when a flag is absent: the built-in server and UI port
// 14444. A nullopt command leaves command empty, as a line with no subcommand does.
Cli make(std::optional<Commands::Variant> cmd, std::string server = vx::default_server(),
         std::uint16_t ui_port = 14444) {
  Cli c;
  c.server = std::move(server);
  c.ui_port = ui_port;
  if (cmd) c.command = Commands{*cmd};
  return c;
}

TEST(CliParse, AcceptedLinesGiveTheirRecord) {
  struct Case {
    std::vector<std::string> args;
    Cli want;
  };
  const Case cases[] = {
      {{}, make(std::nullopt)},
      {{"--ui-port", "8080"}, make(std::nullopt, vx::default_server(), 8080)},
      {{"--server", "gw.test:1", "status"}, make(Commands::Status{}, "gw.test:1")},
      {{"status", "--server", "gw.test:1"}, make(Commands::Status{}, "gw.test:1")},
      {{"--server=gw.test:1", "logout"}, make(Commands::Logout{}, "gw.test:1")},
      {{"http", "3000"}, make(Commands::Http{3000, std::nullopt, "127.0.0.1"})},
      {{"http", "3000", "-s", "demo", "--host", "192.168.1.5"}, make(Commands::Http{3000, "demo", "192.168.1.5"})},
      {{"http", "--subdomain", "demo", "3000"}, make(Commands::Http{3000, "demo", "127.0.0.1"})},
      {{"http", "0"}, make(Commands::Http{0, std::nullopt, "127.0.0.1"})},
      {{"http", "65535"}, make(Commands::Http{65535, std::nullopt, "127.0.0.1"})},
      {{"http", "8080", "--ui-port", "9000"}, make(Commands::Http{8080, std::nullopt, "127.0.0.1"}, vx::default_server(), 9000)},
      {{"http", "8080", "--server", "127.0.0.1:20001"},
       make(Commands::Http{8080, std::nullopt, "127.0.0.1"}, "127.0.0.1:20001")},
      {{"tcp", "22"}, make(Commands::Tcp{22, std::nullopt})},
      {{"tcp", "22", "-s", "db"}, make(Commands::Tcp{22, "db"})},
      {{"login"}, make(Commands::Login{std::nullopt})},
      {{"login", "--api-key", " vrex_spaced "}, make(Commands::Login{" vrex_spaced "})},
      {{"login", "--api-key", "not-a-key"}, make(Commands::Login{"not-a-key"})},
      {{"login", "--api-key", ""}, make(Commands::Login{""})},
      {{"update"}, make(Commands::Update{false})},
      {{"update", "--yes"}, make(Commands::Update{true})},
      {{"--server", "", "status"}, make(Commands::Status{}, "")},
  };
  // Each accepted line is compared as a whole record, so a stray default such as ui_port or host
  // also fails the case.
  for (const auto& c : cases) {
    std::string line;
    // Joins the arguments only to name the failing line in the message.
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(expect_cli(c.args), c.want) << line;
  }
}

TEST(CliParse, DefaultServerIsTheBuiltInGatewayOnPort20001) {
  // rfind with position 0 only matches at the start, so this checks for the "gateway." prefix.
  EXPECT_EQ(vx::default_server().rfind("gateway.", 0), 0u);
  // Takes the last six characters, which must be the port suffix ":20001".
  EXPECT_EQ(vx::default_server().substr(vx::default_server().size() - 6), ":20001");
  EXPECT_EQ(expect_cli({}).server, vx::default_server());
}

// Every rejected line must end with code 2, print nothing to stdout, and put both a usage line and
// a pointer to --help on stderr. The cases cover unknown or partial subcommands, missing,
// non-numeric or out-of-range ports, options that belong to another subcommand, extra positionals,
// missing option values, boolean flags given any value, and an argument that is not valid UTF-8.
TEST(CliParse, MalformedLinesAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"stat"},
      {"nope"},
      {"http"},
      {"http", "abc"},
      {"http", "65536"},
      {"http", "-1"},
      {"http", "80x"},
      {"http", ""},
      {"--ui-port", "70000"},
      {"--ui-port"},
      // The web UI's address is printed before it listens: 0 has no address.
      {"--ui-port", "0"},
      {"--ui-port", "+0"},
      {"http", "80", "--ui-port", "0"},
      {"tcp", "22", "--host", "10.0.0.1"},
      {"tcp"},
      {"http", "80", "81"},
      {"http", "80", "--subdomain"},
      {"--server"},
      {"status", "--api-key", "vrex_x"},
      {"status", "extra"},
      {"logout", "--yes"},
      {"update", "--yes=maybe"},
      // A flag given a value is malformed, whatever the value says.
      {"update", "--yes=1"},
      {"update", "--yes=true"},
      {"update", "--yes="},
      {"update", "--yes=2"},
      {"update", "--yes=0"},
      {"update", "--yes=off"},
      {"--help=1"},
      {"update", "--help="},
      {"--version=yes"},
      {"--bogus"},
      {"help", "nope"},
      {"http", "\xff\xfe"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    auto r = parse(args);
    // ASSERT stops this case here, because reading the ParseExit below would throw if parsing had
    // succeeded.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r)) << line;
    const auto& e = std::get<ParseExit>(r);
    EXPECT_EQ(e.code, 2) << line;
    EXPECT_TRUE(e.out.empty()) << line;
    EXPECT_NE(e.err.find("Usage: velmorix"), std::string::npos) << line << "\n" << e.err;
    EXPECT_NE(e.err.find("--help"), std::string::npos) << line;
  }
}

// Port 0 is refused with a reason line at the very start of stderr, while the bounds 1 and 65535
// are accepted.
TEST(CliParse, UiPortZeroIsRefusedWithItsReason) {
  auto r = parse({"--ui-port", "0"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
  EXPECT_EQ(std::get<ParseExit>(r).code, 2);
  // This is a prefix check, so the usage text may follow the error line.
  EXPECT_EQ(std::get<ParseExit>(r).err.rfind(
                "error: --ui-port: '0' is not a port the web UI can listen on (a whole number from 1 to 65535)\n", 0),
            0u)
      << std::get<ParseExit>(r).err;
  EXPECT_EQ(expect_cli({"--ui-port", "1"}).ui_port, 1);
  EXPECT_EQ(expect_cli({"--ui-port", "65535"}).ui_port, 65535);
}

// Help and version are ParseExits with code 0, text on stdout and nothing on stderr. tcp help must
// list the subdomain option without the tier note that http has, and must not offer --host.
TEST(CliParse, HelpAndVersionGoToStandardOutputWithCodeZero) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> contains;
    std::vector<std::string> lacks;
  };
  const Case cases[] = {
      {{"--version"}, {"velmorix 0.1.14"}, {}},
      {{"-V"}, {"velmorix 0.1.14"}, {}},
      {{"--help"},
       {"Velmorix - Expose local services to the internet", "Usage: velmorix", "--server SERVER", "Server address",
        "--ui-port UI_PORT", "UI server port (web UI mode only)", "Expose a local HTTP service",
        "Expose a local TCP service (Kavo+ tier required)", "Authenticate with your API key",
        "Show current authentication status", "Log out and remove stored credentials",
        "Check for updates and optionally install the latest version", "help"},
       {}},
      {{"-h"}, {"Velmorix - Expose local services to the internet"}, {}},
      {{"help"}, {"Velmorix - Expose local services to the internet"}, {}},
      {{"help", "http"},
       {"Expose a local HTTP service", "Usage: velmorix http", "PORT", "Local port to expose", "-s,--subdomain SUBDOMAIN",
        "Custom subdomain (Kavo+ tier required)", "--host HOST", "Local host to forward to", "Server address",
        "UI server port (web UI mode only)"},
       {}},
      {{"http", "--help"}, {"Usage: velmorix http", "Local host to forward to"}, {}},
      {{"tcp", "--help"}, {"Usage: velmorix tcp", "Custom subdomain", "Server address"}, {"--host", "Custom subdomain (Kavo+"}},
      {{"login", "-h"}, {"--api-key API_KEY", "API key (will prompt if not provided)", "Server address"}, {}},
      {{"update", "--help"}, {"--yes", "Skip confirmation prompt and auto-install"}, {}},
      {{"status", "--help"}, {"Show current authentication status", "Server address"}, {}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r)) << line;
    const auto& e = std::get<ParseExit>(r);
    EXPECT_EQ(e.code, 0) << line;
    EXPECT_TRUE(e.err.empty()) << line;
    // contains and lacks are substring checks on stdout, so the order of the help lines is not
    // tested.
    for (const auto& s : c.contains) EXPECT_NE(e.out.find(s), std::string::npos) << line << " lacks " << s << "\n" << e.out;
    for (const auto& s : c.lacks) EXPECT_EQ(e.out.find(s), std::string::npos) << line << " has " << s << "\n" << e.out;
  }
}

TEST(CliParse, UsageLinesShowTheProgramFileName) {
  // The usage line takes the file name from the path in the first argument, with its directory
  // stripped.
  auto r = Cli::try_parse({"/opt/tools/vx-renamed", "nope"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
  EXPECT_NE(std::get<ParseExit>(r).err.find("Usage: vx-renamed"), std::string::npos);
  // The version output keeps the program's own name.
  r = Cli::try_parse({"/opt/tools/vx-renamed", "--version"});
  // The version output is the fixed program name and version followed by one newline, whatever the
  // file is called.
  EXPECT_EQ(std::get<ParseExit>(r).out, "velmorix 0.1.14\n");
}

}  // namespace
