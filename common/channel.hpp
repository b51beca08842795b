#pragma once
// A bounded, thread-safe asynchronous channel: the session's queues, and a
// hand-over between tasks or threads.
//
// Why not boost::asio::experimental::concurrent_channel (Boost 1.81): its
// close() leaves senders that wait for room pending forever, and a receive
// cancelled through its cancellation slot leaves a buffered channel in a
// state where try_send fails and senders wait although the buffer is empty.
// Both break exactly what the session needs (ends that reach every waiter,
// reads that a caller may cancel, e.g. with a timeout).
//
// Semantics:
// - capacity >= 1 buffered items; try_send/async_send add one, waiting
//   senders are served first-come first-served as room is made;
// - optionally a weight limit as well: with a weigh function, the channel is
//   also full while its buffered items weigh `weight_limit` or more (an item
//   always gets in when none is buffered, however heavy);
// - finish(): the sending side is done; receivers get what is buffered,
//   then boost::asio::error::eof; further sends fail (broken_pipe);
// - close(): the receiving side is gone; buffered items are dropped, waiting
//   senders fail (broken_pipe), waiting receivers complete with
//   operation_aborted, further sends fail;
// - per-operation cancellation (terminal, partial or total) of a waiting
//   send or receive completes it with operation_aborted and takes or adds
//   nothing;
// - completions are never invoked inside the initiating call: they are
//   deferred to the handler's associated executor (as continuations, so a
//   hand-over between two tasks does not wake another thread for each
//   item);
// - when the execution context shuts down, waiting operations are
//   abandoned (destroyed without being invoked), as Asio does with its own.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include "common/ring_queue.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace vx {

namespace channel_detail {

// What the shutdown of an execution context needs from a channel.
class ChannelImplBase {
 public:
  virtual ~ChannelImplBase() = default;
  // Destroys the waiting operations without invoking them.
  virtual void abandon() noexcept = 0;
};

// Keeps track of the channels of one execution context, so that its
// shutdown can abandon their waiting operations (which may own the channel
// and would otherwise never be released).
class ChannelService final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit ChannelService(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<ChannelImplBase>& impl);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::weak_ptr<ChannelImplBase>> impls_;
  std::size_t sweep_at_ = 64;
  bool shut_down_ = false;
};

}  // namespace channel_detail

template <typename T>
class Channel {
  static_assert(std::is_default_constructible_v<T>, "error completions carry a default value");

  struct RecvOp {
    virtual ~RecvOp() = default;
    // Posts the handler; deletes the operation.
    virtual void complete(boost::system::error_code ec, T value) = 0;
    std::uint64_t id = 0;
  };
  struct SendOp {
    explicit SendOp(T v) : item(std::move(v)) {}
    virtual ~SendOp() = default;
    virtual void complete(boost::system::error_code ec) = 0;
    std::uint64_t id = 0;
    T item;
  };

  template <typename Handler>
  using WorkExecutor = std::decay_t<typename boost::asio::prefer_result<
      boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>,
      boost::asio::execution::outstanding_work_t::tracked_t>::type>;

  template <typename Handler>
  static WorkExecutor<Handler> work_for(const Handler& h, const boost::asio::any_io_executor& io) {
    return boost::asio::prefer(boost::asio::get_associated_executor(h, io),
                               boost::asio::execution::outstanding_work.tracked);
  }

  template <typename Handler>
  struct RecvOpImpl final : RecvOp {
    RecvOpImpl(Handler&& h, const boost::asio::any_io_executor& io)
        : handler(std::move(h)), work(work_for(handler, io)) {}
    void complete(boost::system::error_code ec, T value) override {
      Handler h(std::move(handler));
      WorkExecutor<Handler> w(std::move(work));
      delete this;
      boost::asio::defer(w, [h = std::move(h), ec, v = std::move(value)]() mutable { std::move(h)(ec, std::move(v)); });
    }
    Handler handler;
    WorkExecutor<Handler> work;
  };

