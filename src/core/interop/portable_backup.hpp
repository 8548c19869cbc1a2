#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "core/support/time.hpp"

/// The portable backup shared with the phone application: a whole shop as ten JSON data files, a flat
/// folder of images and a manifest, held in memory as a PortableSnapshot and stored as a deterministic
/// ZIP archive, optionally sealed in the passphrase envelope (encryption.hpp). Readers treat every
/// archive as untrusted input. No function keeps state; all may run on any thread.
namespace qor::interop {

inline constexpr std::string_view BACKUP_FORMAT = "qor-local-backup";
inline constexpr int SCHEMA_VERSION = 4;
/// Written as "applicationId" into the "source" of every manifest made on this computer.
inline constexpr std::string_view DESKTOP_APPLICATION_ID = "com.qor.rarorive.windows";

inline constexpr std::size_t MAX_ENTRY_BYTES = 104857600;
inline constexpr std::size_t MAX_ARCHIVE_BYTES = 524288000;
inline constexpr std::size_t MAX_ARCHIVE_FILE_BYTES = 545259520;
inline constexpr std::size_t MAX_ENTRY_COUNT = 2048;
inline constexpr std::size_t MAX_RECORD_COUNT = 200000;
inline constexpr std::size_t MAX_JSON_DEPTH = 64;
inline constexpr std::size_t MAX_JSON_NODES = 1000000;

inline constexpr std::string_view CLIENT_ACCOUNT_MOVEMENTS_FILE = "client_account_movements.json";
inline constexpr std::string_view CUADRES_FILE = "cuadres.json";
inline constexpr std::string_view VISTREL_FILE = "vistrel.json";
inline constexpr std::string_view MANIFEST_FILE = "manifest.json";

/// The only collections a snapshot may hold, in the order the archive stores them.
inline constexpr std::array<std::string_view, 10> DATA_FILE_NAMES = {
    "equipos.json",
    "productos.json",
    "telefonos.json",
    "clientes.json",
    "revendedores.json",
    "ventas.json",
    "facturas.json",
    CLIENT_ACCOUNT_MOVEMENTS_FILE,
    CUADRES_FILE,
    VISTREL_FILE,
};
/// The data files and "manifest.json": the names allowed at an archive's root.
inline constexpr std::array<std::string_view, 11> ROOT_FILE_NAMES = [] {
    std::array<std::string_view, 11> names {};
    std::copy(DATA_FILE_NAMES.begin(), DATA_FILE_NAMES.end(), names.begin());
    names.back() = MANIFEST_FILE;
    return names;
}();
/// Most JSON values in all the JSON entries of one archive together, against memory blow-ups: the
/// largest shop the record limit allows, every record with up to 24 values (its object and their
/// members), in five entries nearly full. Ten entries full to their own limit stay refused before any
/// of them is parsed.
inline constexpr std::size_t MAX_ARCHIVE_JSON_NODES = MAX_RECORD_COUNT * 25;

/// Every refusal of a portable backup or snapshot: malformed, of another format or version, over a limit.
/// The message is the final Spanish sentence; `cause()` keeps a lower layer's reason.
class InvalidPortableBackupError : public ValueError
{
public:
    using ValueError::ValueError;
};

/// A map that keeps the order in which keys were first inserted (collections and images keep the
/// caller's order; the archive's own order is applied only when writing).
template <typename T> class OrderedMap
{
public:
    using value_type = std::pair<std::string, T>;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<value_type> items)
    {
        for (const auto& item : items) {
            insert_or_assign(item.first, item.second);
        }
    }

    [[nodiscard]] const T* find(std::string_view key) const
    {
        for (const auto& item : m_items) {
            if (item.first == key) {
                return &item.second;
            }
        }
        return nullptr;
    }
    [[nodiscard]] T* find(std::string_view key)
    {
        for (auto& item : m_items) {
            if (item.first == key) {
                return &item.second;
            }
        }
        return nullptr;
    }
    [[nodiscard]] bool contains(std::string_view key) const
    {
        return find(key) != nullptr;
    }
    /// Replaces the value of an existing key in place, else appends.
    T& insert_or_assign(std::string key, T value)
    {
        if (T* existing = find(key)) {
            *existing = std::move(value);
            return *existing;
        }
        m_items.emplace_back(std::move(key), std::move(value));
        return m_items.back().second;
    }
    /// Appends a key the caller has already found absent: thousands of pictures are not each looked up
    /// among the ones before them.
    T& append_new(std::string key, T value)
    {
        m_items.emplace_back(std::move(key), std::move(value));
        return m_items.back().second;
    }
    void reserve(std::size_t count)
    {
        m_items.reserve(count);
    }
    [[nodiscard]] std::size_t size() const noexcept
    {
        return m_items.size();
    }
    [[nodiscard]] bool empty() const noexcept
    {
        return m_items.empty();
    }
    [[nodiscard]] auto begin() const noexcept
    {
        return m_items.begin();
    }
    [[nodiscard]] auto end() const noexcept
    {
        return m_items.end();
    }
    [[nodiscard]] auto begin() noexcept
    {
        return m_items.begin();
    }
    [[nodiscard]] auto end() noexcept
    {
        return m_items.end();
    }
    bool operator==(const OrderedMap&) const = default;

private:
    std::vector<value_type> m_items;
};

