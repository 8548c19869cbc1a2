// The portable archive: deterministic writing, bounded reading of untrusted archives, and the backup
// entry points that add the passphrase envelope and files.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>
#include <unordered_set>

#include "core/interop/encryption.hpp"
#include "core/interop/portable_backup.hpp"
#include "core/interop/portable_internal.hpp"
#include "core/interop/zip.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/loose_values.hpp"
#include "core/support/text.hpp"

namespace qor::interop {

namespace {

constexpr std::string_view MSG_NO_COLLECTIONS = "No hay colecciones para respaldar";
constexpr std::string_view MSG_NOT_SERIALIZABLE = "La instantanea contiene valores no serializables";
constexpr std::string_view MSG_TOO_MANY_ENTRIES = "La copia contiene demasiadas entradas";
constexpr std::string_view MSG_ENTRY_TOO_LARGE = "Una entrada del respaldo es demasiado grande";
constexpr std::string_view MSG_ARCHIVE_TOO_LARGE = "El respaldo excede el tamano permitido";
constexpr std::string_view MSG_FILE_MISSING = "No se encontro el archivo de respaldo";
constexpr std::string_view MSG_FILE_TOO_LARGE = "El archivo de respaldo excede el tamano permitido";
constexpr std::string_view MSG_ENCRYPTED =
    "La copia esta cifrada; abrala con su frase de recuperacion para poder leerla";
constexpr std::string_view MSG_NOT_ZIP = "El archivo no es una copia ZIP valida";
constexpr std::string_view MSG_BAD_PATH = "El respaldo contiene una ruta invalida";
constexpr std::string_view MSG_ENTRY_NOT_ALLOWED = "Entrada no permitida en la copia: ";
constexpr std::string_view MSG_REPEATED_ENTRY = "La copia repite la entrada ";
constexpr std::string_view MSG_UNREADABLE_ENTRY = "No se pudo leer una entrada del respaldo";
constexpr std::string_view MSG_INVALID_JSON = "JSON invalido en ";
constexpr std::string_view MSG_TOO_COMPLEX = "La estructura JSON del respaldo es demasiado compleja";
constexpr std::string_view MSG_MANIFEST_NOT_OBJECT = "manifest.json debe ser un objeto";
constexpr std::string_view MSG_NOT_ARRAY_OF_OBJECTS = " debe ser un arreglo de objetos";
constexpr std::string_view MSG_TOO_MANY_RECORDS = "La copia contiene demasiados registros";
constexpr std::string_view MSG_NO_DATA = "El archivo no contiene datos de QOR Rarorive";
constexpr std::string_view MSG_PASSPHRASE_REQUIRED = "La copia cifrada requiere su contrasena";
constexpr std::string_view IMAGES_PREFIX = "Images/";
constexpr std::size_t READ_CHUNK = 1 << 20;

using backup_detail::cap_revisions;
using backup_detail::refuse;

std::vector<std::string> split_pieces(std::string_view name)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        const std::string_view piece = name.substr(start, slash - start);
        start = slash + 1;
        if (!piece.empty() && piece != ".") {
            pieces.emplace_back(piece);
        }
    }
    return pieces;
}

bool starts_with_magic(std::string_view data)
{
    return data.substr(0, MAGIC.size()) == MAGIC;
}

