/*
 * Runs one io_context on a dedicated thread and keeps it alive both when idle and when a handler
 * throws. Failures of posted functions and detached tasks meet in `log_detached_failure`, which
 * drops cancellations and logs the rest. A joinable `m_thread` is what marks the loop as running,
 * for `start` and `stop` alike.
 */
#include "core/local_link/link_loop.hpp"

#include <string>

#include <asio/error.hpp>
#include <system_error>

#include "core/logging_config.hpp"

namespace qor::local_link {

namespace {

logging::Logger& loop_logger()
{
    return logging::get_logger(std::string(logging::LOGGER_NAME) + ".local_link.loop");
}

// Rethrowing is how the stored error's type is examined; `failure` must not be null, which the
// caller checks first.
bool is_cancellation(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& error) {
        return error.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

} // namespace

LinkLoop::LinkLoop() = default;

LinkLoop::~LinkLoop()
{
    stop();
}

void LinkLoop::start()
{
    if (m_thread.joinable()) {
        return;
    }
    // After an earlier `stop` the context stays stopped, and `run` would return at once without
    // this.
    m_io.restart();
    // The work guard keeps `run` from returning while nothing is queued.
    m_work.emplace(m_io.get_executor());
    m_thread = std::thread([this] {
        for (;;) {
            try {
                // A normal return means the loop was stopped; after an exception `run` may be
                // called again without `restart`.
                m_io.run();
                return;
            } catch (...) {
                // A handler that throws must not end the link for everyone; log and keep running.
                loop_logger().error(
                    "Local Link loop handler failed | error=%s", logging::Logger::describe_current_exception());
            }
        }
    });
    m_thread_id = m_thread.get_id();
}

void LinkLoop::stop()
{
    if (!m_thread.joinable()) {
        return;
    }
    m_work.reset();
    m_io.stop();
    m_thread.join();
    m_thread_id = {};
}

void LinkLoop::post(std::function<void()> fn)
{
    asio::post(m_io, [fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
            log_detached_failure(std::current_exception());
        }
    });
}

void LinkLoop::detach(asio::awaitable<void> task)
{
    // The handler receives a null pointer when the task succeeded.
    asio::co_spawn(m_io, std::move(task), [](const std::exception_ptr& failure) {
        if (failure) {
            log_detached_failure(failure);
        }
    });
}

void log_detached_failure(const std::exception_ptr& failure)
{
    if (!failure || is_cancellation(failure)) {
        return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        loop_logger().error("Local Link task failed | error=%s", logging::Logger::describe_current_exception());
    }
}

} // namespace qor::local_link
