/*
 * Keeps tunnel records in a vector in the order they were added and finds them by tunnel id with a
 * linear scan. Both add overloads replace a record with a known id in place, so ids stay unique
 * and the order stays stable. Route lookups return a copy of the record's local address and label.
 */
#include "orvelline-client/src/manager/tunnel_table.hpp"

#include <algorithm>
#include <utility>

namespace vx::manager {

void TunnelTable::add(TunnelInfo info) {
  std::string addr = info.local_host + ":" + std::to_string(info.local_port);
  // The subdomain is copied before info is moved; an empty subdomain replaces the "unknown"
  // default with an empty label.
  std::string label = info.subdomain;
  TunnelRecord* record = find(info.tunnel_id);
  if (!record) {
    TunnelRecord fresh;
    fresh.info = std::move(info);
    fresh.local_addr = std::move(addr);
    fresh.label = std::move(label);
    records_.push_back(std::move(fresh));
    return;
  }
  // Only these three fields are assigned, so direct_key, transport and listen_port keep their
  // values.
  record->info = std::move(info);
  record->local_addr = std::move(addr);
  record->label = std::move(label);
}

void TunnelTable::add(TunnelRecord record) {
  if (TunnelRecord* existing = find(record.info.tunnel_id)) {
    *existing = std::move(record);
  } else {
    records_.push_back(std::move(record));
  }
}

std::optional<TunnelRecord> TunnelTable::remove(const std::string& id) {
  auto it = std::find_if(records_.begin(), records_.end(), [&](const TunnelRecord& r) { return r.info.tunnel_id == id; });
  if (it == records_.end()) return std::nullopt;
  // The record is moved out before erase, which shifts the later records down and keeps their
  // order.
  std::optional<TunnelRecord> gone(std::move(*it));
  records_.erase(it);
  return gone;
}

const TunnelRecord* TunnelTable::find(const std::string& id) const {
  auto it = std::find_if(records_.begin(), records_.end(), [&](const TunnelRecord& r) { return r.info.tunnel_id == id; });
  return it == records_.end() ? nullptr : &*it;
}

TunnelRecord* TunnelTable::find(const std::string& id) {
  // The const_cast only restores constness that this non-const overload already had.
  return const_cast<TunnelRecord*>(std::as_const(*this).find(id));
}

TunnelInfo* TunnelTable::info(const std::string& id) {
  TunnelRecord* r = find(id);
  return r ? &r->info : nullptr;
}

std::optional<Route> TunnelTable::route(const std::string& id) const {
  const TunnelRecord* r = find(id);
  if (!r) return std::nullopt;
  return r->route();
}

// For example, 0 records give 0, 3 records give 3, and exactly 1 record gives its Route.
std::variant<Route, std::size_t> TunnelTable::only_route() const {
  if (records_.size() != 1) return records_.size();
  return records_.front().route();
}

// Each info is copied, so the caller's vector does not point into the table.
std::vector<TunnelInfo> TunnelTable::infos() const {
  std::vector<TunnelInfo> out;
  out.reserve(records_.size());
  for (const auto& r : records_) out.push_back(r.info);
  return out;
}

}  // namespace vx::manager