/// Records of each data file (each record should be a JSON object; canonicalisation checks it).
using Collections = OrderedMap<json::Array>;
/// Image bytes by their name inside the archive's "Images/" folder.
using Images = OrderedMap<std::string>;

/// A date and time for "createdAt": naive, or local time at a known offset from UTC.
struct CreatedAt
{
    DateTime value;
    std::optional<std::chrono::seconds> utc_offset;
};

/// Optional arguments of PortableSnapshot::make.
struct SnapshotOptions
{
    std::optional<CreatedAt> created_at;
    std::string application_id = std::string(DESKTOP_APPLICATION_ID);
    json::Object manifest_extras;
    /// Source of the current time when `created_at` is absent (nullptr: the system clock).
    const Clock* clock = nullptr;
};

/// One portable backup in memory. The record checks nothing; canonicalized() and the reader and writer
/// apply the format's rules.
struct PortableSnapshot
{
    Collections collections;
    Images images;
    json::Object manifest;

    /// A fresh snapshot: copies of the records and images and a new manifest with "format",
    /// "schemaVersion", "createdAt" and "source" ("platform" "windows", "applicationId") set over the
    /// extras. Refuses nothing.
    [[nodiscard]] static PortableSnapshot make(
        Collections collections, Images images = {}, SnapshotOptions options = {});

    /// The snapshot's own list for that data file; an empty list, not part of the snapshot, when the file
    /// is absent. To change the records, go through `collections.find(file_name)`.
    [[nodiscard]] const json::Array& records(std::string_view file_name) const;
    [[nodiscard]] bool includes(std::string_view file_name) const;
    /// A canonical copy (portable identifiers, UTC dates, safe image names, checked manifest). Throws
    /// InvalidPortableBackupError; this snapshot is not changed.
    [[nodiscard]] PortableSnapshot canonicalized() const;

    bool operator==(const PortableSnapshot&) const = default;
};

/// Summary of one plain archive.
struct ArchiveInspection
{
    std::string format;
    std::int64_t schema_version = 0;
    std::optional<std::string> created_at;
    std::optional<std::string> source_platform;
    std::vector<std::string> data_files;
    std::vector<std::pair<std::string, std::size_t>> record_counts;
    std::size_t image_count = 0;
    std::size_t image_bytes = 0;

    bool operator==(const ArchiveInspection&) const = default;
};

/// Where a backup is read from: bytes in memory, a file, or a binary input stream. A std::string is
/// taken as bytes; pass a std::filesystem::path for a file. The source only refers to the bytes or the
/// stream: keep them alive while it is in use (passing a temporary straight to a read is fine).
class ArchiveSource
{
public:
    ArchiveSource(std::string_view bytes)
        : m_kind(Kind::Bytes)
        , m_bytes(bytes)
    {
    }
    ArchiveSource(const std::string& bytes)
        : m_kind(Kind::Bytes)
        , m_bytes(bytes)
    {
    }
    ArchiveSource(const char*) = delete;
    ArchiveSource(const std::filesystem::path& path)
        : m_kind(Kind::Path)
        , m_path(path)
    {
    }
    ArchiveSource(std::istream& stream)
        : m_kind(Kind::Stream)
        , m_stream(&stream)
    {
    }

    enum class Kind
    {
        Bytes,
        Path,
        Stream
    };
    [[nodiscard]] Kind kind() const noexcept
    {
        return m_kind;
    }
    [[nodiscard]] std::string_view bytes() const noexcept
    {
        return m_bytes;
    }
    [[nodiscard]] const std::filesystem::path& path() const noexcept
    {
        return m_path;
    }
    [[nodiscard]] std::istream& stream() const noexcept
    {
        return *m_stream;
    }

private:
    Kind m_kind;
    std::string_view m_bytes;
    std::filesystem::path m_path;
    std::istream* m_stream = nullptr;
};

