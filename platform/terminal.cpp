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

namespace {

// The terminal settings to put back when a signal ends the process while
// echo is off.
termios g_saved_termios{};
volatile std::sig_atomic_t g_echo_off = 0;
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[4];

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

std::string escape_controls(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto put_hex = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 0xF];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0x1B) {
      out += "\\e";
    } else if (c < 0x20 || c == 0x7F) {
      put_hex(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 controls arrive in UTF-8 as 0xC2 0x80..0x9F.
      put_hex(static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace vx::term
