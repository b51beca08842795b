/*
 * Keeps stream-to-tunnel announcements in a hash map for lookup and in a list ordered by arrival
 * for ageing. Each Entry holds its own position in the list, so erase() removes it from both
 * containers in constant time.
 */
#include "orvelline-client/src/manager/announcements.hpp"

#include <iterator>
#include <utility>

namespace vx::manager {

// A capacity of zero is raised to one, so the eviction loop in insert() always has an entry to
// remove.
AnnouncementTable::AnnouncementTable(Clock::duration lifetime, std::size_t capacity)
    : lifetime_(lifetime), capacity_(capacity < 1 ? 1 : capacity) {}

void AnnouncementTable::erase(std::unordered_map<std::uint32_t, Entry>::iterator it) {
  order_.erase(it->second.place);
  entries_.erase(it);
}

void AnnouncementTable::forget_old(Clock::time_point now) {
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    // Entries arrive in time order, so the first young one ends the sweep; with a 60 s lifetime,
    // an entry from t=0 is dropped at t=60 s.
    if (now - it->second.at < lifetime_) break;
    erase(it);
  }
}

void AnnouncementTable::insert(std::uint32_t stream_id, std::string tunnel_id, Clock::time_point now) {
  forget_old(now);
  // A repeat of a stream id is removed first and re-added at the back, which restarts its age.
  if (auto it = entries_.find(stream_id); it != entries_.end()) erase(it);
  while (entries_.size() >= capacity_) erase(entries_.find(order_.front()));
  order_.push_back(stream_id);
  // prev(end) points at the id just pushed; list iterators stay valid while other entries are
  // erased.
  entries_.emplace(stream_id, Entry{std::move(tunnel_id), now, std::prev(order_.end())});
}

std::optional<std::string> AnnouncementTable::take(std::uint32_t stream_id, Clock::time_point now) {
  forget_old(now);
  auto it = entries_.find(stream_id);
  if (it == entries_.end()) return std::nullopt;
  // The id is moved out before erase() destroys the entry.
  std::optional<std::string> tunnel_id(std::move(it->second.tunnel_id));
  erase(it);
  return tunnel_id;
}

}  // namespace vx::manager
