#pragma once
// Routing of incoming streams: the gateway opens a stream for every visitor
// and announces separately (IncomingConnection) which tunnel it belongs to.
// One routing task per stream pairs the two, finds the tunnel's local
// service and label, and relays the stream there.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "orvelline-client/src/manager/announcements.hpp"
#include "orvelline-protocol/src/stream.hpp"

namespace vx::manager {

// A map behind a std::mutex held for one lookup, insert or removal, never
// across a co_await.
template <typename K, typename V>
class SharedMap {
 public:
  void insert(K key, V value) {
    std::lock_guard lock(mutex_);
    map_.insert_or_assign(std::move(key), std::move(value));
  }
  void erase(const K& key) {
    std::lock_guard lock(mutex_);
    map_.erase(key);
  }
  // Removes the key's entry and returns its value.
  std::optional<V> take(const K& key) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    map_.erase(it);
    return v;
  }
  std::optional<V> get(const K& key) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }
  // Runs f(map) with the lock held (f must not wait).
  template <typename F>
  auto locked(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(map_);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<K, V> map_;
};

// The three maps the loop shares with every routing task. Lock order where
// two are held at once (only the one-tunnel fallback): local_addrs, then
// tunnel_subdomains.
struct SharedMaps {
  std::shared_ptr<SharedAnnouncements> incoming_connections =
      std::make_shared<SharedAnnouncements>();  // stream id -> tunnel id, bounded
  std::shared_ptr<SharedMap<std::string, std::string>> local_addrs =
      std::make_shared<SharedMap<std::string, std::string>>();  // tunnel id -> "host:port"
  std::shared_ptr<SharedMap<std::string, std::string>> tunnel_subdomains =
      std::make_shared<SharedMap<std::string, std::string>>();  // tunnel id -> subdomain
};

// A late announcement is looked for this many more times, after a sleep
// each (about 100 ms in all), before the one-tunnel fallback.
inline constexpr int kAnnouncementRetries = 20;
inline constexpr std::chrono::milliseconds kAnnouncementRetryDelay{5};

// Where a stream goes: the local service and the label of its console lines.
struct Route {
  std::string local_addr;
  std::string label;
};

// The one-tunnel fallback for a stream never announced: the only tunnel's
// route, or, when there are none or several, their number.
std::variant<Route, std::size_t> only_tunnel_route(const SharedMaps& maps);

// The routing task of one stream: waits for its announcement (first lookup
// at once, then kAnnouncementRetries sleeps), falls back to the only tunnel,
// and relays the stream with proxy_stream. A stream that cannot be routed is
// dropped, which resets it. Never throws.
boost::asio::awaitable<void> route_incoming_stream(orvelline::MuxStream stream, std::uint32_t stream_id,
                                                   SharedMaps maps);

}  // namespace vx::manager
