// Dialling: names and literal addresses, IPv4 and IPv6.

#include "orvelline-client/src/net/dial.hpp"
#include "common/error.hpp"
#include "tests/support/loopback.hpp"

#include <boost/asio/socket_base.hpp>

namespace vx {
namespace {

using namespace vx::test;

class DialTest : public IoFixture {};

asio::awaitable<void> connect_by_name() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor a = listen_loopback(ex);
  tcp::socket s = co_await connect_tcp("localhost:" + std::to_string(a.local_endpoint().port()));
  EXPECT_TRUE(s.is_open());
  tcp::socket s2 = co_await connect_tcp(addr_of(a));
  EXPECT_EQ(s2.remote_endpoint(), a.local_endpoint());
}

TEST_F(DialTest, ConnectByNameAndByLiteral) { run(connect_by_name()); }

asio::awaitable<void> connect_ipv6_literal() {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::acceptor a(ex);
  a.open(tcp::v6(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return;  // no IPv6 loopback here
  const auto port = std::to_string(a.local_endpoint().port());
  tcp::socket s = co_await connect_tcp("[::1]:" + port);
  EXPECT_TRUE(s.remote_endpoint().address().is_v6());
  // The unbracketed form, as a local host "::1" gives it, goes through the lookup.
  tcp::socket s2 = co_await connect_tcp("::1:" + port);
  EXPECT_TRUE(s2.remote_endpoint().address().is_v6());
}

TEST_F(DialTest, ConnectIpv6Forms) { run(connect_ipv6_literal()); }

}  // namespace
}  // namespace vx
