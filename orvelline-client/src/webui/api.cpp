#include "orvelline-client/src/webui/api.hpp"

#include "orvelline-client/src/nat/handover.hpp"
#include "orvelline-client/src/storage/storage.hpp"
#include "orvelline-client/src/update/update.hpp"
#include "orvelline-client/src/webui/api_json.hpp"
#include "orvelline-client/src/webui/page/static_files.hpp"
#include "platform/error.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>
#include <variant>

namespace vx::webui {
namespace {

namespace asio = boost::asio;
using manager::TunnelManager;

constexpr std::string_view kNotLoggedIn = "Not logged in. Please provide an API key first.";
constexpr std::string_view kNotConnected = "Not connected to server";

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The connect as a branch of a race: it never throws, so that its failure
// ends the race at once instead of waiting for the timer. (A struct: the
// race's operator would merge a variant's alternatives into its own.)
struct ConnectOutcome {
  std::variant<TunnelManager, std::exception_ptr> value;
};

asio::awaitable<ConnectOutcome> connect_outcome(std::string server, ApiKey key) {
  manager::ManagerOptions options = manager::default_options();
  options.nat_traversal = nullptr;  // no direct path yet
  try {
    TunnelManager m = co_await TunnelManager::connect(std::move(server), std::move(key), std::move(options));
    co_return ConnectOutcome{std::move(m)};
  } catch (...) {
    co_return ConnectOutcome{std::current_exception()};
  }
}

asio::awaitable<bool> disconnected(TunnelManager manager) {
  co_await manager.disconnect();
  co_return true;
}

std::string message_of(const std::exception_ptr& e) { return Error::from(e).message(); }

Reply failure(std::string_view text) { return json_reply(failure_json(text)); }

}  // namespace

asio::awaitable<TunnelManager> connect_within(std::string server, ApiKey key, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (connect_outcome(std::move(server), std::move(key)) || sleep_for(limit));
  if (raced.index() == 1) throw Error(std::string(kConnectTimedOut));
  ConnectOutcome outcome = std::move(std::get<0>(raced));
  if (auto* e = std::get_if<std::exception_ptr>(&outcome.value)) std::rethrow_exception(*e);
  co_return std::move(std::get<TunnelManager>(outcome.value));
}

asio::awaitable<bool> disconnect_within(TunnelManager manager, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (disconnected(std::move(manager)) || sleep_for(limit));
  co_return raced.index() == 0;
}

Api::Api(SharedUiState state, asio::any_io_executor blocking, ApiLimits limits)
    : state_(std::move(state)), blocking_(std::move(blocking)), limits_(limits), login_(state_, blocking_) {}

asio::awaitable<Reply> Api::handle(Route route, std::string body, RequestHead head) {
  switch (route.endpoint) {
    case Endpoint::Index:
      co_return to_reply(page::index_reply());
    case Endpoint::Status:
      co_return co_await status();
    case Endpoint::Connect:
      co_return co_await connect();
    case Endpoint::AddTunnel:
      co_return co_await add_tunnel(std::move(body));
    case Endpoint::RemoveTunnel:
      co_return co_await remove_tunnel(std::move(route.id));
    case Endpoint::EnableP2p:
      co_return co_await enable_p2p(std::move(route.id));
    case Endpoint::Disconnect:
      co_return co_await disconnect();
    case Endpoint::Logout:
      co_return co_await logout();
    case Endpoint::Version:
      co_return co_await version();
    case Endpoint::AuthStart:
      co_return to_reply(login_.start());
    case Endpoint::AuthCallback:
      co_return to_reply(co_await login_.callback(std::move(head.target), std::move(head.accept)));
    case Endpoint::Fallback:
      break;
  }
  co_return to_reply(page::static_reply(head.target));
}

asio::awaitable<std::optional<TunnelManager>> Api::manager_copy() {
  auto s = co_await state_.lock();
  co_return s->manager;
}

asio::awaitable<Reply> Api::status() {
  auto s = co_await state_.lock();
  const bool has_key = s->api_key.has_value();
  const std::string server = s->server_addr;
  std::optional<TunnelManager> m;
  if (s->manager && !s->manager->is_closed()) m = s->manager;
  s.unlock();

  bool connected = false;
  std::vector<manager::TunnelInfo> tunnels;
  if (m) {
    try {
      tunnels = co_await m->list_tunnels();
      connected = true;
    } catch (const std::exception&) {
      // The manager has ended meanwhile: not connected.
    }
  }
  co_return json_reply(status_json(has_key, connected, tunnels, server));
}

asio::awaitable<Reply> Api::connect() {
  auto s = co_await state_.lock();
  if (!s->api_key) co_return failure(kNotLoggedIn);
  // A manager whose loop has ended (the connection was lost) counts as none.
  if (s->manager && !s->manager->is_closed()) co_return json_reply(message_json("Already connected"));
  std::string server = s->server_addr;
  ApiKey key = *s->api_key;
  std::exception_ptr failed;
  try {
    TunnelManager m = co_await connect_within(std::move(server), std::move(key), limits_.connect);
    s->manager = std::move(m);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) co_return failure(message_of(failed));
  co_return json_reply(success_json());
}

asio::awaitable<Reply> Api::add_tunnel(std::string body) {
  auto request = read_add_tunnel(body);
  if (auto* refused = std::get_if<Reply>(&request)) co_return std::move(*refused);
  AddTunnelRequest q = std::move(std::get<AddTunnelRequest>(request));
  std::optional<TunnelManager> m = co_await manager_copy();
  if (!m) co_return failure(kNotConnected);
  std::exception_ptr failed;
  try {
    manager::TunnelInfo info =
        co_await m->add_tunnel(std::move(q.protocol), q.local_port, std::move(q.local_host), std::move(q.subdomain));
    co_return json_reply(tunnel_added_json(info));
  } catch (...) {
    failed = std::current_exception();
  }
  co_return failure(message_of(failed));
}

asio::awaitable<Reply> Api::on_manager(TunnelOperation op, std::string id) {
  std::optional<TunnelManager> m = co_await manager_copy();
  if (!m) co_return failure(kNotConnected);
  std::exception_ptr failed;
  try {
    co_await ((*m).*op)(std::move(id));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) co_return failure(message_of(failed));
  co_return json_reply(success_json());
}

asio::awaitable<Reply> Api::remove_tunnel(std::string id) {
  co_return co_await on_manager(&TunnelManager::remove_tunnel, std::move(id));
}

asio::awaitable<Reply> Api::enable_p2p(std::string id) {
  co_return co_await on_manager(&TunnelManager::enable_p2p, std::move(id));
}

asio::awaitable<Reply> Api::disconnect() {
  auto s = co_await state_.lock();
  std::optional<TunnelManager> m = std::exchange(s->manager, std::nullopt);
  s.unlock();
  if (m) co_await m->disconnect();
  co_return json_reply(success_json());
}

asio::awaitable<Reply> Api::logout() {
  auto s = co_await state_.lock();
  s->api_key.reset();
  std::optional<TunnelManager> m = std::exchange(s->manager, std::nullopt);
  s.unlock();
  if (m) co_await m->disconnect();
  try {
    auto remove = [] {
      delete_api_key();
      return true;
    };
    co_await nat::on_pool(blocking_, std::move(remove));
  } catch (const std::exception&) {
    // A key file that cannot be removed still ends the session here.
  }
  co_return json_reply(success_json());
}

asio::awaitable<Reply> Api::version() {
  auto s = co_await state_.lock();
  std::string server = s->server_addr;
  s.unlock();
  std::optional<NewerRelease> newer;
  try {
    if (auto info = co_await background_update_check(std::move(server))) {
      newer = NewerRelease{info->latest, info->download_url};
    }
  } catch (const std::exception&) {
  }
  co_return json_reply(version_json(newer));
}

}  // namespace vx::webui