/// `expected` is the size the source says it has (0 when unknown); the bytes are read straight into
/// the result, which is sized for it, and grow past it only if the source has more.
std::string read_stream(std::istream& in, std::size_t limit, std::size_t expected = 0)
{
    // Reads until the stream has nothing more or one byte past the limit. A short read is not taken as
    // the end: streams that deliver their bytes in pieces (pipes, sockets) report a short count first.
    std::string out;
    std::size_t used = 0;
    out.resize(std::min(limit, expected) + 1);
    while (used <= limit) {
        if (used == out.size()) {
            out.resize(std::min(limit + 1, std::max(out.size() * 2, used + READ_CHUNK)));
        }
        const std::size_t want = std::min(out.size() - used, READ_CHUNK);
        in.read(out.data() + used, static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (in.bad()) {
            throw OSError("No se pudo leer el origen del respaldo", EIO);
        }
        if (got == 0) {
            break;
        }
        used += got;
        in.clear();
    }
    out.resize(used);
    return out;
}

/// The shape walk of one JSON entry: every value counts once (keys do not), the outermost at depth 1.
/// Returns the number of values.
std::size_t check_shape(const json::Value& root, const backup_detail::Limits& limits)
{
    std::vector<std::pair<const json::Value*, std::size_t>> stack { { &root, 1 } };
    std::size_t count = 0;
    while (!stack.empty()) {
        const auto [value, depth] = stack.back();
        stack.pop_back();
        ++count;
        if (count > limits.max_json_nodes) {
            refuse(std::string(MSG_TOO_COMPLEX), "more than " + std::to_string(limits.max_json_nodes) + " values");
        }
        if (depth > limits.max_json_depth) {
            refuse(std::string(MSG_TOO_COMPLEX), "deeper than " + std::to_string(limits.max_json_depth) + " levels");
        }
        if (value->is_object()) {
            for (const auto& [key, child] : value->as_object()) {
                stack.emplace_back(&child, depth + 1);
            }
        } else if (value->is_array()) {
            for (const json::Value& child : value->as_array()) {
                stack.emplace_back(&child, depth + 1);
            }
        }
    }
    return count;
}

/// What measure_json finds in a JSON text.
struct JsonSize
{
    std::size_t values = 0;
    std::size_t depth = 0;
};

/// The number of values a JSON text holds, counted without building them: every value but the
/// outermost follows a comma or opens a non-empty container. With it, the depth as the shape walk counts
/// it: the outermost value at depth 1, a container's members one deeper. Exact for valid JSON; for any
/// other text the parser refuses it later anyway.
JsonSize measure_json(std::string_view text) noexcept
{
    std::size_t count = 1;
    std::size_t open = 0;
    std::size_t depth = 1;
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (c == '"') {
            // Texts are most of a backup: their end is searched for, not walked to. A quote closes the
            // text unless an odd run of backslashes stands right before it.
            std::size_t close = i;
            while (true) {
                const void* found = std::memchr(text.data() + close + 1, '"', size - close - 1);
                if (found == nullptr) {
                    close = size;
                    break;
                }
                close = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
                std::size_t backslashes = 0;
                while (text[close - 1 - backslashes] == '\\') {
                    ++backslashes;
                }
                if (backslashes % 2 == 0) {
                    break;
                }
            }
            i = close;
        } else if (c == ',') {
            ++count;
        } else if (c == '[' || c == '{') {
            ++open;
            std::size_t next = i + 1;
            while (
                next < size && (text[next] == ' ' || text[next] == '\n' || text[next] == '\r' || text[next] == '\t')) {
                ++next;
            }
            const bool members = next < size && text[next] != ']' && text[next] != '}';
            if (members) {
                ++count;
            }
            depth = std::max(depth, open + (members ? 1 : 0));
        } else if ((c == ']' || c == '}') && open > 0) {
            --open;
        }
    }
    return JsonSize { count, depth };
}

/// Parses one JSON entry. `budget_left` is what remains of the archive's value budget; the parser
/// stops at the smaller of it and the per-entry limit, so a hostile archive is refused before its
/// trees grow past the budget.
json::Value parse_entry(std::string_view bytes,
    const std::string& logical_name,
    const backup_detail::Limits& limits,
    std::size_t budget_left)
{
    json::ParseOptions options;
    // The reader's own limits stop a hostile document while it is parsed, before any tree is built;
    // the shape walk afterwards applies the exact rule (scalars count towards the depth as well).
    options.max_depth = limits.max_json_depth;
    options.max_nodes = std::min(limits.max_json_nodes, budget_left);
    if (options.max_nodes == 0) {
        refuse(std::string(MSG_TOO_COMPLEX), "archive value budget spent");
    }
    options.max_integer_digits = bytes.size();
    options.allow_non_finite = true;
    try {
        return json::parse(bytes, options);
    } catch (const json::ParseError& error) {
        if (error.limit_exceeded()) {
            refuse(std::string(MSG_TOO_COMPLEX), error.what());
        }
        refuse(std::string(MSG_INVALID_JSON) + logical_name, error.what());
    }
}

/// The backup's one way to save a file: folders made as needed, then the shared atomic write with the
/// temporary and final file private to the user (0600).
void save_private(const std::filesystem::path& destination, std::string_view payload)
{
    if (const auto parent = destination.parent_path(); !parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) {
            throw_os_error(error.value(), parent.string());
        }
    }
    atomic_write(destination, payload, AtomicWriteOptions { .private_mode = true });
}

} // namespace

