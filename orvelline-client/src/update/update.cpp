// Self-update: the `update` command and its prompt.

#include "orvelline-client/src/update/update.hpp"
#include "common/ascii.hpp"
#include "common/utf8.hpp"

#include "orvelline-client/src/update/settings.hpp"

#include "build_config.hpp"
#include "orvelline-client/src/console/console.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "platform/os.hpp"
#include "platform/terminal.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace asio = boost::asio;

namespace vx {
namespace {

using namespace update_detail;

// The answer to a yes/no prompt: surrounding white space removed, lower case.
// Only ASCII letters lower-case to the letters of "y" and "yes", so ASCII
// lower-casing gives the same verdict as full Unicode lower-casing.
std::string normalise_answer(std::string_view text) {
  return ascii::lower(utf8::trim(text));
}

// The two lines of a check or an installation that failed, on standard
// error: the label and the reason, then where to download by hand.
void report_failure(std::string_view label, std::string_view reason) {
  using console::Color;
  using console::paint;
  term::write_stderr("\n  " + paint(label, Color::Red, console::kBold) + " " + utf8::escape_controls(reason) + "\n");
  term::write_stderr("  You can download manually at: " + paint(update_detail::download_page_url(), Color::BrightCyan) +
                     "\n");
}

}  // namespace

asio::awaitable<void> run_update_command(std::string server, bool yes) {
  using console::Color;
  using console::paint;
  term::write_stdout("  " + paint("Current version:", Color::BrightWhite, console::kBold) + " v" +
                     build::kClientVersion + "\n");
  term::write_stdout("  " + paint("Checking for updates...", Color::None, console::kDimmed) + "\n");

  const CheckOutcome checked = co_await check_latest_release(server);
  if (checked.failure) {
    // Only an answer that names a version not newer than this one is "up to
    // date"; anything else is said as it is.
    report_failure("Update check failed:", *checked.failure);
    co_return;
  }
  if (!checked.newer) {
    term::write_stdout("  " + paint("Up to date!", Color::Green, console::kBold) +
                       " You're running the latest version.\n");
    co_return;
  }
  const UpdateInfo& info = *checked.newer;
  term::write_stdout("  " + paint("New version:", Color::Green, console::kBold) + " v" + info.latest +
                     " available!\n");

  if (!yes) {
    term::write_stdout("  " + paint("Install update? [Y/n]", Color::BrightCyan) + " ");
    std::string line;
    int err = 0;
    if (term::read_line_checked(line, err) == term::ReadStatus::Failed) throw Error(os::error_text(err));
    const std::string answer = normalise_answer(line);
    if (!(answer.empty() || answer == "y" || answer == "yes")) {
      term::write_stdout("  " + paint("Update skipped.", Color::None, console::kDimmed) + "\n");
      co_return;
    }
  }

  std::optional<std::string> installed;
  std::optional<Error> failure;
  try {
    installed = co_await download_and_install(server);
  } catch (...) {
    failure = Error::from(std::current_exception());
  }
  if (installed) {
    term::write_stdout("\n  " + paint("Updated to", Color::Green, console::kBold) + " v" + *installed +
                       "! Please restart the application.\n");
  } else {
    log::debug(kLogTarget, "update failed", {log::field("error", failure->full())});
    report_failure("Update failed:", failure->message());
  }
}

}  // namespace vx
