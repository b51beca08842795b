// The stop watch: an interrupt reaches the waiting coroutine, one that came
// before the wait is kept for it, and on Windows every console event that
// asks the program to stop becomes the same interrupt.
#include "platform/interrupt.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#ifdef _WIN32
#include <windows.h>
#endif

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Runs `wait` on a fresh context with a time limit; true when the watch
// completed within it.
template <class Before>
bool interrupted(Before before) {
  asio::io_context ctx;
  vx::os::InterruptWatch watch(ctx.get_executor());
  EXPECT_TRUE(watch.watching());
  bool done = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await watch.wait();
    done = true;
    ctx.stop();
  }, asio::detached);
  asio::steady_timer limit(ctx, 20s);
  limit.async_wait([&](auto) { ctx.stop(); });
  asio::post(ctx, before);
  ctx.run_for(20s);
  return done;
}

}  // namespace

TEST(InterruptWatch, SigintCompletesTheWait) {
  EXPECT_TRUE(interrupted([] { std::raise(SIGINT); }));
}

TEST(InterruptWatch, AnInterruptBeforeTheWaitIsKept) {
  asio::io_context ctx;
  vx::os::InterruptWatch watch(ctx.get_executor());
  ASSERT_TRUE(watch.watching());
  std::raise(SIGINT);
  auto f = asio::co_spawn(ctx, watch.wait(), asio::use_future);
  ctx.run_for(20s);
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_NO_THROW(f.get());
}

#ifndef _WIN32
TEST(InterruptWatch, SigtermAndSighupAskToStopAsCtrlCDoes) {
  for (int sig : {SIGTERM, SIGHUP}) {
    EXPECT_TRUE(interrupted([sig] { std::raise(sig); })) << sig;
    // The watch gone, the signal is the system's again.
    struct sigaction now {};
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
  }
}

TEST(InterruptWatch, ASignalIgnoredAtStartStaysIgnored) {
  // As under nohup: SIGHUP ignored before the watch, and still after it.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
  {
    asio::io_context ctx;
    vx::os::InterruptWatch watch(ctx.get_executor());
    EXPECT_TRUE(watch.watching());
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    std::raise(SIGHUP);  // ignored: nothing to wait for, the test goes on
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGHUP, &before, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
}
#endif

#ifdef _WIN32
TEST(InterruptWatch, ConsoleEventsThatAskToStop) {
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    EXPECT_TRUE(interrupted([event] { EXPECT_TRUE(vx::os::detail::on_console_event(event, false)); })) << event;
  }
  // Anything else goes to the next handler.
  EXPECT_FALSE(vx::os::detail::on_console_event(1234, false));
}
#endif
