/*
 * Registers each channel weakly with its execution context and, at shutdown, abandons the waiting
 * operations of every channel still alive.
 */
#include "common/channel.hpp"

#include <algorithm>

namespace vx::channel_detail {

boost::asio::execution_context::id ChannelService::id;

void ChannelService::add(const std::shared_ptr<ChannelImplBase>& impl) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return;
  // Expired entries are swept only at sweep_at_, which then becomes twice the survivors, at least
  // 64: 100 live means the next sweep at 200.
  if (impls_.size() >= sweep_at_) {
    std::erase_if(impls_, [](const std::weak_ptr<ChannelImplBase>& w) { return w.expired(); });
    sweep_at_ = std::max<std::size_t>(64, 2 * impls_.size());
  }
  impls_.push_back(impl);
}

void ChannelService::shutdown() {
  std::vector<std::weak_ptr<ChannelImplBase>> impls;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    impls.swap(impls_);
  }
  for (auto& w : impls) {
    if (auto impl = w.lock()) impl->abandon();
  }
}

}  // namespace vx::channel_detail
