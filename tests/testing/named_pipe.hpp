#pragma once

#include <cerrno>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qor::testing {

/// A named pipe where a reader expects a file. A reader that opens it for reading blocks until some writer
/// comes; `finishes_within` plays that writer after a time-out, so a test of such a reader fails instead of
/// hanging.
class NamedPipe
{
public:
    explicit NamedPipe(std::filesystem::path path)
        : m_path(std::move(path))
    {
        if (::mkfifo(m_path.c_str(), 0600) != 0) {
            throw std::runtime_error("mkfifo failed: " + m_path.string());
        }
    }
    ~NamedPipe()
    {
        ::unlink(m_path.c_str());
    }
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept
    {
        return m_path;
    }

    /// Runs `work` on another thread: true when it returned (or threw, rethrown here) within `limit`. Work
    /// still waiting then is freed by opening and closing the pipe's writing end, and false is returned.
    bool finishes_within(const std::function<void()>& work, std::chrono::milliseconds limit) const
    {
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        std::thread runner([&work, &done] {
            try {
                work();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        const bool in_time = finished.wait_for(limit) == std::future_status::ready;
        while (finished.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            // Succeeds only while a reader holds the pipe open (or waits in its open).
            const int writer = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                ::close(writer);
            }
            (void)finished.wait_for(std::chrono::milliseconds(20));
        }
        runner.join();
        if (in_time) {
            finished.get();
        }
        return in_time;
    }

private:
    std::filesystem::path m_path;
};

} // namespace qor::testing
