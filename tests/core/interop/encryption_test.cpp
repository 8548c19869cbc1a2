/*
 * Checks the passphrase envelope that seals a backup, first on byte strings and then on files. An
 * envelope is a 20-byte header, a 16-byte salt, a 12-byte nonce, the ciphertext and a 16-byte tag,
 * and many offsets below follow from that order. Reference envelopes with a given salt and nonce
 * pin the format, while the public functions draw new ones per call. Refusals come in a set order:
 * the envelope's form, then the passphrase, then authentication. The file tests add what a
 * destination must look like after success and after failure.
 */
#include "core/interop/encryption.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "interop_testing.hpp"
#include "testing/temp_dir.hpp"

namespace qor::interop {
namespace {

using testing::hex;
using testing::throws_with;
using testing::unhex;

constexpr std::string_view PASSPHRASE = "clave de prueba";
// Salt and nonce have the lengths the format demands, 16 and 12 bytes. They are constant only so
// that the output can be compared with the references.
const std::string SALT = unhex("000102030405060708090a0b0c0d0e0f");
const std::string NONCE = unhex("a0a1a2a3a4a5a6a7a8a9aaab");

// Reference envelopes computed independently with Python's hashlib.pbkdf2_hmac and the `cryptography`
// package's AESGCM over the same header, salt, nonce and passphrase.
constexpr std::string_view GOLDEN_ENVELOPE =
    "514f524201010100000927c000100c1000000011000102030405060708090a0b0c0d0e0fa0a1a2a3a4a5a6a7a8a9aaab"
    "c8ce0667409c3548fb7a325cfaee60a43e0039051a85759285c89568923c972fb7";
// No plaintext still leaves a complete envelope: 20 + 16 + 12 + 16 = 64 bytes, the tag included.
constexpr std::string_view GOLDEN_EMPTY_ENVELOPE =
    "514f524201010100000927c000100c1000000000000102030405060708090a0b0c0d0e0fa0a1a2a3a4a5a6a7a8a9aaab"
    "d1339e47bd224b7fdb1857a80a236bf2";
constexpr std::string_view GOLDEN_PLAINTEXT = "hola QOR Rarorive";

// Goes both ways, so a mistake made alike in sealing and opening cannot cancel itself out.
TEST(PassphraseEnvelope, MatchesReferenceEnvelopesByteForByte)
{
    EXPECT_EQ(
        hex(envelope_detail::encrypt_with_parameters(GOLDEN_PLAINTEXT, PASSPHRASE, SALT, NONCE)), GOLDEN_ENVELOPE);
    EXPECT_EQ(hex(envelope_detail::encrypt_with_parameters("", PASSPHRASE, SALT, NONCE)), GOLDEN_EMPTY_ENVELOPE);
    EXPECT_EQ(decrypt_bytes(unhex(GOLDEN_ENVELOPE), PASSPHRASE), GOLDEN_PLAINTEXT);
    EXPECT_EQ(decrypt_bytes(unhex(GOLDEN_EMPTY_ENVELOPE), PASSPHRASE), "");
}

TEST(PassphraseEnvelope, HeaderLayoutAndKeyDerivationParameters)
{
    // Four different length bytes show that the length is written with the highest byte first.
    EXPECT_EQ(hex(envelope_detail::header(0x01020304)), "514f524201010100000927c000100c1001020304");
    // Skips the four magic bytes. The limit 0x1f400000 is 500 MiB, and it is itself still
    // accepted.
    EXPECT_EQ(hex(envelope_detail::header(MAX_CIPHERTEXT_BYTES)).substr(8), "01010100000927c000100c101f400000");
    EXPECT_TRUE(throws_with<BackupEncryptionError>(
        [] { (void)envelope_detail::header(MAX_CIPHERTEXT_BYTES + 1); }, "La copia excede el tamano permitido"));

    // PBKDF2-HMAC-SHA256, 600000 iterations, 32 bytes (reference: Python hashlib.pbkdf2_hmac).
    const auto key = envelope_detail::derive_key(PASSPHRASE, SALT);
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())),
        "205c7f8ba4a5dce45f2d11fff845cc600ac365d5df16301f5d7798909d023b11");
    // Decomposed and precomposed accents derive the same key (NFC).
    const auto decomposed = envelope_detail::derive_key("Conexio\xCC\x81n", SALT);
    const auto precomposed = envelope_detail::derive_key("Conexi\xC3\xB3n", SALT);
    EXPECT_EQ(decomposed, precomposed);
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(precomposed.data()), precomposed.size())),
        "87f4a959f617362023f2e9005f00ebd188e46ad6ee3937548c0f2511e97c3d7a");

    // Inspecting takes no passphrase: the values come from the header, here with 17 bytes of
    // ciphertext.
    const BackupEncryptionMetadata metadata = inspect_envelope(unhex(GOLDEN_ENVELOPE));
    EXPECT_EQ(metadata, (BackupEncryptionMetadata { 1, "PBKDF2-HMAC-SHA256", "AES-256-GCM", 600000, 16, 12, 16, 17 }));
}

