#pragma once
// A value handed from any thread to one coroutine that awaits it. The
// setter never touches the waiter's executor after the waiter has gone.
#include "orvelline-protocol/src/channel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <utility>

namespace vx::nat {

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
    Channel channel(co_await boost::asio::this_coro::executor, 1);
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
  using Channel = orvelline::detail::Channel<bool>;
  std::mutex mutex_;
  std::optional<T> value_;
  Channel* waiter_ = nullptr;
};

}  // namespace vx::nat
