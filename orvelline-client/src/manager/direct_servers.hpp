#pragma once
// The program's own direct path for the manager: the certificate cache,
// run on the blocking pool, and the HTTPS and HTTP/3 servers, run on the
// manager's loop; and the manager options of web UI mode, which add the real
// NAT traversal. A build without the direct-path servers compiles
// direct_servers_off.cpp in place of direct_servers.cpp (no direct path, no
// NAT traversal).
#include <boost/asio/any_io_executor.hpp>

#include "orvelline-client/src/manager/direct_path.hpp"
#include "orvelline-client/src/manager/tunnel_manager.hpp"

namespace vx::manager {

// The DirectPath of the program; cache files are read and written on `blocking`.
DirectPathFactory program_direct_path(boost::asio::any_io_executor blocking);

// default_options() with the real NAT traversal (name lookups on
// `blocking`) and program_direct_path(blocking).
ManagerOptions program_options(boost::asio::any_io_executor blocking);

}  // namespace vx::manager
