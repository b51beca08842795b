#include "common/executor.hpp"

#include <boost/asio/detail/scheduler.hpp>
#if defined(BOOST_ASIO_HAS_IOCP)
#include <boost/asio/detail/win_iocp_io_context.hpp>
#endif
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace vx {

namespace asio = boost::asio;

namespace {

// True when the context was built for one thread (concurrency hint 1): its
// handlers never run at the same time, so a strand over it adds only cost.
bool built_for_one_thread(asio::io_context& ctx) {
#if defined(BOOST_ASIO_HAS_IOCP)
  return asio::use_service<asio::detail::win_iocp_io_context>(ctx).concurrency_hint() == 1;
#else
  return asio::use_service<asio::detail::scheduler>(ctx).concurrency_hint() == 1;
#endif
}

}  // namespace

asio::any_io_executor make_serial_executor(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    if (built_for_one_thread(io->context())) return ex;
    return asio::make_strand(*io);
  }
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    if (built_for_one_thread(s->get_inner_executor().context())) return ex;
    return asio::make_strand(s->get_inner_executor());
  }
  return asio::make_strand(ex);
}


}  // namespace vx
