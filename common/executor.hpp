#pragma once
// Executor policy: serial execution where a multi-threaded executor needs it.
#include <boost/asio/any_io_executor.hpp>

namespace vx {

// A new strand over `ex`, for work whose parts must not run at the same time
// (a relay's two directions, a race of waits and its cancellation). When `ex`
// is an io_context executor, or a strand over one, the new strand is built
// on that io_context executor: it is never nested in another strand, and the
// type-erased executor holds it in place rather than behind a shared
// reference count. An io_context built for one thread (concurrency hint 1)
// runs nothing at the same time anyway: its executor is returned as it is.
boost::asio::any_io_executor make_serial_executor(const boost::asio::any_io_executor& ex);

}  // namespace vx
