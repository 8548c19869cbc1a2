#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string_view>

namespace qor {

struct AtomicWriteOptions
{
    /// Every file is created with mode 0600 (what the program writes is the shop's); private mode also
    /// forces it where an inherited default ACL would widen it: for secrets and backups.
    bool private_mode = false;
};

/// Writes a file as a whole or not at all: the bytes go to a temporary file in the target's folder,
/// which is flushed, fsynced and renamed over the target; the folder is then fsynced. On any failure the
/// temporary file is removed and the target is untouched. Throws OSError (or the subclass of its errno).
void atomic_write(const std::filesystem::path& target, std::string_view data, AtomicWriteOptions options = {});

/// Streaming form: `writer` writes to the stream; an exception from it removes the temporary file and
/// propagates unchanged.
void atomic_write(const std::filesystem::path& target,
    const std::function<void(std::ostream&)>& writer,
    AtomicWriteOptions options = {});

/// Low-level form for writers that need the open file across several calls. Destroying it without
/// `commit()` removes the temporary file.
class AtomicFile
{
public:
    explicit AtomicFile(std::filesystem::path target, AtomicWriteOptions options = {});
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    [[nodiscard]] std::ostream& stream();
    [[nodiscard]] const std::filesystem::path& temporary_path() const noexcept
    {
        return m_temp;
    }
    /// Flush, fsync, rename over the target, fsync the folder.
    void commit();

private:
    struct Impl;
    std::filesystem::path m_target;
    std::filesystem::path m_temp;
    std::unique_ptr<Impl> m_impl;
    bool m_committed = false;
};

/// Reads a whole file; throws FileNotFoundError / OSError. `max_bytes` (0: none) refuses larger files
/// with ValueError before reading them.
[[nodiscard]] std::string read_file(const std::filesystem::path& path, std::size_t max_bytes = 0);

} // namespace qor
