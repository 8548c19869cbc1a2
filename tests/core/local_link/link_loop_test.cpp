/*
 * Checks an event loop that runs work on a thread of its own, and a time limit that can be put
 * around a coroutine. Each test starts the loop before handing it work. call() and run() bring a
 * result or an exception back to the test thread, while post() and detach() hand work over without
 * waiting for its outcome. Stopping also ends coroutines that are still waiting, and a stopped
 * loop can be started again.
 */
#include "core/local_link/link_loop.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/local_link/timed.hpp"
#include "core/support/errors.hpp"

namespace qor::local_link {
namespace {

using namespace std::chrono_literals;

TEST(LinkLoop, RunsPostedWorkAndCoroutinesOnItsOwnThread)
{
    LinkLoop loop;
    loop.start();
    EXPECT_TRUE(loop.running());
    EXPECT_FALSE(loop.on_loop_thread());
    EXPECT_TRUE(loop.call([&loop] { return loop.on_loop_thread(); }));

    auto sum = [](int a, int b) -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
        co_return a + b;
    };
    EXPECT_EQ(loop.run(sum(2, 3)), 5);

    auto failing = []() -> asio::awaitable<void> {
        throw ValueError("mal");
        // Never reached, but without a co_ keyword the lambda would be an ordinary function that
        // throws before run() is entered.
        co_return;
    };
    EXPECT_THROW(loop.run(failing()), ValueError);
    EXPECT_THROW(loop.call([]() -> int { throw LookupError("nada"); }), LookupError);
    loop.stop();
    EXPECT_FALSE(loop.running());
}

TEST(LinkLoop, SurvivesAThrowingHandlerAndStartsAgainAfterStop)
{
    LinkLoop loop;
    loop.start();
    loop.post([] { throw RuntimeError("handler failed"); });
    // An answer after the failed handler proves that the loop thread outlived the exception.
    EXPECT_EQ(loop.call([] { return 7; }), 7);
    loop.stop();
    // The second stop must do nothing.
    loop.stop();
    loop.start();
    EXPECT_EQ(loop.call([] { return 8; }), 8);
}

TEST(LinkLoop, StopDestroysTasksThatStillWait)
{
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    {
        LinkLoop loop;
        loop.start();
        struct Flag
        {
            std::shared_ptr<std::atomic<bool>> flag;
            ~Flag()
            {
                *flag = true;
            }
        };
        auto forever = [](std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<void> {
            // The guard lives in the coroutine frame, and the timer never expires, so its
            // destructor can only run when the loop destroys the suspended frame.
            Flag guard { std::move(flag) };
            asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await timer.async_wait(asio::use_awaitable);
        };
        loop.detach(forever(destroyed));
        // A round trip through the loop lets the coroutine queued before it reach its wait before
        // stop().
        EXPECT_EQ(loop.call([] { return 1; }), 1);
        loop.stop();
    }
    EXPECT_TRUE(*destroyed);
}

TEST(WithTimeout, GivesTheResultOrTheFailureOfAnOperationThatEndsInTime)
{
    LinkLoop loop;
    loop.start();
    auto quick = []() -> asio::awaitable<std::string> { co_return "listo"; };
    EXPECT_EQ(loop.run(with_timeout(quick(), 1s)), "listo");

    // A failure is reported at once, not when the limit passes.
    auto failing = []() -> asio::awaitable<void> {
        throw ValueError("roto");
        co_return;
    };
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(loop.run(with_timeout(failing(), 60s)), ValueError);
    // Half the limit leaves room for slow machines and still tells an immediate failure from a
    // time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(WithTimeout, CancelsAnOperationThatOutlivesItsLimit)
{
    LinkLoop loop;
    loop.start();
    auto cancelled = std::make_shared<bool>(false);
    auto slow = [](std::shared_ptr<bool> flag) -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        // as_tuple returns the error instead of throwing, so the coroutine lives on to record that
        // it was cancelled.
        auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        *flag = error == asio::error::operation_aborted;
        co_return 1;
    };
    try {
        loop.run(with_timeout(slow(cancelled), 10ms));
        FAIL() << "no time-out";
    } catch (const TimeoutError& error) {
        EXPECT_STREQ(error.what(), MSG_LINK_TIMEOUT);
    }
    // The flag is a plain bool written on the loop thread, so it is read there as well.
    EXPECT_TRUE(loop.call([cancelled] { return *cancelled; }));
}

} // namespace
} // namespace qor::local_link