namespace backup_detail {

json::Object manifest_for_write(const json::Object& source, const Clock& clock)
{
    json::Object manifest = source;
    manifest.insert_or_assign("format", json::Value(BACKUP_FORMAT));
    manifest.insert_or_assign("schemaVersion", json::Value(SCHEMA_VERSION));
    const auto created = manifest.find("createdAt");
    if (created == manifest.end() || created->second.is_null()) {
        manifest.insert_or_assign("createdAt", json::Value(iso_utc(CreatedAt { clock.utc_now(), std::nullopt })));
    } else {
        created->second = json::Value(canonical_date(created->second));
    }
    const auto source_value = manifest.find("source");
    if (source_value == manifest.end() || !source_value->second.is_object()) {
        json::Object fresh;
        fresh.insert_or_assign("platform", json::Value("windows"));
        fresh.insert_or_assign("applicationId", json::Value(DESKTOP_APPLICATION_ID));
        manifest.insert_or_assign("source", json::Value(std::move(fresh)));
    }
    return manifest;
}

std::string json_bytes(const json::Value& value)
{
    try {
        return json::canonical(value);
    } catch (const Error& error) {
        refuse(std::string(MSG_NOT_SERIALIZABLE), error.what());
    }
}

std::string write_archive(const PortableSnapshot& snapshot, const Clock& clock, const Limits& limits)
{
    // A big shop is written a record at a time: each is canonicalised, checked against the reader's
    // limits and appended to its entry's text, and each entry is compressed as soon as its text is
    // whole, so that neither a second copy of the shop nor all the texts are held at once. A refusal
    // at any point throws the half-made archive away.
    check_snapshot_names(snapshot);
    std::size_t collection_count = 0;
    for (const std::string_view name : DATA_FILE_NAMES) {
        collection_count += snapshot.collections.contains(name) ? 1 : 0;
    }
    if (collection_count == 0) {
        refuse(std::string(MSG_NO_COLLECTIONS));
    }
    const std::size_t entry_count = 1 + collection_count + snapshot.images.size();
    if (entry_count > limits.max_entry_count) {
        refuse(std::string(MSG_TOO_MANY_ENTRIES),
            std::to_string(entry_count) + " entries, limit " + std::to_string(limits.max_entry_count));
    }

    std::size_t total_bytes = 0;
    const auto check_payload = [&](const std::string& name, std::string_view payload) {
        if (payload.size() > limits.max_entry_bytes) {
            refuse(std::string(MSG_ENTRY_TOO_LARGE),
                name + ": " + std::to_string(payload.size()) + " bytes, limit "
                    + std::to_string(limits.max_entry_bytes));
        }
        total_bytes += payload.size();
        if (total_bytes > limits.max_archive_bytes) {
            refuse(std::string(MSG_ARCHIVE_TOO_LARGE),
                "entries over " + std::to_string(limits.max_archive_bytes) + " bytes together");
        }
    };

    std::string out;
    zip::Writer writer(out);
    const json::Value manifest(manifest_for_write(canonical_manifest(snapshot.manifest), clock));
    {
        const std::string payload = json_bytes(manifest);
        check_payload(std::string(MANIFEST_FILE), payload);
        writer.add(MANIFEST_FILE, payload);
    }
    std::size_t values = check_shape(manifest, limits);

    IdRegistry registry;
    register_present_ids(snapshot.collections, registry);
    Limits inner = limits;
    inner.max_json_depth = limits.max_json_depth - 1;
    std::size_t records = 0;
    std::string payload;
    for (const std::string_view name : DATA_FILE_NAMES) {
        const json::Array* collection = snapshot.collections.find(name);
        if (collection == nullptr) {
            continue;
        }
        records += collection->size();
        if (records > limits.max_record_count) {
            refuse(
                std::string(MSG_TOO_MANY_RECORDS), "more than " + std::to_string(limits.max_record_count) + " records");
        }
        std::size_t entry_values = 1;
        payload.assign(1, '[');
        for (const json::Value& record : *collection) {
            const json::Value canonical = canonical_record(name, record, registry);
            inner.max_json_nodes = limits.max_json_nodes - entry_values;
            entry_values += check_shape(canonical, inner);
            if (payload.size() > 1) {
                payload.push_back(',');
            }
            try {
                json::canonical_append(payload, canonical);
            } catch (const Error& error) {
                refuse(std::string(MSG_NOT_SERIALIZABLE), error.what());
            }
        }
        payload.push_back(']');
        values += entry_values;
        if (values > limits.max_archive_json_nodes) {
            refuse(std::string(MSG_TOO_COMPLEX),
                "more than " + std::to_string(limits.max_archive_json_nodes) + " values in the archive");
        }
        check_payload(std::string(name), payload);
        writer.add(name, payload);
    }
    payload = std::string();

    std::vector<std::pair<std::string, const std::string*>> images;
    images.reserve(snapshot.images.size());
    for (const auto& [name, bytes] : snapshot.images) {
        images.emplace_back(std::string(IMAGES_PREFIX) + safe_image_name(name), &bytes);
    }
    // UTF-8 byte order is code-point order.
    std::sort(
        images.begin(), images.end(), [](const auto& left, const auto& right) { return left.first < right.first; });
    for (const auto& [name, bytes] : images) {
        check_payload(name, *bytes);
        writer.add(name, *bytes);
    }
    writer.finish();
    if (out.size() > limits.max_archive_file_bytes) {
        refuse(std::string(MSG_FILE_TOO_LARGE),
            "archive of " + std::to_string(out.size()) + " bytes, limit "
                + std::to_string(limits.max_archive_file_bytes));
    }
    return out;
}

void check_readable(const json::Value& manifest,
    const Collections& collections,
    const std::vector<std::pair<std::string, std::string_view>>& entries,
    const Limits& limits)
{
    if (entries.size() > limits.max_entry_count) {
        refuse(std::string(MSG_TOO_MANY_ENTRIES),
            std::to_string(entries.size()) + " entries, limit " + std::to_string(limits.max_entry_count));
    }
    std::size_t total = 0;
    for (const auto& [name, payload] : entries) {
        if (payload.size() > limits.max_entry_bytes) {
            refuse(std::string(MSG_ENTRY_TOO_LARGE),
                name + ": " + std::to_string(payload.size()) + " bytes, limit "
                    + std::to_string(limits.max_entry_bytes));
        }
        total += payload.size();
        if (total > limits.max_archive_bytes) {
            refuse(std::string(MSG_ARCHIVE_TOO_LARGE),
                "entries over " + std::to_string(limits.max_archive_bytes) + " bytes together");
        }
    }
    // The JSON limits, as the reader applies them to each entry and to the archive as a whole.
    std::size_t records = 0;
    std::size_t values = check_shape(manifest, limits);
    for (const std::string_view name : DATA_FILE_NAMES) {
        if (const json::Array* collection = collections.find(name)) {
            records += collection->size();
            if (records > limits.max_record_count) {
                refuse(std::string(MSG_TOO_MANY_RECORDS),
                    "more than " + std::to_string(limits.max_record_count) + " records");
            }
            // The walk borrows the records: wrapping them in a Value would copy them all.
            std::size_t entry_values = 1;
            for (const json::Value& record : *collection) {
                Limits inner = limits;
                inner.max_json_depth = limits.max_json_depth - 1;
                inner.max_json_nodes = limits.max_json_nodes - entry_values;
                entry_values += check_shape(record, inner);
            }
            values += entry_values;
            if (values > limits.max_archive_json_nodes) {
                refuse(std::string(MSG_TOO_COMPLEX),
                    "more than " + std::to_string(limits.max_archive_json_nodes) + " values in the archive");
            }
        }
    }
}

std::string read_source(const ArchiveSource& source, std::size_t limit)
{
    switch (source.kind()) {
    case ArchiveSource::Kind::Bytes:
        if (source.bytes().size() > limit) {
            refuse(std::string(MSG_FILE_TOO_LARGE));
        }
        return std::string(source.bytes());
    case ArchiveSource::Kind::Path: {
        std::error_code error;
        if (!std::filesystem::is_regular_file(source.path(), error)) {
            refuse(std::string(MSG_FILE_MISSING));
        }
        const auto size = std::filesystem::file_size(source.path(), error);
        if (error) {
            throw_os_error(error.value(), source.path().string());
        }
        if (size > limit) {
            refuse(std::string(MSG_FILE_TOO_LARGE));
        }
        RegularFileStream in(source.path());
        // The file may have grown since its size was taken.
        std::string data = read_stream(in, limit, static_cast<std::size_t>(size));
        if (data.size() > limit) {
            refuse(std::string(MSG_FILE_TOO_LARGE));
        }
        return data;
    }
    case ArchiveSource::Kind::Stream: {
        std::string data = read_stream(source.stream(), limit);
        if (data.size() > limit) {
            refuse(std::string(MSG_FILE_TOO_LARGE));
        }
        return data;
    }
    }
    throw TypeError("Origen de respaldo no compatible");
}

std::vector<std::string> validated_parts(std::string_view raw_name)
{
    const std::string name = text::replace_all(raw_name, "\\", "/");
    if (name.empty() || name.find('\0') != std::string::npos || name.front() == '/') {
        refuse(std::string(MSG_BAD_PATH));
    }
    std::vector<std::string> pieces = split_pieces(name);
    if (pieces.empty() || std::find(pieces.begin(), pieces.end(), "..") != pieces.end()) {
        refuse(std::string(MSG_BAD_PATH));
    }
    if (pieces.front().find(':') != std::string::npos) {
        refuse(std::string(MSG_BAD_PATH));
    }
    return pieces;
}

std::optional<std::string> logical_entry_name(std::string_view raw_name, bool is_directory)
{
    const std::vector<std::string> pieces = validated_parts(raw_name);
    if (is_directory) {
        return std::nullopt;
    }
    if (is_root_file(pieces.back())) {
        return pieces.back();
    }
    if (pieces.size() >= 2 && pieces[pieces.size() - 2] == "Images") {
        return std::string(IMAGES_PREFIX) + safe_image_name(pieces.back());
    }
    const std::string shown = text::replace_all(raw_name.substr(0, raw_name.find('\0')), "\\", "/");
    refuse(std::string(MSG_ENTRY_NOT_ALLOWED) + shown);
}

void validate_json_shape(const json::Value& value, const Limits& limits)
{
    check_shape(value, limits);
}

namespace {

/// Refuses an archive whose JSON entries together hold more values than the archive's budget before
/// any of them is turned into a tree: a few kilobytes of compressed JSON can stand for millions of
/// values. Entries that cannot be read are left for the reading itself to refuse with their own message.
/// An entry's text inflated for the count, with the number of values it holds.
struct Counted
{
    std::string text;
    JsonSize size;
};

/// Returns, by entry, the texts inflated for the count, so that the reading does not inflate them again
/// (nullopt for the others).
std::vector<std::optional<Counted>> check_value_budget(const zip::Reader& archive, const Limits& limits)
{
    // A value takes at least one byte and all but the first a separator too: small entries cannot
    // exceed the budget, and are not inflated twice.
    std::uint64_t most_values = 0;
    for (const zip::EntryInfo& entry : archive.entries()) {
        most_values += (static_cast<std::uint64_t>(entry.uncompressed_size) + 1) / 2;
    }
    std::vector<std::optional<Counted>> texts(archive.entries().size());
    if (most_values <= limits.max_archive_json_nodes) {
        return texts;
    }
    std::size_t values = 0;
    for (std::size_t index = 0; index < texts.size(); ++index) {
        const zip::EntryInfo& entry = archive.entries()[index];
        try {
            const std::string slashed = text::replace_all(entry.name, "\\", "/");
            const bool is_directory = !slashed.empty() && slashed.back() == '/';
            const std::optional<std::string> logical = logical_entry_name(entry.name, is_directory);
            if (!logical || logical->starts_with(IMAGES_PREFIX) || entry.uncompressed_size > limits.max_entry_bytes) {
                continue;
            }
            std::string text = archive.read(entry);
            const JsonSize size = measure_json(text);
            values += size.values;
            texts[index] = Counted { std::move(text), size };
        } catch (const InvalidPortableBackupError&) {
            continue;
        } catch (const zip::EntryReadError&) {
            continue;
        }
        if (values > limits.max_archive_json_nodes) {
            refuse(std::string(MSG_TOO_COMPLEX),
                "more than " + std::to_string(limits.max_archive_json_nodes) + " values in the archive");
        }
    }
    return texts;
}

} // namespace

/// Builds the texts a restore keeps: the records' texts the reader noted, for the records nothing changed.
struct KeptTextsBuilder
{
    /// Containers at these levels are noted as they are read: the records (2) and the entries of their
    /// lists (4).
    static constexpr std::uint64_t NOTED_LEVELS = (1U << 2U) | (1U << 4U);

