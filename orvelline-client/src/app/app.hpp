#pragma once
// Start-up and dispatch: the asynchronous main, `run` with its modes, the
// account commands and the error exit.
#include "orvelline-client/src/app/cli.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// Where work goes. `run` itself executes on the main thread's context; the
// tunnel and every task spawned by the program go to the worker pool;
// blocking jobs go to the blocking pool.
struct Runtime {
  boost::asio::any_io_executor workers;
  boost::asio::any_io_executor blocking;
};

// Process exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFatal = 101;

// Installs the TLS defaults and the logger, parses the command line, awaits
// `run` and turns its error into the error exit (the "Error:" block, the
// Enter pause, exit code 1). Returns only on success.
boost::asio::awaitable<void> async_main(int argc, char** argv, Runtime rt);

// The dispatcher: removes the previous executable, starts the background
// update check and runs the chosen mode. Throws vx::Error (or an operating
// system error) on failure.
boost::asio::awaitable<void> run(Cli cli, Runtime rt);

// Web UI mode (no subcommand).
boost::asio::awaitable<void> run_web_ui(std::string server, std::uint16_t ui_port, Runtime rt);

// The account commands.
void login(const Commands::Login& args);
void status(const std::string& server);
void logout();

// Writes "  Press Enter to continue..." (dimmed, no line end) and reads one
// line from standard input; every failure is swallowed.
void wait_for_enter();

// The "Error:" block of the error exit: an empty line, "Error:" (red bold),
// a blank and the message, another empty line.
std::string error_block(std::string_view message);

// The message a failure of `run` shows (its outermost message), or nothing
// when the failure is not an error value but an internal fault.
std::optional<std::string> user_error_message(const std::exception_ptr& failure);

// The platform's fatal-error report on standard error, then exit code 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace vx
