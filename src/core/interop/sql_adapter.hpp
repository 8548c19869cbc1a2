#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/interop/portable_backup.hpp"
#include "core/persistence/session.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "core/support/time.hpp"

/// The whole shop database as a portable snapshot and back. `create_snapshot` reads every shop row
/// (soft-deleted ones too) with the pictures the rows name; `restore_snapshot` replaces every record
/// family a snapshot includes, in one transaction. Each record starts from the last portable payload
/// stored for it (table `portable_record_metadata`), so keys only the phone knows travel back unchanged.
/// Both run on the caller's thread with one session of their own.
namespace qor::interop {

/// `Session::info()` key set (to `true`) on the session of a restore: the restore replaces the shop, so
/// the record sync engine's change capture must not take its writes for local edits.
inline constexpr std::string_view SNAPSHOT_RESTORE_SESSION_KEY = "qor.interop.snapshot_restore";

/// Data file → record type of its top-level records.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> FILE_TO_TYPE = { {
    { "equipos.json", "repair" },
    { "productos.json", "product" },
    { "telefonos.json", "phone" },
    { "clientes.json", "client" },
    { "revendedores.json", "reseller" },
    { "ventas.json", "sale" },
    { "facturas.json", "invoice" },
    { CLIENT_ACCOUNT_MOVEMENTS_FILE, "clientAccountMovement" },
    { CUADRES_FILE, "cashClosure" },
    { VISTREL_FILE, "visualInspection" },
} };

/// What a restore did.
struct BackupRestoreResult
{
    std::int64_t imported_records = 0;
    /// Images the canonical snapshot carries, whether or not this restore had to write their files.
    std::int64_t imported_images = 0;
    /// Data files replaced, in the order of DATA_FILE_NAMES.
    std::vector<std::string> collections;

    bool operator==(const BackupRestoreResult&) const = default;
};

/// Manifest key listing the pictures an archive's records name but the archive does not carry: an array of
/// objects with "name" (the name the records use), "sha256" (lower-case hexadecimal digest of the bytes,
/// by which a linked phone fetches the picture with "attachmentGet") and "size" (bytes). Absent when
/// every picture is there.
inline constexpr std::string_view OMITTED_IMAGES_KEY = "omittedImages";

/// A picture the archive could not hold.
struct OmittedImage
{
    std::string name;
    std::string sha256;
    std::string bytes;
};

/// An export: the snapshot, and the pictures left out because the archive could not hold them all (also
/// listed in the snapshot's manifest under OMITTED_IMAGES_KEY).
struct SnapshotExport
{
    PortableSnapshot snapshot;
    std::size_t omitted_images = 0;
    std::vector<OmittedImage> omitted;
};

/// Seams of both procedures.
struct SnapshotAdapterOptions
{
    /// Where a restore stages pictures; empty means the "Images" folder of the data directory.
    std::filesystem::path images_dir;
    /// Current time (UTC for change metadata, local for business dates a record lacks); nullptr: system.
    const Clock* clock = nullptr;
    /// Limits the export keeps to, so the portable backup reader accepts what the writer makes.
    backup_detail::Limits limits;
};

/// Top-level records of one data file and the JSON values its export writes for sure (see count_export).
struct ExportCount
{
    std::string file;
    std::int64_t records = 0;
    std::int64_t values = 0;

    bool operator==(const ExportCount&) const = default;
};

/// A record family alone exceeds a limit of the portable format; no snapshot is made.
class SnapshotLimitError : public InvalidPortableBackupError
{
public:
    using InvalidPortableBackupError::InvalidPortableBackupError;
};

/// The whole database as a snapshot of the ten data files (empty lists included). A shop whose rows alone
/// exceed the format's limits of records or values is refused (SnapshotLimitError) from counting queries,
/// before any row is read. A picture named by several records is stored once. When the pictures
/// do not all fit in the format's limits, the records with the newest pictures keep all of theirs while
/// they fit and the rest are left out (one log line, the list in the result and in the manifest); records
/// are never left out: when they alone exceed a limit, SnapshotLimitError names it.
/// Throws what the database and the file system throw. Never writes.
[[nodiscard]] SnapshotExport create_snapshot(
    const persistence::SessionFactory& session_factory, const SnapshotAdapterOptions& options = {});

/// Applies a snapshot: canonicalises it, stages its pictures, then replaces every included family in one
/// transaction. Any failure rolls the whole restore back, deletes the picture files it wrote and
/// rethrows the original error (ValueError with the final sentence for bad values, duplicate ids or
/// periods; InvalidPortableBackupError from the canonical form; IntegrityError from the database).
BackupRestoreResult restore_snapshot(const PortableSnapshot& snapshot,
    const persistence::SessionFactory& session_factory,
    const SnapshotAdapterOptions& options = {});
