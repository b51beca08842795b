// The one translation unit that holds Asio's compiled implementation, and
// Beast's beside it.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
