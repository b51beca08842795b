#pragma once
// Blocking calls of NAT traversal, awaited from the I/O worker: a call runs
// on a thread of its own (miniupnpc) or on the blocking pool (name lookups)
// and hands its result back. The awaiting coroutine may be cancelled (a
// time limit) at any point; the call then finishes on its thread with the
// data it owns and its result is dropped.
#include "common/rendezvous.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace vx::nat {

namespace detail {

template <typename R>
using Result = std::variant<std::exception_ptr, R>;

template <typename F>
auto capture(F& fn) -> Result<std::invoke_result_t<F&>> {
  try {
    return fn();
  } catch (...) {
    return std::current_exception();
  }
}

template <typename R>
R unwrap(Result<R>&& r) {
  if (r.index() == 0) std::rethrow_exception(std::get<0>(r));
  return std::move(std::get<1>(r));
}

template <typename R>
boost::asio::awaitable<R> wait_for(std::shared_ptr<vx::Rendezvous<Result<R>>> done) {
  co_return unwrap<R>(co_await done->wait());
}

}  // namespace detail

// These two start the call at once and give the awaitable of its result.
// Pass the job as a named object moved in, never as an aggregate temporary
// built in the co_await operand: g++ 12 relocates such a temporary bitwise,
// and a string inside it then points into the coroutine frame.

// Runs `fn` (which owns everything it touches) on a new thread.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_own_thread(F fn) {
  using R = std::invoke_result_t<F&>;
  auto done = std::make_shared<vx::Rendezvous<detail::Result<R>>>();
  std::thread([done, fn = std::move(fn)]() mutable { done->set(detail::capture(fn)); }).detach();
  return detail::wait_for<R>(std::move(done));
}

// Runs `fn` (which owns everything it touches) on `pool`.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(boost::asio::any_io_executor pool, F fn) {
  using R = std::invoke_result_t<F&>;
  auto done = std::make_shared<vx::Rendezvous<detail::Result<R>>>();
  boost::asio::post(pool, [done, fn = std::move(fn)]() mutable { done->set(detail::capture(fn)); });
  return detail::wait_for<R>(std::move(done));
}

}  // namespace vx::nat
