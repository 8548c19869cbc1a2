#pragma once

#include <filesystem>
#include <string_view>

namespace qor {

/// Name kept for the guard's identity; on this platform it names the lock file.
inline constexpr std::string_view WINDOWS_MUTEX_NAME = "Local\\QOR.Rarorive.Windows";

/// An exclusive, non-blocking `flock` on a lock file, held for the life of the object (the kernel drops
/// it when the process ends, even by a crash).
class SingleInstanceGuard
{
public:
    explicit SingleInstanceGuard(std::filesystem::path lock_path);
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    /// True when this object holds the lock (now or from an earlier call); false when another process
    /// (or another guard object) holds it. Throws OSError when the lock file cannot be opened.
    [[nodiscard]] bool acquire();
    [[nodiscard]] bool held() const noexcept
    {
        return m_fd >= 0;
    }

private:
    std::filesystem::path m_path;
    int m_fd = -1;
};

/// The lock file of this user's session: $XDG_RUNTIME_DIR (else the temporary folder, per user id).
[[nodiscard]] std::filesystem::path default_instance_lock_path();

/// True when this process is the one running instance of the user's session. The lock is kept until the
/// process ends; a repeated call answers true without asking again.
[[nodiscard]] bool acquire_single_instance();

} // namespace qor
