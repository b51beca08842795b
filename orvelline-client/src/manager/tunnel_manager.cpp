/*
 * This is the handle side of the tunnel manager. connect() authenticates with the gateway, builds
 * a serial executor and a bounded command channel on it, and spawns the event loop that consumes
 * the channel. Each request builds a one-slot reply channel on the caller's executor and packs a
 * ManagerCommand holding a ReplySender for it. It then sends the command and awaits the answer,
 * turning channel failures and Error answers into thrown vx::Error. Copies of a handle share one
 * Sender whose destructor finishes the command channel.
 */
#include "orvelline-client/src/manager/tunnel_manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "build_config.hpp"
#include "common/executor.hpp"
#include "orvelline-client/src/gateway/gateway.hpp"
#include "orvelline-client/src/manager/event_loop.hpp"
#include "common/log.hpp"

namespace vx::manager {
namespace {

namespace asio = boost::asio;
// The same log target as the router's.
constexpr std::string_view kTarget = "velmorix::tunnel_manager";

// Capacity 1 lets the loop's single try_send of the answer be held until the caller receives it,
// without the loop waiting.
template <typename T>
std::shared_ptr<typename ReplySender<T>::Channel> reply_channel(const asio::any_io_executor& ex) {
  return std::make_shared<typename ReplySender<T>::Channel>(ex, 1);
}

}  // namespace

// Non-copyable, so that finish() runs once, when the last shared_ptr copy of the handle releases
// it.
struct TunnelManager::Sender {
  explicit Sender(std::shared_ptr<CommandChannel> c) : channel(std::move(c)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  // The last handle is gone: the loop sees the end of its commands.
  ~Sender() { channel->finish(); }
  std::shared_ptr<CommandChannel> channel;
};

// Only p2p_domain is set; nat_traversal and direct_path stay empty.
ManagerOptions default_options() {
  ManagerOptions o;
  o.p2p_domain = build::kGatewayHost;
  return o;
}

TunnelManager::TunnelManager(std::shared_ptr<CommandChannel> channel)
    : cmd_tx_(std::make_shared<Sender>(std::move(channel))) {}

asio::awaitable<TunnelManager> TunnelManager::connect(std::string server, ApiKey api_key,
                                                      ManagerOptions options) {
  GatewayConnection connection = co_await connect_to_gateway(std::move(server), std::move(api_key));
  log::info(kTarget, "connected to gateway server", {log::field("observed_ip", log::debug_form(connection.observed_ip))});
  // The loop and its command channel live on a serial executor built over the executor connect()
  // runs on.
  auto loop_ex = make_serial_executor(co_await asio::this_coro::executor);
  auto channel = std::make_shared<CommandChannel>(loop_ex, kCommandCapacity);
  // The handle and the loop each hold their own shared_ptr to the channel.
  TunnelManager manager(channel);
  asio::co_spawn(loop_ex, run_event_loop(std::move(connection.session), std::move(options), std::move(channel)),
                 asio::detached);
  co_return manager;
}

// A failed send means the loop has closed the channel ("shut down"). A failed receive means the
// command's ReplySender was released unanswered, for instance because the loop ended with the
// command still queued ("dropped reply"). An Error answer is rethrown as it came.
template <typename T>
asio::awaitable<T> TunnelManager::request(ManagerCommand command,
                                          std::shared_ptr<typename ReplySender<T>::Channel> answer) const {
  if (!cmd_tx_) throw Error("tunnel manager shut down");
  // as_tuple turns channel errors into return codes, so they can be mapped to the two messages
  // below.
  auto [send_ec] = co_await cmd_tx_->channel->async_send(std::move(command), asio::as_tuple(asio::use_awaitable));
  if (send_ec) throw Error("tunnel manager shut down");
  auto [ec, result] = co_await answer->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) throw Error("tunnel manager dropped reply");
  if (auto* e = std::get_if<Error>(&result)) throw *e;
  co_return std::get<T>(std::move(result));
}

asio::awaitable<TunnelInfo> TunnelManager::add_tunnel(std::string protocol, std::uint16_t local_port,
                                                      std::string local_host,
                                                      std::optional<std::string> subdomain) const {
  // The reply channel is built on the caller's executor, so the receive resumes there.
  auto answer = reply_channel<TunnelInfo>(co_await asio::this_coro::executor);
  // (Commands are built outside the co_await: g++ 12 mishandles aggregate
  // temporaries there.)
  ManagerCommand command(AddTunnel{std::move(protocol), local_port, std::move(local_host), std::move(subdomain),
                                   ReplySender<TunnelInfo>(answer)});
  co_return co_await request<TunnelInfo>(std::move(command), answer);
}

asio::awaitable<void> TunnelManager::remove_tunnel(std::string tunnel_id) const {
  auto answer = reply_channel<Done>(co_await asio::this_coro::executor);
  ManagerCommand command(RemoveTunnel{std::move(tunnel_id), ReplySender<Done>(answer)});
  // The Done value is discarded; only a thrown error matters.
  co_await request<Done>(std::move(command), answer);
}

asio::awaitable<std::vector<TunnelInfo>> TunnelManager::list_tunnels() const {
  auto answer = reply_channel<std::vector<TunnelInfo>>(co_await asio::this_coro::executor);
  ManagerCommand command(ListTunnels{ReplySender<std::vector<TunnelInfo>>(answer)});
  co_return co_await request<std::vector<TunnelInfo>>(std::move(command), answer);
}

asio::awaitable<void> TunnelManager::enable_p2p(std::string tunnel_id) const {
  auto answer = reply_channel<Done>(co_await asio::this_coro::executor);
  ManagerCommand command(EnableP2p{std::move(tunnel_id), ReplySender<Done>(answer)});
  co_await request<Done>(std::move(command), answer);
}

// Unlike request(), all failures are swallowed: a closed channel or a dropped reply both just
// return, and an Error answer is ignored.
asio::awaitable<void> TunnelManager::disconnect() const {
  if (!cmd_tx_) co_return;
  auto answer = reply_channel<Done>(co_await asio::this_coro::executor);
  ManagerCommand command(Disconnect{ReplySender<Done>(answer)});
  auto [send_ec] = co_await cmd_tx_->channel->async_send(std::move(command), asio::as_tuple(asio::use_awaitable));
  if (send_ec) co_return;
  co_await answer->async_receive(asio::as_tuple(asio::use_awaitable));
}

// True for an empty handle as well as for one whose channel the loop has closed.
bool TunnelManager::is_closed() const { return !cmd_tx_ || !cmd_tx_->channel->is_open(); }

}  // namespace vx::manager