    KeptTexts texts;
    /// Per data file read as canonical text, the noted texts in the order they open.
    OrderedMap<std::vector<std::string_view>> parts;
    ChangedRecords changed;

    /// Keeps an entry whose texts were noted alive as long as the texts.
    void hold(std::unique_ptr<const std::string> entry)
    {
        texts.m_entries.push_back(std::move(entry));
    }

    /// Pairs each unchanged record, and the entries of its lists, with its noted text.
    void keep(const Collections& collections)
    {
        for (const auto& [name, records] : collections) {
            const std::vector<std::string_view>* noted = parts.find(name);
            const std::vector<bool>* flags = changed.find(name);
            if (noted == nullptr || flags == nullptr || flags->size() != records.size()) {
                continue;
            }
            std::size_t next = 0;
            for (std::size_t i = 0; i < records.size() && next < noted->size(); ++i) {
                const std::string_view own = (*noted)[next++];
                const std::size_t first_child = next;
                while (next < noted->size() && inside((*noted)[next], own)) {
                    ++next;
                }
                if (!(*flags)[i]) {
                    keep_record(records[i], own, std::span((*noted).data() + first_child, next - first_child));
                }
            }
        }
    }

private:
    static bool inside(std::string_view part, std::string_view whole)
    {
        return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
    }

