/*
 * Writes console text under spdlog's console mutex, answers terminal questions, turns input echo
 * off and reads lines from standard input, with separate Windows and POSIX code. On POSIX, EchoOff
 * installs signal handlers for as long as echo is off. Those handlers share file-scope state with
 * its constructor and destructor: the saved attributes and a flag that tells the handler whether
 * to restore them.
 */
#include "platform/terminal.hpp"

#include <spdlog/details/console_globals.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace vx::term {
namespace {

void write_locked(FILE* f, std::string_view text) {
  // spdlog's console sinks take this same mutex, so text written here never lands inside a log
  // line. Flushing before unlocking gets it all out before the next writer.
  std::lock_guard lock(spdlog::details::console_mutex::mutex());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

void write_stdout(std::string_view text) { write_locked(stdout, text); }
void write_stderr(std::string_view text) { write_locked(stderr, text); }

#ifdef _WIN32
bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }
bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

bool stdout_is_colour_terminal() {
  DWORD mode = 0;
  // GetConsoleMode fails for a pipe or a file, which therefore counts as no colour terminal.
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}
bool log_colours_shown() { return stdout_is_colour_terminal(); }

void prepare_console() {
  SetConsoleOutputCP(CP_UTF8);
  for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode)) SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

EchoOff::EchoOff() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    saved_ = mode;
    active_ = SetConsoleMode(h, mode & ~ENABLE_ECHO_INPUT) != 0;
  }
}
EchoOff::~EchoOff() {
  if (active_) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), static_cast<DWORD>(saved_));
}
#else
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) != 0; }
bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) != 0; }
bool stdout_is_colour_terminal() { return stdout_is_terminal(); }
bool log_colours_shown() { return true; }
void prepare_console() {}

namespace {

// The terminal settings to put back when a signal ends the process while
// echo is off.
termios g_saved_termios{};
// Set before echo goes off and cleared when it comes back or could not be switched off, so the
// handler restores only real saved settings.
volatile std::sig_atomic_t g_echo_off = 0;
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[4];

// Puts the saved attributes back and reinstates the disposition in place before EchoOff. It then
// raises the signal again so that disposition, by default ending the process, takes effect.
extern "C" void restore_and_reraise(int sig) {
  if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  for (std::size_t i = 0; i < 4; ++i) {
    if (kRestoreSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  ::raise(sig);
}

}  // namespace

EchoOff::EchoOff() {
  termios t{};
  if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &t) == 0) {
    saved_ = t.c_lflag;
    g_saved_termios = t;
    struct sigaction sa {};
    sa.sa_handler = restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    // Handlers go in before echo is switched off, so echo is never off without them; the previous
    // dispositions are kept for restoring.
    for (std::size_t i = 0; i < 4; ++i) ::sigaction(kRestoreSignals[i], &sa, &g_previous[i]);
    g_echo_off = 1;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
    if (!active_) {
      g_echo_off = 0;
      for (std::size_t i = 0; i < 4; ++i) ::sigaction(kRestoreSignals[i], &g_previous[i], nullptr);
    }
  }
}
EchoOff::~EchoOff() {
  termios t{};
  if (active_ && ::tcgetattr(STDIN_FILENO, &t) == 0) {
    // Only the local flags are restored, onto the current attributes, so other changes made
    // meanwhile stay.
    t.c_lflag = static_cast<tcflag_t>(saved_);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
  }
  if (active_) {
    g_echo_off = 0;
    for (std::size_t i = 0; i < 4; ++i) ::sigaction(kRestoreSignals[i], &g_previous[i], nullptr);
  }
}
#endif

bool read_line(std::string& out) {
  out.clear();
  if (!std::getline(std::cin, out)) return !out.empty();
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return true;
}

ReadStatus read_line_checked(std::string& out, int& error) {
  out.clear();
  error = 0;
  // errno is reset so a code left from earlier is not reported for this read. EIO is used when the
  // failure set none, and both stream states are cleared so later reads can be tried.
  errno = 0;
  if (std::getline(std::cin, out)) {
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return ReadStatus::Line;
  }
  if (std::cin.bad() || std::ferror(stdin)) {
    error = errno != 0 ? errno : EIO;
    std::cin.clear();
    std::clearerr(stdin);
    return ReadStatus::Failed;
  }
  if (!out.empty()) return ReadStatus::Line;
  return ReadStatus::End;
}

}  // namespace vx::term