/// Reads a plain archive into a canonical snapshot under every limit of the format. Throws
/// InvalidPortableBackupError (an enveloped archive too: load_backup opens those), OSError for file errors.
[[nodiscard]] PortableSnapshot read_portable_archive(const ArchiveSource& source);

/// The deterministic archive of a snapshot (canonicalised first; the snapshot is not changed). With a
/// destination the bytes are also saved there atomically, mode 0600. `clock` gives "createdAt" when the
/// manifest has none. Throws InvalidPortableBackupError, OSError.
[[nodiscard]] std::string write_portable_archive(const PortableSnapshot& snapshot,
    const std::optional<std::filesystem::path>& destination = std::nullopt,
    const Clock& clock = SystemClock::instance());
/// Stream form: the same bytes written to `out` (nothing is written when the snapshot is refused).
void write_portable_archive(
    std::ostream& out, const PortableSnapshot& snapshot, const Clock& clock = SystemClock::instance());

/// The backup bytes: the plain archive, or with a passphrase its envelope; saved atomically (0600) to
/// `destination` when given. An empty passphrase is refused by the envelope; only absence means none.
[[nodiscard]] std::string dump_backup(const PortableSnapshot& snapshot,
    const std::optional<std::filesystem::path>& destination = std::nullopt,
    const std::optional<std::string>& passphrase = std::nullopt,
    const Clock& clock = SystemClock::instance());

/// Reads a backup, opening the envelope with the passphrase when the bytes begin with "QORB". A
/// passphrase given for a plain archive is ignored.
[[nodiscard]] PortableSnapshot load_backup(
    const ArchiveSource& source, const std::optional<std::string>& passphrase = std::nullopt);

/// Summarises a plain archive without restoring it.
[[nodiscard]] ArchiveInspection inspect_archive(const ArchiveSource& source);

