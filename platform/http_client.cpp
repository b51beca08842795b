// What both HTTP clients share: address steps that need no network.
#include "platform/http_client.hpp"

#include "common/ascii.hpp"

namespace vx::http {
namespace {

// The end of "scheme://authority" in an absolute address, or npos.
std::size_t origin_end(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string_view::npos;
  for (std::size_t i = 0; i < sep; ++i) {
    const char c = url[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::string_view::npos;
  }
  const auto end = url.find_first_of("/?#", sep + 3);
  return end == std::string_view::npos ? url.size() : end;
}

}  // namespace

bool is_https(std::string_view url) { return ascii::starts_with_nocase(url, "https:"); }

std::string resolve_location(std::string_view base, std::string_view location) {
  const std::size_t base_origin = origin_end(base);
  if (base_origin == std::string_view::npos) return {};
  if (const auto hash = location.find('#'); hash != std::string_view::npos) location = location.substr(0, hash);
  if (origin_end(location) != std::string_view::npos) return std::string(location);
  if (location.substr(0, 2) == "//") return std::string(base.substr(0, base.find("://") + 1)) + std::string(location);
  const std::string origin(base.substr(0, base_origin));
  if (!location.empty() && location.front() == '/') return origin + std::string(location);
  // Relative to the base's folder (its path up to the last '/', the query dropped).
  std::string_view path = base.substr(base_origin);
  path = path.substr(0, path.find_first_of("?#"));
  if (location.empty()) return origin + std::string(path.empty() ? "/" : path);
  if (location.front() == '?') return origin + std::string(path.empty() ? "/" : path) + std::string(location);
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash + 1));
  return origin + folder + std::string(location);
}

}  // namespace vx::http
