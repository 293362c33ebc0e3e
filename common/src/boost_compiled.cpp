// The code of Boost.Asio and Boost.Beast that is not a template, compiled
// here once for the whole tree (their separate-compilation mode; see
// zarnu_boost in cmake/Zarnu.cmake).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
