#include "orvelline-client/src/app/app.hpp"

#include "orvelline-client/src/console/console.hpp"
#include "orvelline-client/src/storage/storage.hpp"
#include "orvelline-client/src/command_mode/tunnel.hpp"
#include "orvelline-client/src/update/update.hpp"
#include "orvelline-client/src/webui/server.hpp"
#include "common/utf8.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "platform/os.hpp"
#include "platform/terminal.hpp"
#include "platform/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace vx {
namespace {

using console::Color;
using console::paint;

constexpr std::string_view kKeyPrefix = "vrex_";

// The first 16 bytes of the key, cut back to a whole UTF-8 character.
std::string key_preview(const std::string& key) { return std::string(utf8::prefix(key, 16)); }

Error os_error(int err) { return Error(os::error_text(err)); }

}  // namespace

// ---------------------------------------------------------------------------
// Account commands

void login(const Commands::Login& args) {
  std::string key;
  if (args.api_key) {
    key = *args.api_key;
  } else {
    std::string line;
    int err = 0;
    term::ReadStatus st;
    {
      // The key is a secret: echo goes off before the prompt appears, so
      // nothing typed right after it is shown.
      term::EchoOff no_echo;
      console::out_line(paint("Enter your Velmorix API key:", Color::BrightCyan));
      st = term::read_line_checked(line, err);
    }
    if (st == term::ReadStatus::Failed) throw os_error(err);
    if (!utf8::valid(line)) throw Error("stream did not contain valid UTF-8");
    key = std::string(utf8::trim(line));  // End: the key is empty
  }

  if (key.size() < kKeyPrefix.size() || key.compare(0, kKeyPrefix.size(), kKeyPrefix) != 0) {
    console::err_line(paint("Error: API key must start with 'vrex_'", Color::Red));
    std::fflush(nullptr);
    std::_Exit(kExitError);
  }

  save_api_key(key);
  console::out_line(paint("API key saved successfully!", Color::Green));
}

void status(const std::string& server) {
  ApiKey key;
  try {
    key = load_api_key();
  } catch (const std::exception&) {
    console::out_line(paint("Not authenticated", Color::Red, console::kBold));
    console::out_line("  Run 'velmorix login' to authenticate");
    return;
  }
  console::out_line(paint("Authenticated", Color::Green, console::kBold));
  console::out_line("  Key: " + utf8::escape_controls(key_preview(key.reveal())) + "...");
  console::out_line("  Server: " + utf8::escape_controls(server));
}

void logout() {
  delete_api_key();
  console::out_line(paint("Logged out successfully", Color::Green));
}

// ---------------------------------------------------------------------------
// Dispatch

boost::asio::awaitable<void> run_web_ui(std::string server, std::uint16_t ui_port, Runtime rt) {
  print_banner();
  const std::string address = "http://127.0.0.1:" + std::to_string(ui_port);
  console::out_line("  " + paint("Web UI:", Color::BrightWhite, console::kBold) + " " +
                    paint(address, Color::BrightCyan, console::kUnderline));
  console::out_line("  " + paint("Opening browser...", Color::None, console::kDimmed));
  console::out_line("");
  console::out_line("  " + paint("Keep this window open. Press Ctrl+C to exit.", Color::None, console::kDimmed));
  console::out_line(paint(console::rule(), Color::None, console::kDimmed));
  // Nothing waits for the browser; it is asked before the server listens.
  // A launcher that fails costs one log line: the address is on screen.
  boost::asio::post(rt.blocking, [address] {
    if (!os::open_browser(address)) log::warn("velmorix::app", "could not open a browser; open the address above");
  });
  co_await webui::run_ui_server(std::move(server), ui_port, rt.workers, rt.blocking);
}

static std::string_view command_name(const Cli& cli) {
  if (!cli.command) return "web-ui";
  static constexpr std::string_view names[] = {"http", "tcp", "login", "status", "logout", "update"};
  return names[cli.command->value.index()];
}

