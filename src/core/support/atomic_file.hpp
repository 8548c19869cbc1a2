#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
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

/// A regular file open for reading; closes itself.
class ReadableFile
{
public:
    ReadableFile(int fd, std::uintmax_t size) noexcept
        : m_fd(fd)
        , m_size(size)
    {
    }
    ~ReadableFile();
    ReadableFile(ReadableFile&& other) noexcept;
    ReadableFile& operator=(ReadableFile&& other) noexcept;
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;

    [[nodiscard]] int fd() const noexcept
    {
        return m_fd;
    }
    /// The size when it was opened.
    [[nodiscard]] std::uintmax_t size() const noexcept
    {
        return m_size;
    }
    /// Hands the descriptor over; this object then closes nothing.
    [[nodiscard]] int release() noexcept;

private:
    int m_fd;
    std::uintmax_t m_size;
};

struct ReadOptions
{
    /// False: a symbolic link in the file's place is refused too (files that must be the program's own).
    bool follow_links = true;
};

/// Opens a file for reading only when it is a regular file, checked before the open and again on the open
/// file (so a swap in between is caught), and opened without blocking: a named pipe, a device, a socket or a
/// folder in its place is never waited on but refused with NotRegularFileError. Throws FileNotFoundError /
/// OSError as the system reports. Every reader of the program's files goes through here.
[[nodiscard]] ReadableFile open_regular_file(const std::filesystem::path& path, ReadOptions options = {});

/// A regular file (opened through `open_regular_file`) read as a stream; a failed read sets badbit.
class RegularFileStream final : public std::istream
{
public:
    /// Throws as `open_regular_file`.
    explicit RegularFileStream(const std::filesystem::path& path);
    ~RegularFileStream() override;
    RegularFileStream(const RegularFileStream&) = delete;
    RegularFileStream& operator=(const RegularFileStream&) = delete;

private:
    struct Buffer;
    std::unique_ptr<Buffer> m_buffer;
};

/// Reads a whole regular file (through `open_regular_file`); throws FileNotFoundError, NotRegularFileError,
/// OSError. `max_bytes` (0: none) refuses larger files with ValueError before reading them.
[[nodiscard]] std::string read_file(const std::filesystem::path& path, std::size_t max_bytes = 0);

} // namespace qor
