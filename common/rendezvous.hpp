#pragma once
// A one-shot hand-over: a value set from any thread (a blocking transfer's
// own thread) to the one coroutine that awaits it.
#include "common/channel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <utility>

namespace vx {

// A value handed from any thread to one coroutine that awaits it. The
// setter never touches the waiter's executor after the waiter has gone.
template <typename T>
class Rendezvous {
 public:
  // Stores the value and wakes the waiter; later calls are ignored.
  void set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return;
    value_.emplace(std::move(value));
    if (waiter_) waiter_->try_send(true);
  }

  // Waits for the value. Cancelling the awaiting coroutine ends the wait
  // (with an exception) without disturbing the setter.
  boost::asio::awaitable<T> wait() {
    Signal channel(co_await boost::asio::this_coro::executor, 1);
    {
      std::lock_guard lock(mutex_);
      if (value_) co_return std::move(*value_);
      waiter_ = &channel;
    }
    struct Unregister {
      Rendezvous* self;
      ~Unregister() {
        std::lock_guard lock(self->mutex_);
        self->waiter_ = nullptr;
      }
    } unregister{this};
    co_await channel.async_receive(boost::asio::use_awaitable);
    std::lock_guard lock(mutex_);
    co_return std::move(*value_);
  }

 private:
  // Our own channel: the shutdown of the waiter's context abandons the wait
  // under the channel's lock, so a setter racing with it finds no waiter.
  // (Asio's concurrent_channel can hand the setter a waiter it already
  // released.)
  using Signal = Channel<bool>;
  std::mutex mutex_;
  std::optional<T> value_;
  Signal* waiter_ = nullptr;
};

}  // namespace vx
