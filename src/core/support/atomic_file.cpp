#include "core/support/atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <streambuf>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "core/support/errors.hpp"
#include "core/support/random.hpp"

namespace qor {

namespace {

void write_all(int fd, const char* data, std::size_t size, const std::filesystem::path& path)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_os_error(errno, path.string());
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void fsync_folder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return; // some file systems refuse to open folders; the rename itself already happened
    }
    ::fsync(fd);
    ::close(fd);
}

// Buffered output to a file descriptor; errors surface as OSError from the writes.
class FdStreamBuf final : public std::streambuf
{
public:
    FdStreamBuf(int fd, std::filesystem::path path)
        : m_fd(fd)
        , m_path(std::move(path))
    {
        setp(m_buffer, m_buffer + sizeof(m_buffer));
    }

    void flush_buffer()
    {
        const auto pending = static_cast<std::size_t>(pptr() - pbase());
        if (pending > 0) {
            write_all(m_fd, pbase(), pending, m_path);
            setp(m_buffer, m_buffer + sizeof(m_buffer));
        }
    }

protected:
    int_type overflow(int_type ch) override
    {
        flush_buffer();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }

    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        if (count >= static_cast<std::streamsize>(sizeof(m_buffer))) {
            flush_buffer();
            write_all(m_fd, data, static_cast<std::size_t>(count), m_path);
            return count;
        }
        return std::streambuf::xsputn(data, count);
    }

    int sync() override
    {
        flush_buffer();
        return 0;
    }

private:
    int m_fd;
    std::filesystem::path m_path;
    char m_buffer[64 * 1024];
};

} // namespace

struct AtomicFile::Impl
{
    int fd = -1;
    std::unique_ptr<FdStreamBuf> buffer;
    std::unique_ptr<std::ostream> stream;
};

AtomicFile::AtomicFile(std::filesystem::path target, AtomicWriteOptions options)
    : m_target(std::move(target))
    , m_impl(std::make_unique<Impl>())
{
    const std::filesystem::path folder = m_target.parent_path();
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string suffix = hex_encode(random_bytes(6));
        m_temp = folder / ("." + m_target.filename().string() + "." + suffix + ".tmp");
        m_impl->fd = ::open(m_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (m_impl->fd >= 0 || errno != EEXIST) {
            break;
        }
    }
    if (m_impl->fd < 0) {
        throw_os_error(errno, m_temp.string());
    }
    if (options.private_mode) {
        ::fchmod(m_impl->fd, 0600); // umask cannot widen it, but an inherited ACL might
    }
    m_impl->buffer = std::make_unique<FdStreamBuf>(m_impl->fd, m_temp);
    m_impl->stream = std::make_unique<std::ostream>(m_impl->buffer.get());
    m_impl->stream->exceptions(std::ios::badbit);
}

AtomicFile::~AtomicFile()
{
    if (m_impl->fd >= 0) {
        ::close(m_impl->fd);
    }
    if (!m_committed) {
        ::unlink(m_temp.c_str());
    }
}

std::ostream& AtomicFile::stream()
{
    return *m_impl->stream;
}

void AtomicFile::commit()
{
    try {
        m_impl->stream->flush();
    } catch (const std::ios_base::failure&) {
        // The buffer's OSError is the useful one; it was rethrown by the stream as a failure.
        throw OSError("write failed: '" + m_temp.string() + "'", EIO);
    }
    m_impl->buffer->flush_buffer();
    if (::fsync(m_impl->fd) != 0) {
        throw_os_error(errno, m_temp.string());
    }
    const int fd = m_impl->fd;
    m_impl->fd = -1;
    if (::close(fd) != 0) {
        throw_os_error(errno, m_temp.string());
    }
    if (::rename(m_temp.c_str(), m_target.c_str()) != 0) {
        throw_os_error(errno, m_target.string());
    }
    m_committed = true;
    fsync_folder(m_target.parent_path());
}

void atomic_write(const std::filesystem::path& target, std::string_view data, AtomicWriteOptions options)
{
    AtomicFile file(target, options);
    file.stream().write(data.data(), static_cast<std::streamsize>(data.size()));
    file.commit();
}

