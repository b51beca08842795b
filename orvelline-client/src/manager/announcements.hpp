#pragma once
// The gateway's announcements of incoming streams (IncomingConnection:
// stream id -> tunnel id) until the loop's stream router claims them.
//
// An announcement is normally claimed within milliseconds; one whose stream
// never comes (or came before it and was routed or dropped already) would
// stay for ever. So the table is bounded: an announcement is forgotten
// kLifetime after it came, far beyond a stream's wait for a late one, and
// when kCapacity are waiting the oldest makes room for the next.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace vx::manager {

// Not thread-safe (the loop's own), the time given by the caller.
class AnnouncementTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kLifetime = std::chrono::seconds(60);
  static constexpr std::size_t kCapacity = 10000;

  AnnouncementTable() : AnnouncementTable(kLifetime, kCapacity) {}
  AnnouncementTable(Clock::duration lifetime, std::size_t capacity);

  // Records stream_id -> tunnel_id (replacing an older announcement of the
  // same stream, which then counts as new), after forgetting what is too old
  // or too many.
  void insert(std::uint32_t stream_id, std::string tunnel_id, Clock::time_point now);
  // Removes the stream's announcement and returns its tunnel id; nothing
  // when there is none or it has expired.
  std::optional<std::string> take(std::uint32_t stream_id, Clock::time_point now);
  // The announcements held (expired ones included until the next call).
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    std::string tunnel_id;
    Clock::time_point at;
    std::list<std::uint32_t>::iterator place;
  };
  void forget_old(Clock::time_point now);
  void erase(std::unordered_map<std::uint32_t, Entry>::iterator it);

  Clock::duration lifetime_;
  std::size_t capacity_;
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::list<std::uint32_t> order_;  // stream ids, oldest first
};

}  // namespace vx::manager
