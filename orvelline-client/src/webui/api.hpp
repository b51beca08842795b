#pragma once
// The endpoints of the local API. Each request has passed the rules of
// http_rules.hpp (Host, Origin, route, path parameter, content type, body
// size) before it gets here; every reply from here on has status 200 and a
// JSON body, failures included, except the body refusals of api_json.hpp
// and the page.
//
// Lock holding: status copies the manager handle under the state's lock
// and asks it for its tunnels without the lock; connect holds the lock for
// the whole gateway connect, bounded at `connect_limit`; every other
// endpoint holds it only to copy or swap a value.
#include "orvelline-client/src/webui/http_rules.hpp"
#include "orvelline-client/src/webui/login_endpoint.hpp"
#include "orvelline-client/src/webui/ui_state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace vx::webui {

struct ApiLimits {
  // The gateway connect of the connect endpoint; then "timed out connecting
  // to the gateway". A gateway that accepts TCP and never answers would
  // otherwise hold the lock, every locking endpoint and Ctrl+C for ever.
  std::chrono::milliseconds connect{15000};
};

inline constexpr std::string_view kConnectTimedOut = "timed out connecting to the gateway";

class Api {
 public:
  // `io` is the I/O worker the endpoints run on; `blocking` runs file steps
  // (the stored key, tunnels.json) off it.
  Api(SharedUiState state, boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
      ApiLimits limits = {});

  // Runs the endpoint of `route` with the request body (JSON endpoints only)
  // and the request's head (the page, the file fallback and the login read
  // its target and Accept field).
  boost::asio::awaitable<Reply> handle(Route route, std::string body, RequestHead head = {});

  const SharedUiState& state() const noexcept { return state_; }

 private:
  boost::asio::awaitable<Reply> status();
  boost::asio::awaitable<Reply> connect();
  boost::asio::awaitable<Reply> add_tunnel(std::string body);
  boost::asio::awaitable<Reply> remove_tunnel(std::string id);
  boost::asio::awaitable<Reply> enable_p2p(std::string id);
  boost::asio::awaitable<Reply> disconnect();
  boost::asio::awaitable<Reply> logout();
  boost::asio::awaitable<Reply> version();
  // Saved configurations: GET, POST, PUT and DELETE of /api/configs and the
  // start of a selection.
  boost::asio::awaitable<Reply> list_configs();
  boost::asio::awaitable<Reply> save_config(std::string body);
  boost::asio::awaitable<Reply> update_config(std::string id, std::string body);
  boost::asio::awaitable<Reply> delete_config(std::string id);
  boost::asio::awaitable<Reply> start_configs(std::string body);
  // Runs `op` with `id` on a copy of the manager handle: {"success":true},
  // its error's text, or "Not connected to server" without a handle.
  using TunnelOperation = boost::asio::awaitable<void> (manager::TunnelManager::*)(std::string) const;
  boost::asio::awaitable<Reply> on_manager(TunnelOperation op, std::string id);
  // The gateway connect with the state's lock held (`s` has the key): the
  // new manager is stored, or the error's text returned.
  boost::asio::awaitable<std::optional<std::string>> connect_held(UiState& s);
  // A copy of the manager handle, or nothing when none is held.
  boost::asio::awaitable<std::optional<manager::TunnelManager>> manager_copy();

  SharedUiState state_;
  boost::asio::any_io_executor blocking_;
  ApiLimits limits_;
  // Serialises the read-change-write of tunnels.json by POST, PUT and
  // DELETE (never the state's lock); GET and start read without it.
  FifoLock configs_lock_;
  LoginEndpoints login_;
};

// The gateway connect of web UI mode: TunnelManager::connect with
// `options`, within `limit`. Throws the connect's error, or vx::Error
// kConnectTimedOut when the limit passes first; the connect is then
// cancelled and leaves no manager behind.
boost::asio::awaitable<manager::TunnelManager> connect_within(std::string server, ApiKey key,
                                                              manager::ManagerOptions options,
                                                              std::chrono::milliseconds limit);

// The manager's disconnect, abandoned after `limit` (false then).
boost::asio::awaitable<bool> disconnect_within(manager::TunnelManager manager, std::chrono::milliseconds limit);


}  // namespace vx::webui