/// Internal rules, exposed for the tests and the fuzz targets.
namespace backup_detail {

/// Limits of one read or write; the defaults are the format's.
struct Limits
{
    std::size_t max_entry_bytes = MAX_ENTRY_BYTES;
    std::size_t max_archive_bytes = MAX_ARCHIVE_BYTES;
    std::size_t max_archive_file_bytes = MAX_ARCHIVE_FILE_BYTES;
    std::size_t max_entry_count = MAX_ENTRY_COUNT;
    std::size_t max_record_count = MAX_RECORD_COUNT;
    std::size_t max_json_depth = MAX_JSON_DEPTH;
    std::size_t max_json_nodes = MAX_JSON_NODES;
    std::size_t max_archive_json_nodes = MAX_ARCHIVE_JSON_NODES;
};

[[nodiscard]] bool is_data_file(std::string_view name) noexcept;
[[nodiscard]] bool is_root_file(std::string_view name) noexcept;
/// Lower-cased keys whose values are dates.
[[nodiscard]] bool is_date_key(std::string_view key);

/// The image name rule: the last path piece of a safe name in valid UTF-8, or "La copia contiene un
/// nombre de imagen invalido".
[[nodiscard]] std::string safe_image_name(std::string_view value);
/// "%Y-%m-%dT%H:%M:%SZ" of a date-time (naive means UTC), the fraction cut off.
[[nodiscard]] std::string iso_utc(const CreatedAt& value);
/// The canonical UTC text of a date value (number of seconds or milliseconds, ISO 8601 text).
[[nodiscard]] std::string canonical_date(const json::Value& value);
/// Checks a non-empty manifest's "format" and "schemaVersion".
void validate_manifest(const json::Object& manifest);
/// The whole canonicalisation; the snapshot given is not changed.
[[nodiscard]] PortableSnapshot canonicalize_snapshot(const PortableSnapshot& snapshot);
/// The same, made in the snapshot's own storage (no second copy of a big shop in memory).
[[nodiscard]] PortableSnapshot canonicalize_snapshot(PortableSnapshot&& snapshot);
/// Per data file, one flag per record, in the records' order.
using ChangedRecords = OrderedMap<std::vector<bool>>;
/// As above, also setting in `changed` the flag of every record the canonicalisation may have changed or
/// whose picture names a restore renames (flags already set stay set).
[[nodiscard]] PortableSnapshot canonicalize_snapshot(PortableSnapshot&& snapshot, ChangedRecords& changed);
/// The canonicalisation's refusals of names: collections outside the format, records that are not
/// objects, image names that are unsafe or the same once made safe.
void check_snapshot_names(const PortableSnapshot& snapshot);
/// The manifest as the canonicalisation leaves it.
[[nodiscard]] json::Object canonical_manifest(const json::Object& manifest);
/// Rewrites dates and image references of a tree in place.
void normalize_tree(json::Value& value);
/// Version-3 layout over the MD5 of the name alone, without a namespace.
[[nodiscard]] std::string java_name_uuid(std::string_view value);

/// Identifier registry of one canonicalisation.
class IdRegistry
{
public:
    std::string register_id(std::string_view record_type, const json::Value& value);
    [[nodiscard]] json::Value reference(std::string_view record_type, const json::Value& value);
    [[nodiscard]] json::Value inventory_reference(const json::Value& value);

private:
    std::map<std::pair<std::string, std::string>, std::string, std::less<>> m_values;
};
void register_ids(Collections& collections, IdRegistry& registry);
void rewrite_ids(Collections& collections, IdRegistry& registry);
/// Registers the identifiers the records already carry, without changing them.
void register_present_ids(const Collections& collections, IdRegistry& registry);
/// One record of a data file as the whole canonicalisation would make it, given a registry that
/// holds every identifier present (register_present_ids): the writer canonicalises a record at a time.
[[nodiscard]] json::Value canonical_record(std::string_view file_name, const json::Value& record, IdRegistry& registry);

/// The manifest as the writer stores it.
[[nodiscard]] json::Object manifest_for_write(const json::Object& source, const Clock& clock);
/// The canonical JSON bytes, or "La instantanea contiene valores no serializables".
[[nodiscard]] std::string json_bytes(const json::Value& value);
/// The archive bytes of a snapshot under the given limits. Every limit a reader applies is checked
/// before the bytes are returned (a refusal leaves nothing), so that what is written always reads back.
[[nodiscard]] std::string write_archive(const PortableSnapshot& snapshot, const Clock& clock, const Limits& limits);
/// The reader's limits applied to what is about to be written: the manifest as written, the canonical
/// collections and every entry (name, payload). Throws InvalidPortableBackupError with the reader's
/// sentence, the limit in the cause.
void check_readable(const json::Value& manifest,
    const Collections& collections,
    const std::vector<std::pair<std::string, std::string_view>>& entries,
    const Limits& limits);

/// Takes a whole source in, refusing more than `limit` bytes.
[[nodiscard]] std::string read_source(const ArchiveSource& source, std::size_t limit = MAX_ARCHIVE_FILE_BYTES);
/// Path pieces of an entry name, or "El respaldo contiene una ruta invalida".
[[nodiscard]] std::vector<std::string> validated_parts(std::string_view raw_name);
/// The name an entry counts as; nullopt for a directory entry.
[[nodiscard]] std::optional<std::string> logical_entry_name(std::string_view raw_name, bool is_directory);
/// Depth and value count of one parsed JSON value.
void validate_json_shape(const json::Value& value, const Limits& limits = {});
/// The archive reader on bytes already in memory, under the given limits. Besides each entry's own
/// limits, one budget of `max_archive_json_nodes` values covers all JSON entries together: counted
/// on the inflated text before any tree is built, and again while parsing.
[[nodiscard]] PortableSnapshot read_archive_bytes(std::string_view data, const Limits& limits = {});

/// The canonical text each record and child entry had in the backup, for those the reading left as
/// they were (a restore stores that text as it is instead of writing it again). Records whose data
/// file was not canonical text, or that the canonicalisation or the restore's picture names may change,
/// have none. The texts live in the inflated entries held here.
class KeptTexts
{
public:
    /// The text `record` (a record or child entry of the snapshot read with these texts, at the address
    /// the reader gave it) was read from, when nothing changed it since; nullptr otherwise.
    [[nodiscard]] const std::string_view* find(const json::Value& record) const;

private:
    friend struct KeptTextsBuilder;
    std::vector<std::unique_ptr<const std::string>> m_entries;
    std::unordered_map<const json::Value*, std::string_view> m_texts;
};

/// A backup as `load_backup` reads it, with the texts its records were read from.
struct LoadedBackup
{
    PortableSnapshot snapshot;
    KeptTexts texts;
};
/// `load_backup`, keeping the records' texts. `texts` finds a record at the address it was read to: moving
/// the snapshot or its collections keeps the records where they are, growing or changing a list does not.
[[nodiscard]] LoadedBackup load_backup_with_texts(
    const ArchiveSource& source, const std::optional<std::string>& passphrase = std::nullopt);

} // namespace backup_detail

} // namespace qor::interop
