/*
 * Converts times to local broken-down form with each platform's reentrant call, and formats the
 * current time of day as text.
 */
#include "platform/local_time.hpp"

namespace vx::local_time {

std::tm at(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

std::string clock_now() {
  const std::tm tm = at(std::time(nullptr));
  char buf[16];
  const std::size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace vx::local_time
