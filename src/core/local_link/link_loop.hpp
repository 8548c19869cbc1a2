#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

/// The link loop: the one event loop of the local link (server, handshakes, message loops, link service,
/// sync engine calls), on a thread of its own. Nothing else in the program runs an io_context.
namespace qor::local_link {

/// Owns the link's io_context and the thread that runs it. `start` and `stop` from any thread but the
/// loop's own; `post`, `spawn` and `make_timer` from any thread. Not copyable.
class LinkLoop
{
public:
    LinkLoop();
    LinkLoop(const LinkLoop&) = delete;
    LinkLoop& operator=(const LinkLoop&) = delete;
    /// Stops the loop (see `stop`).
    ~LinkLoop();

    /// Starts the thread; a second call while running does nothing. A stopped loop can start again.
    void start();
    /// Stops the loop and joins its thread. Tasks still waiting are destroyed without resuming (their
    /// frames run their destructors). No effect when not running.
    void stop();
    [[nodiscard]] bool running() const noexcept
    {
        return m_thread.joinable();
    }
    /// True on the loop's own thread.
    [[nodiscard]] bool on_loop_thread() const noexcept
    {
        return std::this_thread::get_id() == m_thread_id;
    }

    [[nodiscard]] asio::any_io_executor executor() noexcept
    {
        return m_io.get_executor();
    }
    [[nodiscard]] asio::io_context& context() noexcept
    {
        return m_io;
    }

    /// Runs `fn` on the loop soon. Exceptions escaping `fn` are logged and dropped.
    void post(std::function<void()> fn);

    /// Starts `task` on the loop; the future yields its result or rethrows its failure. Do not wait on
    /// the future from the loop's own thread.
    template <typename T> std::future<T> spawn(asio::awaitable<T> task)
    {
        return asio::co_spawn(m_io, std::move(task), asio::use_future);
    }
    /// Starts `task` on the loop and forgets it; a failure is logged (cancellation is not).
    void detach(asio::awaitable<void> task);

    /// Runs `task` on the loop and waits for it from another thread.
    template <typename T> T run(asio::awaitable<T> task)
    {
        return spawn(std::move(task)).get();
    }

    /// Runs the plain callable `fn` on the loop and waits for its result from another thread (start-up,
    /// tests); its exception is rethrown here.
    template <typename F> auto call(F fn) -> std::invoke_result_t<F>
    {
        using Result = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(fn));
        std::future<Result> result = task->get_future();
        asio::post(m_io, [task] { (*task)(); });
        return result.get();
    }

    /// A timer on the loop's executor.
    [[nodiscard]] asio::steady_timer make_timer(std::chrono::steady_clock::duration after)
    {
        return asio::steady_timer(m_io, after);
    }

private:
    asio::io_context m_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::thread m_thread;
    std::thread::id m_thread_id;
};

/// Runs the blocking `work` on `worker` and resumes on the calling coroutine's executor with its result,
/// or rethrows its failure there: the link loop goes on serving others meanwhile. `work` must not touch
/// state that belongs to the loop.
template <typename T> asio::awaitable<T> run_on_worker(asio::any_io_executor worker, std::function<T()> work)
{
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    // No temporary with a destructor inside a co_await expression: GCC 12 may destroy it twice.
    auto to_worker = asio::bind_executor(worker, asio::use_awaitable);
    auto to_loop = asio::bind_executor(loop, asio::use_awaitable);
    co_await asio::post(to_worker);
    std::optional<T> result;
    std::exception_ptr failure;
    try {
        result.emplace(work());
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::post(to_loop);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(*result);
}

/// Logs a failure that ended a detached link task; cancellation is not logged.
void log_detached_failure(const std::exception_ptr& failure);

} // namespace qor::local_link