    /// The containers of the record's lists and objects come in the order its text holds them.
    void keep_record(const json::Value& record, std::string_view own, std::span<const std::string_view> children)
    {
        pending.clear();
        std::size_t next = 0;
        bool aligned = true;
        const auto take = [&](const json::Value& child) {
            if (!child.is_array() && !child.is_object()) {
                return;
            }
            if (next == children.size()) {
                aligned = false;
                return;
            }
            pending.emplace_back(&child, children[next++]);
        };
        for (const auto& [key, value] : record.as_object()) {
            if (value.is_array()) {
                for (const json::Value& child : value.as_array()) {
                    take(child);
                }
            } else if (value.is_object()) {
                for (const auto& [child_key, child] : value.as_object()) {
                    take(child);
                }
            }
        }
        if (!aligned || next != children.size()) {
            return;
        }
        texts.m_texts.emplace(&record, own);
        texts.m_texts.insert(pending.begin(), pending.end());
    }

    std::vector<std::pair<const json::Value*, std::string_view>> pending;
};

namespace {

/// Opens the archive and checks what its central directory declares, before any entry is inflated.
zip::Reader open_archive(std::string_view data, const Limits& limits)
{
    if (starts_with_magic(data)) {
        refuse(std::string(MSG_ENCRYPTED));
    }
    std::optional<zip::Reader> archive;
    try {
        archive.emplace(data, limits.max_entry_count);
    } catch (const zip::ArchiveFormatError& error) {
        refuse(std::string(MSG_NOT_ZIP), error.what());
    }
    if (archive->entry_count() > limits.max_entry_count) {
        refuse(std::string(MSG_TOO_MANY_ENTRIES));
    }

    // Declared sizes together are checked before any entry is inflated: six entries declaring 100 MiB
    // each are refused at once, not after the first five were inflated.
    std::uint64_t declared_total = 0;
    for (const zip::EntryInfo& entry : archive->entries()) {
        declared_total += entry.uncompressed_size;
    }
    if (declared_total > limits.max_archive_bytes) {
        refuse(std::string(MSG_ARCHIVE_TOO_LARGE), "declared sizes total " + std::to_string(declared_total));
    }
    return std::move(*archive);
}

/// The bytes of one entry, taken from the value budget's pass when it inflated them already (with their
/// measure in `counted`), and added to `total_bytes`.
std::string entry_bytes(const zip::Reader& archive,
    const zip::EntryInfo& entry,
    std::optional<Counted>& inflated,
    std::optional<JsonSize>& counted,
    const Limits& limits,
    std::size_t& total_bytes)
{
    // Declared sizes are checked before a byte is inflated (compression bombs).
    if (entry.uncompressed_size > limits.max_entry_bytes) {
        refuse(std::string(MSG_ENTRY_TOO_LARGE));
    }
    std::string bytes;
    try {
        if (inflated) {
            bytes = std::move(inflated->text);
            counted = inflated->size;
            inflated.reset();
        } else {
            bytes = archive.read(entry);
        }
    } catch (const zip::EntryReadError& error) {
        refuse(std::string(MSG_UNREADABLE_ENTRY), error.what());
    }
    if (bytes.size() > limits.max_entry_bytes) {
        refuse(std::string(MSG_ENTRY_TOO_LARGE));
    }
    total_bytes += bytes.size();
    if (total_bytes > limits.max_archive_bytes) {
        refuse(std::string(MSG_ARCHIVE_TOO_LARGE));
    }
    return bytes;
}

/// The JSON of a data file or the manifest, and in `shape` the values the shape walk counts in it. With
/// `kept`, a data file that is canonical text is read by the canonical reader, which notes each record's
/// text, and its bytes stay alive in `kept` for those texts.
json::Value entry_json(std::string bytes,
    const std::string& logical,
    const std::optional<JsonSize>& counted,
    const Limits& limits,
    std::size_t total_values,
    KeptTextsBuilder* kept,
    std::size_t& shape)
{
    std::optional<json::Value> read;
    if (kept != nullptr && logical != MANIFEST_FILE) {
        // Only a text whose values the parser's limits would let through is built this way, so that no
        // larger tree is made than the parser would make; a text the shape walk refuses goes to the
        // parser, which refuses it as it always has.
        const JsonSize size = counted ? *counted : measure_json(bytes);
        if (size.values <= std::min(limits.max_json_nodes, limits.max_archive_json_nodes - total_values)) {
            auto owned = std::make_unique<const std::string>(std::move(bytes));
            std::vector<std::string_view> parts;
            read = json::read_canonical_parts(*owned, KeptTextsBuilder::NOTED_LEVELS, parts);
            if (read) {
                try {
                    // Canonical text is valid JSON, so its measure is the shape walk's own count and depth.
                    shape = size.depth <= limits.max_json_depth ? size.values : check_shape(*read, limits);
                    kept->parts.insert_or_assign(logical, std::move(parts));
                    kept->hold(std::move(owned));
                } catch (const InvalidPortableBackupError&) {
                    read.reset();
                }
            }
            if (!read) {
                bytes = *owned;
            }
        }
    }
    if (!read) {
        read = parse_entry(bytes, logical, limits, limits.max_archive_json_nodes - total_values);
        bytes = std::string();
        shape = check_shape(*read, limits);
    }
    return std::move(*read);
}

/// The archive reader; with `kept`, data files that are canonical text are read by the canonical
/// reader, which notes each record's text, and the entries stay alive in `kept` for those texts.
PortableSnapshot read_archive(std::string_view data, const Limits& limits, KeptTextsBuilder* kept)
{
    const zip::Reader archive = open_archive(data, limits);
    std::vector<std::optional<Counted>> inflated = check_value_budget(archive, limits);

    Collections collections;
    Images images;
    json::Object manifest;
    std::unordered_set<std::string> seen;
    std::size_t total_bytes = 0;
    std::size_t total_records = 0;
    std::size_t total_values = 0;
    for (std::size_t index = 0; index < inflated.size(); ++index) {
        const zip::EntryInfo& entry = archive.entries()[index];
        const std::string slashed = text::replace_all(entry.name, "\\", "/");
        const bool is_directory = !slashed.empty() && slashed.back() == '/';
        const std::optional<std::string> logical = logical_entry_name(entry.name, is_directory);
        if (!logical) {
            continue;
        }
        if (!seen.insert(*logical).second) {
            refuse(std::string(MSG_REPEATED_ENTRY) + *logical);
        }
        std::optional<JsonSize> counted;
        std::string bytes = entry_bytes(archive, entry, inflated[index], counted, limits, total_bytes);
        if (logical->starts_with(IMAGES_PREFIX)) {
            // Its name was just found to be new among the entries.
            images.append_new(logical->substr(IMAGES_PREFIX.size()), std::move(bytes));
            continue;
        }
        std::size_t shape = 0;
        json::Value value = entry_json(std::move(bytes), *logical, counted, limits, total_values, kept, shape);
        total_values += shape;
        if (total_values > limits.max_archive_json_nodes) {
            refuse(std::string(MSG_TOO_COMPLEX), "archive value budget spent");
        }
        if (*logical == MANIFEST_FILE) {
            if (!value.is_object()) {
                refuse(std::string(MSG_MANIFEST_NOT_OBJECT));
            }
            manifest = std::move(value.as_object());
            continue;
        }
        if (!value.is_array()
            || !std::all_of(value.as_array().begin(), value.as_array().end(), [](const json::Value& item) {
                   return item.is_object();
               })) {
            refuse(*logical + std::string(MSG_NOT_ARRAY_OF_OBJECTS));
        }
        total_records += value.as_array().size();
        if (total_records > limits.max_record_count) {
            refuse(std::string(MSG_TOO_MANY_RECORDS));
        }
        std::vector<bool> capped = cap_revisions(value.as_array(), *logical);
        if (kept != nullptr) {
            kept->changed.insert_or_assign(*logical, std::move(capped));
        }
        collections.insert_or_assign(*logical, std::move(value.as_array()));
    }
    if (collections.empty()) {
        refuse(std::string(MSG_NO_DATA));
    }
    validate_manifest(manifest);
    PortableSnapshot snapshot;
    snapshot.collections = std::move(collections);
    snapshot.images = std::move(images);
    snapshot.manifest = std::move(manifest);
    if (kept == nullptr) {
        return canonicalize_snapshot(std::move(snapshot));
    }
    PortableSnapshot canonical = canonicalize_snapshot(std::move(snapshot), kept->changed);
    kept->keep(canonical.collections);
    return canonical;
}

/// The backup's bytes, out of the envelope when they are sealed in one.
std::string plain_backup_bytes(const ArchiveSource& source, const std::optional<std::string>& passphrase)
{
    std::string data = read_source(source);
    if (starts_with_magic(data)) {
        if (!passphrase) {
            refuse(std::string(MSG_PASSPHRASE_REQUIRED));
        }
        data = decrypt_bytes(data, *passphrase);
    }
    return data;
}

} // namespace

PortableSnapshot read_archive_bytes(std::string_view data, const Limits& limits)
{
    return read_archive(data, limits, nullptr);
}

const std::string_view* KeptTexts::find(const json::Value& record) const
{
    const auto found = m_texts.find(&record);
    return found == m_texts.end() ? nullptr : &found->second;
}

LoadedBackup load_backup_with_texts(const ArchiveSource& source, const std::optional<std::string>& passphrase)
{
    const std::string data = plain_backup_bytes(source, passphrase);
    KeptTextsBuilder kept;
    LoadedBackup loaded;
    loaded.snapshot = read_archive(data, {}, &kept);
    loaded.texts = std::move(kept.texts);
    return loaded;
}

} // namespace backup_detail

