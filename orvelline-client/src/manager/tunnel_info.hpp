#pragma once
// The record of one live tunnel as the web UI shows it, and its direct-path
// state. Records are plain values: the manager's loop owns its table, every
// record that leaves the loop is a copy.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::manager {

enum class P2pState : std::uint8_t {
  Off = 0,      // relay only
  Pending = 1,  // a direct path was asked for and is not active yet
  Active = 2,   // the gateway sends visitors directly
};

// "off", "pending" or "active".
std::string_view to_text(P2pState state) noexcept;
// The JSON string value of the state.
nlohmann::json to_json_value(P2pState state);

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

  // The value form: a generic object, written with its keys in ascending
  // byte order; p2p_port and p2p_ip only when present.
  nlohmann::json to_json_value() const;

  friend bool operator==(const TunnelInfo&, const TunnelInfo&) = default;
};

// The typed form: compact, members in declared order, p2p_port and p2p_ip
// left out when absent, e.g.
// {"tunnel_id":"a1","subdomain":"s","url":"u","protocol":"http","local_port":3000,"local_host":"127.0.0.1","p2p_status":"off"}
std::string to_typed_json(const TunnelInfo& info);

// A compact JSON array of records in the typed form, in the order given.
std::string typed_json_array(const std::vector<TunnelInfo>& tunnels);

// Writes the member "tunnels" (the typed records, in the order given) into
// an ordered reply object.
void write_tunnel_list(nlohmann::ordered_json& reply, const std::vector<TunnelInfo>& tunnels);

// Compact JSON text of a value, keys as the value keeps them. Text that is
// not valid UTF-8 is written with U+FFFD in place of the bad bytes.
std::string compact(const nlohmann::json& value);
std::string compact(const nlohmann::ordered_json& value);

}  // namespace vx::manager