  template <typename Handler>
  struct SendOpImpl final : SendOp {
    SendOpImpl(T v, Handler&& h, const boost::asio::any_io_executor& io)
        : SendOp(std::move(v)), handler(std::move(h)), work(work_for(handler, io)) {}
    void complete(boost::system::error_code ec) override {
      Handler h(std::move(handler));
      WorkExecutor<Handler> w(std::move(work));
      delete this;
      boost::asio::defer(w, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
    WorkExecutor<Handler> work;
  };

  enum class State { open, finished, closed };

  struct Impl final : channel_detail::ChannelImplBase {
    Impl(boost::asio::any_io_executor e, std::size_t cap, std::size_t wlimit, std::size_t (*w)(const T&))
        : ex(std::move(e)), capacity(cap ? cap : 1), weight_limit(w ? wlimit : 0), weigh(w) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() override { abandon(); }

    void abandon() noexcept override {
      RingQueue<RecvOp*> r;
      RingQueue<SendOp*> s;
      {
        std::lock_guard lock(mutex);
        r.swap(receivers);
        s.swap(senders);
      }
      // Destroying a handler may release other channels: not under the lock.
      while (!r.empty()) delete r.take_front();
      while (!s.empty()) delete s.take_front();
    }

    const boost::asio::any_io_executor ex;
    const std::size_t capacity;
    const std::size_t weight_limit;  // 0: none
    std::size_t (*const weigh)(const T&);
    std::mutex mutex;
    RingQueue<T> items;
    std::size_t weight = 0;  // of `items`, when weighed
    RingQueue<RecvOp*> receivers;
    RingQueue<SendOp*> senders;
    State state = State::open;
    std::uint64_t next_id = 1;

    bool has_room_locked() const {
      return items.size() < capacity && (weight_limit == 0 || items.empty() || weight < weight_limit);
    }
    void push_locked(T item) {
      if (weight_limit) weight += weigh(item);
      items.push_back(std::move(item));
    }

    // Takes the front item and lets waiting senders in while there is room
    // (with weights, one light item may make room for several); they are
    // completed after the lock is released. Locked.
    T pop_locked(std::vector<SendOp*>& admitted) {
      T v = items.take_front();
      if (weight_limit) weight -= weigh(v);
      while (!senders.empty() && has_room_locked()) {
        SendOp* op = senders.take_front();
        push_locked(std::move(op->item));
        admitted.push_back(op);
      }
      return v;
    }

    // Every waiting operation, in arrival order. Locked.
    void take_waiters(std::vector<RecvOp*>& r, std::vector<SendOp*>& s) {
      while (!receivers.empty()) r.push_back(receivers.take_front());
      while (!senders.empty()) s.push_back(senders.take_front());
    }

    void cancel(std::uint64_t id, bool sender) {
      std::unique_lock lock(mutex);
      if (sender) {
        for (std::size_t i = 0; i < senders.size(); ++i) {
          if (senders[i]->id == id) {
            SendOp* op = senders.take_at(i);
            lock.unlock();
            op->complete(boost::asio::error::operation_aborted);
            return;
          }
        }
      } else {
        for (std::size_t i = 0; i < receivers.size(); ++i) {
          if (receivers[i]->id == id) {
            RecvOp* op = receivers.take_at(i);
            lock.unlock();
            op->complete(boost::asio::error::operation_aborted, T{});
            return;
          }
        }
      }
    }
  };

  struct Canceller {
    std::weak_ptr<Impl> impl;
    std::uint64_t id;
    bool sender;
    void operator()(boost::asio::cancellation_type_t type) const {
      using boost::asio::cancellation_type;
      if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
          cancellation_type::none) {
        return;
      }
      if (auto i = impl.lock()) i->cancel(id, sender);
    }
  };

  template <typename Handler, typename... Args>
  static void post_now(const Impl& impl, Handler&& handler, Args... args) {
    auto ex = boost::asio::get_associated_executor(handler, impl.ex);
    boost::asio::defer(ex, [h = std::forward<Handler>(handler), args...]() mutable { std::move(h)(args...); });
  }

