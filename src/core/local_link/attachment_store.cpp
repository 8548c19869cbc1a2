#include "core/local_link/attachment_store.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>

#include "core/app/config.hpp"
#include "core/app/logging_config.hpp"
#include "core/local_link/crypto.hpp"
#include "core/local_link/models.hpp"
#include "core/support/atomic_file.hpp"

namespace qor::local_link {

namespace {

constexpr const char* MSG_BAD_DIGEST = "Hash SHA-256 de adjunto inválido";
constexpr const char* MSG_BAD_SIZE = "Tamaño de adjunto inválido";
constexpr const char* MSG_TOO_LARGE = "El adjunto excede el límite permitido";
constexpr const char* MSG_NOT_AVAILABLE = "El adjunto solicitado no está disponible";
constexpr const char* MSG_NO_SOURCE = "El archivo adjunto no existe";
constexpr const char* MSG_COMPLETE_SIZE = "El tamaño del adjunto completo no coincide";
constexpr const char* MSG_PARTIAL_TOO_LONG = "El adjunto parcial excede el tamaño declarado";
constexpr const char* MSG_BAD_OFFSET = "Desplazamiento de adjunto inválido";
constexpr const char* MSG_BAD_BLOCK = "Bloque de adjunto vacío o demasiado grande";
constexpr const char* MSG_BAD_BLOCK_DIGEST = "Hash de bloque inválido";
constexpr const char* MSG_BLOCK_MISMATCH = "El bloque recibido no supera la verificación SHA-256";
constexpr const char* MSG_BLOCK_BEYOND = "El bloque excede el tamaño declarado";
constexpr const char* MSG_UPLOAD_MISMATCH = "El adjunto completo no supera la verificación SHA-256";
constexpr const char* MSG_BAD_RANGE = "Rango de adjunto inválido";

constexpr std::size_t FILE_BLOCK_BYTES = 1048576;
constexpr std::string_view PART_SUFFIX = ".part";
constexpr std::string_view BLOB_SUFFIX = ".blob";

logging::Logger& store_logger()
{
    return logging::get_logger(ATTACHMENT_STORE_LOGGER);
}

bool is_lower_hex_digest(std::string_view text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

/// Size of a regular file, or nullopt when none stands there (a folder counts as none).
std::optional<std::int64_t> regular_file_size(const std::filesystem::path& path)
{
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        throw_os_error(errno, path.string());
    }
    if (!S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(info.st_size);
}

class Fd
{
public:
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const noexcept
    {
        return m_fd;
    }
    /// Closes now, reporting a failed close (data that never reached the file).
    void close(const std::filesystem::path& path)
    {
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0) {
            throw_os_error(errno, path.string());
        }
    }

private:
    int m_fd;
};

Fd open_or_throw(const std::filesystem::path& path, int flags, mode_t mode = 0)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) {
        throw_os_error(errno, path.string());
    }
    return Fd(fd);
}

/// A blob or a source only ever opened as a regular file: a pipe in its place is refused, not waited on.
Fd open_for_reading(const std::filesystem::path& path)
{
    ReadableFile file = open_regular_file(path);
    return Fd(file.release());
}

void write_all(int fd, const std::uint8_t* data, std::size_t size, const std::filesystem::path& path)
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

/// Up to `size` bytes from `offset`; fewer only at the end of the file.
Bytes read_at(int fd, std::int64_t offset, std::size_t size, const std::filesystem::path& path)
{
    Bytes out(size);
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t count =
            ::pread(fd, out.data() + filled, size - filled, static_cast<off_t>(offset) + static_cast<off_t>(filled));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_os_error(errno, path.string());
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    out.resize(filled);
    return out;
}

void remove_if_present(const std::filesystem::path& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw_os_error(errno, path.string());
    }
}

void rename_or_throw(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw_os_error(errno, to.string());
    }
}

std::int64_t whole_number(const json::Value& value, const char* message)
{
    try {
        return read_whole_number(&value, "value", std::nullopt);
    } catch (const Error&) {
        throw AttachmentError(message);
    }
}

} // namespace

