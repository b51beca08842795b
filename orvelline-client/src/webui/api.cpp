/*
 * Serves the web UI's endpoints. handle dispatches each route to a method that works with the
 * shared UI state (key, server address, tunnel manager) under its lock, calls the tunnel manager,
 * or edits tunnels.json on the blocking pool. Adding, removing and enabling P2P work on a copy of
 * the manager taken under the lock, and they run after the lock is released. connect_within and
 * disconnect_within race the manager's connect and disconnect against a timer. configs_lock_
 * serializes saved-configuration changes so that each read-modify-write finishes before the next
 * begins. Their outcomes become replies through change_reply.
 */
#include "orvelline-client/src/webui/api.hpp"

#include "common/handover.hpp"
#include "orvelline-client/src/manager/direct_servers.hpp"
#include "orvelline-client/src/storage/storage.hpp"
#include "orvelline-client/src/update/update.hpp"
#include "orvelline-client/src/webui/api_json.hpp"
#include "orvelline-client/src/webui/configs.hpp"
#include "orvelline-client/src/webui/page/static_files.hpp"
#include "common/error.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

namespace vx::webui {
namespace {

namespace asio = boost::asio;
using manager::TunnelManager;

constexpr std::string_view kNotLoggedIn = "Not logged in. Please provide an API key first.";
constexpr std::string_view kNotConnected = "Not connected to server";

// The timer branch of the races below; it completes after d.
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

// Any exception is kept as an exception_ptr, so connect_within can rethrow it after the race with
// its type and message intact.
asio::awaitable<ConnectOutcome> connect_outcome(std::string server, ApiKey key, manager::ManagerOptions options) {
  try {
    TunnelManager m = co_await TunnelManager::connect(std::move(server), std::move(key), std::move(options));
    co_return ConnectOutcome{std::move(m)};
  } catch (...) {
    co_return ConnectOutcome{std::current_exception()};
  }
}

// Returns a value so the race can tell, by index 0, that the disconnect finished first.
asio::awaitable<bool> disconnected(TunnelManager manager) {
  co_await manager.disconnect();
  co_return true;
}

std::string message_of(const std::exception_ptr& e) { return Error::from(e).message(); }

Reply failure(std::string_view text) { return json_reply(failure_json(text)); }

constexpr std::string_view kConfigNotFound = "Config not found";

// What one change of tunnels.json came to. Built on the blocking pool.
struct ConfigChange {
  // Done is the default, so ConfigChange{} means success with nothing to return.
  enum class Kind { Done, NotFound, Failed } kind = Kind::Done;
  std::string error;                      // Failed: the message after "Failed to save: "
  // Set only by POST, whose reply carries the new configuration.
  std::optional<SavedTunnelConfig> saved;  // POST: the new configuration
};

// The list for PUT and DELETE: an unreadable file counts as empty.
std::vector<SavedTunnelConfig> configs_or_empty() {
  // Only std::exception is caught; anything else thrown propagates.
  try {
    return load_saved_configs();
  } catch (const std::exception&) {
    return {};
  }
}

// On success, returns `done` unchanged. If saving throws message M, it returns Failed carrying M,
// which change_reply turns into "Failed to save: M".
ConfigChange write_configs(const std::vector<SavedTunnelConfig>& configs, ConfigChange done) {
  try {
    save_saved_configs(configs);
  } catch (...) {
    return ConfigChange{ConfigChange::Kind::Failed, Error::from(std::current_exception()).message(), std::nullopt};
  }
  return done;
}

Reply change_reply(const ConfigChange& change) {
  switch (change.kind) {
    case ConfigChange::Kind::NotFound:
      return failure(kConfigNotFound);
    case ConfigChange::Kind::Failed:
      return failure("Failed to save: " + change.error);
    case ConfigChange::Kind::Done:
      break;
  }
  // A successful POST replies with the saved configuration; a successful PUT or DELETE replies
  // with plain success.
  if (change.saved) return json_reply(config_saved_json(*change.saved));
  return json_reply(success_json());
}

}  // namespace

// The || operator cancels whichever branch loses. Index 1 means the timer finished first, so a
// connect still pending after `limit` is abandoned and kConnectTimedOut is thrown. A failed
// connect finishes at once as index 0, holding its exception, which is rethrown.
asio::awaitable<TunnelManager> connect_within(std::string server, ApiKey key, manager::ManagerOptions options,
                                              std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (connect_outcome(std::move(server), std::move(key), std::move(options)) || sleep_for(limit));
  if (raced.index() == 1) throw Error(std::string(kConnectTimedOut));
  ConnectOutcome outcome = std::move(std::get<0>(raced));
  if (auto* e = std::get_if<std::exception_ptr>(&outcome.value)) std::rethrow_exception(*e);
  co_return std::move(std::get<TunnelManager>(outcome.value));
}

// Returns true when the disconnect finished within `limit`. Returns false when the timer won, in
// which case the disconnect is cancelled.
asio::awaitable<bool> disconnect_within(TunnelManager manager, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (disconnected(std::move(manager)) || sleep_for(limit));
  co_return raced.index() == 0;
}

// login_ is given the members state_ and blocking_, not the moved-from parameters, so those
// members must be declared before login_.
Api::Api(SharedUiState state, asio::any_io_executor io, asio::any_io_executor blocking, ApiLimits limits)
    : state_(std::move(state)),
      blocking_(std::move(blocking)),
      limits_(limits),
      configs_lock_(io),
      login_(state_, io, blocking_) {}

// Every Endpoint value returns from the switch except Fallback, which serves a static file chosen
// by the request target.
asio::awaitable<Reply> Api::handle(Route route, std::string body, RequestHead head) {
  switch (route.endpoint) {
    case Endpoint::Index:
      co_return page::index_reply();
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
    case Endpoint::ListConfigs:
      co_return co_await list_configs();
    case Endpoint::SaveConfig:
      co_return co_await save_config(std::move(body));
    case Endpoint::UpdateConfig:
      co_return co_await update_config(std::move(route.id), std::move(body));
    case Endpoint::DeleteConfig:
      co_return co_await delete_config(std::move(route.id));
    case Endpoint::StartConfigs:
      co_return co_await start_configs(std::move(body));
    case Endpoint::AuthStart:
      co_return login_.start();
    case Endpoint::AuthCallback:
      // Only its two clients reach the key and the window.
      if (auto refused = refuse_callback_client(head)) co_return std::move(*refused);
      co_return co_await login_.callback(std::move(head.target), std::move(head.accept));
    case Endpoint::Fallback:
      break;
  }
  co_return page::static_reply(head.target);
}

// The optional is copied under the lock, so callers can await manager work without holding the
// state lock.
asio::awaitable<std::optional<TunnelManager>> Api::manager_copy() {
  auto s = co_await state_.lock();
  co_return s->manager;
}

// The lock is released before list_tunnels, so a slow manager does not hold up other requests. A
// live manager whose listing fails is reported as not connected.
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

// The state lock is held across connect_held, so a second connect waits and then finds the new
// manager already in place instead of making another.
asio::awaitable<Reply> Api::connect() {
  auto s = co_await state_.lock();
  if (!s->api_key) co_return failure(kNotLoggedIn);
  // A manager whose loop has ended (the connection was lost) counts as none.
  if (s->manager && !s->manager->is_closed()) co_return json_reply(message_json("Already connected"));
  std::optional<std::string> failed = co_await connect_held(*s);
  if (failed) co_return failure(*failed);
  co_return json_reply(success_json());
}

// The caller must hold the state lock: s is the locked state. The manager is stored only on
// success; otherwise the failure's message is returned.
asio::awaitable<std::optional<std::string>> Api::connect_held(UiState& s) {
  std::string server = s.server_addr;
  ApiKey key = *s.api_key;
  std::exception_ptr failed;
  try {
    // The direct path: the real NAT traversal and the program's servers.
    manager::ManagerOptions options = manager::program_options(blocking_);
    TunnelManager m = co_await connect_within(std::move(server), std::move(key), std::move(options), limits_.connect);
    s.manager = std::move(m);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) co_return message_of(failed);
  co_return std::nullopt;
}

// read_add_tunnel yields either a finished refusal reply or the parsed request.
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
    // op is a pointer to a TunnelManager member, applied to the copy taken above.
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
  // The manager is cleared under the lock, so later requests see none at once. The slow disconnect
  // runs after unlocking, and the reply is success even when no manager existed.
  std::optional<TunnelManager> m = std::exchange(s->manager, std::nullopt);
  s.unlock();
  if (m) co_await m->disconnect();
  co_return json_reply(success_json());
}

