#pragma once
// A first-in first-out queue on one growing ring of slots: the channels'
// buffers and waiter lists.
//
// Why not std::deque: libstdc++'s deque allocates its map and a 512-byte node
// as soon as it is constructed, even when it never holds anything. A channel
// keeps three queues and every stream has channels of its own, so a thousand
// idle streams paid megabytes for empty deques. This queue allocates nothing
// until the first push and grows by doubling; a slot an item leaves is reset
// to a default value at once, so that what the item held (a storage block, a
// handler) is released then and not when the slot is reused.
#include <cstddef>
#include <memory>
#include <utility>

namespace vx {

template <typename T>
class RingQueue {
 public:
  RingQueue() = default;
  RingQueue(RingQueue&& other) noexcept { swap(other); }
  RingQueue& operator=(RingQueue&& other) noexcept {
    RingQueue(std::move(other)).swap(*this);
    return *this;
  }
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  // The i-th item from the front (i < size()).
  T& operator[](std::size_t i) noexcept { return slots_[(head_ + i) & (capacity_ - 1)]; }
  const T& operator[](std::size_t i) const noexcept { return slots_[(head_ + i) & (capacity_ - 1)]; }
  T& front() noexcept { return (*this)[0]; }

  void push_back(T item) {
    if (size_ == capacity_) grow();
    (*this)[size_] = std::move(item);
    ++size_;
  }

  // Takes the front item (the queue must not be empty).
  T take_front() {
    T item = std::exchange(front(), T{});
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
    return item;
  }

  // Takes the i-th item out, keeping the order of the others (i < size()).
  T take_at(std::size_t i) {
    T item = std::exchange((*this)[i], T{});
    for (; i + 1 < size_; ++i) (*this)[i] = std::exchange((*this)[i + 1], T{});
    --size_;
    return item;
  }

  // Every item goes; the slots stay for the next pushes.
  void clear() noexcept {
    while (size_ > 0) take_front();
    head_ = 0;
  }

  void swap(RingQueue& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  // Doubles the ring (a power of two, so that an index wraps with a mask),
  // the items moved to its front in order.
  void grow() {
    const std::size_t capacity = capacity_ == 0 ? 4 : 2 * capacity_;
    auto bigger = std::make_unique<T[]>(capacity);
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
    slots_ = std::move(bigger);
    capacity_ = capacity;
    head_ = 0;
  }

  std::unique_ptr<T[]> slots_;
  std::size_t capacity_ = 0;  // 0, or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vx
