#pragma once
// A task group owns a set of tasks so they can be stopped and awaited
// together (one tunnel's relays, one server's connections) instead of
// detached tasks.
//
// Tasks run on the group's executor. cancel() delivers terminal
// cancellation to each task on that executor, so for tasks that must be
// cancelled the executor should run them one at a time (a context built for
// one thread, or a strand). Every member may be called from any thread.
// Destroy a group only after its wait() has completed (running tasks keep
// the group's bookkeeping alive, but nobody could wait for them any more).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace vx {

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor ex);

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on the group's executor; an exception ending it is logged
  // at DEBUG and dropped.
  void spawn(boost::asio::awaitable<void> task);

  // Asks every running task to stop (terminal cancellation); later spawns
  // start cancelled.
  void cancel();

  // Completes when no task of the group is running.
  boost::asio::awaitable<void> wait();

  // Tasks running now.
  std::size_t size() const;

  struct State;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace vx