AttachmentOffsetMismatch::AttachmentOffsetMismatch(std::int64_t next_offset)
    : AttachmentError("El siguiente bloque debe comenzar en " + std::to_string(next_offset))
    , m_next_offset(next_offset)
{
}

json::Value AttachmentStatus::to_wire() const
{
    json::Object wire;
    wire["sha256"] = sha256;
    wire["totalSize"] = total_size ? json::Value(*total_size) : json::Value(nullptr);
    wire["nextOffset"] = next_offset;
    wire["complete"] = complete;
    return json::Value(std::move(wire));
}

bool secrets_compare(std::string_view left, std::string_view right) noexcept
{
    return left.size() == right.size() && CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

AttachmentStore::AttachmentStore(std::filesystem::path root, PendingUploadLimits limits)
    : m_limits(limits)
{
    if (root.empty()) {
        root = config::get_user_data_path({ "LocalLink", "attachments" });
    }
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (error) {
        throw_os_error(error.value(), root.string());
    }
    m_root = std::filesystem::canonical(std::filesystem::absolute(root), error);
    if (error) {
        throw_os_error(error.value(), root.string());
    }
}

std::string AttachmentStore::digest_bytes(const Bytes& payload)
{
    return hex_encode(sha256(payload));
}

std::string AttachmentStore::digest_file(const std::filesystem::path& path)
{
    Fd file = open_for_reading(path);
    Sha256Hasher hasher;
    Bytes block(FILE_BLOCK_BYTES);
    while (true) {
        const ssize_t count = ::read(file.get(), block.data(), block.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_os_error(errno, path.string());
        }
        if (count == 0) {
            break;
        }
        hasher.update(ByteView(block.data(), static_cast<std::size_t>(count)));
    }
    return hex_encode(hasher.finish());
}

std::string AttachmentStore::_validated_digest(std::string_view value)
{
    std::string digest = lowered(value);
    if (!is_lower_hex_digest(digest)) {
        throw AttachmentError(MSG_BAD_DIGEST);
    }
    return digest;
}

std::int64_t AttachmentStore::_validated_size(const json::Value& value, std::int64_t maximum)
{
    const std::int64_t size = whole_number(value, MSG_BAD_SIZE);
    if (size <= 0 || size > maximum) {
        throw AttachmentError(MSG_TOO_LARGE);
    }
    return size;
}

std::filesystem::path AttachmentStore::_final_path(std::string_view digest) const
{
    return m_root / (_validated_digest(digest) + std::string(BLOB_SUFFIX));
}

std::filesystem::path AttachmentStore::_part_path(std::string_view digest) const
{
    return m_root / ("." + _validated_digest(digest) + std::string(PART_SUFFIX));
}

bool AttachmentStore::contains(std::string_view digest, bool verify) const
{
    const std::string valid = _validated_digest(digest);
    const std::filesystem::path path = _final_path(valid);
    if (!regular_file_size(path)) {
        return false;
    }
    return !verify || digest_file(path) == valid;
}

std::filesystem::path AttachmentStore::path_for(std::string_view digest) const
{
    const std::filesystem::path path = _final_path(digest);
    if (!regular_file_size(path)) {
        throw AttachmentError(MSG_NOT_AVAILABLE);
    }
    return path;
}

std::string AttachmentStore::put_bytes(const Bytes& payload, std::int64_t maximum)
{
    (void)_validated_size(json::Value(static_cast<std::int64_t>(payload.size())), maximum);
    const std::string digest = digest_bytes(payload);
    std::lock_guard lock(m_lock);
    const std::filesystem::path target = _final_path(digest);
    if (regular_file_size(target)) {
        return digest;
    }
    atomic_write(target, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    return digest;
}

AttachmentStatus AttachmentStore::status(
    std::string_view digest, const std::optional<json::Value>& total_size, std::int64_t maximum)
{
    const std::string valid = _validated_digest(digest);
    std::optional<std::int64_t> declared;
    if (total_size) {
        declared = _validated_size(*total_size, maximum);
    }
    std::lock_guard lock(m_lock);
    const std::filesystem::path final_path = _final_path(valid);
    if (const std::optional<std::int64_t> size = regular_file_size(final_path)) {
        if (declared && *declared != *size) {
            throw AttachmentError(MSG_COMPLETE_SIZE);
        }
        // Another writer finished the same content first: a partial upload of it is now only litter.
        remove_if_present(_part_path(valid));
        return AttachmentStatus { valid, declared ? declared : size, *size, true };
    }
    const std::filesystem::path part_path = _part_path(valid);
    const std::int64_t held = regular_file_size(part_path).value_or(0);
    if (declared && *declared < held) {
        throw AttachmentError(MSG_PARTIAL_TOO_LONG);
    }
    if (declared && held == *declared) {
        // A whole upload whose last rename never happened (a crash, a failed rename): finish it or start
        // it over, instead of refusing every further chunk.
        if (digest_file(part_path) == valid) {
            rename_or_throw(part_path, final_path);
            return AttachmentStatus { valid, declared, held, true };
        }
        remove_if_present(part_path);
        store_logger().warning("Cleared a complete upload with other content | sha256=%s", valid);
        return AttachmentStatus { valid, declared, 0, false };
    }
    return AttachmentStatus { valid, declared, held, false };
}

AttachmentStatus AttachmentStore::write_chunk(std::string_view digest,
    const json::Value& total_size,
    const json::Value& offset,
    const Bytes& data,
    std::string_view chunk_sha256,
    std::int64_t maximum)
{
    const std::string valid = _validated_digest(digest);
    const std::int64_t total = _validated_size(total_size, maximum);
    const std::int64_t start = whole_number(offset, MSG_BAD_OFFSET);
    if (data.empty() || static_cast<std::int64_t>(data.size()) > MAX_CHUNK_BYTES) {
        throw AttachmentError(MSG_BAD_BLOCK);
    }
    const std::string declared_chunk = lowered(chunk_sha256);
    if (!is_lower_hex_digest(declared_chunk)) {
        throw AttachmentError(MSG_BAD_BLOCK_DIGEST);
    }
    if (!secrets_compare(digest_bytes(data), declared_chunk)) {
        throw AttachmentError(MSG_BLOCK_MISMATCH);
    }

    std::lock_guard lock(m_lock);
    const AttachmentStatus current = status(valid, json::Value(total), maximum);
    if (current.complete) {
        return current;
    }
    if (start != current.next_offset) {
        throw AttachmentOffsetMismatch(current.next_offset);
    }
    const auto length = static_cast<std::int64_t>(data.size());
    if (start > total - length) {
        throw AttachmentError(MSG_BLOCK_BEYOND);
    }
    const std::int64_t next = start + length;
    make_room_for(valid, next);

    const std::filesystem::path part_path = _part_path(valid);
    {
        Fd part = open_or_throw(part_path, O_WRONLY | O_APPEND | O_CREAT, 0600);
        write_all(part.get(), data.data(), data.size(), part_path);
        if (::fsync(part.get()) != 0) {
            throw_os_error(errno, part_path.string());
        }
        part.close(part_path);
    }
    if (next != total) {
        return AttachmentStatus { valid, total, next, false };
    }
    if (digest_file(part_path) != valid) {
        remove_if_present(part_path);
        throw AttachmentError(MSG_UPLOAD_MISMATCH);
    }
    rename_or_throw(part_path, _final_path(valid));
    return AttachmentStatus { valid, total, total, true };
}

AttachmentChunk AttachmentStore::read_chunk(
    std::string_view digest, const json::Value& offset, const json::Value& max_bytes) const
{
    const std::filesystem::path path = path_for(digest);
    const std::int64_t start = whole_number(offset, MSG_BAD_RANGE);
    const std::int64_t limit = whole_number(max_bytes, MSG_BAD_RANGE);
    Fd file = open_for_reading(path);
    struct stat info
    {
    };
    if (::fstat(file.get(), &info) != 0) {
        throw_os_error(errno, path.string());
    }
    const auto total = static_cast<std::int64_t>(info.st_size);
    if (start < 0 || start > total || limit < 1 || limit > MAX_CHUNK_BYTES) {
        throw AttachmentError(MSG_BAD_RANGE);
    }
    AttachmentChunk chunk;
    chunk.data = read_at(file.get(), start, static_cast<std::size_t>(std::min(limit, total - start)), path);
    chunk.total_size = total;
    chunk.complete = start + static_cast<std::int64_t>(chunk.data.size()) >= total;
    return chunk;
}

std::string AttachmentStore::put_file(const std::filesystem::path& source, std::int64_t maximum)
{
    const std::optional<std::int64_t> size = regular_file_size(source);
    if (!size) {
        throw AttachmentError(MSG_NO_SOURCE);
    }
    const std::int64_t total = _validated_size(json::Value(*size), maximum);
    const std::string digest = digest_file(source);
    if (contains(digest)) {
        return digest;
    }
    Fd file = open_for_reading(source);
    // One more full pass is allowed after a partial upload with wrong bytes was cleared.
    for (int pass = 0; pass < 2; ++pass) {
        AttachmentStatus progress;
        try {
            progress = status(digest, json::Value(total), maximum);
        } catch (const AttachmentError& error) {
            if (std::string_view(error.what()) != MSG_PARTIAL_TOO_LONG) {
                throw;
            }
            // The file is the content: a partial upload longer than it can only hold wrong bytes.
            std::lock_guard lock(m_lock);
            remove_if_present(_part_path(digest));
            store_logger().warning("Cleared a partial upload longer than its content | sha256=%s", digest);
            progress = AttachmentStatus { digest, total, 0, false };
        }
        try {
            while (!progress.complete) {
                const Bytes block = read_at(file.get(),
                    progress.next_offset,
                    static_cast<std::size_t>(std::min(MAX_CHUNK_BYTES, total - progress.next_offset)),
                    source);
                try {
                    progress = write_chunk(digest,
                        json::Value(total),
                        json::Value(progress.next_offset),
                        block,
                        digest_bytes(block),
                        maximum);
                } catch (const AttachmentOffsetMismatch& moved) {
                    // Another writer of the same content is ahead (or behind): carry on from where it stands.
                    progress.next_offset = moved.next_offset();
                }
            }
            return digest;
        } catch (const AttachmentError& error) {
            if (pass > 0 || std::string_view(error.what()) != MSG_UPLOAD_MISMATCH || digest_file(source) != digest) {
                throw;
            }
        }
    }
    return digest; // not reached: the second pass returns or throws
}

void AttachmentStore::make_room_for(const std::string& digest, std::int64_t held_after)
{
    struct Pending
    {
        std::filesystem::path path;
        std::int64_t size;
        std::int64_t modified_ns;
    };
    std::vector<Pending> others;
    const std::string own = "." + digest + std::string(PART_SUFFIX);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(m_root, error)) {
        const std::string name = entry.path().filename().string();
        if (name == own || name.size() != own.size() || name.front() != '.' || !name.ends_with(PART_SUFFIX)
            || !is_lower_hex_digest(std::string_view(name).substr(1, 64))) {
            continue;
        }
        struct stat info
        {
        };
        if (::stat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        others.push_back({ entry.path(),
            static_cast<std::int64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec });
    }
    std::sort(others.begin(), others.end(), [](const Pending& a, const Pending& b) {
        return a.modified_ns != b.modified_ns ? a.modified_ns < b.modified_ns : a.path < b.path;
    });
    std::int64_t bytes = held_after;
    for (const Pending& other : others) {
        bytes += other.size;
    }
    std::size_t count = others.size() + 1;
    for (const Pending& oldest : others) {
        if (count <= m_limits.max_uploads && bytes <= m_limits.max_bytes) {
            break;
        }
        remove_if_present(oldest.path);
        store_logger().warning("Dropped a pending attachment upload to make room | sha256=%s | bytes=%s",
            oldest.path.filename().string().substr(1, 64),
            std::to_string(oldest.size));
        bytes -= oldest.size;
        --count;
    }
}

} // namespace qor::local_link
