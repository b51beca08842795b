/*
 * Handles saved tunnel configurations for the local API without sockets. It reads the save and
 * start request bodies through read_json_body and read_named_field, makes random ids, and removes
 * and selects configurations by id. Its replies are written as nlohmann::json objects, whose keys
 * come out sorted.
 */
#include "orvelline-client/src/webui/configs.hpp"

#include "common/json/record.hpp"
#include "orvelline-client/src/webui/api_json.hpp"
#include "common/error.hpp"
#include "platform/os.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace vx::webui {


std::variant<SaveConfigRequest, Reply> read_save_config(std::string_view body) {
  static constexpr json::Field kFields[] = {
      {"name"}, {"protocol"}, {"local_port"}, {"local_host", false}, {"subdomain", false}};
  SaveConfigRequest q;
  q.local_host = default_local_host();
  // Both forms share this, so the array element at index f fills the same member as the object's
  // field f.
  auto field = [&](json::Reader& r, std::size_t f, const std::string& where) {
    if (f == 0) read_named_field(r, where, q.name);
    if (f == 1) read_named_field(r, where, q.protocol);
    if (f == 2) read_named_field(r, where, q.local_port);
    if (f == 3) read_named_field(r, where, q.local_host);
    if (f == 4) read_named_field(r, where, q.subdomain);
  };
  auto refused = read_json_body(body, [&](json::Reader& r) {
    // The object form goes through the record reader; the array form is counted by hand so that
    // its length error can name the first missing element.
    if (r.peek() != json::Kind::Array) {
      json::read_record(r, "SaveConfigRequest", kFields,
                        [&](std::size_t f) { field(r, f, std::string(kFields[f].name)); });
      return;
    }
    r.begin_array();
    std::size_t count = 0;
    while (r.next_element()) {
      // Elements past the fifth are skipped but still counted, so seven elements give "invalid
      // length 7".
      if (count < 5) {
        field(r, count, "[" + std::to_string(count) + "]");
      } else {
        r.skip_value();
      }
      ++count;
    }
    // The first field that is missing names the length; local_host has a default.
    const std::size_t missing = count == 3 ? 4 : count;
    // For example, ["a","tcp",80] gives count 3 and missing 4 and is refused, while ["a","tcp"]
    // gives count 2 and "invalid length 2".
    if (count != 5) {
      r.fail("invalid length " + std::to_string(missing) + ", expected struct SaveConfigRequest with 5 elements");
    }
  });
  if (refused) return std::move(*refused);
  return q;
}

std::variant<std::vector<std::string>, Reply> read_start_configs(std::string_view body) {
  static constexpr json::Field kFields[] = {{"config_ids"}};
  std::vector<std::string> ids;
  auto refused = read_json_body(body, [&](json::Reader& r) {
    // This only changes the error prefix: "[0]" for the [[...]] form and "config_ids" for the
    // object form.
    const bool array_form = r.peek() == json::Kind::Array;
    json::read_record(r, "StartConfigsRequest", kFields,
                      [&](std::size_t) { read_named_field(r, array_form ? "[0]" : "config_ids", ids); });
  });
  if (refused) return std::move(*refused);
  return ids;
}

std::string new_config_id() {
  // Sixteen random bytes; fixing the high nibble of byte 6 and the top two bits of byte 8 leaves
  // 122 random bits.
  std::array<unsigned char, 16> b{};
  if (!os::random_bytes(b.data(), b.size())) throw Error("the random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 split the 16 bytes into groups of 4, 2, 2, 2 and 6, which
    // is 8-4-4-4-12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 0x0f];
  }
  return id;
}

std::size_t remove_config_by_id(std::vector<SavedTunnelConfig>& configs, std::string_view id) {
  const std::size_t before = configs.size();
  std::erase_if(configs, [&](const SavedTunnelConfig& c) { return c.id == id; });
  // Zero tells the caller that no configuration had that id.
  return before - configs.size();
}

std::vector<SavedTunnelConfig> select_configs_by_ids(const std::vector<SavedTunnelConfig>& configs,
                                                     const std::vector<std::string>& ids) {
  std::vector<SavedTunnelConfig> selected;
  // Walking the configurations rather than the ids keeps file order, and an id repeated in ids
  // still selects its configuration once.
  for (const auto& c : configs) {
    if (std::find(ids.begin(), ids.end(), c.id) != ids.end()) selected.push_back(c);
  }
  return selected;
}

std::string configs_json(const std::vector<SavedTunnelConfig>& configs) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : configs) list.push_back(saved_config_to_json(c));
  nlohmann::json v = nlohmann::json::object();
  v["configs"] = std::move(list);
  return compact(v);
}

std::string config_saved_json(const SavedTunnelConfig& config) {
  nlohmann::json v = nlohmann::json::object();
  v["config"] = saved_config_to_json(config);
  v["success"] = true;
  return compact(v);
}

std::string start_json(const std::vector<std::string>& errors, const std::vector<StartedTunnel>& tunnels) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& t : tunnels) {
    nlohmann::json e = nlohmann::json::object();
    e["config_name"] = t.config_name;
    e["tunnel"] = to_json_value(t.tunnel);
    list.push_back(std::move(e));
  }
  nlohmann::json v = nlohmann::json::object();
  v["errors"] = errors;
  // Tunnels that did start are listed even when some configurations failed, so success false can
  // come with a non-empty tunnels list.
  v["success"] = errors.empty();
  v["tunnels"] = std::move(list);
  return compact(v);
}

}  // namespace vx::webui
