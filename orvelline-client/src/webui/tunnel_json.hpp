#pragma once
// The local API's JSON shapes of a tunnel record (manager/tunnel_info.hpp)
// and the compact writer every reply goes through.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "orvelline-client/src/manager/tunnel_info.hpp"

namespace vx::webui {

// The JSON string value of the state: "off", "pending" or "active".
nlohmann::json to_json_value(manager::P2pState state);

// The value form: a generic object, written with its keys in ascending
// byte order; p2p_port and p2p_ip only when present.
nlohmann::json to_json_value(const manager::TunnelInfo& info);

// The typed form: compact, members in declared order, p2p_port and p2p_ip
// left out when absent, e.g.
// {"tunnel_id":"a1","subdomain":"s","url":"u","protocol":"http","local_port":3000,"local_host":"127.0.0.1","p2p_status":"off"}
std::string to_typed_json(const manager::TunnelInfo& info);

// A compact JSON array of records in the typed form, in the order given.
std::string typed_json_array(const std::vector<manager::TunnelInfo>& tunnels);

// Writes the member "tunnels" (the typed records, in the order given) into
// an ordered reply object.
void write_tunnel_list(nlohmann::ordered_json& reply, const std::vector<manager::TunnelInfo>& tunnels);

// Compact JSON text of a value, keys as the value keeps them. Text that is
// not valid UTF-8 is written with U+FFFD in place of the bad bytes.
std::string compact(const nlohmann::json& value);
std::string compact(const nlohmann::ordered_json& value);

}  // namespace vx::webui
