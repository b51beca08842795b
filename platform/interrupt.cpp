#include "platform/interrupt.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <csignal>

#ifdef _WIN32
#include "platform/windows_api.hpp"

#include <mutex>
#endif

namespace vx::os {

#ifdef _WIN32
namespace detail {

bool on_console_event(unsigned long event, bool hold) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // The runtime's signal set sees it as the Linux build sees Ctrl+C.
      std::raise(SIGINT);
      return true;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      std::raise(SIGINT);
      // Returning lets the system end the process at once; waiting here
      // gives the shutdown its time (the system's own limit still applies)
      // and the process ends when the program returns from main.
      if (hold) Sleep(INFINITE);
      return true;
    default:
      return false;
  }
}

}  // namespace detail

namespace {

BOOL WINAPI console_handler(DWORD event) { return detail::on_console_event(event, true) ? TRUE : FALSE; }

std::mutex watchers_mutex;
int watchers = 0;

bool add_console_handler() {
  std::lock_guard lock(watchers_mutex);
  if (watchers == 0 && !SetConsoleCtrlHandler(console_handler, TRUE)) return false;
  ++watchers;
  return true;
}

void remove_console_handler() {
  std::lock_guard lock(watchers_mutex);
  if (--watchers == 0) SetConsoleCtrlHandler(console_handler, FALSE);
}

}  // namespace
#endif

#ifndef _WIN32
namespace {

// Whether the process was started with `sig` ignored (nohup ignores SIGHUP):
// such a signal is left alone, ignored as the caller asked.
bool started_ignored(int sig) {
  struct sigaction current {};
  return ::sigaction(sig, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
         current.sa_handler == SIG_IGN;
}

}  // namespace
#endif

InterruptWatch::InterruptWatch(const boost::asio::any_io_executor& ex) : signals_(ex) {
  boost::system::error_code ec;
  signals_.add(SIGINT, ec);
  watching_ = !ec;
#ifdef _WIN32
  if (watching_) watching_ = add_console_handler();
#else
  // A service manager's stop (SIGTERM) and the terminal going away (SIGHUP)
  // end the program as Ctrl+C does, the way the Windows build treats the
  // console closing, logoff and shutdown.
  // Should one of them fail to register, Ctrl+C is still watched.
  for (int sig : {SIGTERM, SIGHUP}) {
    boost::system::error_code ignored;
    if (watching_ && !started_ignored(sig)) signals_.add(sig, ignored);
  }
#endif
}

InterruptWatch::~InterruptWatch() {
#ifdef _WIN32
  // The handler goes before the signal set gives SIGINT back to the system.
  if (watching_) remove_console_handler();
#endif
}

boost::asio::awaitable<void> InterruptWatch::wait() {
  co_await signals_.async_wait(boost::asio::use_awaitable);
}

}  // namespace vx::os
