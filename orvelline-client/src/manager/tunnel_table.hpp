#pragma once
// The loop's one table of live tunnels: per tunnel, what the web UI shows,
// where its visitors go (local address and the label of their console
// lines) and its direct-path state (the certificate's key, the transport
// and the port its server listens on). Owned by the manager's loop and used
// only on its executor: no lock. A tunnel that leaves takes all of it along.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvelline-client/src/manager/direct_path.hpp"
#include "orvelline-client/src/manager/tunnel_info.hpp"

namespace vx::manager {

// Where a stream goes: the local service and the label of its console lines.
struct Route {
  std::string local_addr;
  std::string label;
};

struct TunnelRecord {
  TunnelInfo info;
  std::string local_addr;         // "host:port" of the local service
  std::string label = "unknown";  // the console lines' label: the subdomain
  std::optional<std::string> direct_key;         // key PEM of its direct-path certificate
  std::optional<DirectTransport> transport;      // the server its direct path asked for
  std::optional<std::uint16_t> listen_port;      // the port that server listens on

  Route route() const { return Route{local_addr, label}; }
};

class TunnelTable {
 public:
  // A new tunnel at the end; one with a known id replaces that record's
  // info, address and label in its place (its direct-path state stays).
  void add(TunnelInfo info);
  // The record at the end, or in place of the one with its id.
  void add(TunnelRecord record);
  // Takes the record out; nothing when there is none.
  std::optional<TunnelRecord> remove(const std::string& tunnel_id);

  TunnelRecord* find(const std::string& tunnel_id);
  const TunnelRecord* find(const std::string& tunnel_id) const;
  TunnelInfo* info(const std::string& tunnel_id);

  // The tunnel's route; nothing when it is not in the table.
  std::optional<Route> route(const std::string& tunnel_id) const;
  // The one-tunnel fallback for a stream never announced: the only
  // tunnel's route, or, when there are none or several, their number.
  std::variant<Route, std::size_t> only_route() const;

  // The records as the web UI shows them, in the order they were added.
  std::vector<TunnelInfo> infos() const;

  std::size_t size() const noexcept { return records_.size(); }
  TunnelRecord& at(std::size_t i) { return records_.at(i); }
  auto begin() noexcept { return records_.begin(); }
  auto end() noexcept { return records_.end(); }
  auto begin() const noexcept { return records_.begin(); }
  auto end() const noexcept { return records_.end(); }

 private:
  std::vector<TunnelRecord> records_;  // in the order they were added
};

}  // namespace vx::manager
