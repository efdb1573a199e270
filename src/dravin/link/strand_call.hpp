#pragma once
// Runs a coroutine on a connection's strand and awaits it from anywhere.
// Asio and Beast streams are not thread-safe: every operation of one
// connection, and every intermediate step of it, must run on its strand,
// whichever thread the caller is on.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravin::detail {

using ConnectionStrand = boost::asio::strand<boost::asio::any_io_executor>;

// `work` is lazy: it starts on the strand. Its result or failure comes back.
template <typename T>
boost::asio::awaitable<T> OnStrand(ConnectionStrand strand, boost::asio::awaitable<T> work) {
  co_return co_await boost::asio::co_spawn(strand, std::move(work), boost::asio::use_awaitable);
}

}  // namespace dravin::detail
