#pragma once
// The JSON of the local API without sockets: request bodies read with the
// one strict reader and its record rules, and the replies. Typed replies
// (status, version, ApiResponse) keep their declared member order; ad-hoc
// objects are written with their keys in ascending byte order at every
// level. Every reply is compact.
#include "orvelline-client/src/manager/tunnel_info.hpp"
#include "orvelline-client/src/webui/http_rules.hpp"
#include "orvelline-client/src/webui/tunnel_json.hpp"

#include "common/json/reader.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vx::webui {

// The body of POST /api/tunnels: an object, or an array of exactly these
// four values in this order.
struct AddTunnelRequest {
  std::string protocol;
  std::uint16_t local_port = 0;
  std::string local_host;  // "127.0.0.1" when absent (not when null)
  std::optional<std::string> subdomain;

  friend bool operator==(const AddTunnelRequest&, const AddTunnelRequest&) = default;
};

// Reads a JSON request body in two steps: a body that is not one well-formed
// JSON document is refused with 400 "Failed to parse the request body as
// JSON: ..."; then `read` maps it onto the record, and a json::Error it
// throws is refused with 422 "Failed to deserialize the JSON body into the
// target type: ...". Nothing means the body was taken.
std::optional<Reply> read_json_body(std::string_view body, const std::function<void(json::Reader&)>& read);

// Reads one field's value inside `read`; an error is prefixed with where it
// is ("local_port: invalid type: ..." in the object form, "[1]: ..." in the
// array form).
template <typename T>
void read_named_field(json::Reader& r, std::string_view where, T& out);

std::variant<AddTunnelRequest, Reply> read_add_tunnel(std::string_view body);

// --- replies

// {"has_api_key":..,"connected":..,"tunnels":[..],"server_addr":..,"version":..}
std::string status_json(bool has_api_key, bool connected, const std::vector<manager::TunnelInfo>& tunnels,
                        std::string_view server_addr);

// {"current":..,"latest":..,"update_available":..,"download_url":..}; latest
// and download_url null without a newer release.
struct NewerRelease {
  std::string latest;
  std::string download_url;
};
std::string version_json(const std::optional<NewerRelease>& newer);

// {"success":true}
std::string success_json();
// {"error":<text>,"success":false}
std::string failure_json(std::string_view error);
// {"message":<text>,"success":true}
std::string message_json(std::string_view message);
// {"success":true,"tunnel":<the record's value form>}
std::string tunnel_added_json(const manager::TunnelInfo& tunnel);

}  // namespace vx::webui