PortableSnapshot read_portable_archive(const ArchiveSource& source)
{
    return backup_detail::read_archive_bytes(backup_detail::read_source(source));
}

std::string write_portable_archive(
    const PortableSnapshot& snapshot, const std::optional<std::filesystem::path>& destination, const Clock& clock)
{
    std::string bytes = backup_detail::write_archive(snapshot, clock, {});
    if (destination) {
        save_private(*destination, bytes);
    }
    return bytes;
}

void write_portable_archive(std::ostream& out, const PortableSnapshot& snapshot, const Clock& clock)
{
    const std::string bytes = backup_detail::write_archive(snapshot, clock, {});
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw OSError("No se pudo escribir la copia", EIO);
    }
}

std::string dump_backup(const PortableSnapshot& snapshot,
    const std::optional<std::filesystem::path>& destination,
    const std::optional<std::string>& passphrase,
    const Clock& clock)
{
    std::string payload = write_portable_archive(snapshot, std::nullopt, clock);
    if (passphrase) {
        payload = encrypt_bytes(payload, *passphrase);
    }
    if (destination) {
        save_private(*destination, payload);
    }
    return payload;
}

PortableSnapshot load_backup(const ArchiveSource& source, const std::optional<std::string>& passphrase)
{
    return backup_detail::read_archive_bytes(backup_detail::plain_backup_bytes(source, passphrase));
}

