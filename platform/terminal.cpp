#include "platform/terminal.hpp"

#include <spdlog/details/console_globals.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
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

EchoOff::EchoOff() {
  termios t{};
  if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &t) == 0) {
    saved_ = t.c_lflag;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
  }
}
EchoOff::~EchoOff() {
  termios t{};
  if (active_ && ::tcgetattr(STDIN_FILENO, &t) == 0) {
    t.c_lflag = static_cast<tcflag_t>(saved_);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
  }
}
#endif

bool read_line(std::string& out) {
  out.clear();
  if (!std::getline(std::cin, out)) return !out.empty();
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return true;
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

}  // namespace vx::term
