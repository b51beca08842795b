// The one translation unit that holds Asio's compiled implementation, and
// Beast's beside it.
#include <boost/asio/impl/src.hpp>
#ifdef VX_ASIO_SSL
#include <boost/asio/ssl/impl/src.hpp>
#endif
#include <boost/beast/src.hpp>
