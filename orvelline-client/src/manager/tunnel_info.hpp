#pragma once
// The record of one live tunnel as the web UI shows it (its JSON shapes are
// the web UI's: webui/tunnel_json.hpp), and its direct-path state. Records
// are plain values: the manager's loop owns its table, every record that
// leaves the loop is a copy.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx::manager {

enum class P2pState : std::uint8_t {
  Off = 0,      // relay only
  Pending = 1,  // a direct path was asked for and is not active yet
  Active = 2,   // the gateway sends visitors directly
};

// "off", "pending" or "active".
std::string_view to_text(P2pState state) noexcept;

struct TunnelInfo {
  std::string tunnel_id;
  std::string subdomain;
  std::string url;
  std::string protocol;
  std::uint16_t local_port = 0;
  std::string local_host;
  P2pState p2p_status = P2pState::Off;
  std::optional<std::uint16_t> p2p_port;
  std::optional<std::string> p2p_ip;

  // A deep copy (the record holds no shared parts, so this is a plain copy).
  TunnelInfo clone() const { return *this; }

  friend bool operator==(const TunnelInfo&, const TunnelInfo&) = default;
};

}  // namespace vx::manager
