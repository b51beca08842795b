// Process entry: builds the runtime and runs the asynchronous main on the
// main thread.
//
// Runtime: an io_context served by one worker thread (the tunnel, the
// session tasks, relays and the background update check run there, in
// parallel with the main thread), a thread pool for blocking jobs, and a
// single-threaded io_context on the main thread that runs async_main and
// `run` with everything it awaits directly (account commands, prompts,
// storage, the update command).
#include "orvelline-client/src/app/app.hpp"
#include "common/utf8.hpp"

#include "platform/os.hpp"
#include "platform/terminal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

// An exception nobody caught on any thread is an internal fault.
[[noreturn]] void on_terminate() {
  std::string what = "uncaught exception";
  if (auto p = std::current_exception()) {
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  vx::fatal(what);
}

// A worker keeps serving after a handler lets an exception escape: the
// failure ends only the task it came from.
void serve(boost::asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      vx::term::write_stderr(std::string("velmorix: a task failed: ") + vx::utf8::escape_controls(e.what()) + "\n");
    } catch (...) {
      vx::term::write_stderr("velmorix: a task failed\n");
    }
  }
}

// Lets the workers finish what is already queued when `run` ends (a GoAway
// just handed to the session's writer, a last console line): a few rounds in
// which every worker meets the others in a marker, so everything queued
// before a round has run. Bounded in time; nothing else is waited for.
void drain(boost::asio::io_context& ctx, unsigned threads) {
  struct Barrier {
    std::mutex m;
    std::condition_variable cv;
    unsigned arrived = 0;
    unsigned left = 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
  for (int round = 0; round < 3; ++round) {
    auto b = std::make_shared<Barrier>();
    for (unsigned i = 0; i < threads; ++i) {
      boost::asio::post(ctx, [b, threads, deadline] {
        std::unique_lock lock(b->m);
        ++b->arrived;
        b->cv.notify_all();
        b->cv.wait_until(lock, deadline, [&] { return b->arrived >= threads; });
        ++b->left;
        b->cv.notify_all();
      });
    }
    std::unique_lock lock(b->m);
    if (!b->cv.wait_until(lock, deadline, [&] { return b->left >= threads; })) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(on_terminate);
  vx::os::ignore_broken_pipe_signal();

  // One I/O worker: every frame of a session passes between its relays, its
  // channels and its writer, and handing each one across threads costs more
  // than the work itself (measured: 2.5-4x the CPU per relayed GiB with one
  // worker per processor). Blocking jobs still get a pool of their own.
  const unsigned n = 1;
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  std::optional<boost::asio::io_context> workers;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::optional<boost::asio::thread_pool> blocking;
  std::vector<std::thread> threads;
  try {
    workers.emplace(static_cast<int>(n));
    guard.emplace(workers->get_executor());
    blocking.emplace(std::max(2u, hw));
    threads.reserve(n);
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([&] { serve(*workers); });
  } catch (const std::exception& e) {
    vx::fatal(std::string("Failed building the Runtime: ") + e.what());
  }

  boost::asio::io_context main_ctx(1);
  vx::Runtime rt{workers->get_executor(), blocking->get_executor()};
  boost::asio::co_spawn(main_ctx, vx::async_main(argc, argv, rt), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);  // reaches on_terminate through run()
  });
  try {
    main_ctx.run();
  } catch (const std::exception& e) {
    vx::fatal(e.what());
  }

  // Shut the runtime down: the workers stop after the handler they are in,
  // and pending tasks (detached relays, a background check still running)
  // are dropped with the process. The contexts are not destroyed: threads
  // outside the runtime (a blocking job, a transfer thread of the update
  // check) may still hold on to them, and nothing is waited for.
  drain(*workers, n);
  guard.reset();
  workers->stop();
  for (auto& t : threads) t.join();
  std::fflush(nullptr);
  std::_Exit(vx::kExitOk);
}