/// The same, working on the snapshot itself instead of a copy of it.
BackupRestoreResult restore_snapshot(PortableSnapshot&& snapshot,
    const persistence::SessionFactory& session_factory,
    const SnapshotAdapterOptions& options = {});

/// Reads a backup (`load_backup`) and applies it as `restore_snapshot` would, with what each of them throws;
/// a backup that cannot be read changes nothing.
BackupRestoreResult restore_backup(const ArchiveSource& source,
    const persistence::SessionFactory& session_factory,
    const SnapshotAdapterOptions& options = {},
    const std::optional<std::string>& passphrase = std::nullopt);

/// Internal rules, exposed for the tests.
namespace adapter_detail {

/// The text form of a portable value: text as is, numbers in shortest form, True/False, None.
[[nodiscard]] std::string text_form(const json::Value& value);

/// Portable value → naive UTC date-time (ISO 8601 text, seconds or milliseconds since 1970); null and ""
/// give `fallback`. Throws ValueError "Fecha portable no compatible: <value>".
[[nodiscard]] std::optional<DateTime> utc_naive(
    const json::Value& value, std::optional<DateTime> fallback = std::nullopt);
/// "%Y-%m-%dT%H:%M:%SZ" of a naive UTC date-time, the fraction cut off.
[[nodiscard]] json::Value iso(const std::optional<DateTime>& value);
/// Text form; null gives `fallback`. Arrays and objects are refused: "Texto portable inválido: <value>".
[[nodiscard]] std::string to_text(const json::Value& value, std::string_view fallback = "");
/// Text or null kept as they are, numbers and booleans as their text form; arrays and objects refused.
[[nodiscard]] std::optional<std::string> plain_text(const json::Value& value);
/// Throws "Importe portable inválido: <value>" or "La copia contiene un importe no finito".
[[nodiscard]] double to_float(const json::Value& value, double fallback = 0.0);
/// The whole-number reading (`loose::read_whole_number`); null and blank text give `fallback`. Throws
/// "<field> debe ser un número entero, no <value>" for a fraction, else "Entero portable inválido: <value>".
[[nodiscard]] std::int64_t to_int(const json::Value& value, std::string_view field, std::int64_t fallback = 0);
[[nodiscard]] bool to_bool(const json::Value& value, bool fallback = false);
/// Canonical lower-case UUID text; throws ValueError "Identificador portable inválido: <value>".
[[nodiscard]] std::string to_uuid(const json::Value& value);

/// Last non-empty path piece, "\" and "/" both separating, a drive prefix dropped.
[[nodiscard]] std::string base_name(std::string_view path);
/// The base name with every character but letters, digits, ".", "_" and "-" replaced by "_".
[[nodiscard]] std::string safe_file_name(std::string_view path);
/// "<prefix>_<12 hex of SHA-256>_<safe name>", at most 240 bytes cut at a character boundary with the
/// extension kept; a "<...>_<same 12 hex>_" left by an earlier export is not repeated.
[[nodiscard]] std::string archive_image_name(
    std::string_view prefix, std::string_view digest_hex, std::string_view path);
/// Per data file, in the order of DATA_FILE_NAMES: its top-level rows and the JSON values the export
/// surely writes for them (records, their fixed keys, the change metadata their columns hold, nested
/// records). Picture names and the keys of stored payloads are not counted: the export writes at least
/// this many values, never fewer.
[[nodiscard]] std::vector<ExportCount> count_export(const persistence::SessionFactory& session_factory);
/// Lower-case hexadecimal SHA-256.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

/// Result of staging pictures: entry name → staged file name, and the files written.
struct StagedImages
{
    std::map<std::string, std::string, std::less<>> names;
    std::vector<std::filesystem::path> created;
};
/// Writes each picture into `folder` (made when missing) under its entry name, or "<12 hex>_<name>"
/// when another file holds that name; an identical file is reused. A failure deletes what this call
/// wrote and rethrows.
[[nodiscard]] StagedImages stage_images(const Images& images, const std::filesystem::path& folder);
/// Rewrites "imageFilename", "imageFilenames" and "images" at every depth to the staged names.
void rewrite_image_names(json::Value& value, const std::map<std::string, std::string, std::less<>>& mapping);
/// Full path of the staged file of the record's picture at `index`, or nullopt. A name `mapping` gives is
/// taken as staged into `folder` by stage_images; any other name counts only when a file is there.
[[nodiscard]] std::optional<std::string> image_path(const json::Value& record,
    const std::map<std::string, std::string, std::less<>>& mapping,
    const std::filesystem::path& folder,
    std::size_t index = 0);

} // namespace adapter_detail

} // namespace qor::interop
