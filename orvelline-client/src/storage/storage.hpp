#pragma once
// The program's two small per-user files in the configuration folder:
// credentials.json (the stored API key) and tunnels.json (the saved tunnel
// configurations). Every function touches the file system directly, keeps
// nothing between calls and throws vx::Error on failure; files are replaced
// atomically (temporary file, flush to disk, rename), so a failed write never
// leaves a truncated file behind.
#include <nlohmann/json_fwd.hpp>

#include "orvelline-client/src/storage/api_key.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// One saved tunnel configuration; members in the order of tunnels.json.
struct SavedTunnelConfig {
  std::string id;
  std::string name;
  std::string protocol;
  std::uint16_t local_port = 0;
  std::string local_host;
  std::optional<std::string> subdomain;

  bool operator==(const SavedTunnelConfig&) const = default;
};

inline constexpr std::string_view kNoApiKeyMessage = "No API key found. Run 'velmorix login' to authenticate.";

// The configuration folder, created (mode 0700 for new folders) with any
// missing parents. Errors: "failed to find config directory"; the file
// system's error when it cannot be created.
std::filesystem::path config_dir();

// The stored key exactly as saved. Errors: kNoApiKeyMessage over the file
// system's error (missing, unreadable or not UTF-8); the JSON reader's error;
// "invalid credentials file" (not an object with a string "api_key").
ApiKey load_api_key();

// Writes credentials.json (mode 0600, folder mode 0700).
void save_api_key(std::string_view key);

// Removes credentials.json; succeeds when there is none.
void delete_api_key();

// The saved configurations in file order; empty when tunnels.json does not
// exist. Errors: the file system's error; the JSON reader's error (naming
// line and column).
std::vector<SavedTunnelConfig> load_saved_configs();

// Rewrites tunnels.json whole from `configs`.
void save_saved_configs(const std::vector<SavedTunnelConfig>& configs);

// The object form the web API sends (members ordered by name).
nlohmann::json saved_config_to_json(const SavedTunnelConfig& config);

// Default local host of the web API's request bodies: "127.0.0.1".
std::string default_local_host();

// The file formats, exposed for tests and tools.
std::string credentials_text(std::string_view key);
std::string saved_configs_text(const std::vector<SavedTunnelConfig>& configs);
std::vector<SavedTunnelConfig> parse_saved_configs(std::string_view text);
// The "api_key" of a credentials.json text (errors as load_api_key after reading).
std::string parse_credentials(std::string_view text);

}  // namespace vx
