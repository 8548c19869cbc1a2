#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/bytes.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"

/// The content-addressed store of the files that travel over the link (record images, the bootstrap
/// snapshot), with resumable chunked transfer.
namespace qor::local_link {

/// Largest attachment; default maximum of `put_file`, `status` and `write_chunk`.
inline constexpr std::int64_t MAX_ATTACHMENT_BYTES = 104857600;
/// Largest bootstrap snapshot; default maximum of `put_bytes`.
inline constexpr std::int64_t MAX_BOOTSTRAP_BYTES = 524288000;
/// Largest block written or read by one chunk operation.
inline constexpr std::int64_t MAX_CHUNK_BYTES = 262144;
/// A valid digest: 64 lower-case hexadecimal characters, matched against the whole text.
inline constexpr std::string_view SHA256_PATTERN = "^[0-9a-f]{64}$";

inline constexpr std::string_view ATTACHMENT_STORE_LOGGER = "qor_rarorive.local_link.attachment_store";

/// Every refusal of the store; the message is a final sentence that reaches the phone unchanged.
class AttachmentError : public ValueError
{
public:
    using ValueError::ValueError;
};

/// The chunk does not start where the partial upload ends; `next_offset` is where to resend from.
class AttachmentOffsetMismatch : public AttachmentError
{
public:
    explicit AttachmentOffsetMismatch(std::int64_t next_offset);
    [[nodiscard]] std::int64_t next_offset() const noexcept
    {
        return m_next_offset;
    }

private:
    std::int64_t m_next_offset;
};

/// How much of an attachment this computer holds.
struct AttachmentStatus
{
    std::string sha256;
    /// The declared total, or the complete blob's size when none was declared; absent only when no total
    /// was declared and the blob is not complete.
    std::optional<std::int64_t> total_size;
    std::int64_t next_offset = 0;
    bool complete = false;

    /// {"sha256", "totalSize" (null when absent), "nextOffset", "complete"}.
    [[nodiscard]] json::Value to_wire() const;
    bool operator==(const AttachmentStatus&) const = default;
};

/// One range read from a complete blob.
struct AttachmentChunk
{
    Bytes data;
    std::int64_t total_size = 0;
    /// The data reaches the blob's end.
    bool complete = false;
};

/// Compares two texts in time that does not depend on where they first differ.
[[nodiscard]] bool secrets_compare(std::string_view left, std::string_view right) noexcept;

/// Bounds on the partial uploads kept at once, so abandoned uploads cannot fill the disk. When a chunk
/// would cross a bound, the oldest other partial uploads are dropped first (and logged).
struct PendingUploadLimits
{
    std::size_t max_uploads = 32;
    std::int64_t max_bytes = 1073741824; // 1 GiB: ten full-size attachments
};

/// Blobs named "<sha256>.blob" in one folder; partial uploads ".<sha256>.part". The folder is the whole
/// state. One re-entrant lock per instance keeps `put_bytes`, `status` and each `write_chunk` whole
/// across threads; lookups and reads take no lock, since a complete blob never changes. Every call blocks
/// its thread until its file work (forced to the storage device) is done.
///
/// File-system failures reach the caller as OSError (or its subclasses), never as AttachmentError.
class AttachmentStore
{
public:
    /// An empty `root` means "LocalLink/attachments" in the data directory. The folder is made absolute
    /// with links resolved and created with its parents. Throws OSError.
    explicit AttachmentStore(std::filesystem::path root = {}, PendingUploadLimits limits = {});
    AttachmentStore(const AttachmentStore&) = delete;
    AttachmentStore& operator=(const AttachmentStore&) = delete;

    [[nodiscard]] const std::filesystem::path& root() const noexcept
    {
        return m_root;
    }

    /// Lower-case hexadecimal SHA-256.
    [[nodiscard]] static std::string digest_bytes(const Bytes& payload);
    /// Of a file read in 1 MiB blocks. Throws OSError.
    [[nodiscard]] static std::string digest_file(const std::filesystem::path& path);

    /// Whether the complete blob exists (with `verify`, and still has that digest). Throws AttachmentError
    /// "Hash SHA-256 de adjunto inválido" for a malformed digest.
    [[nodiscard]] bool contains(std::string_view digest, bool verify = false) const;
    /// The complete blob's absolute path. Throws AttachmentError ("Hash SHA-256 de adjunto inválido",
    /// "El adjunto solicitado no está disponible").
    [[nodiscard]] std::filesystem::path path_for(std::string_view digest) const;
    /// Stores the bytes whole in one atomic step and returns their digest; an existing blob is kept as it
    /// is. Throws AttachmentError "El adjunto excede el límite permitido" for an empty or too large
    /// payload, OSError.
    std::string put_bytes(const Bytes& payload, std::int64_t maximum = MAX_BOOTSTRAP_BYTES);

    /// How much of the attachment is held. `total_size` (any JSON value from the phone; absent: none
    /// declared) is checked against `maximum`. A leftover partial upload that already holds the declared
    /// total is verified and promoted to the blob, or cleared when its content is wrong, so an upload
    /// interrupted before its last rename never gets stuck.
    AttachmentStatus status(std::string_view digest,
        const std::optional<json::Value>& total_size = std::nullopt,
        std::int64_t maximum = MAX_ATTACHMENT_BYTES);
    /// Appends one verified chunk at `offset` (which must be where the partial upload ends) and promotes
    /// the upload once its whole content has the digest. Throws AttachmentOffsetMismatch, AttachmentError
    /// with the refusal's sentence, OSError.
    AttachmentStatus write_chunk(std::string_view digest,
        const json::Value& total_size,
        const json::Value& offset,
        const Bytes& data,
        std::string_view chunk_sha256,
        std::int64_t maximum = MAX_ATTACHMENT_BYTES);
    /// At most `max_bytes` of the complete blob from `offset`. Throws AttachmentError ("Hash SHA-256 de
    /// adjunto inválido", "El adjunto solicitado no está disponible", "Rango de adjunto inválido"), OSError.
    [[nodiscard]] AttachmentChunk read_chunk(std::string_view digest,
        const json::Value& offset,
        const json::Value& max_bytes = json::Value(MAX_CHUNK_BYTES)) const;
    /// Copies a local file in through the chunk path and returns its digest. A partial upload of the same
    /// content (left by a crash, or being written by another thread) is continued rather than refused;
    /// one whose bytes turn out wrong is cleared and the copy starts again once. Throws AttachmentError
    /// ("El archivo adjunto no existe", "El adjunto excede el límite permitido", or a refusal of
    /// `write_chunk` when the file changes during the copy), OSError.
    std::string put_file(const std::filesystem::path& source, std::int64_t maximum = MAX_ATTACHMENT_BYTES);

    // The store's own rules, exposed for its callers and tests.
    [[nodiscard]] static std::string _validated_digest(std::string_view value);
    [[nodiscard]] static std::int64_t _validated_size(const json::Value& value, std::int64_t maximum);
    [[nodiscard]] std::filesystem::path _final_path(std::string_view digest) const;
    [[nodiscard]] std::filesystem::path _part_path(std::string_view digest) const;

private:
    void make_room_for(const std::string& digest, std::int64_t held_after);

    std::filesystem::path m_root;
    PendingUploadLimits m_limits;
    mutable std::recursive_mutex m_lock;
};

} // namespace qor::local_link
