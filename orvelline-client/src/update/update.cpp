// Self-update: the `update` command and its prompt.
// g++ 12 reports a false -Wmismatched-new-delete for coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "orvelline-client/src/update/update.hpp"

#include "orvelline-client/src/update/settings.hpp"

#include "build_config.hpp"
#include "orvelline-client/src/app/console.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"
#include "platform/terminal.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace asio = boost::asio;

namespace vx {
namespace {

using namespace update_detail;

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 character at text[i] (a stray byte counts as itself).
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > text.size()) return c;
  char32_t v = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return c;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  len = n;
  return v;
}

// The answer to a yes/no prompt: surrounding white space removed, lower case.
// Only ASCII letters lower-case to the letters of "y" and "yes", so ASCII
// lower-casing gives the same verdict as full Unicode lower-casing.
std::string normalise_answer(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len;
    if (!is_unicode_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    std::size_t len;
    const char32_t c = decode_at(text, i, len);
    i += len;
    if (!is_unicode_space(c)) end = i;
  }
  std::string out(text.substr(begin, end - begin));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

asio::awaitable<void> run_update_command(std::string server, bool yes) {
  using console::Color;
  using console::paint;
  term::write_stdout("  " + paint("Current version:", Color::BrightWhite, console::kBold) + " v" +
                     build::kClientVersion + "\n");
  term::write_stdout("  " + paint("Checking for updates...", Color::None, console::kDimmed) + "\n");

  const auto info = co_await check_for_update(server);
  if (!info) {
    term::write_stdout("  " + paint("Up to date!", Color::Green, console::kBold) +
                       " You're running the latest version.\n");
    co_return;
  }
  term::write_stdout("  " + paint("New version:", Color::Green, console::kBold) + " v" + info->latest +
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
    term::write_stderr("\n  " + paint("Update failed:", Color::Red, console::kBold) + " " +
                       term::escape_controls(failure->message()) + "\n");
    term::write_stderr("  You can download manually at: " +
                       paint(update_detail::download_page_url(), Color::BrightCyan) + "\n");
  }
}

}  // namespace vx