TEST(PassphraseEnvelope, FreshSaltAndNonceEveryTime)
{
    const std::string first = encrypt_bytes("datos", "secreto ");
    const std::string second = encrypt_bytes("datos", "secreto ");
    EXPECT_NE(first, second);
    // 64 bytes of envelope around 5 of text; the ciphertext is as long as the plaintext, without
    // padding.
    EXPECT_EQ(first.size(), 64u + 5u);
    EXPECT_EQ(decrypt_bytes(second, "secreto "), "datos");
    // The trailing blank is part of the passphrase.
    EXPECT_THROW((void)decrypt_bytes(first, "secreto"), BackupAuthenticationError);
}

struct MalformedEnvelope
{
    const char* name;
    // Takes the envelope by value and returns the damaged copy, so the rows do not affect one
    // another.
    std::function<std::string(std::string)> change;
    const char* message;
};

TEST(PassphraseEnvelope, RefusesMalformedEnvelopesBeforeThePassphrase)
{
    // Returns a function that outlives this call, so offset and value are captured by copy.
    const auto set_byte = [](std::size_t offset, char value) {
        return [=](std::string data) {
            data[offset] = value;
            return data;
        };
    };
    // The messages also pin the order of the checks. Below 20 bytes there is no header to judge.
    // Then the header's fields are compared, the size limit among them: 0x20 as the top length
    // byte exceeds the limit and is reported as incompatible, not as a wrong length. Last, the
    // declared length must match the data exactly: one byte short, one byte extra, or 16 declared
    // where 17 are present are all refused.
    const std::vector<MalformedEnvelope> cases = {
        { "Nineteen bytes", [](std::string data) { return data.substr(0, 19); }, "La copia cifrada esta incompleta" },
        { "HeaderOnly",
            [](std::string data) { return data.substr(0, 20); },
            "La longitud de la copia cifrada no es valida" },
        { "ShortByOne",
            [](std::string data) { return data.substr(0, data.size() - 1); },
            "La longitud de la copia cifrada no es valida" },
        { "TrailingByte", [](std::string data) { return data + "x"; }, "La longitud de la copia cifrada no es valida" },
        { "Magic", set_byte(0, 'X'), "La version o los parametros de la copia cifrada no son compatibles" },
        { "Version", set_byte(4, 2), "La version o los parametros de la copia cifrada no son compatibles" },
        { "Kdf", set_byte(5, 2), "La version o los parametros de la copia cifrada no son compatibles" },
        { "Cipher", set_byte(6, 2), "La version o los parametros de la copia cifrada no son compatibles" },
        { "Flags", set_byte(7, 1), "La version o los parametros de la copia cifrada no son compatibles" },
        { "Iterations", set_byte(11, 0), "La version o los parametros de la copia cifrada no son compatibles" },
        { "SaltLength", set_byte(13, 15), "La version o los parametros de la copia cifrada no son compatibles" },
        { "NonceLength", set_byte(14, 13), "La version o los parametros de la copia cifrada no son compatibles" },
        { "TagLength", set_byte(15, 12), "La version o los parametros de la copia cifrada no son compatibles" },
        { "SizeAboveLimit", set_byte(16, 0x20), "La version o los parametros de la copia cifrada no son compatibles" },
        { "SizeSmaller", set_byte(19, 0x10), "La longitud de la copia cifrada no es valida" },
    };
    const std::string envelope = unhex(GOLDEN_ENVELOPE);
    for (const auto& row : cases) {
        const std::string damaged = row.change(envelope);
        EXPECT_TRUE(throws_with<InvalidBackupEnvelopeError>([&] { (void)inspect_envelope(damaged); }, row.message))
            << row.name;
        // An empty passphrase does not hide the envelope's own fault.
        EXPECT_TRUE(throws_with<InvalidBackupEnvelopeError>([&] { (void)decrypt_bytes(damaged, ""); }, row.message))
            << row.name;
    }
}

