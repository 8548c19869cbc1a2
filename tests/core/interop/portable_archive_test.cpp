/*
 * Checks the portable backup, a ZIP archive of a manifest, JSON data files and images, from both
 * ends. The writer tests pin its bytes, its canonical JSON and its refusals. The reader tests feed
 * it hand-built archives that are broken, oversized or written by other tools, and compare the
 * error's exact text. Limits passed as an argument let large cases run small, and a forked child
 * measures the memory of a read. The last part covers files on disk, sealed copies, inspection and
 * an exchange with Python and unzip.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include "core/interop/encryption.hpp"
#include "core/interop/portable_backup.hpp"
#include "core/interop/zip.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "interop_testing.hpp"
#include "raw_zip.hpp"
#include "testing/temp_dir.hpp"

namespace qor::interop {
namespace {

using json::Array;
using json::Object;
using json::Value;
using testing::build_zip;
using testing::RawEntry;
using testing::throws_with;

// Handed to the writer in place of the current time, so archives are reproducible. It shows only
// where a snapshot has no date of its own: the manifest then says 2026-12-17T09:30:15Z, with the
// half second dropped. The object is static because it is returned by reference.
const ManualClock& fixed_clock()
{
    static const ManualClock clock(make_datetime(2026, 12, 17, 9, 30, 15, 500000));
    return clock;
}

/// A small shop: every collection, every kind of nested record, a non-ASCII image name and images out
/// of order. The collections are added in an order unlike the archive's.
PortableSnapshot sample_snapshot()
{
    Collections collections;
    collections.insert_or_assign("vistrel.json", json::parse(R"([{"id":"i-1","equipmentId":"e-1"}])").as_array());
    collections.insert_or_assign("cuadres.json", json::parse(R"([{"id":"q-1"}])").as_array());
    collections.insert_or_assign(
        "client_account_movements.json", json::parse(R"([{"id":"m-1","clientId":"c-1"}])").as_array());
    collections.insert_or_assign("facturas.json", json::parse(R"([{"id":"f-1","equipoID":"e-1"}])").as_array());
    collections.insert_or_assign("revendedores.json", json::parse(R"([{"id":"r-1"}])").as_array());
    collections.insert_or_assign("telefonos.json", json::parse(R"([{"id":"t-1"}])").as_array());
    collections.insert_or_assign("productos.json", json::parse(R"([{"id":"p-1"}])").as_array());
    collections.insert_or_assign("clientes.json",
        json::parse(R"([{"id":"c-1","nombre":"Ana Núñez","nota":"tab\there","createdAt":"2024-05-01T10:30:00Z",
            "saldo":100.0,"visitas":100,"ratio":1e-05,"grande":1e16,"ruta":"a/b"}])")
            .as_array());
    collections.insert_or_assign(
        "equipos.json", json::parse(R"([{"id":"e-1","clientId":"c-1","imageFilename":"fotos/é.png"}])").as_array());
    collections.insert_or_assign("ventas.json",
        json::parse(R"([{"id":"v-1","items":[{"id":"i-1","productoId":"p-1","cantidad":2}]}])").as_array());
    Images images;
    // The length is given because the text holds a zero byte, at which a plain C string would end.
    images.insert_or_assign("é.png", std::string("\x89PNG\r\n\x1a\n\x00\x01", 10));
    // b, B and a are added out of order and differ by case, so the archive's order of images can
    // be told from the order of insertion and from one that ignores case.
    images.insert_or_assign("b.png", "bbb");
    images.insert_or_assign("B.png", "BBB");
    images.insert_or_assign("a.png", std::string(5000, 'a'));
    SnapshotOptions options;
    // The fraction .999999 shows whether seconds are cut or rounded: the manifest has to say
    // 10:00:00Z and not 10:00:01Z. No offset is given, and the time is written as UTC unchanged.
    options.created_at = CreatedAt { make_datetime(2025, 1, 1, 10, 0, 0, 999999), std::nullopt };
    return PortableSnapshot::make(std::move(collections), std::move(images), options);
}

// Writes to memory only, as no destination path is passed, and with the test clock. Most writer
// tests go through here.
std::string write(const PortableSnapshot& snapshot)
{
    return write_portable_archive(snapshot, std::nullopt, fixed_clock());
}

// Packs name and payload pairs in the order given. A list of pairs is used, not a map, because
// some cases need the same name twice or a particular order. Cases that need a false size, a wrong
// CRC or odd flags fill in RawEntry themselves and call build_zip.
std::string archive_of(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::vector<RawEntry> raw;
    for (const auto& [name, payload] : entries) {
        raw.push_back(RawEntry { .name = name, .payload = payload });
    }
    return build_zip(raw);
}

// Depth 2 around "1" gives [[1]]. The text is assembled without building a tree, so even 200,000
// levels cost just a string.
std::string nested_arrays(std::size_t depth, std::string_view innermost)
{
    return std::string(depth, '[') + std::string(innermost) + std::string(depth, ']');
}

// Gives the command's exit status, or -1 when it did not end normally, for example by a signal. So
// a comparison with 0 accepts success alone.
int run(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asks the shell itself: command -v succeeds when the name can be run. Tests with outside tools
// use this to skip instead of failing on a machine without them.
bool have_tool(const std::string& tool)
{
    return run("command -v " + tool + " >/dev/null 2>&1") == 0;
}

// ---- writer ----

TEST(PortableArchiveWriter, FixesEntryOrderNamesAndZipFields)
{
    const std::string bytes = write(sample_snapshot());
    const zip::Reader reader(bytes, 100);
    std::vector<std::string> names;
    for (const zip::EntryInfo& entry : reader.entries()) {
        // Everything that could vary between machines is held constant. The date 0x21 is 1 January
        // 1980, the earliest a ZIP can state, and 0x01800000 is the Unix mode 0600 moved up 16
        // bits. The flag 0x0800 marks a name as UTF-8 and is set only for the one name that is not
        // ASCII.
        names.push_back(entry.name);
        EXPECT_EQ(entry.version_made_by, 20) << entry.name;
        EXPECT_EQ(entry.version_needed, 20) << entry.name;
        EXPECT_EQ(entry.method, zip::METHOD_DEFLATE) << entry.name;
        EXPECT_EQ(entry.mod_time, 0) << entry.name;
        EXPECT_EQ(entry.mod_date, 0x21) << entry.name;
        EXPECT_EQ(entry.external_attributes, 0x01800000u) << entry.name;
        EXPECT_EQ(entry.internal_attributes, 0) << entry.name;
        EXPECT_EQ(entry.flags, entry.name == "Images/é.png" ? 0x0800 : 0) << entry.name;
        EXPECT_EQ(reader.read(entry).size(), entry.uncompressed_size);
    }
    // The manifest comes first, then the data files in the format's own order, although the sample
    // adds them in another. Images follow sorted by the bytes of their names: B (0x42), a (0x61),
    // b (0x62), and é, whose first byte is 0xC3, last.
    EXPECT_EQ(names,
        (std::vector<std::string> { "manifest.json",
            "equipos.json",
            "productos.json",
            "telefonos.json",
            "clientes.json",
            "revendedores.json",
            "ventas.json",
            "facturas.json",
            "client_account_movements.json",
            "cuadres.json",
            "vistrel.json",
            "Images/B.png",
            "Images/a.png",
            "Images/b.png",
            "Images/é.png" }));
    // The archive starts with a local header and ends with a bare end record (no comment).
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
    // An end record without a comment is 22 bytes long, and its last two bytes hold the comment's
    // length, here zero. Anything written after the record would break both checks.
    EXPECT_EQ(bytes.substr(bytes.size() - 22, 4), std::string("PK\x05\x06", 4));
    EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string("\0\0", 2));
}

TEST(PortableArchiveWriter, WritesTheManifestAndRecordsAsCanonicalJson)
{
    const std::string bytes = write(sample_snapshot());
    const zip::Reader reader(bytes, 100);
    // Entry 0 is the manifest. Its keys are sorted and no blanks are written, so equal content
    // gives equal text.
    EXPECT_EQ(reader.read(reader.entries()[0]),
        R"({"createdAt":"2025-01-01T10:00:00Z","format":"qor-local-backup","schemaVersion":4,)"
        R"("source":{"applicationId":"com.qor.rarorive.windows","platform":"windows"}})");
    // Entry 4 is clientes.json. The identifier "c-1" is replaced by a UUID derived from
    // "client:c-1". Numbers keep their kind: 100.0 stays a float beside the integer 100, and 1e16
    // is spelled 1e+16.
    const std::string clients = reader.read(reader.entries()[4]);
    const std::string expected_id = backup_detail::java_name_uuid("client:c-1");
    EXPECT_EQ(clients,
        R"([{"createdAt":"2024-05-01T10:30:00Z","grande":1e+16,"id":")" + expected_id
            + R"(","nombre":"Ana Núñez","nota":"tab\there","ratio":1e-05,"ruta":"a/b","saldo":100.0,"visitas":100}])");
    // The repair's clientId must become the very UUID its client received, or the link between the
    // two records would be lost. The image reference loses its folder, "fotos/é.png" becoming
    // "é.png", which is the name the image is stored under.
    EXPECT_EQ(reader.read(reader.entries()[1]),
        R"([{"clientId":")" + expected_id + R"(","id":")" + backup_detail::java_name_uuid("repair:e-1")
            + R"(","imageFilename":"é.png"}])");
}

TEST(PortableArchiveWriter, SameSnapshotSameBytesAndReadsBackEqual)
{
    const PortableSnapshot snapshot = sample_snapshot();
    // A copy to compare with after writing: the writer turns identifiers and names into their
    // canonical form, and none of that may show in the caller's snapshot.
    const PortableSnapshot before = snapshot;
    const std::string first = write(snapshot);
    // No clock is passed here, yet the bytes must be equal: the snapshot carries its own date, so
    // the time of writing does not enter.
    const std::string second = write_portable_archive(snapshot);
    EXPECT_EQ(first, second);
    EXPECT_EQ(snapshot, before);
    std::ostringstream stream;
    write_portable_archive(stream, snapshot, fixed_clock());
    EXPECT_EQ(stream.str(), first);

    const PortableSnapshot back = read_portable_archive(first);
    // What comes back is the canonical form, with new identifiers and bare image names, so the
    // original is brought to that form before comparing.
    const PortableSnapshot canonical = snapshot.canonicalized();
    // The pairs are copied into a map so that only names and contents count, not the order in
    // which the images were added or read.
    const auto sorted = [](const Images& images) {
        return std::map<std::string, std::string>(images.begin(), images.end());
    };
    EXPECT_EQ(sorted(back.images), sorted(canonical.images));
    for (const std::string_view name : DATA_FILE_NAMES) {
        // An absent collection and an empty one are different states, so presence is compared as
        // well as the records.
        EXPECT_EQ(back.includes(name), canonical.includes(name)) << name;
        EXPECT_EQ(json::canonical(Value(back.records(name))), json::canonical(Value(canonical.records(name)))) << name;
    }
    EXPECT_EQ(json::canonical(Value(back.manifest)), json::canonical(Value(canonical.manifest)));
    // Written again, the archive read back gives the very same bytes.
    EXPECT_EQ(write(back), first);
}

TEST(PortableArchiveWriter, ManifestForWriteFillsAndFixesItsKeys)
{
    // Takes and returns JSON text, so each expectation shows the whole manifest as it would be
    // written.
    const auto manifest = [](std::string_view text) {
        return json::canonical(Value(backup_detail::manifest_for_write(json::parse(text).as_object(), fixed_clock())));
    };
    EXPECT_EQ(manifest(R"({})"),
        R"({"createdAt":"2026-12-17T09:30:15Z","format":"qor-local-backup","schemaVersion":4,)"
        R"("source":{"applicationId":"com.qor.rarorive.windows","platform":"windows"}})");
    // The schema version is raised from 2 to 4, the date in milliseconds becomes text, and a
    // source that is not an object is replaced. The key the format does not know, x, is kept even
    // though it is null.
    EXPECT_EQ(manifest(R"({"schemaVersion":2,"createdAt":1714559400000,"source":"phone","x":null})"),
        R"({"createdAt":"2024-05-01T10:30:00Z","format":"qor-local-backup","schemaVersion":4,)"
        R"("source":{"applicationId":"com.qor.rarorive.windows","platform":"windows"},"x":null})");
    // A null date counts as absent and is taken from the clock. A source that is an object stays
    // as it is, without being given the application's identifier.
    EXPECT_EQ(manifest(R"({"createdAt":null,"source":{"platform":"android"}})"),
        R"({"createdAt":"2026-12-17T09:30:15Z","format":"qor-local-backup","schemaVersion":4,)"
        R"("source":{"platform":"android"}})");
    EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
        [&] { (void)manifest(R"({"createdAt":"pronto"})"); }, "Fecha no compatible: pronto"));
}

// One snapshot the writer must refuse. It is kept as a function, so the loop builds it only when
// its row is run.
struct WriterRefusal
{
    const char* name;
    std::function<PortableSnapshot()> build;
    std::string message;
};

TEST(PortableArchiveWriter, RefusesSnapshotsItCannotWrite)
{
    const auto with = [](std::string_view file, std::string_view records) {
        PortableSnapshot snapshot;
        snapshot.collections.insert_or_assign(std::string(file), json::parse(records).as_array());
        return snapshot;
    };
    const std::vector<WriterRefusal> cases = {
        { "NoCollection",
            [] {
                // Images alone make no backup: at least one collection has to be present, though
                // it may be empty, as other cases show.
                PortableSnapshot snapshot;
                snapshot.images.insert_or_assign("a.png", "x");
                return snapshot;
            },
            "No hay colecciones para respaldar" },
        { "ForeignCollection", [&] { return with("notas.json", "[]"); }, "Coleccion no permitida: notas.json" },
        { "NaNOutsideDates",
            [&] { return with("clientes.json", R"([{"id":"1","saldo":NaN}])"); },
            "La instantanea contiene valores no serializables" },
        { "NaNInADate",
            [&] { return with("clientes.json", R"([{"id":"1","createdAt":NaN}])"); },
            "La copia contiene una fecha invalida" },
        { "LoneSurrogate",
            [&] { return with("clientes.json", R"([{"id":"1","nombre":"\ud800"}])"); },
            "La instantanea contiene valores no serializables" },
        { "DuplicateImages",
            [&] {
                // The folder is dropped from image names, so "fotos/a.png" and "a.png" both become
                // a.png. Writing either would lose the other without notice, hence the refusal.
                PortableSnapshot snapshot = with("clientes.json", "[]");
                snapshot.images.insert_or_assign("fotos/a.png", "1");
                snapshot.images.insert_or_assign("a.png", "2");
                return snapshot;
            },
            "La copia contiene nombres de imagen duplicados" },
        { "ImageNameNotUtf8",
            [&] {
                PortableSnapshot snapshot = with("clientes.json", "[]");
                snapshot.images.insert_or_assign("foto\xff.jpg", "1");
                return snapshot;
            },
            "La copia contiene un nombre de imagen invalido" },
        { "ImageReferenceNotUtf8",
            [&] {
                PortableSnapshot snapshot = with("equipos.json", "[]");
                // The record is built from values instead of parsed, because bytes that are not
                // UTF-8 are refused in JSON text. The check has to catch them in a reference
                // inside a record too, not just in the names of stored images.
                snapshot.collections.insert_or_assign("equipos.json",
                    Array { Value(Object { { "id", Value("e-1") }, { "imageFilename", Value("\xc3(.jpg") } }) });
                return snapshot;
            },
            "La copia contiene un nombre de imagen invalido" },
        { "ManifestWithoutFormat",
            [&] {
                PortableSnapshot snapshot = with("clientes.json", "[]");
                // A manifest that is there must say whose it is. One that is wholly empty is
                // accepted and filled in, as the snapshots elsewhere without a manifest show.
                snapshot.manifest = json::parse(R"({"createdAt":"2024-01-01"})").as_object();
                return snapshot;
            },
            "El formato declarado no pertenece a QOR Rarorive" },
    };
    for (const auto& row : cases) {
        const PortableSnapshot snapshot = row.build();
        EXPECT_TRUE(throws_with<InvalidPortableBackupError>([&] { (void)write(snapshot); }, row.message)) << row.name;
    }
}

TEST(PortableArchiveWriter, EntryCountAndSizeLimitsAreInclusive)
{
    PortableSnapshot snapshot;
    snapshot.collections.insert_or_assign("clientes.json", {});
    // 2046 images, the manifest and clientes.json make 2048 entries, the most allowed. The same
    // archive is then read back, so writer and reader agree on the limit. One image more gives
    // 2049 and is refused.
    for (int i = 0; i < 2046; ++i) {
        snapshot.images.insert_or_assign("img" + std::to_string(i) + ".png", "x");
    }
    const std::string full = write(snapshot);
    EXPECT_EQ(zip::Reader(full, 4096).entry_count(), 2048u);
    EXPECT_EQ(read_portable_archive(full).images.size(), 2046u);
    snapshot.images.insert_or_assign("one-more.png", "x");
    EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
        [&] { (void)write(snapshot); }, "La copia contiene demasiadas entradas"));

    // The byte limits, scaled down: a payload equal to the limit passes, one byte more does not.
    PortableSnapshot small;
    small.collections.insert_or_assign("clientes.json", {});
    small.manifest = json::parse(R"({"format":"qor-local-backup","schemaVersion":4,"createdAt":"2024-01-01",
        "source":{}})")
                         .as_object();
    // The manifest's size is measured with the functions that write it, so the limits below stay
    // exact when its content changes.
    const std::size_t manifest_size = backup_detail::json_bytes(
        Value(backup_detail::manifest_for_write(small.canonicalized().manifest, fixed_clock())))
                                          .size();
    small.images.insert_or_assign("a.png", std::string(100, 'a'));
    small.images.insert_or_assign("b.png", std::string(100, 'b'));
    backup_detail::Limits limits;
    limits.max_entry_bytes = std::max<std::size_t>(100, manifest_size);
    // Counts the payloads before compression: the manifest, 2 bytes for "[]" and two images of
    // 100. Exactly this total passes; one byte less allowed and the same snapshot is refused.
    limits.max_archive_bytes = manifest_size + 2 + 200;
    EXPECT_NO_THROW((void)backup_detail::write_archive(small, fixed_clock(), limits));
    limits.max_archive_bytes -= 1;
    EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
        [&] { (void)backup_detail::write_archive(small, fixed_clock(), limits); },
        "El respaldo excede el tamano permitido"));
    // This image breaks the entry limit and also pushes the sum over the archive limit. The
    // expected message names the entry, so that check comes first.
    small.images.insert_or_assign("b.png", std::string(limits.max_entry_bytes + 1, 'b'));
    EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
        [&] { (void)backup_detail::write_archive(small, fixed_clock(), limits); },
        "Una entrada del respaldo es demasiado grande"));
}

// A small snapshot and one lowered limit. The limit is a function that changes a default Limits,
// so a row names just the one it is about and the others keep their real values.
struct ReadableCase
{
    const char* name;
    std::function<void(backup_detail::Limits&)> limit;
    std::string clientes;
    std::string message; // empty: written and read back
};

TEST(PortableArchiveWriter, RefusesBeforeWritingWhatItsReaderWouldRefuse)
{
    // The written manifest holds 7 values (format, schemaVersion, createdAt and source with its two
    // keys) and is 3 deep; it is an entry under the same limits. Records without "id" get one.
    const std::vector<ReadableCase> cases = {
        { "RecordsAtLimit", [](auto& l) { l.max_record_count = 2; }, "[{},{}]", "" },
        { "RecordsOverLimit",
            [](auto& l) { l.max_record_count = 2; },
            "[{},{},{}]",
            "La copia contiene demasiados registros" },
        { "ValuesAtLimit", [](auto& l) { l.max_json_nodes = 7; }, R"([{"id":"1","b":2,"c":3,"d":4,"e":5}])", "" },
        { "ValuesOverLimit",
            [](auto& l) { l.max_json_nodes = 7; },
            R"([{"id":"1","b":2,"c":3,"d":4,"e":[0]}])",
            "La estructura JSON del respaldo es demasiado compleja" },
        { "DepthAtLimit", [](auto& l) { l.max_json_depth = 4; }, R"([{"a":[1]}])", "" },
        { "DepthOverLimit",
            [](auto& l) { l.max_json_depth = 3; },
            R"([{"a":[1]}])",
            "La estructura JSON del respaldo es demasiado compleja" },
        { "ArchiveValuesAtLimit", [](auto& l) { l.max_archive_json_nodes = 7 + 5; }, R"([{"id":"1"},{"id":"2"}])", "" },
        { "ArchiveValuesOverLimit",
            [](auto& l) { l.max_archive_json_nodes = 7 + 5; },
            R"([{"id":"1"},{"id":"2","a":0}])",
            "La estructura JSON del respaldo es demasiado compleja" },
    };
    for (const ReadableCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A row counts each array, object and scalar as one value.
        // [{"id":"1","b":2,"c":3,"d":4,"e":5}] is 1 array, 1 record and 5 fields, so 7 values;
        // putting [0] in place of 5 makes 8. For depth, [{"a":[1]}] has its array at 1, the record
        // at 2, the inner array at 3 and the number at 4. Over the whole archive, the manifest's 7
        // and the 5 of two records with one field each give the limit of 12.
        PortableSnapshot snapshot;
        snapshot.collections.insert_or_assign("clientes.json", json::parse(row.clientes).as_array());
        backup_detail::Limits limits;
        row.limit(limits);
        // An empty message marks a row at its limit: it has to be written and then read under the
        // same limits. This is what keeps a user from holding a backup that cannot be restored.
        if (row.message.empty()) {
            std::string archive;
            EXPECT_NO_THROW(archive = backup_detail::write_archive(snapshot, fixed_clock(), limits));
            EXPECT_NO_THROW((void)backup_detail::read_archive_bytes(archive, limits));
            continue;
        }
        EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
            [&] { (void)backup_detail::write_archive(snapshot, fixed_clock(), limits); }, row.message));
        // The reader under the same limits refuses the same archive with the same sentence.
        const std::string archive = backup_detail::write_archive(snapshot, fixed_clock(), {});
        EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
            [&] { (void)backup_detail::read_archive_bytes(archive, limits); }, row.message));
    }
}

// ---- reader ----

struct ReaderCase
{
    const char* name;
    std::string archive;
    std::string message;
};

// Depth 64 means 61 nested arrays at levels 3 to 63 and the number at 64. The depth must be at
// least 3, as the unsigned subtraction would wrap around below that.
std::string deep_clientes(std::size_t depth)
{
    // The array is depth 1, the record 2; the record's field holds arrays down to `depth`.
    return "[{\"x\":" + nested_arrays(depth - 3, "1") + "}]";
}

// Five values give [{"v":[0,0]}]: the outer array, the record, the field's array and two numbers.
// The loop adds values - 3 numbers; its condition is written as a sum so that a small argument
// cannot wrap.
std::string many_values(std::size_t values)
{
    // One array (1 value) of `values - 1` nulls, inside one record: array + record + field array.
    std::string out = "[{\"v\":[";
    for (std::size_t i = 0; i + 3 < values; ++i) {
        out += i == 0 ? "0" : ",0";
    }
    return out + "]}]";
}

// Builds the archives the reader must refuse, each beside its exact sentence. They are grouped by
// how far the reader gets: the container, the names, an entry's data, the JSON text, the shape of
// the data and the values in its records. A function builds them when the test runs, since some
// are large.
std::vector<ReaderCase> reader_refusals()
{
    const std::string clientes = "[]";
    std::vector<RawEntry> too_many;
    for (int i = 0; i < 2049; ++i) {
        // A name ending in a slash is a folder. Folders hold no data, yet they count as entries:
        // 2049 of them go over the limit of 2048.
        too_many.push_back(RawEntry { .name = "d" + std::to_string(i) + "/", .payload = "", .method = 0 });
    }
    // Rows rely on the first failing check to decide the message, so each archive should have one
    // defect. Paths are judged after backslashes are taken as separators, which is why
    // "..\clientes.json" is an escape. A leading folder is allowed, hence "copia/manifest.json"
    // repeats manifest.json. The size 104857601 is one byte above 100 MiB and is refused on the
    // declaration alone. For revisions, 9223372036854775808 is the first integer beyond a signed
    // 64-bit number, written once as a number and once as text.
    std::vector<ReaderCase> cases = {
        { "EncryptedCopy",
            "QORB not even a zip",
            "La copia esta cifrada; abrala con su frase de recuperacion para poder leerla" },
        { "Empty", "", "El archivo no es una copia ZIP valida" },
        { "NotZip", "esto no es un zip, solo texto de prueba", "El archivo no es una copia ZIP valida" },
        { "TooManyEntries", build_zip(too_many), "La copia contiene demasiadas entradas" },
        { "AbsolutePath", archive_of({ { "/manifest.json", "{}" } }), "El respaldo contiene una ruta invalida" },
        { "ParentPiece", archive_of({ { "../clientes.json", clientes } }), "El respaldo contiene una ruta invalida" },
        { "DeepParent",
            archive_of({ { "a/../../clientes.json", clientes } }),
            "El respaldo contiene una ruta invalida" },
        { "DriveLetter", archive_of({ { "C:/clientes.json", clientes } }), "El respaldo contiene una ruta invalida" },
        { "DriveBackslash",
            archive_of({ { "C:\\clientes.json", clientes } }),
            "El respaldo contiene una ruta invalida" },
        { "BackslashParent",
            archive_of({ { "..\\clientes.json", clientes } }),
            "El respaldo contiene una ruta invalida" },
        { "ColonInFirstPiece",
            archive_of({ { "a:b/clientes.json", clientes } }),
            "El respaldo contiene una ruta invalida" },
        { "DirectoryEscaping",
            build_zip({ RawEntry { .name = "../", .payload = "", .method = 0 } }),
            "El respaldo contiene una ruta invalida" },
        { "OnlyDots", archive_of({ { "./.", clientes } }), "El respaldo contiene una ruta invalida" },
        { "NotAllowed",
            archive_of({ { "clientes.json", clientes }, { "notas.txt", "x" } }),
            "Entrada no permitida en la copia: notas.txt" },
        { "NestedImagesFolder",
            archive_of({ { "Images/sub/a.png", "x" } }),
            "Entrada no permitida en la copia: Images/sub/a.png" },
        { "BadImageName", archive_of({ { "Images/ . ", "x" } }), "La copia contiene un nombre de imagen invalido" },
        { "RepeatedManifest",
            archive_of({ { "manifest.json", "{}" }, { "copia/manifest.json", "{}" }, { "clientes.json", clientes } }),
            "La copia repite la entrada manifest.json" },
        { "RepeatedImage",
            archive_of({ { "Images/a.png", "1" }, { "x/Images/a.png", "2" } }),
            "La copia repite la entrada Images/a.png" },
        { "OversizedDeclared",
            build_zip({ RawEntry { .name = "Images/a.png", .payload = "x", .declared_size = 104857601 } }),
            "Una entrada del respaldo es demasiado grande" },
        { "EncryptedEntry",
            build_zip({ RawEntry { .name = "clientes.json", .payload = clientes, .flags = 1 } }),
            "No se pudo leer una entrada del respaldo" },
        { "StrongEncryption",
            build_zip({ RawEntry { .name = "clientes.json", .payload = clientes, .flags = 0x40 } }),
            "No se pudo leer una entrada del respaldo" },
        { "UnknownMethod",
            build_zip({ RawEntry { .name = "clientes.json", .payload = clientes, .method = 99 } }),
            "No se pudo leer una entrada del respaldo" },
        { "BadCrc",
            build_zip({ RawEntry { .name = "clientes.json", .payload = clientes, .crc = 12345 } }),
            "No se pudo leer una entrada del respaldo" },
        { "DeclaredLongerThanData",
            build_zip({ RawEntry { .name = "clientes.json", .payload = clientes, .declared_size = 3 } }),
            "No se pudo leer una entrada del respaldo" },
        { "LocalNameDiffers",
            build_zip({ RawEntry { .name = "clientes.json", .payload = clientes, .local_name = "ventas.json" } }),
            "No se pudo leer una entrada del respaldo" },
        { "BadJson", archive_of({ { "clientes.json", "[{" } }), "JSON invalido en clientes.json" },
        { "ByteOrderMark", archive_of({ { "clientes.json", "\xEF\xBB\xBF[]" } }), "JSON invalido en clientes.json" },
        { "NotUtf8", archive_of({ { "clientes.json", "[{\"a\":\"\xff\"}]" } }), "JSON invalido en clientes.json" },
        { "TooDeepScalar",
            archive_of({ { "clientes.json", deep_clientes(65) } }),
            "La estructura JSON del respaldo es demasiado compleja" },
        { "TooDeepContainers",
            archive_of({ { "clientes.json", nested_arrays(200000, "") } }),
            "La estructura JSON del respaldo es demasiado compleja" },
        { "TooManyValues",
            archive_of({ { "clientes.json", many_values(1000001) } }),
            "La estructura JSON del respaldo es demasiado compleja" },
        { "ManifestNotObject",
            archive_of({ { "manifest.json", "[]" }, { "clientes.json", clientes } }),
            "manifest.json debe ser un objeto" },
        { "DataNotArray",
            archive_of({ { "clientes.json", R"({"a":1})" } }),
            "clientes.json debe ser un arreglo de objetos" },
        { "DataHoldsNumber",
            archive_of({ { "ventas.json", "[{},1]" } }),
            "ventas.json debe ser un arreglo de objetos" },
        { "OnlyManifest", archive_of({ { "manifest.json", "{}" } }), "El archivo no contiene datos de QOR Rarorive" },
        { "OnlyImages", archive_of({ { "Images/a.png", "x" } }), "El archivo no contiene datos de QOR Rarorive" },
        { "ForeignFormat",
            archive_of(
                { { "manifest.json", R"({"format":"otro","schemaVersion":4})" }, { "clientes.json", clientes } }),
            "El formato declarado no pertenece a QOR Rarorive" },
        { "SchemaFloat",
            archive_of({ { "manifest.json", R"({"format":"qor-local-backup","schemaVersion":4.0})" },
                { "clientes.json", clientes } }),
            "La version del esquema de respaldo no es compatible" },
        { "BadDateInRecord",
            archive_of({ { "clientes.json", R"([{"createdAt":"luego"}])" } }),
            "Fecha no compatible: luego" },
        // Revisions no record could hold, and texts that are not whole numbers.
        { "RevisionBeyond64Bits",
            archive_of({ { "equipos.json", R"([{"revision":1e300}])" } }),
            "La copia contiene una revisión fuera de rango en equipos.json" },
        { "RevisionNumberOnePast64Bits",
            archive_of({ { "clientes.json", R"([{"revision":9223372036854775808}])" } }),
            "La copia contiene una revisión fuera de rango en clientes.json" },
        { "RevisionTextOnePast64Bits",
            archive_of({ { "productos.json", R"([{"revision":"9223372036854775808"}])" } }),
            "La copia contiene una revisión fuera de rango en productos.json" },
        { "RevisionTextWithDigitSeparators",
            archive_of({ { "clientes.json", R"([{"revision":"9_007_199_254_740_992"}])" } }),
            "La copia contiene una revisión no válida en clientes.json" },
        { "ChildRevisionTextNotAWholeNumber",
            archive_of({ { "ventas.json", R"([{"revision":1,"items":[{"revision":"1e3"}]}])" } }),
            "La copia contiene una revisión no válida en ventas.json" },
        { "ChildRevisionBeyond64Bits",
            archive_of({ { "ventas.json", R"([{"revision":1,"items":[{"revision":18446744073709551616}]}])" } }),
            "La copia contiene una revisión fuera de rango en ventas.json" },
        // A fraction is never cut to a revision.
        { "RevisionWithAFraction",
            archive_of({ { "clientes.json", R"([{"revision":2.5}])" } }),
            "revision debe ser un número entero, no 2.5 en clientes.json" },
        { "ChildRevisionWithAFraction",
            archive_of({ { "ventas.json", R"([{"revision":1,"items":[{"revision":1.5}]}])" } }),
            "revision debe ser un número entero, no 1.5 en ventas.json" },
    };
    // A valid archive whose directory claims to start beyond the data.
    std::string bad_offset = archive_of({ { "clientes.json", clientes } });
    // The directory's offset fills four bytes that start 16 into the 22-byte end record, so this
    // is its lowest byte. It now claims 127, while the real directory follows one header of 30
    // bytes, a name of 13 and a few bytes of data.
    bad_offset[bad_offset.size() - 6] = static_cast<char>(0x7F);
    cases.push_back({ "DirectoryOffsetOutside", bad_offset, "El archivo no es una copia ZIP valida" });
    // Keeps 40 bytes from the front and the end record, so that record describes a directory which
    // is no longer there.
    std::string truncated = archive_of({ { "clientes.json", clientes } });
    cases.push_back({ "CentralDirectoryCut",
        truncated.substr(0, 40) + truncated.substr(truncated.size() - 22),
        "El archivo no es una copia ZIP valida" });
    return cases;
}

TEST(PortableArchiveReader, RefusesHostileAndBrokenArchivesWithTheirMessage)
{
    for (const ReaderCase& row : reader_refusals()) {
        EXPECT_TRUE(
            throws_with<InvalidPortableBackupError>([&] { (void)read_portable_archive(row.archive); }, row.message))
            << row.name;
    }
}

// An older version took any revision from a phone and wrote it in its backups: the reader holds those
// above what a record may carry at the ceiling, as the exporter does, whatever form they are written in.
TEST(PortableArchiveReader, RevisionsAboveTheCeilingAreReadAtTheCeiling)
{
    // The revision is raw JSON text, so one table covers integers, floats and quoted numbers. The
    // kind has a default because a replaced revision is an integer whatever form it had.
    struct Case
    {
        const char* name;
        const char* revision;
        Value read;
        /// A revision within the ceiling stays in the form it was written in; one above it is the ceiling.
        Value::Kind kind = Value::Kind::Integer;
    };
    // The ceiling is 9007199254740991, or 2^53 - 1, up to which a double holds each whole number
    // exactly. That is why the float case at the ceiling can be kept as written, while the next
    // number is replaced.
    const Value ceiling(persistence::MAX_REVISION);
    const std::vector<Case> cases {
        { "AtTheCeiling", "9007199254740991", ceiling },
        { "OnePastTheCeiling", "9007199254740992", ceiling },
        { "Int64Max", "9223372036854775807", ceiling },
        { "TextAtTheCeiling", R"("9007199254740991")", Value("9007199254740991"), Value::Kind::String },
        { "TextOnePastTheCeiling", R"("9007199254740992")", ceiling },
        { "TextAboveTheCeiling", R"("9223372036854775807")", ceiling },
        { "FloatAtTheCeiling", "9007199254740991.0", ceiling, Value::Kind::Float },
        { "FloatOnePastTheCeiling", "9007199254740992.0", ceiling },
        { "FloatAboveTheCeiling", "1e18", ceiling },
        { "Small", "7", Value(7) },
        { "SmallText", R"("7")", Value("7"), Value::Kind::String },
        { "EmptyText", R"("")", Value(""), Value::Kind::String },
    };
    for (const Case& c : cases) {
        const std::string revision = c.revision;
        // The same revision is put in a record and in a record nested in another's list, since the
        // ceiling has to hold at both levels. The sale itself keeps revision 1, so only the child
        // can be the cause of a failure there.
        const PortableSnapshot snapshot = read_portable_archive(archive_of({
            { "clientes.json", R"([{"id":"1","revision":)" + revision + "}]" },
            { "ventas.json", R"([{"id":"2","revision":1,"items":[{"id":"3","revision":)" + revision + "}]}]" },
        }));
        const Value& record = snapshot.records("clientes.json")[0].at("revision");
        const Value& child = snapshot.records("ventas.json")[0].at("items").at(0).at("revision");
        EXPECT_EQ(record, c.read) << c.name;
        EXPECT_EQ(child, c.read) << c.name;
        // Numbers compare by value whatever their kind: the kind shows whether the ceiling replaced it.
        EXPECT_EQ(record.kind(), c.kind) << c.name;
        EXPECT_EQ(child.kind(), c.kind) << c.name;
    }
}

TEST(PortableArchiveReader, AcceptsWhatOtherWritersProduce)
{
    // Collects oddities that are legal or common. Folders are skipped, "./" and doubled slashes
    // vanish, a backslash separates, and a leading folder is ignored. Text stands before and after
    // the ZIP data, so offsets cannot be taken from the file's start without correction.
    const std::string archive = build_zip(
        {
            RawEntry { .name = "copia/", .payload = "", .method = 0 },
            RawEntry { .name = "Images/", .payload = "", .method = 0 },
            RawEntry { .name = "./clientes.json", .payload = R"([{"id":"1"}])", .method = 0 },
            RawEntry { .name = "a//ventas.json", .payload = "[]" },
            RawEntry { .name = "Images\\ a.png", .payload = "not json {" },
            RawEntry { .name = "fotos/Images/b.png", .payload = "b" },
            RawEntry { .name = "Images/facturas.json", .payload = "[]" },
            RawEntry { .name = std::string("equipos.json\0junk", 17), .payload = "[]" },
            RawEntry { .name = "Images/\x82t\x82.png", .payload = "cp437" },
            RawEntry { .name = "Images/ñ.png", .payload = "utf8", .flags = 0x0800 },
        },
        "self-extracting stub ",
        "archive comment");
    const PortableSnapshot snapshot = read_portable_archive(archive);
    // A missing manifest is no error; the snapshot just holds an empty one.
    EXPECT_TRUE(snapshot.manifest.empty());
    // The four are clientes, ventas, facturas and equipos. A known data file counts as data even
    // inside Images, and the name with a zero byte is cut there, leaving equipos.json.
    EXPECT_EQ(snapshot.collections.size(), 4u);
    EXPECT_TRUE(snapshot.includes("clientes.json"));
    EXPECT_TRUE(snapshot.includes("ventas.json"));
    EXPECT_TRUE(snapshot.includes("facturas.json"));
    EXPECT_TRUE(snapshot.includes("equipos.json"));
    // The blank before the name is trimmed, and the content is taken as it is: the reader does not
    // check that an image is one.
    EXPECT_EQ(*snapshot.images.find("a.png"), "not json {");
    EXPECT_EQ(*snapshot.images.find("b.png"), "b");
    // Without the UTF-8 flag a name is read as code page 437, where the byte 0x82 is é. The next
    // name carries the flag and is read as UTF-8, so both rules are covered.
    EXPECT_EQ(*snapshot.images.find("été.png"), "cp437");
    EXPECT_EQ(*snapshot.images.find("ñ.png"), "utf8");
    EXPECT_EQ(snapshot.records("clientes.json")[0].at("id"), Value(backup_detail::java_name_uuid("client:1")));
}

TEST(PortableArchiveReader, JsonLimitsAreInclusive)
{
    // The accepting side of the limits that the refusal table tests one step beyond: 64 levels
    // here against 65 there, and 1,000,000 values against 1,000,001.
    EXPECT_NO_THROW((void)read_portable_archive(archive_of({ { "clientes.json", deep_clientes(64) } })));
    // Containers nested 64 deep, the innermost one empty, hold no deeper value.
    EXPECT_NO_THROW(
        (void)read_portable_archive(archive_of({ { "clientes.json", "[{\"x\":" + nested_arrays(62, "") + "}]" } })));
    EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
        [] {
            (void)read_portable_archive(archive_of({ { "clientes.json", "[{\"x\":" + nested_arrays(63, "") + "}]" } }));
        },
        "La estructura JSON del respaldo es demasiado compleja"));
    EXPECT_NO_THROW((void)read_portable_archive(archive_of({ { "clientes.json", many_values(1000000) } })));

    // One data file and 2047 folders make exactly 2048 entries.
    std::vector<RawEntry> entries;
    entries.push_back(RawEntry { .name = "clientes.json", .payload = "[]" });
    for (int i = 1; i < 2048; ++i) {
        entries.push_back(RawEntry { .name = "d" + std::to_string(i) + "/", .payload = "", .method = 0 });
    }
    EXPECT_NO_THROW((void)read_portable_archive(build_zip(entries)));
}

TEST(PortableArchiveReader, TheRestoresReadingHoldsCanonicalTextToTheSameDepth)
{
    // Canonical texts, which the restore's reading measures on the text instead of walking the tree.
    struct Case
    {
        // The name is printed when a row fails, so it is a sentence instead of an identifier.
        const char* name;
        std::string text;
        bool accepted;
    };
    // The last two rows aim at a scan of the text. Depth has to fall again when a bracket closes,
    // or the second record would seem to lie below 64 levels. Brackets within a string must not
    // count at all, or 70 of them would look too deep.
    const std::vector<Case> cases = {
        { "a value at the deepest level", deep_clientes(64), true },
        { "a value one level deeper", deep_clientes(65), false },
        { "an empty array at the deepest level", "[{\"x\":" + nested_arrays(62, "") + "}]", true },
        { "an empty array one level deeper", "[{\"x\":" + nested_arrays(63, "") + "}]", false },
        { "deep arrays closed before a shallow record", "[{\"x\":" + nested_arrays(61, "1") + "},{\"y\":[]}]", true },
        { "texts holding brackets", "[{\"x\":\"" + std::string(70, '[') + "\"}]", true },
    };
    // Both readings get the same archive and must agree, for a backup that opens in one and fails
    // in the other would be refused halfway through a restore.
    for (const Case& row : cases) {
        const std::string backup = archive_of({ { "clientes.json", row.text } });
        if (row.accepted) {
            EXPECT_NO_THROW((void)read_portable_archive(backup)) << row.name;
            EXPECT_NO_THROW((void)backup_detail::load_backup_with_texts(ArchiveSource(backup))) << row.name;
        } else {
            EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
                [&] { (void)read_portable_archive(backup); }, "La estructura JSON del respaldo es demasiado compleja"))
                << row.name;
            EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
                [&] { (void)backup_detail::load_backup_with_texts(ArchiveSource(backup)); },
                "La estructura JSON del respaldo es demasiado compleja"))
                << row.name;
        }
    }
}

TEST(PortableArchiveReader, CountsRecordsAndBytesOverTheWholeArchive)
{
    backup_detail::Limits limits;
    // The limit covers all data files together: 2 + 1 records pass, 2 + 2 do not, though neither
    // file exceeds 3 alone.
    limits.max_record_count = 3;
    const std::string three = archive_of({ { "clientes.json", "[{},{}]" }, { "ventas.json", "[{}]" } });
    EXPECT_EQ(backup_detail::read_archive_bytes(three, limits).collections.size(), 2u);
    const std::string four = archive_of({ { "clientes.json", "[{},{}]" }, { "ventas.json", "[{},{}]" } });
    EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
        [&] { (void)backup_detail::read_archive_bytes(four, limits); }, "La copia contiene demasiados registros"));

    backup_detail::Limits bytes_limits;
    // The sum is taken over uncompressed bytes, data and images alike: 2 for "[]" and 10 for the
    // image.
    bytes_limits.max_archive_bytes = 2 + 10;
    const std::string at_limit = archive_of({ { "clientes.json", "[]" }, { "Images/a.png", std::string(10, 'a') } });
    EXPECT_NO_THROW((void)backup_detail::read_archive_bytes(at_limit, bytes_limits));
    const std::string over = archive_of({ { "clientes.json", "[]" }, { "Images/a.png", std::string(11, 'a') } });
    EXPECT_TRUE(
        throws_with<InvalidPortableBackupError>([&] { (void)backup_detail::read_archive_bytes(over, bytes_limits); },
            "El respaldo excede el tamano permitido"));

    // A compression bomb: a small stream that inflates beyond what its header declares.
    const std::string bomb = build_zip(
        { RawEntry { .name = "Images/bomb.png", .payload = std::string(5000000, '\0'), .declared_size = 1000 } });
    // Makes sure that the stream really is small, since five million zeros have to shrink below
    // 10,000 bytes for the case to mean anything. The early size checks see just the declared
    // 1000, so inflating itself has to notice the excess.
    EXPECT_LT(bomb.size(), 10000u);
    EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
        [&] { (void)read_portable_archive(bomb); }, "No se pudo leer una entrada del respaldo"));
}

TEST(PortableArchiveReader, ValueBudgetAndDeclaredSizesCoverTheWholeArchive)
{
    // Each entry keeps within its own value limit; together they exceed the archive's budget.
    backup_detail::Limits limits;
    limits.max_json_nodes = 5;
    limits.max_archive_json_nodes = 10;
    // The empty manifest is 1 value, an array with four records is 5 and one with three is 4,
    // which makes 10. No entry goes above its own limit of 5.
    const std::string ten = archive_of(
        { { "manifest.json", "{}" }, { "clientes.json", "[{},{},{},{}]" }, { "ventas.json", "[{},{},{}]" } });
    EXPECT_EQ(backup_detail::read_archive_bytes(ten, limits).collections.size(), 2u);
    // The texts inflated for the count are the ones then read.
    const std::string counted = archive_of({ { "clientes.json", R"([{"id":"00000000-0000-4000-8000-000000000001"}])" },
        { "ventas.json", R"([{"id":"00000000-0000-4000-8000-000000000002"}])" } });
    // Read with and without the lowered limits, the result must be the same: counting beforehand
    // may refuse an archive but not change what is read.
    EXPECT_EQ(backup_detail::read_archive_bytes(counted, limits), backup_detail::read_archive_bytes(counted));
    // Commas and quotes inside texts are not values: six values fit a budget of six.
    backup_detail::Limits six_values;
    six_values.max_json_nodes = 6;
    six_values.max_archive_json_nodes = 6;
    // The six are the array, two records and three texts. A count that trusted raw commas, or took
    // the escaped quote or the escaped backslash wrongly, would arrive at more and refuse the
    // archive.
    const std::string escaped = archive_of({ { "clientes.json", R"([{"n":"a\",,,,\"b"},{"m":"c\\","n":",,,,"}])" } });
    EXPECT_EQ(backup_detail::read_archive_bytes(escaped, six_values).records("clientes.json").size(), 2u);

    // One record more than above gives 5 values in each data file and 11 in all, one over the
    // budget while each entry is still within its own.
    const std::string eleven = archive_of(
        { { "manifest.json", "{}" }, { "clientes.json", "[{},{},{},{}]" }, { "ventas.json", "[{}, {},{},{}]" } });
    EXPECT_TRUE(
        throws_with<InvalidPortableBackupError>([&] { (void)backup_detail::read_archive_bytes(eleven, limits); },
            "La estructura JSON del respaldo es demasiado compleja"));

    // Six images that each declare the entry limit: refused before the first is inflated, so a stream
    // that would inflate to something else entirely is never looked at.
    std::vector<RawEntry> six { RawEntry { .name = "clientes.json", .payload = "[]" } };
    // Each payload is a single byte, so the refusal can rest on the declared sizes alone. Their
    // sum, six times the entry limit, is what goes over the archive's limit.
    for (int i = 0; i < 6; ++i) {
        six.push_back(RawEntry { .name = "Images/" + std::to_string(i) + ".jpg",
            .payload = "x",
            .declared_size = static_cast<std::uint32_t>(MAX_ENTRY_BYTES) });
    }
    EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
        [&] { (void)read_portable_archive(build_zip(six)); }, "El respaldo excede el tamano permitido"));
}

/// The largest shop the record limit allows, at `1 / scale` of its size: records of 21 values each (an
/// id and nineteen numbers), all of equal length, in five data files, with `extra` records more in the
/// last file.
std::vector<std::pair<std::string, std::string>> largest_shop_entries(std::size_t scale, std::size_t extra = 0)
{
    // At scale 100 this is 200,000 / 100 / 5 = 400 records per file. The scale should divide the
    // limit evenly, or the division rounds down and the shop falls short of the limit.
    const std::size_t per_file = MAX_RECORD_COUNT / scale / 5;
    const std::vector<const char*> names {
        "clientes.json", "productos.json", "equipos.json", "ventas.json", "facturas.json"
    };
    std::vector<std::pair<std::string, std::string>> entries;
    // Runs on from file to file, so no identifier occurs twice in the archive.
    std::size_t next = 0;
    for (const char* name : names) {
        const std::size_t count = per_file + (name == names.back() ? extra : 0);
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i, ++next) {
            char id[40];
            // The number is padded to 12 digits, which gives each identifier 36 characters and all
            // records the same length. The buffer of 40 leaves room for the closing zero.
            std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", next);
            text += i == 0 ? "{\"id\":\"" : ",{\"id\":\"";
            text += id;
            text += '"';
            for (int field = 1; field < 20; ++field) {
                text += ",\"f" + std::to_string(field) + "\":" + std::to_string(field);
            }
            text += '}';
        }
        text += ']';
        entries.emplace_back(name, std::move(text));
    }
    return entries;
}

/// Every limit of the format that grows with a shop's size, divided by `scale`.
backup_detail::Limits limits_at(std::size_t scale)
{
    // Depth and the number of entries are left at their real values, as they do not grow with the
    // number of records.
    backup_detail::Limits limits;
    limits.max_entry_bytes /= scale;
    limits.max_archive_bytes /= scale;
    limits.max_archive_file_bytes /= scale;
    limits.max_record_count /= scale;
    limits.max_json_nodes /= scale;
    limits.max_archive_json_nodes /= scale;
    return limits;
}

TEST(PortableArchiveReader, TheLargestShopOfTheRecordLimitIsRead)
{
    // The largest shop the format allows is 200,000 records of 21 values in five data files (840,001
    // values per entry): within every limit, so the reader (and the phone's first sync, which writes the
    // same archive) accepts it. Each count the reader checks grows with the records, so the same shop at a
    // hundredth of the size, under a hundredth of every limit, is accepted exactly when the full one is
    // (its one array per entry weighs a little more). The full size, its time and memory on both sides,
    // are in archive_memory_bench.
    constexpr std::size_t SCALE = 100;
    const backup_detail::Limits limits = limits_at(SCALE);
    // 400 records here, so an entry holds 400 x 21 + 1 = 8401 values against a limit of 10,000.
    const std::size_t per_file = limits.max_record_count / 5;
    PortableSnapshot read;
    ASSERT_NO_THROW(read = backup_detail::read_archive_bytes(archive_of(largest_shop_entries(SCALE)), limits));
    ASSERT_EQ(read.collections.size(), 5u);
    for (const auto& [name, records] : read.collections) {
        SCOPED_TRACE(name);
        ASSERT_EQ(records.size(), per_file);
        // Twenty fields: the identifier and f1 to f19. Looking at the last record shows that the
        // file was read to its end.
        EXPECT_EQ(records.back().size(), 20u);
        EXPECT_EQ(records.back().at("f19"), Value(19));
    }
    // The shop stands at the record limit itself: one record more is refused.
    EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
        [&] { (void)backup_detail::read_archive_bytes(archive_of(largest_shop_entries(SCALE, 1)), limits); },
        "La copia contiene demasiados registros"));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool MEMORY_IS_MEASURABLE = false; // the sanitizer's shadow memory and quarantine dominate
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The second question is
// nested because a compiler without __has_feature could not parse it on the same line.
constexpr bool MEMORY_IS_MEASURABLE = false;
#else
constexpr bool MEMORY_IS_MEASURABLE = true;
#endif
#else
constexpr bool MEMORY_IS_MEASURABLE = true;
#endif

/// What a child process held while it read one archive file.
struct ChildRead
{
    // Stays false when the pipe or the fork fails too, so a check that never ran cannot pass as a
    // success.
    bool exited_cleanly = false;
    /// How far the child's resident memory rose above where it stood when the read began; nullopt where
    /// that cannot be measured.
    std::optional<std::size_t> growth_bytes;
};

/// A "<label> <kB> kB" line of /proc/self/status, in bytes.
std::optional<std::size_t> status_bytes(std::string_view label)
{
    // A line reads like "VmRSS:   2048 kB". The conversion starts behind the label, skips the
    // blanks and stops at the unit: 2048 becomes 2,097,152 bytes. The label should include its
    // colon, so that it does not match a longer name.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(label)) {
            return static_cast<std::size_t>(std::strtoull(line.c_str() + label.size(), nullptr, 10)) * 1024;
        }
    }
    return std::nullopt;
}

// Reads the archive in a forked child and reports how it ended and how much its memory grew. A
// child is used because a crash there leaves the test process alive, and because the peak can be
// reset for it alone. The number travels through a pipe, the outcome through the exit status.
ChildRead read_in_child(const std::string& data)
{
    int report[2] = { -1, -1 };
    if (::pipe(report) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        // Only the reader's own memory counts, not the test process's: the child gives the free memory it
        // inherited back to the system (or the reader would reuse it unseen), then starts its peak anew
        // from where it stands. It has a single thread, so no other work adds to it.
        std::uint64_t growth = 0;
        // Stays empty if any step of the measurement fails, and then no growth is reported. The
        // caller can thus tell "not measured" from "did not grow".
        std::optional<std::size_t> before;
        if (MEMORY_IS_MEASURABLE) {
            (void)::malloc_trim(0);
            // On Linux, writing 5 to this file resets the process's peak resident size to its
            // present size. Without it the peak would still include what the parent held before
            // the fork. The flush makes a failed write visible in the stream's state.
            std::ofstream peak_reset("/proc/self/clear_refs");
            peak_reset << "5" << std::flush;
            if (peak_reset) {
                before = status_bytes("VmRSS:");
            }
        }
        int status = 0;
        // A refusal is a proper outcome, so that exception leaves the status at 0. Any other one
        // sets 1, and a crash ends the child by a signal; the parent sees both as unclean.
        try {
            (void)backup_detail::read_archive_bytes(data);
        } catch (const InvalidPortableBackupError&) {
        } catch (...) {
            status = 1;
        }
        const std::optional<std::size_t> peak = before ? status_bytes("VmHWM:") : std::nullopt;
        // One is added so that a measured growth of zero still differs from the 0 sent when
        // nothing was measured. The parent takes it off again. The child then leaves through
        // _exit, which runs no exit handlers and does not flush buffers copied from the parent.
        if (before && peak && *peak >= *before) {
            growth = *peak - *before + 1; // 0 stays "not measured"
        }
        (void)!::write(report[1], &growth, sizeof growth);
        ::_exit(status);
    }
    ::close(report[1]);
    // The parent has just closed its own writing end. That matters: if the child dies before it
    // writes, the read below gets an end of file instead of waiting forever.
    ChildRead result;
    std::uint64_t growth = 0;
    // Read before waiting for the child. Only a complete number counts; a short read or a closed
    // pipe leaves the growth empty.
    if (child > 0 && ::read(report[0], &growth, sizeof growth) == static_cast<ssize_t>(sizeof growth) && growth > 0) {
        result.growth_bytes = static_cast<std::size_t>(growth - 1);
    }
    ::close(report[0]);
    int status = 0;
    // Collects the child, so none is left behind as a zombie, and accepts only a normal exit with
    // status 0. A failed fork gives -1 and skips this.
    if (child > 0 && ::waitpid(child, &status, 0) == child) {
        result.exited_cleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return result;
}

/// The reader holds one inflated entry of 2 MB at a time and a few MiB in all; building the trees of a hostile
/// archive before their values are counted would take about 240 MiB.
constexpr std::size_t PEAK_LIMIT = 64u << 20;

TEST(PortableArchiveReader, FuzzCorpusIsReadWithinBoundedMemory)
{
    // The corpus holds hostile archives, among them six images declaring 100 MiB each. Every file is read
    // in a child process whose rise in memory is taken.
    const std::filesystem::path corpus = std::filesystem::path(QOR_FUZZ_CORPUS_DIR) / "portable_archive";
    // A wrong folder or an empty one would let the loop below pass without reading anything, so a
    // known file has to be there first.
    ASSERT_TRUE(std::filesystem::exists(corpus / "declared_sizes.zip"));
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        SCOPED_TRACE(entry.path().filename().string());
        const ChildRead read = read_in_child(testing::read_all(entry.path()));
        EXPECT_TRUE(read.exited_cleanly) << "the reader crashed or threw another kind of error";
        if (MEMORY_IS_MEASURABLE) {
            // Where memory can be measured it must have been: a missing number fails the test
            // instead of silently dropping the bound.
            ASSERT_TRUE(read.growth_bytes.has_value()) << "the child's memory could not be read";
            EXPECT_LT(*read.growth_bytes, PEAK_LIMIT) << *read.growth_bytes / (1 << 20) << " MiB";
        }
    }
    // The child accepts both a reading and a refusal, so it does not show which one happened. This
    // reads the file again in the test's own process and requires the refusal.
    EXPECT_THROW((void)backup_detail::read_archive_bytes(testing::read_all(corpus / "declared_sizes.zip")),
        InvalidPortableBackupError);
}

TEST(PortableArchiveReader, EveryEntryAtItsValueLimitIsRefusedWithinBoundedMemory)
{
    // Ten data entries of 999,995 values each, 20 KB compressed: each within its own limit, together
    // twice the archive's budget. Refused, in a child process whose rise in memory is taken, and here.
    std::string zeros(2 * 999992 - 1, ',');
    for (std::size_t i = 0; i < zeros.size(); i += 2) {
        zeros[i] = '0';
    }
    const std::string entry = "[{\"v\":[" + zeros + "]}]";
    std::vector<std::pair<std::string, std::string>> entries;
    for (const std::string_view name : DATA_FILE_NAMES) {
        entries.emplace_back(std::string(name), entry);
    }
    const std::string archive = archive_of(entries);
    // Confirms that the archive really compresses to little, so that its file size alone gives no
    // reason to refuse it.
    ASSERT_LT(archive.size(), 100000u);
    const ChildRead read = read_in_child(archive);
    EXPECT_TRUE(read.exited_cleanly) << "the reader crashed or threw another kind of error";
    // The bound matters because the refusal by itself proves little: a reader that built all the
    // trees first and counted afterwards would throw the same error.
    if (MEMORY_IS_MEASURABLE) {
        ASSERT_TRUE(read.growth_bytes.has_value()) << "the child's memory could not be read";
        EXPECT_LT(*read.growth_bytes, PEAK_LIMIT) << *read.growth_bytes / (1 << 20) << " MiB";
    }
    EXPECT_TRUE(throws_with<InvalidPortableBackupError>([&] { (void)backup_detail::read_archive_bytes(archive); },
        "La estructura JSON del respaldo es demasiado compleja"));
}

// A restore stores a record's payload as the backup held it only while that text is still the record's
// canonical text: anything the reading changes, a picture the restore renames or a data file that is not
// canonical text leaves the record without one, and its payload is written again.
TEST(PortableArchiveReader, ARecordKeepsTheTextItWasReadFromOnlyWhileNothingChangedIt)
{
    // The argument has to be a single digit, since the text before it holds the other 11 digits of
    // the last group.
    const auto id = [](int n) { return "00000000-0000-4000-8000-00000000000" + std::to_string(n); };
    const auto quoted = [&](int n) { return "\"" + id(n) + "\""; };
    // Of four clients just the first is already canonical. The second has an identifier that is no
    // UUID, the third a date with a blank in place of the T, and the fourth a revision above the
    // ceiling.
    const std::string clients = "[{\"id\":" + quoted(1) + ",\"nombre\":\"Ana\",\"updatedAt\":\"2024-05-01T08:00:00Z\"},"
        + "{\"id\":\"legacy-7\",\"nombre\":\"Luis\"}," + "{\"id\":" + quoted(2)
        + ",\"updatedAt\":\"2024-05-01 08:00:00\"}," + "{\"id\":" + quoted(3) + ",\"revision\":9223372036854775807}]";
    const std::string sales = "[{\"clientId\":" + quoted(1) + ",\"id\":" + quoted(4)
        + ",\"items\":[{\"id\":" + quoted(5) + ",\"imageFilenames\":[],\"productoId\":" + quoted(6) + "}]}]";
    // The first closure's movement names its closure, the second's does not. Reading adds the
    // missing reference, which changes the movement and with it the closure that contains it.
    const std::string closures = "[{\"id\":" + quoted(7) + ",\"movements\":[{\"cuadreId\":" + quoted(7)
        + ",\"id\":" + quoted(8) + "}]}," + "{\"id\":" + quoted(9) + ",\"movements\":[{\"id\":" + quoted(2) + "}]}]";
    const std::string products = "[{\"id\":" + quoted(6) + ",\"imageFilenames\":[\"a.jpg\"]}]";
    // The blanks inside the brackets are all that is wrong with this file: its record is
    // canonical, but the text of the file is not.
    const std::string phones = "[ {\"id\":" + quoted(1) + "} ]";
    const std::string backup = archive_of({ { "clientes.json", clients },
        { "ventas.json", sales },
        { "cuadres.json", closures },
        { "productos.json", products },
        { "telefonos.json", phones } });
    const backup_detail::LoadedBackup loaded = backup_detail::load_backup_with_texts(ArchiveSource(backup));
    // Keeping the texts must not alter the result, so the snapshot has to equal the one from the
    // ordinary loading.
    EXPECT_EQ(loaded.snapshot, load_backup(ArchiveSource(backup)));

    const PortableSnapshot& read = loaded.snapshot;
    const auto kept = [&](const Value& record) { return loaded.texts.find(record) != nullptr; };
    std::size_t with_text = 0;
    for (const auto& [name, records] : read.collections) {
        for (const Value& record : records) {
            // Whatever text was kept is compared with a fresh canonical form of its value. This is
            // the rule a restore depends on, so it is checked for records and for the items of
            // their lists, not just for the ones named below.
            const auto check = [&](const Value& value) {
                if (const std::string_view* text = loaded.texts.find(value)) {
                    EXPECT_EQ(*text, json::canonical(value)) << name;
                    ++with_text;
                }
            };
            check(record);
            for (const auto& [key, child] : record.as_object()) {
                if (child.is_array()) {
                    for (const Value& item : child.as_array()) {
                        check(item);
                    }
                }
            }
        }
    }
    // The first client, the sale and its item, and the first closure and its movement. An exact
    // count also catches a text kept for a record that should have none.
    EXPECT_EQ(with_text, 5u);
    const Array& read_clients = read.records("clientes.json");
    EXPECT_TRUE(kept(read_clients[0]));
    EXPECT_FALSE(kept(read_clients[1])) << "its identifier was rewritten";
    EXPECT_FALSE(kept(read_clients[2])) << "its date was rewritten";
    EXPECT_FALSE(kept(read_clients[3])) << "its revision was capped";
    EXPECT_TRUE(kept(read.records("ventas.json")[0]));
    EXPECT_TRUE(kept(read.records("ventas.json")[0].at("items").at(0)));
    EXPECT_TRUE(kept(read.records("cuadres.json")[0]));
    EXPECT_TRUE(kept(read.records("cuadres.json")[0].at("movements").at(0)));
    EXPECT_FALSE(kept(read.records("cuadres.json")[1])) << "its movement was given its closure";
    EXPECT_FALSE(kept(read.records("productos.json")[0])) << "a restore renames its pictures";
    EXPECT_FALSE(kept(read.records("telefonos.json")[0])) << "its file is not canonical text";
}

TEST(PortableArchiveReader, NonFiniteNumbersAreReadButNeverWritten)
{
    const PortableSnapshot snapshot =
        read_portable_archive(archive_of({ { "clientes.json", R"([{"id":"1","saldo":NaN,"tope":-Infinity}])" } }));
    // Tested with isnan because NaN is not equal even to itself. Reading accepts what other
    // writers have stored, while writing refuses it, as standard JSON has no such numbers.
    EXPECT_TRUE(std::isnan(snapshot.records("clientes.json")[0].at("saldo").as_double()));
    EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
        [&] { (void)write(snapshot); }, "La instantanea contiene valores no serializables"));
}

/// The same archive with ZIP64 end records in front of a saturated classic end record.
std::string with_zip64_end(const std::string& archive)
{
    // Assumes an archive without a comment, whose end record is then exactly the last 22 bytes.
    const std::size_t end = archive.size() - 22;
    // Reads a little-endian number by going from its highest byte down: the bytes 34 12 give 0x12,
    // then 0x1234. The cast to an unsigned byte keeps values from 0x80 up from being extended with
    // their sign.
    const auto field = [&](std::size_t offset, int width) {
        std::uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i) {
            value = (value << 8) | static_cast<std::uint8_t>(archive[offset + static_cast<std::size_t>(i)]);
        }
        return value;
    };
    const std::uint64_t count = field(end + 10, 2);
    const std::uint64_t size = field(end + 12, 4);
    const std::uint64_t offset = field(end + 16, 4);
    std::string out = archive.substr(0, end);
    // The locator needs the place of the new record. The entries before it are not moved, so the
    // directory's offset can be copied unchanged.
    const std::uint64_t record_at = out.size();
    testing::put_le(out, 0x06064b50, 4);
    // The record states its own size without its signature and this field: 56 - 12 = 44.
    testing::put_le(out, 44, 8);
    testing::put_le(out, 45, 2);
    testing::put_le(out, 45, 2);
    testing::put_le(out, 0, 4);
    testing::put_le(out, 0, 4);
    testing::put_le(out, count, 8);
    testing::put_le(out, count, 8);
    testing::put_le(out, size, 8);
    testing::put_le(out, offset, 8);
    testing::put_le(out, 0x07064b50, 4);
    testing::put_le(out, 0, 4);
    testing::put_le(out, record_at, 8);
    testing::put_le(out, 1, 4);
    // The classic record comes last, with its counts, size and offset at their highest value. That
    // tells a reader to take the true numbers from the ZIP64 record, which it finds through the
    // locator just before.
    testing::put_le(out, 0x06054b50, 4);
    testing::put_le(out, 0, 4);
    testing::put_le(out, 0xFFFF, 2);
    testing::put_le(out, 0xFFFF, 2);
    testing::put_le(out, 0xFFFFFFFF, 4);
    testing::put_le(out, 0xFFFFFFFF, 4);
    testing::put_le(out, 0, 2);
    return out;
}

// Compresses a payload in the form ZIP uses for LZMA: a short header of its own followed by the
// bare stream. The dictionary written in the header is the caller's, apart from the one used for
// encoding, so a test can declare an enormous one.
std::string raw_lzma(std::string_view payload, std::uint32_t declared_dictionary)
{
    lzma_options_lzma options {};
    lzma_lzma_preset(&options, 6);
    // Encoding itself needs just 64 KiB, whatever size the header is going to claim.
    options.dict_size = 1 << 16;
    const lzma_filter filters[] = { { LZMA_FILTER_LZMA1, &options }, { LZMA_VLI_UNKNOWN, nullptr } };
    // Leaves 1024 bytes above the payload's length, because a very short text can grow when
    // compressed. The buffer is cut to the written length afterwards.
    std::string stream(payload.size() + 1024, '\0');
    std::size_t written = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters,
                  nullptr,
                  reinterpret_cast<const std::uint8_t*>(payload.data()),
                  payload.size(),
                  reinterpret_cast<std::uint8_t*>(stream.data()),
                  &written,
                  stream.size()),
        LZMA_OK);
    stream.resize(written);
    // ZIP's LZMA header: encoder version, properties size, lc/lp/pb, dictionary size.
    std::string out("\x09\x14\x05\x00\x5d", 5);
    testing::put_le(out, declared_dictionary, 4);
    return out + stream;
}

TEST(PortableArchiveReader, ReadsZip64EndRecordsAndOtherCompressionMethods)
{
    const std::string plain = archive_of({ { "clientes.json", R"([{"id":"1"}])" }, { "Images/a.png", "aaaa" } });
    // The wrapped archive must give the same snapshot as the plain one, so the numbers from the
    // ZIP64 record lead to the same entries.
    EXPECT_EQ(read_portable_archive(with_zip64_end(plain)), read_portable_archive(plain));

    // The payload handed to the builder is compressed already, so the size and the CRC of the
    // plain text are stated here. The flag 0x0002 says for LZMA that the stream closes with an end
    // marker.
    const std::string records = R"([{"id":"1","nombre":"Zoe"}])";
    // An LZMA entry that declares a 4 GiB dictionary is decoded without reserving it.
    const std::string lzma = build_zip({ RawEntry { .name = "clientes.json",
        .payload = raw_lzma(records, 0xFFFFFFFFu),
        .method = zip::METHOD_LZMA,
        .flags = 0x0002,
        .declared_size = static_cast<std::uint32_t>(records.size()),
        .crc =
            static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(records.data()), records.size())) } });
    EXPECT_EQ(read_portable_archive(lzma).records("clientes.json")[0].at("nombre"), Value("Zoe"));

    // 64-bit offsets and sizes that would wrap around when added up.
    for (const std::uint64_t huge : { 0xFFFFFFFFFFFFFFF0ull, 0x8000000000000000ull, 0xFFFFFFFFull + 5 }) {
        // An extra field for ZIP64: identifier 1 and a length of 8, then the 64-bit number. It
        // applies because the ordinary offset is given as 0xFFFFFFFF. Adding a 30-byte local
        // header to 0xFFFFFFFFFFFFFFF0 would wrap around to 14, which looks like a place inside
        // the file; the other two values do not wrap but lie far beyond it.
        std::string offset_field("\x01\x00\x08\x00", 4);
        testing::put_le(offset_field, huge, 8);
        EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
            [&] {
                (void)read_portable_archive(build_zip({ RawEntry { .name = "clientes.json",
                    .payload = "[]",
                    .central_extra = offset_field,
                    .central_offset = 0xFFFFFFFFu } }));
            },
            "No se pudo leer una entrada del respaldo"))
            << huge;
        std::string size_field("\x01\x00\x08\x00", 4);
        testing::put_le(size_field, huge, 8);
        std::string archive = build_zip(
            { RawEntry { .name = "clientes.json", .payload = "[]", .method = 0, .central_extra = size_field } });
        // Saturate the compressed size of the central record so that the ZIP64 value applies.
        const std::size_t central = archive.find(std::string("PK\x01\x02", 4));
        for (int i = 0; i < 4; ++i) {
            archive[central + 20 + static_cast<std::size_t>(i)] = '\xFF';
        }
        EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
            [&] { (void)read_portable_archive(archive); }, "No se pudo leer una entrada del respaldo"))
            << huge;
    }

    // Each method has a decoder with errors of its own, and all of them must reach the caller as
    // the same sentence.
    for (const std::uint16_t method : { zip::METHOD_BZIP2, zip::METHOD_LZMA, zip::METHOD_DEFLATE }) {
        const std::string damaged = build_zip({ RawEntry { .name = "clientes.json",
            .payload = "\x09\x14\x05\x00garbage that is no compressed stream",
            .method = method,
            .declared_size = 2,
            .crc = 0 } });
        EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
            [&] { (void)read_portable_archive(damaged); }, "No se pudo leer una entrada del respaldo"))
            << method;
    }
}

// ---- sources and entry points ----

class BackupFiles : public ::testing::Test
{
protected:
    // Built anew for each test, so files of one test are not seen by another.
    qor::testing::TempDir dir;
    std::filesystem::path at(const std::string& name) const
    {
        return dir.path() / name;
    }
};

TEST_F(BackupFiles, SourcesAreReadWholeAndBounded)
{
    const std::string archive = write(sample_snapshot());
    // Hands out 333 bytes at a time, so a reader that took one short read for the end would get a
    // cut archive.
    testing::TricklingBuffer trickle(archive, 333);
    std::istream slow(&trickle);
    EXPECT_EQ(read_portable_archive(slow), read_portable_archive(archive));

    testing::write_all(at("copy.zip"), archive);
    EXPECT_EQ(read_portable_archive(at("copy.zip")), read_portable_archive(archive));
    std::filesystem::create_directory(at("folder"));
    // A folder is treated like a missing file: it exists, but there is no backup to read from it.
    for (const char* name : { "missing.zip", "folder" }) {
        EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
            [&] { (void)read_portable_archive(at(name)); }, "No se encontro el archivo de respaldo"))
            << name;
    }
    // The limit applies to the file as stored and is inclusive: its exact size passes, one byte
    // less does not.
    EXPECT_EQ(backup_detail::read_source(at("copy.zip"), archive.size()), archive);
    EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
        [&] { (void)backup_detail::read_source(at("copy.zip"), archive.size() - 1); },
        "El archivo de respaldo excede el tamano permitido"));
    // A stream does not tell its length in advance, so the bound has to be noticed while reading.
    // The message is the same as for a file.
    testing::TricklingBuffer long_trickle(archive, 333);
    std::istream long_stream(&long_trickle);
    EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
        [&] { (void)backup_detail::read_source(long_stream, archive.size() - 1); },
        "El archivo de respaldo excede el tamano permitido"));
}

TEST_F(BackupFiles, DumpAndLoadWithAndWithoutPassphrase)
{
    const PortableSnapshot snapshot = sample_snapshot();
    // Returns the bytes it wrote and creates the missing folders a/b. They equal a separate
    // writing of the snapshot because its date is set, so the moment does not matter.
    const std::string plain = dump_backup(snapshot, at("a/b/plain.zip"));
    EXPECT_EQ(plain, write_portable_archive(snapshot));
    EXPECT_EQ(testing::read_all(at("a/b/plain.zip")), plain);
    EXPECT_EQ(std::filesystem::status(at("a/b/plain.zip")).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(testing::temporary_files_in(at("a/b")), 0);

    // The same call with a passphrase writes the envelope instead of the ZIP, which shows in its
    // first four bytes.
    const std::string sealed = dump_backup(snapshot, at("sealed.qorb"), std::string("frase secreta"));
    EXPECT_EQ(sealed.substr(0, 4), "QORB");
    EXPECT_EQ(testing::read_all(at("sealed.qorb")), sealed);
    EXPECT_EQ(load_backup(at("sealed.qorb"), std::string("frase secreta")), read_portable_archive(plain));
    // A passphrase given for a plain archive is ignored, so a caller may pass one without knowing
    // which kind of file it holds.
    EXPECT_EQ(load_backup(plain, std::string("ignorada")), read_portable_archive(plain));

    EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
        [&] { (void)load_backup(sealed); }, "La copia cifrada requiere su contrasena"));
    EXPECT_TRUE(throws_with<BackupAuthenticationError>(
        [&] { (void)load_backup(sealed, std::string("otra")); }, "No se pudo autenticar la copia cifrada"));
    // Twelve bytes that start like an envelope are treated as one and then found shorter than its
    // header. The error is the envelope's and not one about a bad ZIP.
    EXPECT_TRUE(throws_with<InvalidBackupEnvelopeError>(
        [&] { (void)load_backup(std::string("QORB damaged"), std::string("x")); }, "La copia cifrada esta incompleta"));
    EXPECT_TRUE(throws_with<InvalidPortableBackupError>([&] { (void)inspect_archive(sealed); },
        "La copia esta cifrada; abrala con su frase de recuperacion para poder leerla"));

    // An empty passphrase is not the same as none. It must fail, for otherwise a backup meant to
    // be sealed would be written in the open.
    EXPECT_TRUE(
        throws_with<BackupEncryptionError>([&] { (void)dump_backup(snapshot, at("never.qorb"), std::string()); },
            "La frase de recuperacion no puede estar vacia"));
    EXPECT_FALSE(std::filesystem::exists(at("never.qorb")));
    EXPECT_EQ(testing::temporary_files_in(dir.path()), 0);

    // A destination that cannot be replaced (a folder): the error passes through, nothing stays behind.
    std::filesystem::create_directories(at("taken/inner"));
    // The folder holds another one, so it cannot be replaced by a file. The failure comes at the
    // last step, when the data is already written, and that is where a temporary file could be
    // left.
    EXPECT_THROW((void)dump_backup(snapshot, at("taken")), OSError);
    EXPECT_TRUE(std::filesystem::is_directory(at("taken/inner")));
    EXPECT_EQ(testing::temporary_files_in(dir.path()), 0);
    testing::write_all(at("old.zip"), "old");
    // Without write permission on the folder nothing can be created or renamed in it, so replacing
    // old.zip has to fail with its content intact.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Permissions do not bind root, for whom the writing would succeed, so the check is left out
    // there.
    if (::geteuid() != 0) {
        EXPECT_THROW((void)dump_backup(snapshot, at("old.zip")), OSError);
        EXPECT_EQ(testing::read_all(at("old.zip")), "old");
    }
    // Given back in any case, since the folder could not be emptied without it. The checks above
    // use EXPECT, which goes on after a failure and so reaches this line.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
}

TEST_F(BackupFiles, InspectSummarisesThePlainArchive)
{
    const std::string archive = archive_of({ { "clientes.json", "[{},{},{}]" },
        { "equipos.json", "[]" },
        { "Images/a.png", std::string(10, 'a') },
        { "Images/b.png", std::string(20, 'b') } });
    const ArchiveInspection inspection = inspect_archive(archive);
    // Without a manifest the inspection still names the format, takes the schema as 1 and leaves
    // date and platform empty.
    EXPECT_EQ(inspection.format, "qor-local-backup");
    EXPECT_EQ(inspection.schema_version, 1);
    EXPECT_EQ(inspection.created_at, std::nullopt);
    EXPECT_EQ(inspection.source_platform, std::nullopt);
    // Listed in the format's order, equipos before clientes, although the archive holds them the
    // other way round. An empty file is listed with its count of 0.
    EXPECT_EQ(inspection.data_files, (std::vector<std::string> { "equipos.json", "clientes.json" }));
    EXPECT_EQ(inspection.record_counts,
        (std::vector<std::pair<std::string, std::size_t>> { { "equipos.json", 0 }, { "clientes.json", 3 } }));
    EXPECT_EQ(inspection.image_count, 2u);
    // The sum of the uncompressed sizes, 10 + 20.
    EXPECT_EQ(inspection.image_bytes, 30u);

    const ArchiveInspection ours = inspect_archive(write(sample_snapshot()));
    EXPECT_EQ(ours.schema_version, 4);
    EXPECT_EQ(ours.created_at, "2025-01-01T10:00:00Z");
    EXPECT_EQ(ours.source_platform, "windows");
}

// ---- other tools open our archives, and we open theirs ----

constexpr std::string_view PYTHON_CHECK = R"PY(
import struct, sys, zipfile, zlib
path = sys.argv[1]
data = open(path, 'rb').read()
with zipfile.ZipFile(path) as archive:
    assert archive.testzip() is None
    entries = [(info, archive.read(info)) for info in archive.infolist()]
# Rebuild the archive from its entries by the format's rules alone and compare byte for byte.
out, directory = b'', b''
for info, payload in entries:
    assert info.date_time == (1980, 1, 1, 0, 0, 0), info
    assert info.external_attr == 0o600 << 16 and info.create_system == 0, info
    name = info.filename.encode('utf-8')
    flags = 0 if name.isascii() else 0x800
    compressor = zlib.compressobj(6, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)
    stream = compressor.compress(payload) + compressor.flush()
    crc = zlib.crc32(payload)
    offset = len(out)
    out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, flags, 8, 0, 0x21, crc, len(stream), len(payload), len(name), 0)
    out += name + stream
    directory += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, flags, 8, 0, 0x21, crc, len(stream),
                             len(payload), len(name), 0, 0, 0, 0, 0o600 << 16, offset) + name
expected = out + directory + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries), len(entries), len(directory),
                                          len(out), 0)
assert data == expected, 'archive differs from the reference layout'
print('ok')
)PY";

// Writes with Python's zipfile what our writer does not: stored, BZIP2 and LZMA entries, a
// comment, a folder around the files and an entry forced into ZIP64 form. The manifest gives its
// date in seconds and an older schema version.
constexpr std::string_view PYTHON_WRITE = R"PY(
import sys, zipfile
path = sys.argv[1]
with zipfile.ZipFile(path, 'w') as archive:
    archive.comment = b'made elsewhere'
    archive.writestr('manifest.json', '{"format":"qor-local-backup","schemaVersion":3,"createdAt":1714559400}',
                     compress_type=zipfile.ZIP_STORED)
    archive.writestr('copia/clientes.json', '[{"id":"1","nombre":"Zoe"}]', compress_type=zipfile.ZIP_BZIP2)
    archive.writestr('copia/ventas.json', '[{"id":"2","fecha":"2024-05-01"}]', compress_type=zipfile.ZIP_LZMA)
    archive.writestr('copia/Images/foto.jpg', b'\xff\xd8' + bytes(range(256)) * 40, compress_type=zipfile.ZIP_DEFLATED)
    with archive.open('copia/Images/grande.bin', 'w', force_zip64=True) as entry:
        entry.write(b'z' * 70000)
print('ok')
)PY";

TEST_F(BackupFiles, PythonAndUnzipOpenOurArchives)
{
    if (!have_tool("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    // This form writes to a path. The outside tools need a real file, not bytes in memory.
    const std::filesystem::path archive = at("shop.zip");
    (void)write_portable_archive(sample_snapshot(), archive, fixed_clock());
    testing::write_all(at("check.py"), PYTHON_CHECK);
    // The script rebuilds the whole archive from its entries and exits with an error if one byte
    // differs, so it checks the layout independently of our own reader. Its output goes to a file
    // that is shown when the check fails.
    EXPECT_EQ(
        run("python3 " + at("check.py").string() + " " + archive.string() + " > " + at("py.out").string() + " 2>&1"), 0)
        << testing::read_all(at("py.out"));
    // Skips only what is left: the check with Python has run by now and its result stands.
    if (!have_tool("unzip")) {
        GTEST_SKIP() << "unzip is not installed";
    }
    // Tests each entry's CRC without extracting anything.
    EXPECT_EQ(run("unzip -t " + archive.string() + " > " + at("unzip.out").string() + " 2>&1"), 0)
        << testing::read_all(at("unzip.out"));
}

TEST_F(BackupFiles, ReadsArchivesThatPythonWrites)
{
    if (!have_tool("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    testing::write_all(at("make.py"), PYTHON_WRITE);
    // An ASSERT, because without the file the checks below could say nothing about the reader.
    ASSERT_EQ(run("python3 " + at("make.py").string() + " " + at("theirs.zip").string() + " > /dev/null 2>&1"), 0);
    const PortableSnapshot snapshot = read_portable_archive(at("theirs.zip"));
    // 1714559400 is in seconds. The manifest test reaches the same instant from 1714559400000, so
    // the reading has to tell seconds from milliseconds.
    EXPECT_EQ(snapshot.manifest.at("createdAt"), Value("2024-05-01T10:30:00Z"));
    // Reading keeps the version the archive declares; it is the writer that puts 4.
    EXPECT_EQ(snapshot.manifest.at("schemaVersion"), Value(3));
    EXPECT_EQ(snapshot.records("clientes.json")[0].at("nombre"), Value("Zoe"));
    // A date without a time becomes midnight in UTC.
    EXPECT_EQ(snapshot.records("ventas.json")[0].at("fecha"), Value("2024-05-01T00:00:00Z"));
    // The two leading bytes and forty runs of 256, so 10,242 bytes.
    EXPECT_EQ(snapshot.images.find("foto.jpg")->size(), 2u + 256u * 40u);
    EXPECT_EQ(*snapshot.images.find("grande.bin"), std::string(70000, 'z'));
}

} // namespace
} // namespace qor::interop
