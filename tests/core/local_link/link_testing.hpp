#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/support/bytes.hpp"
#include "core/support/errors.hpp"

namespace qor::local_link::testing {

inline Bytes hex(std::string_view text)
{
    return hex_decode(text);
}

/// Runs a coroutine to completion on `io` and rethrows what it threw.
template <typename T> void run_on(asio::io_context& io, asio::awaitable<T> task)
{
    std::exception_ptr failure;
    bool finished = false;
    auto discard = [](asio::awaitable<T> inner) -> asio::awaitable<void> { (void)co_await std::move(inner); };
    asio::co_spawn(io, discard(std::move(task)), [&](std::exception_ptr error) {
        failure = error;
        finished = true;
    });
    io.run();
    io.restart();
    ASSERT_TRUE(finished) << "coroutine did not finish (waiting for bytes that never came?)";
    if (failure) {
        std::rethrow_exception(failure);
    }
}

/// The message of the exception `action` throws, with its type checked; "" when nothing is thrown.
template <typename Error> std::string message_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    } catch (const std::exception& other) {
        return std::string("unexpected exception: ") + other.what();
    }
    return "";
}

} // namespace qor::local_link::testing
