#pragma once
// Settings shared by the parts of the self-update.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace vx::update_detail {

using namespace std::chrono_literals;

inline constexpr std::string_view kLogTarget = "velmorix::update";
inline constexpr std::string_view kVersionPath = "/api/v1/client/version";
inline constexpr std::string_view kReleasePath = "/velmorix-releases/cli/latest";

// Development and test settings: the port of the service's web address
// (default 443) and the release storage folder (default: the build setting).
inline constexpr const char* kWebPortEnv = "VELMORIX_WEB_API_PORT";
inline constexpr const char* kReleaseBaseEnv = "VELMORIX_RELEASE_BASE_URL";

inline constexpr auto kCheckLimit = 5s;
inline constexpr auto kBackgroundLimit = 3s;
inline constexpr auto kMetadataLimit = 10s;
inline constexpr auto kDownloadLimit = 120s;
inline constexpr std::uint64_t kMaxMetadataBytes = 1024 * 1024;

inline std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v && *v) return std::string(v);
  return std::nullopt;
}

}  // namespace vx::update_detail