  template <typename Handler>
  static void start_receive(const std::shared_ptr<Impl>& impl, Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(impl->mutex);
    if (!impl->items.empty()) {
      std::vector<SendOp*> admitted;
      T v = impl->pop_locked(admitted);
      lock.unlock();
      for (SendOp* op : admitted) op->complete({});
      auto ex = boost::asio::get_associated_executor(handler, impl->ex);
      boost::asio::defer(ex, [h = std::move(handler), v = std::move(v)]() mutable {
        std::move(h)(boost::system::error_code{}, std::move(v));
      });
      return;
    }
    if (impl->state != State::open) {
      const boost::system::error_code ec = impl->state == State::finished
                                               ? boost::system::error_code(boost::asio::error::eof)
                                               : boost::system::error_code(boost::asio::error::operation_aborted);
      lock.unlock();
      auto ex = boost::asio::get_associated_executor(handler, impl->ex);
      boost::asio::defer(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec, T{}); });
      return;
    }
    auto* op = new RecvOpImpl<Handler>(std::move(handler), impl->ex);
    op->id = impl->next_id++;
    if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{impl, op->id, false});
    impl->receivers.push_back(op);
  }

  template <typename Handler>
  static void start_send(const std::shared_ptr<Impl>& impl, T item, Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(impl->mutex);
    if (impl->state != State::open) {
      lock.unlock();
      post_now(*impl, std::move(handler), boost::system::error_code(boost::asio::error::broken_pipe));
      return;
    }
    if (!impl->receivers.empty()) {
      RecvOp* r = impl->receivers.take_front();
      lock.unlock();
      r->complete({}, std::move(item));
      post_now(*impl, std::move(handler), boost::system::error_code{});
      return;
    }
    if (impl->has_room_locked()) {
      impl->push_locked(std::move(item));
      lock.unlock();
      post_now(*impl, std::move(handler), boost::system::error_code{});
      return;
    }
    auto* op = new SendOpImpl<Handler>(std::move(item), std::move(handler), impl->ex);
    op->id = impl->next_id++;
    if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{impl, op->id, true});
    impl->senders.push_back(op);
  }

 public:
  enum class Received { item, empty, ended };

  // `weigh` (optional) gives an item's weight for `weight_limit`.
  Channel(boost::asio::any_io_executor ex, std::size_t capacity, std::size_t weight_limit = 0,
          std::size_t (*weigh)(const T&) = nullptr)
      // Not make_shared: the context's registry holds a weak_ptr to every
      // channel until it sweeps, and with one allocation for object and count
      // that weak_ptr would keep the whole channel's memory until then.
      : impl_(new Impl(std::move(ex), capacity, weight_limit, weigh)) {
    boost::asio::use_service<channel_detail::ChannelService>(boost::asio::query(impl_->ex, boost::asio::execution::context))
        .add(impl_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { close(); }

  // Adds an item if there is room (or a receiver waiting). False when full
  // or no longer open; the item is left untouched then.
  bool try_send(T& item) {
    std::unique_lock lock(impl_->mutex);
    if (impl_->state != State::open) return false;
    if (!impl_->receivers.empty()) {
      RecvOp* r = impl_->receivers.take_front();
      lock.unlock();
      r->complete({}, std::move(item));
      return true;
    }
    if (impl_->has_room_locked()) {
      impl_->push_locked(std::move(item));
      return true;
    }
    return false;
  }
  bool try_send(T&& item) { return try_send(item); }

  // Adds an item, waiting while the channel is full. Completion:
  // void(error_code): success, broken_pipe when the channel is no longer
  // open, operation_aborted when cancelled.
  template <typename Token>
  auto async_send(T item, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [impl = impl_](auto handler, T v) { start_send(impl, std::move(v), std::move(handler)); }, token,
        std::move(item));
  }

  // Takes an item without waiting.
  Received try_receive(T& out) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->items.empty()) {
      std::vector<SendOp*> admitted;
      out = impl_->pop_locked(admitted);
      lock.unlock();
      for (SendOp* op : admitted) op->complete({});
      return Received::item;
    }
    return impl_->state == State::open ? Received::empty : Received::ended;
  }

  // Takes an item, waiting while the channel is empty. Completion:
  // void(error_code, T): success with the item; eof after finish() once the
  // buffer is empty; operation_aborted when cancelled or closed.
  template <typename Token>
  auto async_receive(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, T)>(
        [impl = impl_](auto handler) { start_receive(impl, std::move(handler)); }, token);
  }

  // The sending side is done (see above).
  void finish() {
    std::vector<RecvOp*> receivers;
    std::vector<SendOp*> senders;
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->state != State::open) return;
      impl_->state = State::finished;
      impl_->take_waiters(receivers, senders);
    }
    for (RecvOp* r : receivers) r->complete(boost::asio::error::eof, T{});
    for (SendOp* s : senders) s->complete(boost::asio::error::broken_pipe);
  }

  // The receiving side is gone (see above). Items are released outside the
  // lock (releasing one may queue on another channel).
  void close() {
    std::vector<RecvOp*> receivers;
    std::vector<SendOp*> senders;
    RingQueue<T> dropped;
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->state == State::closed) return;
      impl_->state = State::closed;
      impl_->take_waiters(receivers, senders);
      dropped.swap(impl_->items);
      impl_->weight = 0;
    }
    for (RecvOp* r : receivers) r->complete(boost::asio::error::operation_aborted, T{});
    for (SendOp* s : senders) s->complete(boost::asio::error::broken_pipe);
    dropped.clear();
  }

  bool is_open() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state == State::open;
  }

  const boost::asio::any_io_executor& executor() const noexcept { return impl_->ex; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vx