TEST(PassphraseEnvelope, AnyFlippedBitFailsAuthenticationAlike)
{
    const std::string envelope = unhex(GOLDEN_ENVELOPE);
    // The offsets fall in the salt (20 to 35), the nonce (36 to 47), the ciphertext (from 48) and
    // the tag at the end. All fail with the same message, which a wrong passphrase gives too, so a
    // caller cannot tell damage from a mistyped phrase.
    for (const std::size_t offset :
        { std::size_t { 20 }, std::size_t { 40 }, std::size_t { 50 }, envelope.size() - 1 }) {
        std::string damaged = envelope;
        damaged[offset] = static_cast<char>(damaged[offset] ^ 0x01);
        EXPECT_TRUE(throws_with<BackupAuthenticationError>(
            [&] { (void)decrypt_bytes(damaged, PASSPHRASE); }, "No se pudo autenticar la copia cifrada"))
            << offset;
        // Form and length only: a damaged tag still inspects.
        EXPECT_EQ(inspect_envelope(damaged).ciphertext_length, GOLDEN_PLAINTEXT.size());
    }
    EXPECT_TRUE(throws_with<BackupAuthenticationError>(
        [&] { (void)decrypt_bytes(envelope, "otra clave"); }, "No se pudo autenticar la copia cifrada"));
}

TEST(PassphraseEnvelope, PassphraseRulesAndCheckOrder)
{
    EXPECT_TRUE(throws_with<BackupEncryptionError>(
        [] { (void)encrypt_bytes("x", ""); }, "La frase de recuperacion no puede estar vacia"));
    EXPECT_TRUE(throws_with<BackupEncryptionError>(
        [] { (void)encrypt_bytes("x", "\xff\xfe"); }, "La contrasena debe usar UTF-8 valido"));
    // Both the salt and the passphrase are wrong here, and the message names the salt: the lengths
    // are checked before the passphrase.
    EXPECT_TRUE(throws_with<BackupEncryptionError>(
        [] { (void)envelope_detail::encrypt_with_parameters("x", "", SALT.substr(1), NONCE); },
        "Salt o nonce con longitud no compatible"));
    EXPECT_TRUE(throws_with<BackupEncryptionError>(
        [] { (void)envelope_detail::encrypt_with_parameters("x", "", SALT, NONCE + "x"); },
        "Salt o nonce con longitud no compatible"));
    // A blank passphrase is a valid one.
    EXPECT_EQ(decrypt_bytes(encrypt_bytes("x", "   "), "   "), "x");
}

TEST(PassphraseEnvelope, BoundedAndExactReadsSurviveShortReads)
{
    std::string data(200000, 'q');
    // A single read returns at most 7000 of the 200,000 bytes, so the reader has to go on until
    // the end of the stream.
    testing::TricklingBuffer trickle(data, 7000);
    std::istream slow(&trickle);
    EXPECT_EQ(envelope_detail::read_bounded(slow, data.size()), data);

    testing::TricklingBuffer over(data, 7000);
    // One byte above the bound is refused, though the stream does not tell its length beforehand.
    std::istream too_long(&over);
    EXPECT_TRUE(
        throws_with<BackupEncryptionError>([&] { (void)envelope_detail::read_bounded(too_long, data.size() - 1); },
            "La copia excede el tamano permitido"));

    // Pieces of 3 bytes take four reads to give 10.
    testing::TricklingBuffer exact(data, 3);
    std::istream pieces(&exact);
    EXPECT_EQ(envelope_detail::read_exact(pieces, 10), "qqqqqqqqqq");
    std::istringstream short_stream("abc");
    EXPECT_TRUE(throws_with<InvalidBackupEnvelopeError>(
        [&] { (void)envelope_detail::read_exact(short_stream, 4); }, "La copia cifrada esta incompleta"));
}

class FileEnvelope : public ::testing::Test
{
protected:
    // GoogleTest builds the fixture anew for each test, so tests do not share a folder.
    qor::testing::TempDir dir;
    std::filesystem::path at(const std::string& name) const
    {
        return dir.path() / name;
    }
};