boost::asio::awaitable<void> run(Cli cli, Runtime rt) {
  log::debug("velmorix::app", "starting", {log::field("command", command_name(cli)), log::field("server", cli.server)});
  cleanup_old_binary();
  UpdateCheckHandle update_check = start_background_update_check(rt.workers, cli.server);

  if (!cli.command) {
    co_await run_web_ui(std::move(cli.server), cli.ui_port, rt);
    co_return;
  }

  auto& cmd = cli.command->value;
  if (std::holds_alternative<Commands::Http>(cmd) || std::holds_alternative<Commands::Tcp>(cmd)) {
    std::optional<std::string> subdomain;
    std::string host;
    std::uint16_t port = 0;
    const std::string kind = std::holds_alternative<Commands::Http>(cmd) ? "http" : "tcp";
    if (auto* h = std::get_if<Commands::Http>(&cmd)) {
      subdomain = h->subdomain;
      host = h->host;
      port = h->port;
    } else {
      auto& t = std::get<Commands::Tcp>(cmd);
      subdomain = t.subdomain;
      host = "127.0.0.1";
      port = t.port;
    }
    print_banner();
    co_await show_update_notice(std::move(update_check));
    ApiKey key = load_api_key();
    // The tunnel and every task it spawns run on the worker pool; this
    // coroutine waits on the main thread.
    co_await boost::asio::co_spawn(
        rt.workers,
        run_tunnel(std::move(subdomain), std::move(cli.server), std::move(key), std::move(host), port, kind),
        boost::asio::use_awaitable);
    co_return;
  }

  if (auto* l = std::get_if<Commands::Login>(&cmd)) {
    login(*l);
  } else if (std::holds_alternative<Commands::Status>(cmd)) {
    status(cli.server);
  } else if (std::holds_alternative<Commands::Logout>(cmd)) {
    logout();
  } else if (auto* u = std::get_if<Commands::Update>(&cmd)) {
    co_await run_update_command(std::move(cli.server), u->yes);
  }
  co_return;
}

// ---------------------------------------------------------------------------
// Entry and the error exit

std::string error_block(std::string_view message) {
  return "\n" + paint("Error:", Color::Red, console::kBold) + " " + utf8::escape_controls(message) + "\n\n";
}

void wait_for_enter() {
  term::write_stdout("  " + paint("Press Enter to continue...", Color::None, console::kDimmed));
  std::string ignored;
  int err = 0;
  (void)term::read_line_checked(ignored, err);
}

std::optional<std::string> user_error_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e.message();
  } catch (const boost::system::system_error& e) {
    return os::error_text(std::error_code(e.code().value(), std::system_category()));
  } catch (const std::system_error& e) {
    return os::error_text(e.code());
  } catch (...) {
    return std::nullopt;
  }
}

void fatal(std::string_view message) {
  term::write_stderr("velmorix: fatal error: " + utf8::escape_controls(message) + "\n");
  std::fflush(nullptr);
  std::_Exit(kExitFatal);
}

boost::asio::awaitable<void> async_main(int argc, char** argv, Runtime rt) {
  term::prepare_console();
  try {
    if (!tls::install_default_provider()) fatal("the process-wide TLS defaults are already installed");
  } catch (const std::exception& e) {
    fatal(std::string("could not install the process-wide TLS defaults: ") + e.what());
  }
  if (!log::init(vx::term::log_colours_shown())) fatal("Unable to install global subscriber");

  Cli cli = Cli::parse(argc, argv);

  std::exception_ptr failure;
  try {
    co_await run(std::move(cli), rt);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;

  auto message = user_error_message(failure);
  if (!message) {
    // Not an error value: an internal fault.
    std::string what = "unexpected failure";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    fatal(what);
  }
  term::write_stderr(error_block(*message));
  wait_for_enter();
  std::fflush(nullptr);
  std::_Exit(kExitError);
}

}  // namespace vx