ArchiveInspection inspect_archive(const ArchiveSource& source)
{
    const PortableSnapshot snapshot = read_portable_archive(source);
    ArchiveInspection inspection;
    const json::Object& manifest = snapshot.manifest;
    const auto format = manifest.find("format");
    inspection.format = format != manifest.end() && format->second.is_string() ? format->second.as_string()
                                                                               : std::string(BACKUP_FORMAT);
    const auto version = manifest.find("schemaVersion");
    inspection.schema_version = version != manifest.end() && version->second.is_int() ? version->second.as_int() : 1;
    if (const auto created = manifest.find("createdAt"); created != manifest.end() && created->second.is_string()) {
        inspection.created_at = created->second.as_string();
    }
    if (const auto source_value = manifest.find("source");
        source_value != manifest.end() && source_value->second.is_object()) {
        if (const json::Value* platform = source_value->second.find("platform"); platform && platform->is_string()) {
            inspection.source_platform = platform->as_string();
        }
    }
    for (const std::string_view name : DATA_FILE_NAMES) {
        if (const json::Array* records = snapshot.collections.find(name)) {
            inspection.data_files.emplace_back(name);
            inspection.record_counts.emplace_back(std::string(name), records->size());
        }
    }
    inspection.image_count = snapshot.images.size();
    for (const auto& [name, bytes] : snapshot.images) {
        inspection.image_bytes += bytes.size();
    }
    return inspection;
}

} // namespace qor::interop
