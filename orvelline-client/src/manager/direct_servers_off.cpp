// The manager options of a build without the direct-path servers (and
// without NAT traversal): EnableP2p answers "direct path not available in
// this build" and no tunnel tries the direct path by itself.
#include "orvelline-client/src/manager/direct_servers.hpp"

namespace vx::manager {

DirectPathFactory program_direct_path(boost::asio::any_io_executor) { return nullptr; }

ManagerOptions program_options(boost::asio::any_io_executor) { return default_options(); }

}  // namespace vx::manager
