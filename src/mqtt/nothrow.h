// The completion token of the library's coroutines. Internal to the mqtt library.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mqtt::detail {

// Hands back the error code instead of throwing.
inline constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace mqtt::detail
