#pragma once
// The manager's loop: owns the session and the tunnel table, serves the
// handle's commands, the gateway's control messages and its streams, one at
// a time. Started by TunnelManager::connect.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "orvelline-client/src/manager/tunnel_manager.hpp"
#include "orvelline-protocol/src/session.hpp"

namespace vx::manager {

// Runs until Disconnect, until every handle is gone or until the gateway
// connection ends; then closes `commands`. Must run on a serial executor.
// Never throws.
boost::asio::awaitable<void> run_event_loop(orvelline::Session session, ManagerOptions options,
                                            std::shared_ptr<TunnelManager::CommandChannel> commands);

}  // namespace vx::manager
