// Process entry: builds the runtime and runs the asynchronous main on the
// main thread.
//
// Runtime: three io_contexts built for one thread, each served by a thread
// of its own (the program's worker: the tunnel, the manager, the web UI,
// the background update check and half the bulk relays; the gateway
// session's socket reader and writer, where every relay starts; the other
// half of the bulk relays), a thread pool
// for blocking jobs, and a single-threaded io_context on the main thread
// that runs async_main and `run` with everything it awaits directly
// (account commands, prompts, storage, the update command).
#include "orvelline-client/src/app/app.hpp"
#include "common/utf8.hpp"
#include "orvelline-protocol/src/session_config.hpp"

#include "platform/os.hpp"
#include "platform/socket_move.hpp"
#include "platform/terminal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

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

// Relay threads beside the session's own (see main).
constexpr unsigned kRelayThreads = 2;

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(on_terminate);
  vx::os::ignore_broken_pipe_signal();

  // The I/O threads, each serving an io_context of its own built for one
  // thread (no strands, no locks in the relays): the first runs the
  // program's tasks and the bulk relays of every other stream, the second
  // the gateway session's socket reader and writer, the third the bulk
  // relays of the remaining streams. Every relay starts on the session's
  // thread, so a small request never crosses threads (each crossing is a
  // wake-up of a sleeping thread, which had doubled the CPU of a request),
  // and moves to its relay thread once it carries bulk, so bulk keeps the
  // cores. Spreading the tasks of one context over a thread per processor
  // cost 2.5-4x the CPU per relayed GiB (every frame crossed threads); here
  // a bulk relay's frame crosses once, from the relay to the session's
  // writer or from its reader to the relay, through the session's channels,
  // and a busy thread picks up what was handed to it without a wake-up.
  // Blocking jobs still get a pool of their own.
  const unsigned n = kRelayThreads + 1;
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  std::optional<boost::asio::thread_pool> blocking;
  std::vector<std::thread> threads;
  try {
    for (unsigned i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<boost::asio::io_context>(1));
      guards.push_back(boost::asio::make_work_guard(*contexts.back()));
      // A timer makes the context's reactor (and its descriptors) now
      // rather than at the first relay that lands there: the process holds
      // the same descriptors while idle from the start.
      boost::asio::steady_timer make_reactor(*contexts.back());
    }
    blocking.emplace(std::max(2u, hw));
    threads.reserve(n);
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([&ctx = *contexts[i]] { serve(ctx); });
  } catch (const std::exception& e) {
    vx::fatal(std::string("Failed building the Runtime: ") + e.what());
  }
  std::vector<boost::asio::any_io_executor> relays;
  relays.push_back(contexts[0]->get_executor());
  for (unsigned i = 2; i < n; ++i) relays.push_back(contexts[i]->get_executor());
  // Relays start beside the session's socket only where they can take their
  // local connection along to a relay thread later.
  orvelline::set_default_session_threads(contexts[1]->get_executor(), std::move(relays),
                                         /*start_on_io=*/vx::kSocketsMove);

  boost::asio::io_context main_ctx(1);
  vx::Runtime rt{contexts[0]->get_executor(), blocking->get_executor()};
  boost::asio::co_spawn(main_ctx, vx::async_main(argc, argv, rt), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);  // reaches on_terminate through run()
  });
  try {
    main_ctx.run();
  } catch (const std::exception& e) {
    vx::fatal(e.what());
  }

  // Shut the runtime down: the threads stop after the handler they are in,
  // and pending tasks (detached relays, a background check still running)
  // are dropped with the process. The contexts are not destroyed: threads
  // outside the runtime (a blocking job, a transfer thread of the update
  // check) may still hold on to them, and nothing is waited for. The
  // workers drain first (what they queue for the session, a GoAway or a
  // last frame, is then in its writer's hands), the session's thread last.
  drain(*contexts[0], 1);
  for (unsigned i = 2; i < n; ++i) drain(*contexts[i], 1);
  drain(*contexts[1], 1);
  guards.clear();
  for (auto& c : contexts) c->stop();
  for (auto& t : threads) t.join();
  std::fflush(nullptr);
  std::_Exit(vx::kExitOk);
}
