#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

/// The small ZIP container the portable backup needs: a writer with every field fixed (DEFLATE level 6,
/// 1980-01-01 00:00:00, Unix mode 0600, no extra fields, no data descriptors, no ZIP64) and an in-memory
/// reader of the forms other writers produce (stored, DEFLATE, bzip2, LZMA; ZIP64; comments; prefixed
/// data). Error messages here are technical reasons for the log; callers turn them into their own text.
namespace qor::interop::zip {

/// The bytes are not a readable ZIP archive (no end record, damaged central directory, bad offsets).
class ArchiveFormatError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// One entry cannot be opened, decompressed or verified.
class EntryReadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint16_t METHOD_STORED = 0;
inline constexpr std::uint16_t METHOD_DEFLATE = 8;
inline constexpr std::uint16_t METHOD_BZIP2 = 12;
inline constexpr std::uint16_t METHOD_LZMA = 14;
inline constexpr std::uint16_t FLAG_ENCRYPTED = 0x0001;
inline constexpr std::uint16_t FLAG_PATCHED = 0x0020;
inline constexpr std::uint16_t FLAG_STRONG_ENCRYPTION = 0x0040;
inline constexpr std::uint16_t FLAG_UTF8 = 0x0800;
/// 1980-01-01 in MS-DOS date form; the time is 0 (00:00:00).
inline constexpr std::uint16_t FIXED_DOS_DATE = 0x0021;
/// Unix permissions 0600 in the upper 16 bits, nothing else.
inline constexpr std::uint32_t FIXED_EXTERNAL_ATTRIBUTES = 0x01800000;

/// Appends a deterministic archive to a byte buffer. Entries are compressed as they are added.
class Writer
{
public:
    explicit Writer(std::string& out);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    /// Adds one entry; `name` is UTF-8 (bit 11 set when it holds anything outside ASCII).
    void add(std::string_view name, std::string_view payload);
    /// Writes the central directory and the end record. No entry can follow.
    void finish();

private:
    struct Record
    {
        std::string name;
        std::uint16_t flags;
        std::uint32_t crc;
        std::uint32_t compressed_size;
        std::uint32_t uncompressed_size;
        std::uint32_t offset;
    };
    std::string& m_out;
    std::size_t m_start;
    std::vector<Record> m_records;
    bool m_finished = false;
};

/// The raw DEFLATE stream (no zlib header) of `payload` at level 6, window 15, memory level 8.
[[nodiscard]] std::string deflate_raw(std::string_view payload);

/// One central directory record as read.
struct EntryInfo
{
    /// Decoded name (UTF-8 from bit 11, else code page 437) before it is cut at a NUL.
    std::string full_name;
    /// The name cut at its first NUL.
    std::string name;
    std::uint16_t version_made_by = 0;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t mod_time = 0;
    std::uint16_t mod_date = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint16_t internal_attributes = 0;
    std::uint32_t external_attributes = 0;
    std::uint64_t header_offset = 0;
    /// Where the entry's space ends: the next local header or the central directory.
    std::uint64_t end_offset = 0;
};

/// Reads an archive held in memory (the view must outlive the reader). The whole central directory is
/// checked when the reader is made; only the first `keep_entries` records are kept, so a directory that
/// lists millions of entries costs no memory. Throws ArchiveFormatError.
class Reader
{
public:
    Reader(std::string_view archive, std::size_t keep_entries);

    /// Number of records in the central directory.
    [[nodiscard]] std::size_t entry_count() const noexcept
    {
        return m_count;
    }
    /// The first `keep_entries` records, in central directory order.
    [[nodiscard]] const std::vector<EntryInfo>& entries() const noexcept
    {
        return m_entries;
    }
    /// The entry's uncompressed bytes; exactly its declared size with a matching CRC-32, else
    /// EntryReadError. The caller checks the declared size against its limit first.
    [[nodiscard]] std::string read(const EntryInfo& entry) const;

private:
    std::string_view m_data;
    std::size_t m_count = 0;
    std::vector<EntryInfo> m_entries;
};

/// Text of a stored name: UTF-8 when `utf8` (throws ArchiveFormatError if malformed), else code page 437.
[[nodiscard]] std::string decode_name(std::string_view raw, bool utf8);

} // namespace qor::interop::zip
