#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/support/errors.hpp"

/// Time limits on the link's waits: the operation runs until it ends or the limit passes, whichever
/// comes first; the loser is cancelled and waited for, so nothing it touches is used after the return.
namespace qor::local_link {

/// Message of the TimeoutError thrown when a link wait runs out.
inline constexpr const char* MSG_LINK_TIMEOUT = "Se agotó el tiempo de espera de Local Link";

/// Runs `operation` on the current executor for at most `limit`. Returns its result or rethrows its
/// failure; throws TimeoutError when the limit passes first. The operation must end when cancelled
/// (the link's reads, writes and timers do).
template <typename T>
asio::awaitable<T> with_timeout(asio::awaitable<T> operation, std::chrono::steady_clock::duration limit)
{
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto results = co_await asio::experimental::make_parallel_group(
        asio::co_spawn(executor, std::move(operation), asio::experimental::deferred),
        timer.async_wait(asio::experimental::deferred))
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (std::get<0>(results)[0] != 0) {
        throw TimeoutError(MSG_LINK_TIMEOUT);
    }
    if (std::get<1>(results)) {
        std::rethrow_exception(std::get<1>(results));
    }
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(std::get<2>(results));
    }
}

} // namespace qor::local_link
