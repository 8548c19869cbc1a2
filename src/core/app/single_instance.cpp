#include "core/app/single_instance.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/support/errors.hpp"

namespace qor {

SingleInstanceGuard::SingleInstanceGuard(std::filesystem::path lock_path)
    : m_path(std::move(lock_path))
{
}

SingleInstanceGuard::~SingleInstanceGuard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool SingleInstanceGuard::acquire()
{
    if (m_fd >= 0) {
        return true;
    }
    // O_NOFOLLOW: in a shared temporary folder a planted link must not redirect the file we create.
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw_os_error(errno, m_path.string());
    }
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        m_fd = fd;
        return true;
    }
    const int error = errno;
    // A refused attempt keeps nothing open.
    ::close(fd);
    if (error == EWOULDBLOCK) {
        return false;
    }
    throw_os_error(error, m_path.string());
}

std::filesystem::path default_instance_lock_path()
{
    // The lock file is named after the guard's identity, without its namespace prefix.
    std::string name(WINDOWS_MUTEX_NAME.substr(WINDOWS_MUTEX_NAME.rfind('\\') + 1));
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return std::filesystem::path(runtime) / (name + ".lock");
    }
    // The temporary folder is shared by every user: the user id keeps each user's session apart.
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) {
        throw_os_error(error.value(), "temporary folder");
    }
    return folder / (name + "-" + std::to_string(::getuid()) + ".lock");
}

bool acquire_single_instance()
{
    static std::mutex mutex;
    // Kept until the process ends; the kernel drops the lock with the process.
    static std::unique_ptr<SingleInstanceGuard> held;
    std::lock_guard lock(mutex);
    if (held) {
        return true;
    }
    auto guard = std::make_unique<SingleInstanceGuard>(default_instance_lock_path());
    if (!guard->acquire()) {
        return false;
    }
    held = std::move(guard);
    return true;
}

} // namespace qor