// hold_key is taken before the state lock. The in-memory key and manager are cleared first; only
// then is the key file deleted on the blocking pool.
asio::awaitable<Reply> Api::logout() {
  // A callback's key is either stored and set before this or after it.
  FifoLock::Guard key_held = co_await login_.hold_key();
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
    co_await on_pool(blocking_, std::move(remove));
  } catch (const std::exception&) {
    // A key file that cannot be removed still ends the session here.
  }
  co_return json_reply(success_json());
}

// background_update_check bounds the check, and any failure simply yields a reply with no newer
// release.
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

asio::awaitable<Reply> Api::list_configs() {
  // An unreadable file is listed as empty.
  auto read = [] { return configs_or_empty(); };
  std::vector<SavedTunnelConfig> configs = co_await on_pool(blocking_, std::move(read));
  co_return json_reply(configs_json(configs));
}

// Unlike PUT and DELETE, a read failure here aborts with Failed, so a file that exists but cannot
// be read is not overwritten by a list holding only the new entry. The lambda captures its own
// copy of config.
asio::awaitable<Reply> Api::save_config(std::string body) {
  auto request = read_save_config(body);
  if (auto* refused = std::get_if<Reply>(&request)) co_return std::move(*refused);
  SavedTunnelConfig config;
  config.id = new_config_id();
  auto& q = std::get<SaveConfigRequest>(request);
  config.name = std::move(q.name);
  config.protocol = std::move(q.protocol);
  config.local_port = q.local_port;
  config.local_host = std::move(q.local_host);
  config.subdomain = std::move(q.subdomain);
  // A file that exists but cannot be read is never replaced.
  auto change = [config] {
    std::vector<SavedTunnelConfig> configs;
    try {
      configs = load_saved_configs();
    } catch (...) {
      return ConfigChange{ConfigChange::Kind::Failed, Error::from(std::current_exception()).message(), std::nullopt};
    }
    configs.push_back(config);
    return write_configs(configs, ConfigChange{ConfigChange::Kind::Done, {}, config});
  };
  // The lock is held while the pool reads and writes the file, so two concurrent changes cannot
  // both start from the same old list and lose one write.
  FifoLock::Guard held = co_await configs_lock_.lock();
  ConfigChange outcome = co_await on_pool(blocking_, std::move(change));
  co_return change_reply(outcome);
}

