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

/// Fixed inputs of the link's known-answer vectors (the expected outputs were computed apart from our code).
namespace vectors {
inline const Bytes SECRET = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
inline const std::string SESSION = "6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405162";
inline const std::string WINDOWS = "11111111-2222-4333-8444-555555555555";
inline const std::string MOBILE = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
inline const Bytes CLIENT_NONCE = hex("101112131415161718191a1b1c1d1e1f");
inline const Bytes SERVER_NONCE = hex("202122232425262728292a2b2c2d2e2f");
inline const Bytes CHALLENGE_NONCE = hex("303132333435363738393a3b3c3d3e3f");
inline const Bytes OFFER_NONCE = hex("404142434445464748494a4b4c4d4e4f");
} // namespace vectors

} // namespace qor::local_link::testing
