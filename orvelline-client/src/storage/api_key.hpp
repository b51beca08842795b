#pragma once
// The user's API key. It is held in this type wherever it lives longer than
// a call (loaded from credentials.json, in command mode, in the web UI), so
// that no log line, message or debug print can show it: every formatting of
// the type (fmt, ostream, test printers) gives the mask. Only reveal() gives
// the key, for the gateway's AuthRequest and for credentials.json.
#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace vx {

class ApiKey {
 public:
  // What every formatting of a key shows.
  static constexpr std::string_view kMask = "<redacted>";

  ApiKey() = default;
  explicit ApiKey(std::string value) : value_(std::move(value)) {}

  const std::string& reveal() const noexcept { return value_; }

  friend bool operator==(const ApiKey&, const ApiKey&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ApiKey&) { return os << kMask; }

 private:
  std::string value_;
};

}  // namespace vx

template <>
struct fmt::formatter<vx::ApiKey> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const vx::ApiKey&, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(vx::ApiKey::kMask, ctx);
  }
};
