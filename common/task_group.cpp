/*
 * Tracks each spawned task by a cancellation signal in State, which the group and every task
 * share. spawn inserts the signal and binds its slot to the co_spawn completion, whose consigned
 * Remover erases the entry once the handler is destroyed; the last erase wakes every channel that
 * wait registered. cancel marks State so that unstarted tasks return at once, and emits terminal
 * cancellation on the group's executor.
 */
#include "common/task_group.hpp"

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

namespace vx {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "velmorix::task_group";
}  // namespace

struct TaskGroup::State {
  mutable std::mutex mutex;
  // One signal per running task; shared so that cancel() can emit outside
  // the lock while a finishing task removes its entry.
  std::list<std::shared_ptr<asio::cancellation_signal>> signals;
  std::vector<std::shared_ptr<Channel<bool>>> waiters;
  bool cancelled = false;

  // Removes a finished task's signal; the last one wakes the waiters.
  struct Remover {
    std::shared_ptr<State> state;
    std::list<std::shared_ptr<asio::cancellation_signal>>::iterator it;

    Remover(std::shared_ptr<State> s, std::list<std::shared_ptr<asio::cancellation_signal>>::iterator i)
        : state(std::move(s)), it(i) {}
    // A moved-from Remover has no state, so only the one the handler ends with erases the entry.
    Remover(Remover&& other) noexcept : state(std::move(other.state)), it(other.it) {}
    Remover(const Remover&) = delete;
    Remover& operator=(const Remover&) = delete;
    Remover& operator=(Remover&&) = delete;
    ~Remover() {
      if (!state) return;
      std::vector<std::shared_ptr<Channel<bool>>> wake;
      {
        std::lock_guard lock(state->mutex);
        state->signals.erase(it);
        if (state->signals.empty()) wake.swap(state->waiters);
      }
      for (auto& w : wake) w->try_send(true);
    }
  };
};

namespace {

asio::awaitable<void> run_task(std::shared_ptr<TaskGroup::State> state, asio::awaitable<void> task) {
  {
    std::lock_guard lock(state->mutex);
    // Such a task still has its Remover, so its entry is removed and waiters wake as for any other
    // task.
    if (state->cancelled) co_return;  // started after cancel(): never runs
  }
  // Drops the coroutine's own reference; the Remover in the completion handler keeps State alive.
  state.reset();
  try {
    co_await std::move(task);
  } catch (...) {
    log::debug(kTarget, "task ended with an error: " + Error::from(std::current_exception()).message());
  }
}

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor ex) : ex_(std::move(ex)), state_(std::make_shared<State>()) {}

void TaskGroup::spawn(asio::awaitable<void> task) {
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  std::list<std::shared_ptr<asio::cancellation_signal>>::iterator it;
  {
    std::lock_guard lock(state_->mutex);
    // The entry exists before the task starts, so wait() and size() count it from this point even
    // if it has not run yet.
    it = state_->signals.insert(state_->signals.end(), signal);
  }
  asio::co_spawn(ex_, run_task(state_, std::move(task)),
                 asio::bind_cancellation_slot(signal->slot(), asio::consign([](std::exception_ptr) {},
                                                                            State::Remover(state_, it))));
}

void TaskGroup::cancel() {
  std::vector<std::shared_ptr<asio::cancellation_signal>> targets;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    // Shared copies let emit run outside the lock while finishing tasks erase their entries,
    // without destroying a signal that is still to be emitted.
    targets.assign(state_->signals.begin(), state_->signals.end());
  }
  // Each slot belongs to its task's executor: emit there.
  asio::dispatch(ex_, [targets = std::move(targets)] {
    for (const auto& s : targets) s->emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> TaskGroup::wait() {
  auto waiter = std::make_shared<Channel<bool>>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(state_->mutex);
    // The check and the registration share the lock, so a last task finishing in between cannot be
    // missed; with no task the wait ends at once.
    if (state_->signals.empty()) co_return;
    state_->waiters.push_back(waiter);
  }
  // Removes this waiter on every exit, so a cancelled wait leaves no entry behind.
  struct Unregister {
    State* state;
    Channel<bool>* waiter;
    ~Unregister() {
      std::lock_guard lock(state->mutex);
      std::erase_if(state->waiters, [&](const auto& w) { return w.get() == waiter; });
    }
  } unregister{state_.get(), waiter.get()};
  co_await waiter->async_receive(asio::use_awaitable);
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->signals.size();
}

}  // namespace vx