void atomic_write(
    const std::filesystem::path& target, const std::function<void(std::ostream&)>& writer, AtomicWriteOptions options)
{
    AtomicFile file(target, options);
    writer(file.stream());
    file.commit();
}

ReadableFile::~ReadableFile()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_size(other.m_size)
{
}

int ReadableFile::release() noexcept
{
    return std::exchange(m_fd, -1);
}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = std::exchange(other.m_fd, -1);
        m_size = other.m_size;
    }
    return *this;
}

namespace {

[[noreturn]] void refuse_kind(mode_t mode, const std::filesystem::path& path)
{
    const OSError base = os_error(S_ISDIR(mode) ? EISDIR : EINVAL, path.string());
    throw NotRegularFileError(base.what(), base.error_number(), base.cause());
}

} // namespace

ReadableFile open_regular_file(const std::filesystem::path& path, ReadOptions options)
{
    // Looked at first, so that a pipe or a device is never opened at all (opening some has effects).
    struct stat seen
    {
    };
    if ((options.follow_links ? ::stat(path.c_str(), &seen) : ::lstat(path.c_str(), &seen)) != 0) {
        throw_os_error(errno, path.string());
    }
    if (!S_ISREG(seen.st_mode)) {
        refuse_kind(seen.st_mode, path);
    }
    // Non-blocking: a pipe put in the file's place after the look cannot hold the open.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (options.follow_links ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        if (errno == ELOOP && !options.follow_links) {
            refuse_kind(S_IFLNK, path);
        }
        throw_os_error(errno, path.string());
    }
    ReadableFile file(fd, 0); // closes on every refusal below
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0) {
        throw_os_error(errno, path.string());
    }
    if (!S_ISREG(info.st_mode)) {
        refuse_kind(info.st_mode, path);
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) {
        (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    }
    file = ReadableFile(file.release(), static_cast<std::uintmax_t>(info.st_size));
    return file;
}

struct RegularFileStream::Buffer final : public std::streambuf
{
    Buffer(ReadableFile opened, std::filesystem::path where)
        : file(std::move(opened))
        , path(std::move(where))
    {
        setg(block, block, block);
    }

    int_type underflow() override
    {
        while (true) {
            const ssize_t count = ::read(file.fd(), block, sizeof(block));
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw_os_error(errno, path.string()); // the stream turns it into badbit
            }
            if (count == 0) {
                return traits_type::eof();
            }
            setg(block, block, block + count);
            return traits_type::to_int_type(block[0]);
        }
    }

    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override
    {
        if ((which & std::ios_base::in) == 0) {
            return pos_type(off_type(-1));
        }
        off_t moved = -1;
        if (direction == std::ios_base::cur) {
            // The descriptor stands past what is buffered but not yet read.
            const off_t here = ::lseek(file.fd(), 0, SEEK_CUR);
            if (here >= 0) {
                moved = ::lseek(file.fd(), here - static_cast<off_t>(egptr() - gptr()) + offset, SEEK_SET);
            }
        } else {
            moved = ::lseek(file.fd(), offset, direction == std::ios_base::beg ? SEEK_SET : SEEK_END);
        }
        if (moved < 0) {
            return pos_type(off_type(-1));
        }
        setg(block, block, block);
        return pos_type(moved);
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode which) override
    {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }

    ReadableFile file;
    std::filesystem::path path;
    char block[64 * 1024];
};

RegularFileStream::RegularFileStream(const std::filesystem::path& path)
    : std::istream(nullptr)
    , m_buffer(std::make_unique<Buffer>(open_regular_file(path), path))
{
    rdbuf(m_buffer.get());
}

RegularFileStream::~RegularFileStream() = default;

std::string read_file(const std::filesystem::path& path, std::size_t max_bytes)
{
    const ReadableFile file = open_regular_file(path);
    const int fd = file.fd();
    if (max_bytes != 0 && file.size() > max_bytes) {
        throw ValueError("file too large: '" + path.string() + "'");
    }
    std::string content;
    char buffer[64 * 1024];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof(buffer));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_os_error(errno, path.string());
        }
        if (count == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(count));
        if (max_bytes != 0 && content.size() > max_bytes) {
            throw ValueError("file too large: '" + path.string() + "'");
        }
    }
    return content;
}

} // namespace qor
