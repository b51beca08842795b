// The serial executor policy: a strand only where a context may run on
// several threads.
#include "common/executor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace vx {
namespace {

namespace asio = boost::asio;

TEST(SerialExecutor, IsTheContextItselfOnlyOnOneThread) {
  asio::io_context one(1);
  asio::any_io_executor ex = one.get_executor();
  EXPECT_TRUE(make_serial_executor(ex) == ex);
  asio::any_io_executor strand = asio::make_strand(one.get_executor());
  EXPECT_TRUE(make_serial_executor(strand) == strand);
  // A context that several threads may run gets a strand of its own.
  asio::io_context many;
  asio::any_io_executor many_ex = many.get_executor();
  EXPECT_FALSE(make_serial_executor(many_ex) == many_ex);
  EXPECT_NE(make_serial_executor(many_ex).target<asio::strand<asio::io_context::executor_type>>(), nullptr);
}

}  // namespace
}  // namespace vx
