// How servers claim their ports: a port in use is never shared, whatever the
// second socket asks for, and (Linux) a stopped listener's port can be bound
// again while its connections last or sit in TIME_WAIT.
#include "platform/listen_socket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vx {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

// What a refused bind reports: in use, or (Windows, against an exclusive
// socket) access denied.
void expect_refused(const error_code& ec, const std::string& what) {
  EXPECT_TRUE(ec == asio::error::address_in_use || ec == asio::error::access_denied)
      << what << ": " << (ec ? ec.message() : "bound");
}

tcp::acceptor claimed_listener(asio::io_context& io, std::uint16_t port) {
  tcp::acceptor a(io);
  a.open(tcp::v4());
  claim_port(a);
  a.bind({kLoopback, port});
  a.listen();
  return a;
}

TEST(ListenSocket, APortInUseIsNotSharedWhateverTheSecondSocketAsks) {
  asio::io_context io;
  tcp::acceptor listener = claimed_listener(io, 0);
  const auto tcp_port = listener.local_endpoint().port();
  udp::socket datagrams(io);
  datagrams.open(udp::v4());
  claim_port(datagrams);
  datagrams.bind({kLoopback, 0});
  const auto udp_port = datagrams.local_endpoint().port();

  // Another program asking to share the port, one claiming it as we do, one
  // asking nothing.
  using Ask = std::function<void(tcp::acceptor&, udp::socket&, error_code&)>;
  const std::vector<std::pair<std::string, Ask>> asks = {
      {"SO_REUSEADDR",
       [](tcp::acceptor& t, udp::socket& u, error_code& ec) {
         t.set_option(asio::socket_base::reuse_address(true), ec);
         if (!ec) u.set_option(asio::socket_base::reuse_address(true), ec);
       }},
      {"claim_port",
       [](tcp::acceptor& t, udp::socket& u, error_code& ec) {
         claim_port(t, ec);
         if (!ec) claim_port(u, ec);
       }},
      {"nothing", [](tcp::acceptor&, udp::socket&, error_code&) {}},
  };
  for (const auto& [what, ask] : asks) {
    tcp::acceptor second(io);
    second.open(tcp::v4());
    udp::socket second_datagrams(io);
    second_datagrams.open(udp::v4());
    error_code ec;
    ask(second, second_datagrams, ec);
    ASSERT_FALSE(ec) << what << ": " << ec.message();
    second.bind({kLoopback, tcp_port}, ec);
    expect_refused(ec, "TCP, " + what);
    second_datagrams.bind({kLoopback, udp_port}, ec);
    expect_refused(ec, "UDP, " + what);
  }

  // The first sockets still have their ports.
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  tcp::socket served = listener.accept();
  asio::write(client, asio::buffer("x", 1));
  char c = 0;
  asio::read(served, asio::buffer(&c, 1));
  EXPECT_EQ(c, 'x');
  udp::socket sender(io);
  sender.open(udp::v4());
  sender.send_to(asio::buffer("u", 1), datagrams.local_endpoint());
  udp::endpoint from;
  EXPECT_EQ(datagrams.receive_from(asio::buffer(&c, 1), from), 1u);
  EXPECT_EQ(c, 'u');
}

#ifndef _WIN32
// A server stopped and started again on its port while a relay still runs
// on a connection it accepted and another sits in TIME_WAIT (on this side:
// the server closed it first). Windows keeps an exclusive port until its
// connections are gone.
TEST(ListenSocket, AStoppedListenersPortBindsAgainWhileItsConnectionsLast) {
  asio::io_context io;
  tcp::acceptor listener = claimed_listener(io, 0);
  const auto port = listener.local_endpoint().port();
  tcp::socket relay_client(io), closed_client(io);
  relay_client.connect(listener.local_endpoint());
  tcp::socket relay = listener.accept();
  closed_client.connect(listener.local_endpoint());
  tcp::socket closed = listener.accept();
  closed.shutdown(tcp::socket::shutdown_both);
  closed.close();
  char c = 0;
  error_code ec;
  asio::read(closed_client, asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);  // the server's side now waits in TIME_WAIT
  closed_client.close();
  listener.close();

  tcp::acceptor again = claimed_listener(io, port);
  tcp::socket client(io);
  client.connect(again.local_endpoint());
  tcp::socket served = again.accept();
  // The relay still carries its bytes.
  asio::write(relay_client, asio::buffer("r", 1));
  asio::read(relay, asio::buffer(&c, 1));
  EXPECT_EQ(c, 'r');
}
#endif

}  // namespace
}  // namespace vx
