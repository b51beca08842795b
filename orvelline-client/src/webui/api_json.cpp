/*
 * Reads the local API's JSON request bodies and writes its JSON replies. read_json_body checks a
 * body twice: once for syntax, and once against a record's fields through read_named_field, which
 * prefixes each error with the field's name or array index as field_place gives it. Replies built
 * on nlohmann::ordered_json keep the order their keys are set in, while those built on
 * nlohmann::json come out with sorted keys.
 */
#include "orvelline-client/src/webui/api_json.hpp"

#include "common/json/record.hpp"
#include "build_config.hpp"
#include "orvelline-client/src/storage/storage.hpp"

#include <nlohmann/json.hpp>

namespace vx::webui {


// The first pass only skips one whole value and checks that nothing follows it, so a syntax error
// anywhere in the body gets 400 even when the mapping pass would have failed earlier on a field's
// type.
std::optional<Reply> read_json_body(std::string_view body, const std::function<void(json::Reader&)>& read) {
  try {
    json::Reader syntax(body);
    syntax.skip_value();
    syntax.finish();
  } catch (const json::Error& e) {
    return text_reply(400, std::string("Failed to parse the request body as JSON: ") + e.what());
  }
  try {
    json::Reader r(body);
    read(r);
    r.finish();
  } catch (const json::Error& e) {
    return text_reply(422, std::string("Failed to deserialize the JSON body into the target type: ") + e.what());
  }
  return std::nullopt;
}

template <typename T>
void read_named_field(json::Reader& r, std::string_view where, T& out) {
  try {
    json::read_field(r, out);
  } catch (const json::Error& e) {
    throw json::Error(std::string(where) + ": " + e.what());
  }
}

// The template is defined here rather than in the header, so each value type read from other files
// needs its own instantiation; these four cover the string, port, optional string and string list
// fields.
template void read_named_field(json::Reader&, std::string_view, std::string&);
template void read_named_field(json::Reader&, std::string_view, std::uint16_t&);
template void read_named_field(json::Reader&, std::string_view, std::optional<std::string>&);
template void read_named_field(json::Reader&, std::string_view, std::vector<std::string>&);

namespace {

// Where a field's value stands: its name in an object, its index in an array.
std::string field_place(bool array_form, std::size_t index, std::string_view name) {
  if (array_form) return "[" + std::to_string(index) + "]";
  return std::string(name);
}

}  // namespace

std::variant<AddTunnelRequest, Reply> read_add_tunnel(std::string_view body) {
  static constexpr json::Field kFields[] = {
      {"protocol"}, {"local_port"}, {"local_host", false}, {"subdomain", false}};
  AddTunnelRequest q;
  // Set before reading, so an absent local_host keeps the default and a present one overwrites it.
  q.local_host = default_local_host();
  auto refused = read_json_body(body, [&](json::Reader& r) {
    // This only decides how errors are named: field 1 fails as "[1]: ..." in the array form and as
    // "local_port: ..." in the object form.
    const bool array_form = r.peek() == json::Kind::Array;
    json::read_record(r, "AddTunnelRequest", kFields, [&](std::size_t f) {
      const std::string where = field_place(array_form, f, kFields[f].name);
      if (f == 0) read_named_field(r, where, q.protocol);
      if (f == 1) read_named_field(r, where, q.local_port);
      if (f == 2) read_named_field(r, where, q.local_host);
      if (f == 3) read_named_field(r, where, q.subdomain);
    });
  });
  if (refused) return std::move(*refused);
  return q;
}

std::string status_json(bool has_api_key, bool connected, const std::vector<manager::TunnelInfo>& tunnels,
                        std::string_view server_addr) {
  // ordered_json keeps insertion order, so the reply keeps the declared order has_api_key,
  // connected, tunnels, server_addr, version.
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["has_api_key"] = has_api_key;
  v["connected"] = connected;
  write_tunnel_list(v, tunnels);
  v["server_addr"] = std::string(server_addr);
  v["version"] = build::kClientVersion;
  return compact(v);
}

std::string version_json(const std::optional<NewerRelease>& newer) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["current"] = build::kClientVersion;
  v["latest"] = newer ? nlohmann::ordered_json(newer->latest) : nlohmann::ordered_json(nullptr);
  v["update_available"] = newer.has_value();
  v["download_url"] = newer ? nlohmann::ordered_json(newer->download_url) : nlohmann::ordered_json(nullptr);
  return compact(v);
}

std::string success_json() { return "{\"success\":true}"; }

std::string failure_json(std::string_view error) {
  // A plain json object sorts its keys, so "error" comes before "success" whatever order they are
  // set in.
  nlohmann::json v = nlohmann::json::object();
  v["error"] = std::string(error);
  v["success"] = false;
  return compact(v);
}

std::string message_json(std::string_view message) {
  nlohmann::json v = nlohmann::json::object();
  v["message"] = std::string(message);
  v["success"] = true;
  return compact(v);
}

std::string tunnel_added_json(const manager::TunnelInfo& tunnel) {
  nlohmann::json v = nlohmann::json::object();
  v["success"] = true;
  v["tunnel"] = to_json_value(tunnel);
  return compact(v);
}

}  // namespace vx::webui