asio::awaitable<Reply> Api::update_config(std::string id, std::string body) {
  auto request = read_save_config(body);
  if (auto* refused = std::get_if<Reply>(&request)) co_return std::move(*refused);
  // Every editable field is replaced from the request; the id is kept.
  auto change = [id = std::move(id), q = std::move(std::get<SaveConfigRequest>(request))] {
    std::vector<SavedTunnelConfig> configs = configs_or_empty();
    auto it = std::find_if(configs.begin(), configs.end(), [&](const SavedTunnelConfig& c) { return c.id == id; });
    if (it == configs.end()) return ConfigChange{ConfigChange::Kind::NotFound, {}, std::nullopt};
    it->name = q.name;
    it->protocol = q.protocol;
    it->local_port = q.local_port;
    it->local_host = q.local_host;
    it->subdomain = q.subdomain;
    return write_configs(configs, ConfigChange{});
  };
  FifoLock::Guard held = co_await configs_lock_.lock();
  ConfigChange outcome = co_await on_pool(blocking_, std::move(change));
  co_return change_reply(outcome);
}

asio::awaitable<Reply> Api::delete_config(std::string id) {
  auto change = [id = std::move(id)] {
    std::vector<SavedTunnelConfig> configs = configs_or_empty();
    // remove_config_by_id returns how many entries it removed; zero means the id was not found.
    if (remove_config_by_id(configs, id) == 0) return ConfigChange{ConfigChange::Kind::NotFound, {}, std::nullopt};
    return write_configs(configs, ConfigChange{});
  };
  FifoLock::Guard held = co_await configs_lock_.lock();
  ConfigChange outcome = co_await on_pool(blocking_, std::move(change));
  co_return change_reply(outcome);
}

// The file is read without configs_lock_; an unreadable one yields no configurations and so "No
// matching configs found".
asio::awaitable<Reply> Api::start_configs(std::string body) {
  auto request = read_start_configs(body);
  if (auto* refused = std::get_if<Reply>(&request)) co_return std::move(*refused);
  auto read = [] { return configs_or_empty(); };
  std::vector<SavedTunnelConfig> configs = co_await on_pool(blocking_, std::move(read));
  const std::vector<SavedTunnelConfig> selected =
      select_configs_by_ids(configs, std::get<std::vector<std::string>>(request));
  if (selected.empty()) co_return failure("No matching configs found");

  {
    auto s = co_await state_.lock();
    // A manager whose loop has ended counts as none, as for connect: with
    // the stored key a new connection is made.
    if (!s->manager || s->manager->is_closed()) {
      if (!s->api_key) co_return failure("Not logged in");
      std::optional<std::string> failed = co_await connect_held(*s);
      if (failed) co_return failure("Failed to connect: " + *failed);
    }
  }
  // The lock was released above, so a disconnect in between can leave no manager; that case is
  // checked here.
  std::optional<TunnelManager> m = co_await manager_copy();
  if (!m) co_return failure(kNotConnected);

  std::vector<std::string> errors;
  std::vector<StartedTunnel> tunnels;
  // Tunnels are added one at a time, and a failure is recorded as "name: message" before the loop
  // moves on. For example, with three selected and the second failing, the reply lists two tunnels
  // and one error.
  for (const SavedTunnelConfig& c : selected) {
    std::exception_ptr failed;
    try {
      manager::TunnelInfo info = co_await m->add_tunnel(c.protocol, c.local_port, c.local_host, c.subdomain);
      tunnels.push_back(StartedTunnel{c.name, std::move(info)});
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) errors.push_back(c.name + ": " + message_of(failed));
  }
  co_return json_reply(start_json(errors, tunnels));
}

}  // namespace vx::webui
