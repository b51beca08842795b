#pragma once
// Saved tunnel configurations in the local API, without sockets: the two
// request bodies, new ids, the selection rules and the replies (ad-hoc
// objects, keys in ascending byte order at every level).
#include "orvelline-client/src/manager/tunnel_info.hpp"
#include "orvelline-client/src/storage/storage.hpp"
#include "orvelline-client/src/webui/http_rules.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vx::webui {

// The body of POST /api/configs and PUT /api/configs/:id: an object, or the
// array [name, protocol, local_port, local_host, subdomain].
struct SaveConfigRequest {
  std::string name;
  std::string protocol;
  std::uint16_t local_port = 0;
  std::string local_host;  // "127.0.0.1" when absent (not when null)
  std::optional<std::string> subdomain;

  friend bool operator==(const SaveConfigRequest&, const SaveConfigRequest&) = default;
};

// Array form: a missing name, protocol or local_port is "invalid length 0",
// 1 or 2; three or four elements are "invalid length 4" (the default of
// local_host does not make four elements enough); more than five are
// refused with their count. Each "..., expected struct SaveConfigRequest
// with 5 elements".
std::variant<SaveConfigRequest, Reply> read_save_config(std::string_view body);

// The body of POST /api/configs/start: {"config_ids":[...]} or [[...]].
std::variant<std::vector<std::string>, Reply> read_start_configs(std::string_view body);

// A version-4 UUID from the system's cryptographic random source, in
// lower-case hexadecimal groups of 8-4-4-4-12.
std::string new_config_id();

// Removes every configuration whose id is `id` byte for byte; the rest keep
// their order. Returns how many were removed.
std::size_t remove_config_by_id(std::vector<SavedTunnelConfig>& configs, std::string_view id);

// The configurations whose id is one of `ids`, in file order, each at most once.
std::vector<SavedTunnelConfig> select_configs_by_ids(const std::vector<SavedTunnelConfig>& configs,
                                                     const std::vector<std::string>& ids);

// {"configs":[...]}
std::string configs_json(const std::vector<SavedTunnelConfig>& configs);
// {"config":{...},"success":true}
std::string config_saved_json(const SavedTunnelConfig& config);

// One started configuration of the start reply.
struct StartedTunnel {
  std::string config_name;
  manager::TunnelInfo tunnel;
};
// {"errors":[...],"success":<errors empty>,"tunnels":[{"config_name":..,"tunnel":{..}}]}
std::string start_json(const std::vector<std::string>& errors, const std::vector<StartedTunnel>& tunnels);

}  // namespace vx::webui
