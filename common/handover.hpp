#pragma once
// Blocking calls awaited from the I/O worker: a call runs on a thread of its
// own (one that may be abandoned, such as a router's SOAP request) or on the
// blocking pool (name lookups, file writes with fsync) and hands its result
// back. The awaiting coroutine may be cancelled (a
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

namespace vx {

namespace handover_detail {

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

}  // namespace handover_detail

// These two start the call at once and give the awaitable of its result.
// Pass the job as a named object moved in, never as an aggregate temporary
// built in the co_await operand: g++ 12 relocates such a temporary bitwise,
// and a string inside it then points into the coroutine frame.

// Runs `fn` (which owns everything it touches) on a new thread.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_own_thread(F fn) {
  using R = std::invoke_result_t<F&>;
  auto done = std::make_shared<vx::Rendezvous<handover_detail::Result<R>>>();
  std::thread([done, fn = std::move(fn)]() mutable { done->set(handover_detail::capture(fn)); }).detach();
  return handover_detail::wait_for<R>(std::move(done));
}

// Runs `fn` (which owns everything it touches) on `pool`.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(boost::asio::any_io_executor pool, F fn) {
  using R = std::invoke_result_t<F&>;
  auto done = std::make_shared<vx::Rendezvous<handover_detail::Result<R>>>();
  boost::asio::post(pool, [done, fn = std::move(fn)]() mutable { done->set(handover_detail::capture(fn)); });
  return handover_detail::wait_for<R>(std::move(done));
}

}  // namespace vx