TEST_F(FileEnvelope, StreamsBothWaysAndMatchesTheByteForm)
{
    // Two blocks of 64 KiB and 11 bytes more, so a chunked copy also meets a short last piece.
    std::string plain(65536 * 2 + 11, '\0');
    for (std::size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<char>(i * 31 + 7);
    }
    testing::write_all(at("plain.bin"), plain);
    encrypt_file(at("plain.bin"), at("out/sub/sealed.qorb"), PASSPHRASE);
    // The folders out/sub did not exist: sealing creates them. The result is opened through the
    // byte functions, which proves that both forms share one format, and only its owner may read
    // or write it.
    const std::string sealed = testing::read_all(at("out/sub/sealed.qorb"));
    EXPECT_EQ(inspect_envelope(sealed).ciphertext_length, plain.size());
    EXPECT_EQ(decrypt_bytes(sealed, PASSPHRASE), plain);
    EXPECT_EQ(std::filesystem::status(at("out/sub/sealed.qorb")).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    testing::write_all(at("golden.qorb"), unhex(GOLDEN_ENVELOPE));
    decrypt_file(at("golden.qorb"), at("restored/plain.txt"), PASSPHRASE);
    EXPECT_EQ(testing::read_all(at("restored/plain.txt")), GOLDEN_PLAINTEXT);
    EXPECT_EQ(testing::temporary_files_in(at("restored")), 0);
}

TEST_F(FileEnvelope, WrongPassphraseLeavesTheDestinationAndNoTemporaryFile)
{
    testing::write_all(at("golden.qorb"), unhex(GOLDEN_ENVELOPE));
    testing::write_all(at("target.txt"), "contenido anterior");
    EXPECT_TRUE(throws_with<BackupAuthenticationError>(
        [&] { decrypt_file(at("golden.qorb"), at("target.txt"), "otra"); }, "No se pudo autenticar la copia cifrada"));
    // The tag can be checked only after the whole ciphertext was read, so the plaintext must not
    // go straight into the destination: the earlier content has to survive a failure.
    EXPECT_EQ(testing::read_all(at("target.txt")), "contenido anterior");
    EXPECT_EQ(testing::temporary_files_in(dir.path()), 0);
}

TEST_F(FileEnvelope, RefusesMissingAndMisSizedFiles)
{
    std::filesystem::create_directory(at("folder"));
    EXPECT_TRUE(throws_with<BackupEncryptionError>(
        [&] { encrypt_file(at("missing"), at("x"), PASSPHRASE); }, "No se encontro el archivo que se desea cifrar"));
    EXPECT_TRUE(throws_with<BackupEncryptionError>(
        [&] { encrypt_file(at("folder"), at("x"), PASSPHRASE); }, "No se encontro el archivo que se desea cifrar"));
    EXPECT_TRUE(throws_with<InvalidBackupEnvelopeError>(
        [&] { decrypt_file(at("missing"), at("x"), PASSPHRASE); }, "No se encontro la copia cifrada"));

    const std::string envelope = unhex(GOLDEN_ENVELOPE);
    // From a file, even 19 bytes are reported as a wrong length, unlike the byte form, which calls
    // them incomplete.
    testing::write_all(at("short.qorb"), envelope.substr(0, 19));
    testing::write_all(at("long.qorb"), envelope + "z");
    testing::write_all(at("cut.qorb"), envelope.substr(0, 30));
    for (const char* name : { "short.qorb", "long.qorb", "cut.qorb" }) {
        EXPECT_TRUE(throws_with<InvalidBackupEnvelopeError>(
            [&] { decrypt_file(at(name), at("plain"), PASSPHRASE); }, "La longitud de la copia cifrada no es valida"))
            << name;
    }
    EXPECT_FALSE(std::filesystem::exists(at("plain")));

    // An empty passphrase when sealing: the folder exists, no temporary file stays behind.
    testing::write_all(at("plain.txt"), "abc");
    EXPECT_TRUE(throws_with<BackupEncryptionError>(
        [&] { encrypt_file(at("plain.txt"), at("new/x.qorb"), ""); }, "La frase de recuperacion no puede estar vacia"));
    EXPECT_TRUE(std::filesystem::is_directory(at("new")));
    EXPECT_EQ(testing::temporary_files_in(at("new")), 0);
}

// A file of no bytes passes both ways; the envelope is just its 64 bytes of frame.
TEST_F(FileEnvelope, EmptySourceGivesTheSmallestEnvelope)
{
    testing::write_all(at("empty"), "");
    encrypt_file(at("empty"), at("empty.qorb"), PASSPHRASE);
    EXPECT_EQ(std::filesystem::file_size(at("empty.qorb")), 64u);
    decrypt_file(at("empty.qorb"), at("back"), PASSPHRASE);
    EXPECT_EQ(std::filesystem::file_size(at("back")), 0u);
}

} // namespace
} // namespace qor::interop
