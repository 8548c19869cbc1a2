/*
 * Checks a store that keeps each attachment in one folder as a file named after the SHA-256 of its
 * bytes. Content arrives whole, from a file or in chunks; chunks gather in a partial file, which
 * becomes the ".blob" file once its length and digest match. The tests work from the outside,
 * through return values, exact error texts and the folder's contents, and they plant partial files
 * by hand to imitate interrupted uploads. What the store knows lies on disk, so several store
 * objects, or a second process, can work on one folder. The last two tests belong together: one is
 * the child process that the other starts, kills and then picks up from.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/local_link/attachment_store.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "link_testing.hpp"
#include "store_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace qor::local_link {
namespace {

namespace fs = std::filesystem;
using testing::message_of;

// SHA-256("abc"), FIPS 180-2 appendix B.1.
const std::string ABC_DIGEST = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Builds repeatable test content: the same size and seed give the same bytes, so digests agree
// between calls. The unsigned arithmetic wraps at 32 bits by design. Bits 16 to 23 are taken
// because the lowest bits of such a generator repeat after very few steps, while these repeat only
// after 2^24 bytes, more than the largest content used here (8 MiB).
Bytes pattern(std::size_t size, std::uint8_t seed = 1)
{
    Bytes out(size);
    std::uint32_t state = seed * 2654435761U + 1;
    for (auto& byte : out) {
        state = state * 1103515245U + 12345U;
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return out;
}

// Copies length bytes from offset. Nothing is checked here, so the caller must keep offset +
// length within the content; the upload loops do so with std::min on the last piece.
Bytes slice(const Bytes& content, std::int64_t offset, std::int64_t length)
{
    const auto begin = content.begin() + offset;
    return Bytes(begin, begin + length);
}

// Changes only the hexadecimal letters a to f and leaves digits as they are. The result is the
// same digest in another spelling, used to show that the store treats both alike.
std::string upper(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// Replaces the file's content directly, past the store's own checks, which is how tests plant
// partial files. The temporary stream is closed at the end of the statement, so the bytes can be
// read back once this returns.
void write_bytes(const fs::path& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes read_bytes(const fs::path& path)
{
    return to_bytes(read_file(path));
}

// Sorted because a directory iterator gives its entries in no fixed order, and the tests compare
// whole lists.
std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class AttachmentStoreTest : public ::testing::Test
{
protected:
    /// Sends `content` from `offset` in chunks of `chunk` bytes, as the phone does; returns the last answer.
    AttachmentStatus upload(const Bytes& content, std::int64_t offset = 0, std::int64_t chunk = MAX_CHUNK_BYTES)
    {
        // The digest of the whole content names the upload and stays the same for each chunk; the
        // piece's own digest, computed in the loop, guards just that chunk.
        const std::string digest = AttachmentStore::digest_bytes(content);
        const auto total = static_cast<std::int64_t>(content.size());
        AttachmentStatus last;
        while (offset < total) {
            // The last piece is cut to what is left: 400000 bytes from offset 0 go out as 262144
            // and then 137856.
            const Bytes piece = slice(content, offset, std::min(chunk, total - offset));
            last = store.write_chunk(
                digest, json::Value(total), json::Value(offset), piece, AttachmentStore::digest_bytes(piece));
            // An answer that does not move the offset forward would resend the same chunk for ever.
            if (last.next_offset <= offset) {
                ADD_FAILURE() << "the chunk at " << offset << " of " << total << " answered next offset "
                              << last.next_offset << (last.complete ? " (complete)" : "");
                return last;
            }
            // The store's answer, not the length just sent, decides where the next chunk starts.
            // If the blob is already complete, the first answer is the total and the loop ends at
            // once.
            offset = last.next_offset;
        }
        return last;
    }

    // Must be declared before the store: members are built in this order, and the store's
    // initializer uses this path. Destruction runs in reverse, so the store goes before the folder
    // object does.
    qor::testing::TempDir dir;
    AttachmentStore store { dir.path() / "nested" / "attachments" };
};

TEST_F(AttachmentStoreTest, StoresBytesOnceUnderTheirDigest)
{
    // fs::canonical fails on a path that does not exist, so this also shows that the constructor
    // created both folder levels.
    EXPECT_EQ(store.root(), fs::canonical(dir.path() / "nested" / "attachments"));
    EXPECT_EQ(store.put_bytes(to_bytes("abc")), ABC_DIGEST);
    EXPECT_EQ(names_in(store.root()), std::vector<std::string> { ABC_DIGEST + ".blob" });
    // The write time is kept to show that putting the same bytes again leaves the existing file
    // alone instead of writing an equal copy over it.
    const auto written = fs::last_write_time(store.path_for(ABC_DIGEST));
    EXPECT_EQ(store.put_bytes(to_bytes("abc")), ABC_DIGEST);
    EXPECT_EQ(fs::last_write_time(store.path_for(ABC_DIGEST)), written);
    EXPECT_EQ(names_in(store.root()), std::vector<std::string> { ABC_DIGEST + ".blob" });

    EXPECT_TRUE(store.contains(upper(ABC_DIGEST)));
    EXPECT_EQ(store.path_for(upper(ABC_DIGEST)), store.root() / (ABC_DIGEST + ".blob"));
    // A second store object on the same folder finds the blob, so nothing about it lives only in
    // the memory of the first.
    AttachmentStore again(dir.path() / "nested" / "attachments");
    EXPECT_TRUE(again.contains(ABC_DIGEST));

    // The replacement has the same length as "abc", so a size check could not notice it. The plain
    // lookup still says yes because it does not hash the file; passing true makes it read and
    // compare the content.
    atomic_write(store.path_for(ABC_DIGEST), "abd");
    EXPECT_TRUE(store.contains(ABC_DIGEST));
    EXPECT_FALSE(store.contains(ABC_DIGEST, true));
}

TEST_F(AttachmentStoreTest, RefusesEmptyAndOversizedPayloads)
{
    EXPECT_EQ(message_of<AttachmentError>([&] { (void)store.put_bytes({}); }), "El adjunto excede el límite permitido");
    // Eleven bytes against a limit of 10 are refused, while the last line of this test stores
    // exactly 10: the limit itself is allowed.
    EXPECT_EQ(message_of<AttachmentError>([&] { (void)store.put_bytes(Bytes(11, 1), 10); }),
        "El adjunto excede el límite permitido");
    // The real bounds, without writing half a gigabyte: a declared size is checked by the same rule.
    EXPECT_NO_THROW((void)store.status(ABC_DIGEST, json::Value(MAX_ATTACHMENT_BYTES)));
    EXPECT_THROW((void)store.status(ABC_DIGEST, json::Value(MAX_ATTACHMENT_BYTES + 1)), AttachmentError);
    // The optional third argument replaces the default limit, so the larger bootstrap size passes
    // here, and one byte more is refused.
    EXPECT_NO_THROW((void)store.status(ABC_DIGEST, json::Value(MAX_BOOTSTRAP_BYTES), MAX_BOOTSTRAP_BYTES));
    EXPECT_THROW(
        (void)store.status(ABC_DIGEST, json::Value(MAX_BOOTSTRAP_BYTES + 1), MAX_BOOTSTRAP_BYTES), AttachmentError);
    // Must come before the final put, which does write a file. Up to here the refused payloads and
    // the size queries have left nothing behind.
    EXPECT_TRUE(fs::is_empty(store.root()));
    EXPECT_NO_THROW((void)store.put_bytes(Bytes(10, 1), 10));
}

TEST_F(AttachmentStoreTest, DigestsAreValidatedBeforeAnyLookup)
{
    // Each entry breaks one rule: 63 characters, 65 characters, a letter outside a to f at the
    // right length, a trailing newline, a leading space, no text at all, and far too short.
    // Surrounding whitespace is not trimmed from a digest, unlike the text " 42 " given as a size
    // below.
    const std::vector<std::string> bad = { ABC_DIGEST.substr(1),
        ABC_DIGEST + "0",
        "g" + ABC_DIGEST.substr(1),
        ABC_DIGEST + "\n",
        " " + ABC_DIGEST,
        "",
        "123" };
    for (const std::string& digest : bad) {
        EXPECT_EQ(
            message_of<AttachmentError>([&] { (void)store.contains(digest); }), "Hash SHA-256 de adjunto inválido")
            << digest;
        EXPECT_THROW((void)store.path_for(digest), AttachmentError) << digest;
        EXPECT_THROW((void)store.status(digest), AttachmentError) << digest;
    }
}

TEST_F(AttachmentStoreTest, DeclaredSizesFollowTheWholeNumberRules)
{
    // One declared size and its outcome. The expected field doubles as a selector: a positive
    // number is the size returned, while 0 and -1 choose between the two error messages.
    struct Row
    {
        json::Value value;
        std::int64_t expected; // 0: refused as too large; -1: refused as no whole number
    };
    // Reading the number and checking its range are separate steps with separate errors. "-5"
    // reads as a whole number and then fails the range, so it gets the same message as 0 and as
    // one byte above the maximum; "1.5" and null fail at the first step. True counts as 1 and
    // false as 0.
    const std::vector<Row> rows = { { json::Value(1000), 1000 },
        { json::Value(true), 1 },
        { json::Value(2.0), 2 },
        { json::Value(2.9), -1 }, // a fraction is never cut to a size
        { json::Value(" 42 "), 42 },
        { json::Value("+7"), 7 },
        { json::Value(0), 0 },
        { json::Value(false), 0 },
        { json::Value(-5), 0 },
        { json::Value("-5"), 0 },
        { json::Value(MAX_ATTACHMENT_BYTES + 1), 0 },
        { json::Value("abc"), -1 },
        { json::Value("1.5"), -1 },
        { json::Value(nullptr), -1 },
        { json::Value(json::Array {}), -1 },
        { json::Value(std::numeric_limits<double>::infinity()), -1 } };
    for (const Row& row : rows) {
        // A label for failure output only: the text itself for strings, otherwise the number of
        // the value's kind.
        const std::string shown = json::Value(row.value).kind() == json::Value::Kind::String
            ? row.value.as_string()
            : std::to_string(static_cast<int>(row.value.kind()));
        if (row.expected > 0) {
            EXPECT_EQ(AttachmentStore::_validated_size(row.value, MAX_ATTACHMENT_BYTES), row.expected) << shown;
        } else {
            EXPECT_EQ(message_of<AttachmentError>(
                          [&] { (void)AttachmentStore::_validated_size(row.value, MAX_ATTACHMENT_BYTES); }),
                row.expected == 0 ? "El adjunto excede el límite permitido" : "Tamaño de adjunto inválido")
                << shown;
        }
    }
}

TEST_F(AttachmentStoreTest, StatusReportsWhatIsHeldAndWritesNothing)
{
    // Asked in upper case, answered in lower case: the digest in the answer is the normalised one.
    // The total is null because no size was declared and no blob is held.
    const AttachmentStatus nothing = store.status(upper(ABC_DIGEST));
    EXPECT_EQ(json::canonical(nothing.to_wire()),
        json::canonical(json::Value(json::Object {
            { "sha256", ABC_DIGEST }, { "totalSize", nullptr }, { "nextOffset", 0 }, { "complete", false } })));
    // With nothing held, the declared size is simply returned as the total, and even then no file
    // is created for the upload.
    EXPECT_EQ(store.status(ABC_DIGEST, json::Value(1000)).total_size, 1000);
    EXPECT_TRUE(fs::is_empty(store.root()));

    const Bytes blob = pattern(5000);
    const std::string digest = store.put_bytes(blob);
    // A complete blob has a known size, 5000, so a declaration of 4000 contradicts it and is an
    // error rather than being ignored.
    EXPECT_EQ(message_of<AttachmentError>([&] { (void)store.status(digest, json::Value(4000)); }),
        "El tamaño del adjunto completo no coincide");
    EXPECT_EQ(store.status(digest), (AttachmentStatus { digest, 5000, 5000, true }));

    const Bytes other = pattern(3000, 2);
    const std::string other_digest = AttachmentStore::digest_bytes(other);
    // A partial file made by hand is taken up like one left by write_chunk: its length, 1200,
    // becomes the next offset. The total stays unknown until a caller declares it, and declaring
    // 1000 is refused because more than that is already held.
    write_bytes(store._part_path(other_digest), slice(other, 0, 1200));
    EXPECT_EQ(store.status(other_digest), (AttachmentStatus { other_digest, std::nullopt, 1200, false }));
    EXPECT_EQ(message_of<AttachmentError>([&] { (void)store.status(other_digest, json::Value(1000)); }),
        "El adjunto parcial excede el tamaño declarado");
}

TEST_F(AttachmentStoreTest, ChunkedUploadCompletesAndLeavesNoPartialFile)
{
    const Bytes content = pattern(614400);
    const std::string digest = AttachmentStore::digest_bytes(content);
    // 614400 bytes make two full chunks of 262144 and a rest of 90112, since 524288 + 90112 =
    // 614400. Each chunk must start exactly where the one before it ended.
    const std::vector<std::int64_t> offsets = { 0, 262144, 524288 };
    const std::vector<std::int64_t> lengths = { 262144, 262144, 90112 };
    for (std::size_t index = 0; index < offsets.size(); ++index) {
        const Bytes piece = slice(content, offsets[index], lengths[index]);
        const AttachmentStatus answer = store.write_chunk(digest,
            json::Value(614400),
            json::Value(offsets[index]),
            piece,
            upper(AttachmentStore::digest_bytes(piece)));
        EXPECT_EQ(answer.next_offset, offsets[index] + lengths[index]);
        // Only the third answer may say complete; it is also the step that turns the partial file
        // into the blob, as the folder listing below shows.
        EXPECT_EQ(answer.complete, index == 2);
        EXPECT_EQ(answer.total_size, 614400);
    }
    EXPECT_EQ(names_in(store.root()), std::vector<std::string> { digest + ".blob" });
    EXPECT_EQ(read_bytes(store.path_for(digest)), content);

    const Bytes small = pattern(1000, 3);
    // Content smaller than one chunk is finished by its first and only call.
    EXPECT_EQ(upload(small), (AttachmentStatus { AttachmentStore::digest_bytes(small), 1000, 1000, true }));
}

TEST_F(AttachmentStoreTest, ChunksThatDoNotFitAreRefusedAndChangeNothing)
{
    const Bytes content = pattern(600000);
    const std::string digest = AttachmentStore::digest_bytes(content);
    const json::Value total(600000);
    // Puts 262144 bytes in place, so every row below meets the same held state and the only offset
    // it could continue from is 262144.
    const Bytes first = slice(content, 0, MAX_CHUNK_BYTES);
    (void)store.write_chunk(digest, total, json::Value(0), first, AttachmentStore::digest_bytes(first));
    const fs::path part = store._part_path(digest);

    // One refused chunk: what is sent and the message it must produce. The name serves as a label
    // in failures and also picks the smaller total for the last row.
    struct Row
    {
        const char* name;
        json::Value offset;
        Bytes data;
        std::string chunk_digest; // empty: the data's own
        std::string message;
    };
    const Bytes second = slice(content, MAX_CHUNK_BYTES, 1000);
    // A negative offset is a number and so counts as a wrong position, while "x" is no number and
    // gets its own message. In the last row 262144 + 262144 = 524288, which would fit the real
    // total of 600000 but not the 400000 declared for it.
    const std::vector<Row> rows = {
        { "Repeated", json::Value(0), first, "", "El siguiente bloque debe comenzar en 262144" },
        { "Ahead", json::Value(300000), second, "", "El siguiente bloque debe comenzar en 262144" },
        { "Negative", json::Value(-1), second, "", "El siguiente bloque debe comenzar en 262144" },
        { "OffsetNoNumber", json::Value("x"), second, "", "Desplazamiento de adjunto inválido" },
        { "Empty", json::Value(262144), {}, "", "Bloque de adjunto vacío o demasiado grande" },
        { "TooLarge",
            json::Value(262144),
            Bytes(MAX_CHUNK_BYTES + 1, 1),
            "",
            "Bloque de adjunto vacío o demasiado grande" },
        { "MalformedChunkDigest", json::Value(262144), second, "xyz", "Hash de bloque inválido" },
        { "OtherBytes",
            json::Value(262144),
            second,
            ABC_DIGEST,
            "El bloque recibido no supera la verificación SHA-256" },
        { "BeyondTheTotal",
            json::Value(262144),
            Bytes(MAX_CHUNK_BYTES, 1),
            "",
            "El bloque excede el tamaño declarado" },
    };
    for (const Row& row : rows) {
        const std::string chunk_digest =
            row.chunk_digest.empty() ? AttachmentStore::digest_bytes(row.data) : row.chunk_digest;
        // A 400000-byte total makes only the last row's chunk cross it.
        const json::Value declared = std::string(row.name) == "BeyondTheTotal" ? json::Value(400000) : total;
        try {
            (void)store.write_chunk(digest, declared, row.offset, row.data, chunk_digest);
            ADD_FAILURE() << row.name << " was accepted";
        } catch (const AttachmentOffsetMismatch& mismatch) {
            // Handlers are tried in order, and this one comes first because the exception carries
            // the offset to resume from, which a sender needs after losing its place.
            EXPECT_EQ(mismatch.next_offset(), 262144) << row.name;
            EXPECT_EQ(mismatch.what(), row.message) << row.name;
        } catch (const AttachmentError& error) {
            EXPECT_EQ(error.what(), row.message) << row.name;
        }
        // The partial file must keep its length after each refusal; otherwise the following rows
        // would start from a different state and their expected messages would no longer hold.
        EXPECT_EQ(fs::file_size(part), static_cast<std::uintmax_t>(MAX_CHUNK_BYTES)) << row.name;
    }
}

TEST_F(AttachmentStoreTest, WrongAssembledContentStartsTheUploadOver)
{
    const Bytes content = pattern(300000);
    const std::string digest = AttachmentStore::digest_bytes(content);
    Bytes forged = content;
    // One flipped bit in the last byte. The chunk digests are computed from the forged pieces, so
    // both chunks pass their own check and only the digest of the assembled content can reveal the
    // difference.
    forged.back() ^= 1;
    const Bytes head = slice(forged, 0, MAX_CHUNK_BYTES);
    const Bytes tail = slice(forged, MAX_CHUNK_BYTES, 300000 - MAX_CHUNK_BYTES);
    (void)store.write_chunk(digest, json::Value(300000), json::Value(0), head, AttachmentStore::digest_bytes(head));
    EXPECT_EQ(message_of<AttachmentError>([&] {
        (void)store.write_chunk(
            digest, json::Value(300000), json::Value(MAX_CHUNK_BYTES), tail, AttachmentStore::digest_bytes(tail));
    }),
        "El adjunto completo no supera la verificación SHA-256");
    // The partial file is removed after the mismatch. If it stayed, the upload would sit at its
    // full length with wrong bytes and could not go on.
    EXPECT_EQ(store.status(digest).next_offset, 0);
    EXPECT_TRUE(fs::is_empty(store.root()));
}

TEST_F(AttachmentStoreTest, CompleteBlobAnswersEveryValidChunkWithoutWriting)
{
    const Bytes content = pattern(2000);
    const std::string digest = store.put_bytes(content);
    const Bytes piece = slice(content, 0, 100);
    // The piece comes from offset 0 but is sent as offset 1234. Once the blob is complete the
    // position no longer matters, and the sender is just told that it is done.
    EXPECT_EQ(
        store.write_chunk(digest, json::Value(2000), json::Value(1234), piece, AttachmentStore::digest_bytes(piece)),
        (AttachmentStatus { digest, 2000, 2000, true }));
    // The chunk's digest is still compared with its bytes even though the blob is complete, so a
    // damaged chunk is an error here too.
    EXPECT_THROW(
        (void)store.write_chunk(digest, json::Value(2000), json::Value(0), piece, ABC_DIGEST), AttachmentError);
    EXPECT_EQ(names_in(store.root()), std::vector<std::string> { digest + ".blob" });
}

TEST_F(AttachmentStoreTest, ReadsRangesOfCompleteBlobsOnly)
{
    const Bytes content = pattern(1000);
    const std::string digest = store.put_bytes(content);
    // Reading exactly at the end is allowed and gives no bytes with complete set; offset 1001, one
    // further, is refused below.
    const AttachmentChunk end = store.read_chunk(digest, json::Value(1000));
    EXPECT_TRUE(end.data.empty());
    EXPECT_EQ(end.total_size, 1000);
    EXPECT_TRUE(end.complete);
    // The requested length is cut to what exists: 10 bytes remain after offset 990. Complete here
    // means that the range reaches the end of the blob, which 100 + 50 of 1000 does not.
    const AttachmentChunk last = store.read_chunk(upper(digest), json::Value(990), json::Value(MAX_CHUNK_BYTES));
    EXPECT_EQ(last.data, slice(content, 990, 10));
    EXPECT_TRUE(last.complete);
    const AttachmentChunk middle = store.read_chunk(digest, json::Value("100"), json::Value(50));
    EXPECT_EQ(middle.data, slice(content, 100, 50));
    EXPECT_FALSE(middle.complete);

    // The length must lie between 1 and the chunk maximum. Passing null explicitly is refused,
    // although leaving the argument out is fine.
    for (const auto& [offset, max_bytes] :
        std::vector<std::pair<json::Value, json::Value>> { { json::Value(1001), json::Value(10) },
            { json::Value(-1), json::Value(10) },
            { json::Value(0), json::Value(0) },
            { json::Value(0), json::Value(MAX_CHUNK_BYTES + 1) },
            { json::Value("x"), json::Value(10) },
            { json::Value(0), json::Value(nullptr) } }) {
        EXPECT_EQ(message_of<AttachmentError>([&] { (void)store.read_chunk(digest, offset, max_bytes); }),
            "Rango de adjunto inválido");
    }

    const Bytes partial = pattern(500, 4);
    const std::string partial_digest = AttachmentStore::digest_bytes(partial);
    // The partial file holds all 500 correct bytes and still cannot be read: only content under
    // the ".blob" name counts as available.
    write_bytes(store._part_path(partial_digest), partial);
    EXPECT_FALSE(store.contains(partial_digest));
    EXPECT_EQ(message_of<AttachmentError>([&] { (void)store.read_chunk(partial_digest, json::Value(0)); }),
        "El adjunto solicitado no está disponible");
    // A folder with the name of a blob is not taken for one; the store wants a regular file there.
    fs::create_directory(store.root() / (ABC_DIGEST + ".blob"));
    EXPECT_FALSE(store.contains(ABC_DIGEST));
    EXPECT_EQ(message_of<AttachmentError>([&] { (void)store.path_for(ABC_DIGEST); }),
        "El adjunto solicitado no está disponible");
}

TEST_F(AttachmentStoreTest, PutFileCopiesThroughTheChunkPath)
{
    qor::testing::TempDir sources;
    // 700000 bytes are more than two full chunks and no multiple of the chunk size, so copying has
    // to handle a short last piece.
    const Bytes content = pattern(700000, 5);
    write_bytes(sources.path() / "foto.jpg", content);
    const std::string digest = store.put_file(sources.path() / "foto.jpg");
    EXPECT_EQ(digest, AttachmentStore::digest_bytes(content));
    EXPECT_EQ(read_bytes(store.path_for(digest)), content);
    EXPECT_EQ(names_in(store.root()), std::vector<std::string> { digest + ".blob" });
    const auto written = fs::last_write_time(store.path_for(digest));
    EXPECT_EQ(store.put_file(sources.path() / "foto.jpg"), digest);
    EXPECT_EQ(fs::last_write_time(store.path_for(digest)), written);

    EXPECT_EQ(message_of<AttachmentError>([&] { (void)store.put_file(sources.path() / "falta.jpg"); }),
        "El archivo adjunto no existe");
    // A folder given as the source is reported in the same way as a missing file.
    EXPECT_EQ(
        message_of<AttachmentError>([&] { (void)store.put_file(sources.path()); }), "El archivo adjunto no existe");
    write_bytes(sources.path() / "vacia.jpg", {});
    EXPECT_EQ(message_of<AttachmentError>([&] { (void)store.put_file(sources.path() / "vacia.jpg"); }),
        "El adjunto excede el límite permitido");
    EXPECT_EQ(message_of<AttachmentError>([&] { (void)store.put_file(sources.path() / "foto.jpg", 1000); }),
        "El adjunto excede el límite permitido");
}

TEST_F(AttachmentStoreTest, LeftoverPartialUploadsNeverGetStuck)
{
    qor::testing::TempDir sources;
    const Bytes content = pattern(400000, 6);
    const std::string digest = AttachmentStore::digest_bytes(content);
    const json::Value total(400000);

    // Whole and right, its rename lost: promoted by the next status or chunk.
    write_bytes(store._part_path(digest), content);
    // Without a declared total the store cannot tell that these 400000 bytes are the whole
    // content, so it reports them as held but not complete and leaves the file as it is.
    EXPECT_EQ(store.status(digest), (AttachmentStatus { digest, std::nullopt, 400000, false }));
    const Bytes any = slice(content, 0, 10);
    // The total is declared now, so the partial file is recognised as whole, checked and renamed.
    // The ten bytes sent along are not appended; any valid chunk will do to trigger this.
    EXPECT_EQ(store.write_chunk(digest, total, json::Value(400000), any, AttachmentStore::digest_bytes(any)),
        (AttachmentStatus { digest, 400000, 400000, true }));
    EXPECT_EQ(read_bytes(store.path_for(digest)), content);

    // Whole and wrong: cleared, and the upload starts from 0.
    const Bytes other = pattern(400000, 7);
    const std::string other_digest = AttachmentStore::digest_bytes(other);
    write_bytes(store._part_path(other_digest), content);
    // Status changes the folder here: with the total known, the held bytes are hashed, found wrong
    // and removed, so the answer is offset 0 and the upload that follows can run from the start.
    EXPECT_EQ(store.status(other_digest, total), (AttachmentStatus { other_digest, 400000, 0, false }));
    EXPECT_EQ(upload(other).complete, true);

    // put_file continues a right prefix and replaces a wrong one.
    const Bytes third = pattern(600000, 8);
    const std::string third_digest = AttachmentStore::digest_bytes(third);
    write_bytes(sources.path() / "third", third);
    // 300000 is no multiple of the chunk size, so continuing must work from any held length and
    // not just from a chunk boundary.
    write_bytes(store._part_path(third_digest), slice(third, 0, 300000));
    EXPECT_EQ(store.put_file(sources.path() / "third"), third_digest);
    EXPECT_EQ(read_bytes(store.path_for(third_digest)), third);

    const Bytes fourth = pattern(600000, 9);
    const std::string fourth_digest = AttachmentStore::digest_bytes(fourth);
    write_bytes(sources.path() / "fourth", fourth);
    // The right length for a prefix but the wrong bytes. Continuing from it would end in a digest
    // mismatch, yet the caller of put_file must still get a stored blob.
    write_bytes(store._part_path(fourth_digest), pattern(300000, 10));
    EXPECT_EQ(store.put_file(sources.path() / "fourth"), fourth_digest);
    EXPECT_EQ(read_bytes(store.path_for(fourth_digest)), fourth);
    const Bytes fifth = pattern(1000, 13);
    const std::string fifth_digest = AttachmentStore::digest_bytes(fifth);
    write_bytes(sources.path() / "fifth", fifth);
    write_bytes(store._part_path(fifth_digest), pattern(1500, 14)); // longer than the content itself
    EXPECT_EQ(store.put_file(sources.path() / "fifth"), fifth_digest);
    EXPECT_EQ(read_bytes(store.path_for(fifth_digest)), fifth);
    // After every case above, no partial or temporary file may be left next to the finished blobs.
    for (const std::string& name : names_in(store.root())) {
        EXPECT_TRUE(name.ends_with(".blob")) << name;
    }
}

TEST(AttachmentStorePending, OldestPartialUploadsAreDroppedToStayWithinBounds)
{
    qor::testing::TempDir dir;
    // Has its own store because it needs small limits: at most 2 pending uploads and 950 pending
    // bytes in total.
    AttachmentStore store(dir.path(), PendingUploadLimits { 2, 950 });
    auto log = testing::LogLines::attach(ATTACHMENT_STORE_LOGGER);
    // Declares the full 900 bytes but sends only the first piece, so the upload stays pending.
    const auto start = [&store](const Bytes& content, std::int64_t length) {
        const Bytes head = slice(content, 0, length);
        return store.write_chunk(AttachmentStore::digest_bytes(content),
            json::Value(static_cast<std::int64_t>(content.size())),
            json::Value(0),
            head,
            AttachmentStore::digest_bytes(head));
    };
    const Bytes a = pattern(900, 1);
    const Bytes b = pattern(900, 2);
    const Bytes c = pattern(900, 3);
    // Sets the partial file's write time back by hand. Files written in quick succession could
    // carry equal times, and the store picks the oldest by that time; 20 seconds for a and 10 for
    // b make the order certain.
    const auto age = [&store](const Bytes& content, int seconds) {
        fs::last_write_time(store._part_path(AttachmentStore::digest_bytes(content)),
            fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
    };
    (void)start(a, 100);
    age(a, 20);
    (void)start(b, 100);
    age(b, 10);
    (void)start(c, 100); // a third upload: the oldest (a) goes
    // An offset of 0 means that nothing is held for a any more, while b keeps its 100 bytes.
    EXPECT_EQ(store.status(AttachmentStore::digest_bytes(a)).next_offset, 0);
    EXPECT_EQ(store.status(AttachmentStore::digest_bytes(b)).next_offset, 100);

    // c growing to 900 bytes would bring the pending bytes to 1000, above 950: b goes.
    const Bytes rest = slice(c, 100, 800);
    (void)store.write_chunk(AttachmentStore::digest_bytes(c),
        json::Value(900),
        json::Value(100),
        rest,
        AttachmentStore::digest_bytes(rest));
    // The 100 bytes of b plus the 900 of c exceed 950, but c alone fits. The upload being written
    // is the one that survives, and it completes in the same call.
    EXPECT_EQ(store.status(AttachmentStore::digest_bytes(b)).next_offset, 0);
    EXPECT_TRUE(store.contains(AttachmentStore::digest_bytes(c)));
    log->detach();
    const auto lines = log->lines();
    // An assertion rather than an expectation, because lines[0] is read next and must exist. The
    // two lines are the two drops, first a and then b.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0],
        "WARNING Dropped a pending attachment upload to make room | sha256=" + AttachmentStore::digest_bytes(a)
            + " | bytes=100");
}

TEST_F(AttachmentStoreTest, TwoThreadsWritingOneBlobBothSucceed)
{
    qor::testing::TempDir sources;
    // Three MiB and 17 bytes take many chunks, which gives the writers time to overlap, and the
    // length is no multiple of the chunk size.
    const Bytes content = pattern(3 * 1048576 + 17, 11);
    write_bytes(sources.path() / "grande.bin", content);
    const std::string expected = AttachmentStore::digest_bytes(content);
    // Holds the threads back until all of them exist, so that they start nearly together instead
    // of one after the other.
    std::atomic<bool> go { false };
    // Sized before the threads start: each thread writes only its own element and the vectors do
    // not grow, so no lock is needed. They are read only after the joins.
    std::vector<std::string> results(4);
    std::vector<std::string> failures(4);
    std::vector<std::thread> threads;
    for (std::size_t index = 0; index < results.size(); ++index) {
        // The index is captured by value because the loop variable moves on while the thread runs.
        // Even numbers copy from the file and odd ones pass the bytes, so both ways in compete for
        // the same blob.
        threads.emplace_back([&, index] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            try {
                results[index] =
                    index % 2 == 0 ? store.put_file(sources.path() / "grande.bin") : store.put_bytes(content);
            } catch (const std::exception& e) {
                // An exception leaving a thread function would end the whole test program, so its
                // text is stored and checked after the joins.
                failures[index] = e.what();
            }
        });
    }
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t index = 0; index < results.size(); ++index) {
        EXPECT_EQ(failures[index], "") << index;
        EXPECT_EQ(results[index], expected) << index;
    }
    EXPECT_EQ(read_bytes(store.path_for(expected)), content);
    for (const std::string& name : names_in(store.root())) {
        EXPECT_EQ(name, expected + ".blob");
    }
}

// ---- a writer killed in the middle of an upload ------------------------------------------------------

constexpr const char* CHILD_ROOT = "QOR_TEST_UPLOAD_CHILD_ROOT";
constexpr const char* CHILD_SOURCE = "QOR_TEST_UPLOAD_CHILD_SOURCE";
// The parent places the write end of its pipe on this descriptor before starting the child; both
// sides must use the same number.
constexpr int CHILD_ACK_FD = 3;
// A quarter of the largest chunk, so 8 MiB take 128 chunks and the parent can stop the child long
// before the end.
constexpr std::int64_t CHILD_CHUNK = 65536;

/// The killed writer: uploads the source in small chunks, one byte on fd 3 after each accepted chunk.
TEST(AttachmentUploadChild, UploadsUntilKilled)
{
    const char* root = std::getenv(CHILD_ROOT);
    const char* source = std::getenv(CHILD_SOURCE);
    // In an ordinary run of all tests these variables are not set and the test skips itself; only
    // the parent below sets them.
    if (root == nullptr || source == nullptr) {
        GTEST_SKIP() << "runs only as the child process of WriterKilledMidUploadIsResumed";
    }
    AttachmentStore store(root);
    const Bytes content = read_bytes(source);
    const std::string digest = AttachmentStore::digest_bytes(content);
    const auto total = static_cast<std::int64_t>(content.size());
    std::int64_t offset = store.status(digest, json::Value(total)).next_offset;
    while (offset < total) {
        const Bytes piece = slice(content, offset, std::min(CHILD_CHUNK, total - offset));
        const std::int64_t next =
            store
                .write_chunk(
                    digest, json::Value(total), json::Value(offset), piece, AttachmentStore::digest_bytes(piece))
                .next_offset;
        if (next <= offset) {
            ::_exit(3); // no progress: the parent sees the early exit instead of waiting for ever
        }
        offset = next;
        const char ack = 1;
        // The byte goes out only after write_chunk has returned, so each one the parent reads
        // stands for a chunk already accepted.
        if (::write(CHILD_ACK_FD, &ack, 1) != 1) {
            ::_exit(4); // no one reads the acknowledgements any more
        }
    }
}

TEST_F(AttachmentStoreTest, WriterKilledMidUploadIsResumed)
{
    qor::testing::TempDir sources;
    const Bytes content = pattern(8 * 1048576, 12);
    const fs::path source = sources.path() / "video.bin";
    write_bytes(source, content);
    const std::string digest = AttachmentStore::digest_bytes(content);

    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    // Everything the child needs is prepared before the fork: after it, only exec-safe calls.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=AttachmentUploadChild.UploadsUntilKilled";
    std::vector<std::string> environment = { std::string(CHILD_ROOT) + "=" + store.root().string(),
        std::string(CHILD_SOURCE) + "=" + source.string() };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    // Filled only once the environment list is complete, since adding to that list could move its
    // strings and leave these pointers dangling. The strings must also live until execve has run.
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    // execve finds the end of the list by this null pointer; argv ends in the same way.
    envp.push_back(nullptr);
    std::vector<char*> argv = { const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(acks[1], CHILD_ACK_FD);
        ::execve(self.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(acks[1]);
    // The parent has closed its copy of the write end by now. If the child dies early, read
    // therefore returns 0 and the loop ends instead of waiting for ever.
    int accepted = 0;
    char ack = 0;
    while (accepted < 3 && ::read(acks[0], &ack, 1) == 1) {
        ++accepted;
    }
    ::kill(child, SIGKILL);
    int wait_status = 0;
    ::waitpid(child, &wait_status, 0);
    ::close(acks[0]);
    // Checked only after the child has been killed and waited for, so a failure here leaves no
    // process behind.
    ASSERT_EQ(accepted, 3) << "the writer ended before three chunks";
    // True only if the signal ended the child. Had it finished or left through one of its own exit
    // codes, such as 127 for a failed start, the kill would not have interrupted an upload.
    ASSERT_TRUE(WIFSIGNALED(wait_status));

    // A new run of the program: the held bytes are reported and the upload goes on from there.
    AttachmentStore restarted(store.root());
    const AttachmentStatus held = restarted.status(digest, json::Value(static_cast<std::int64_t>(content.size())));
    EXPECT_FALSE(held.complete);
    // At least 3 * 65536 = 196608 bytes. It can be more, because the child goes on writing between
    // its third acknowledgement and the kill.
    EXPECT_GE(held.next_offset, 3 * CHILD_CHUNK);
    // Compared at whatever length was held, with no demand for a whole number of chunks: what
    // matters is that the bytes are a true beginning of the content, since the upload is continued
    // on top of them.
    EXPECT_EQ(read_bytes(restarted._part_path(digest)), slice(content, 0, held.next_offset));
    // This goes through the fixture's own store, while the next lines look through the restarted
    // one; the two meet only in the folder.
    const AttachmentStatus done = upload(content, held.next_offset);
    EXPECT_TRUE(done.complete);
    EXPECT_EQ(restarted.digest_file(restarted.path_for(digest)), digest);
}

} // namespace
} // namespace qor::local_link
