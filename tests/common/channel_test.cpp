// The bounded channel's weight limit: what gets in, the heavy item that an
// empty channel still takes, and waiting senders let in as weight leaves.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "common/channel.hpp"

namespace vx {
namespace {

namespace asio = boost::asio;

std::size_t length(const std::string& s) { return s.size(); }

TEST(ChannelWeight, FullByWeightOrCountWhicheverComesFirst) {
  asio::io_context io(1);
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // sent in turn
    std::vector<bool> taken;
  };
  const Case cases[] = {
      {"under the weight: room", {40, 40}, {true, true}},
      {"the item that reaches the weight still gets in", {60, 60, 1}, {true, true, false}},
      {"an empty channel takes any weight", {500, 1}, {true, false}},
      {"count limit with light items", {1, 1, 1, 1, 1}, {true, true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<std::string> ch(io.get_executor(), 4, 100, &length);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      std::string item(c.sizes[i], 'x');
      EXPECT_EQ(ch.try_send(item), c.taken[i]) << "item " << i;
    }
  }
}

TEST(ChannelWeight, TakingOneHeavyItemLetsSeveralWaitingSendersInInOrder) {
  asio::io_context io(1);
  Channel<std::string> ch(io.get_executor(), 8, 100, &length);
  ASSERT_TRUE(ch.try_send(std::string(150, 'h')));
  std::vector<std::string> admitted;
  for (const char* s : {"a", "b", "c"}) {
    ch.async_send(std::string(s), [&admitted, s](boost::system::error_code ec) {
      if (!ec) admitted.emplace_back(s);
    });
  }
  io.poll();
  EXPECT_TRUE(admitted.empty());  // all three wait behind the heavy item

  std::string out;
  ASSERT_EQ(ch.try_receive(out), Channel<std::string>::Received::item);
  EXPECT_EQ(out.size(), 150u);
  io.restart();
  io.poll();
  EXPECT_EQ(admitted, (std::vector<std::string>{"a", "b", "c"}));
  for (const char* s : {"a", "b", "c"}) {
    ASSERT_EQ(ch.try_receive(out), Channel<std::string>::Received::item);
    EXPECT_EQ(out, s);
  }
  EXPECT_EQ(ch.try_receive(out), Channel<std::string>::Received::empty);
  // The weight is back to zero: a full load fits again.
  std::string again(99, 'y');
  EXPECT_TRUE(ch.try_send(again));
  std::string one(1, 'z');
  EXPECT_TRUE(ch.try_send(one));
  std::string over(1, 'w');
  EXPECT_FALSE(ch.try_send(over));
}

}  // namespace
}  // namespace vx
