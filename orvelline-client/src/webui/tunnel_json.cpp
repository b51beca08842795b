/*
 * Builds the local API's JSON forms of a tunnel record from one ordered object made by
 * typed_value. That object backs the typed text, the typed array and the reply's "tunnels" member.
 * The value form copies it into a generic object, whose keys then come out sorted. Every text is
 * written through compact.
 */
#include "orvelline-client/src/webui/tunnel_json.hpp"

namespace vx::webui {

using manager::P2pState;
using manager::TunnelInfo;
using manager::to_text;

nlohmann::json to_json_value(P2pState state) { return std::string(to_text(state)); }

namespace {

nlohmann::ordered_json typed_value(const TunnelInfo& info) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["tunnel_id"] = info.tunnel_id;
  v["subdomain"] = info.subdomain;
  v["url"] = info.url;
  v["protocol"] = info.protocol;
  v["local_port"] = info.local_port;
  v["local_host"] = info.local_host;
  v["p2p_status"] = std::string(to_text(info.p2p_status));
  // The optional members are written only when they hold a value, so an absent port or IP is left
  // out rather than written as null.
  if (info.p2p_port) v["p2p_port"] = *info.p2p_port;
  if (info.p2p_ip) v["p2p_ip"] = *info.p2p_ip;
  return v;
}

nlohmann::ordered_json typed_array(const std::vector<TunnelInfo>& tunnels) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& t : tunnels) a.push_back(typed_value(t));
  return a;
}

}  // namespace

// The same members in a generic object, which keeps them in a std::map:
// ascending byte order.
nlohmann::json to_json_value(const TunnelInfo& info) { return nlohmann::json(typed_value(info)); }

std::string to_typed_json(const TunnelInfo& info) { return compact(typed_value(info)); }

std::string typed_json_array(const std::vector<TunnelInfo>& tunnels) { return compact(typed_array(tunnels)); }

void write_tunnel_list(nlohmann::ordered_json& reply, const std::vector<TunnelInfo>& tunnels) {
  reply["tunnels"] = typed_array(tunnels);
}

std::string compact(const nlohmann::json& value) {
  // An indent of -1 writes no newlines or spaces between tokens. The replace handler keeps dump
  // from throwing on bad UTF-8 in any string member.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vx::webui
