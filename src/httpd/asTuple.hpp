#pragma once
// The completion token of every coroutine wait in the server: an expected
// ending (the client went away, a timer was cancelled) comes back as an error
// value beside the result, not as an exception.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumo::httpd {

inline constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace lumo::httpd
