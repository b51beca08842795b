// The process-wide TLS defaults where the system's own HTTPS client does TLS
// (a Windows build without the direct path, so without OpenSSL): nothing to
// load or check, only the once-only rule.
#include "platform/tls.hpp"

#include <atomic>

namespace vx::tls {
namespace {
std::atomic<bool> g_installed{false};
}  // namespace

bool install_default_provider() { return !g_installed.exchange(true); }

bool default_provider_installed() { return g_installed.load(); }

}  // namespace vx::tls
