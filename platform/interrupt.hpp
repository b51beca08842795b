#pragma once
// The user's request to stop, watched while an InterruptWatch lives: on
// Linux Ctrl+C (SIGINT), SIGTERM and SIGHUP (each of the last two unless the
// process was started with it ignored); on Windows a console control handler
// turns Ctrl+C, Ctrl+Break and the console window closing (and logoff or
// shutdown) into the same request. While no watch lives, the system's default
// applies: the process ends.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace vx::os {

class InterruptWatch {
 public:
  explicit InterruptWatch(const boost::asio::any_io_executor& ex);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // False when the watch could not be set up (callers count that as an
  // interrupt).
  bool watching() const { return watching_; }

  // Completes at the next interrupt; one that came since the watch began is
  // not lost. Throws boost::system::system_error when the wait fails or is
  // cancelled.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::signal_set signals_;
  bool watching_ = false;
};

#ifdef _WIN32
namespace detail {
// The console control handler's body: true (the event is handled) for the
// five events that ask the program to stop. For the window closing, logoff
// and shutdown the system ends the process once the handler returns, so it
// returns only when `hold` is false (tests); otherwise it waits there while
// the program's own shutdown runs to its end.
bool on_console_event(unsigned long event, bool hold);
}  // namespace detail
#endif

}  // namespace vx::os
