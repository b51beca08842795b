// A connected socket handed to another context keeps its connection, its
// descriptor and its mode: one in non-blocking mode stays in it (its users
// write and read at once where they can), one in blocking mode stays so.
#include "platform/socket_move.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <string>

namespace vx {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

TEST(SocketMove, TheConnectionAndItsModeGoAlong) {
  if (!kSocketsMove) GTEST_SKIP() << "sockets stay on the context they were made on here";
  for (const bool non_blocking : {true, false}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    asio::io_context home(1), there(1);
    tcp::acceptor listener(home, {asio::ip::make_address_v4("127.0.0.1"), 0});
    tcp::socket moving(home), peer(home);
    moving.connect(listener.local_endpoint());
    listener.accept(peer);
    moving.non_blocking(non_blocking);
    const auto fd = moving.native_handle();

    ASSERT_TRUE(move_socket(moving, there.get_executor()));
    EXPECT_TRUE(moving.get_executor() == asio::any_io_executor(there.get_executor()));
    EXPECT_EQ(moving.native_handle(), fd);
    EXPECT_EQ(moving.non_blocking(), non_blocking);

    if (non_blocking && moving.non_blocking()) {
      // Nothing to read: the read says so at once instead of waiting.
      char c;
      boost::system::error_code ec;
      EXPECT_EQ(moving.read_some(asio::buffer(&c, 1), ec), 0u);
      EXPECT_EQ(ec, asio::error::would_block);
    }
    asio::write(peer, asio::buffer(std::string("ping")));
    std::string got(4, '\0');
    moving.non_blocking(false);
    asio::read(moving, asio::buffer(got));
    EXPECT_EQ(got, "ping");
  }
}

}  // namespace
}  // namespace vx
