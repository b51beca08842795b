// A small host for the self-update code, run by the end-to-end tests in
// place of the full program: the same runtime layout (the command on the main
// thread, the background check on worker threads) and the same commands.
//
//   update_driver [--server S] update [--yes]
//   update_driver [--server S] notice      "before", the notice, "after"
//   update_driver [--server S] cleanup     the start-up clean-up only
//
// --no-background-check leaves the background check out, for tests that
// count the requests of the update command itself.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <vector>

#include "orvelline-client/src/update/update.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "platform/terminal.hpp"

namespace asio = boost::asio;

int main(int argc, char** argv) {
  vx::log::init(vx::term::log_colours_shown());
  std::string server = "gateway.velmorix.example:20001";
  std::string command;
  bool yes = false;
  bool background = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else if (a == "--yes") {
      yes = true;
    } else if (a == "--no-background-check") {
      background = false;
    } else {
      command = a;
    }
  }

  asio::io_context main_ctx(1);
  asio::thread_pool workers(2);
  int rc = 0;

  vx::cleanup_old_binary();
  vx::UpdateCheckHandle check;
  if (background) check = vx::start_background_update_check(workers.get_executor(), server);

  auto body = [&]() -> asio::awaitable<void> {
    if (command == "update") {
      co_await vx::run_update_command(server, yes);
    } else if (command == "notice") {
      vx::term::write_stdout("before\n");
      co_await vx::show_update_notice(std::move(check));
      vx::term::write_stdout("after\n");
    }
  };
  asio::co_spawn(main_ctx, body(), [&](std::exception_ptr failure) {
    if (failure) {
      vx::term::write_stderr("\nError: " + vx::Error::from(failure).message() + "\n\n");
      rc = 1;
    }
  });
  main_ctx.run();

  // Like the program: a check still running is dropped, not awaited.
  check.reset();
  workers.stop();
  workers.join();
  return rc;
}
