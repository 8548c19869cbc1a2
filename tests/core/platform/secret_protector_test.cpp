/*
 * Tests how secrets are sealed and opened again, with a key kept in a file and with an in-memory
 * exclusive-or key. The fixture hands out key stores in a temporary folder: stores over the same
 * file stand for one user, another file name for a different one. The remaining tests cover
 * prefixed text and the default protector.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "core/platform/data_protection.hpp"
#include "core/platform/secret_protector.hpp"
#include "testing/temp_dir.hpp"

namespace qor::platform {
namespace {

class SecretsTest : public ::testing::Test
{
protected:
    // Each call builds a new store object, so two calls with the same name share nothing but the
    // file on disk. That is what lets a test show that the key persists.
    std::shared_ptr<platform::KeyFileDataProtection> store(const char* name = "user.key")
    {
        return std::make_shared<platform::KeyFileDataProtection>(dir.path() / "keys" / name);
    }
    // The framework builds a fresh fixture for each test, so every test starts with its own
    // folder.
    qor::testing::TempDir dir;
};

TEST_F(SecretsTest, RoundTripAcrossInstancesOfTheSameUser)
{
    const Bytes secret = to_bytes("0123456789abcdef0123456789abcdef");
    const Bytes sealed = WindowsDpapiProtector(store()).protect(secret);
    EXPECT_NE(sealed, secret);
    // A new protector over a new store opens the form, so the key must have come from the file and
    // not from memory.
    EXPECT_EQ(WindowsDpapiProtector(store()).unprotect(sealed), secret);
    // A 16-byte plaintext comes back as it is; only the registry insists on 32 bytes.
    const Bytes short_secret(16, 0x41);
    EXPECT_EQ(
        WindowsDpapiProtector(store()).unprotect(WindowsDpapiProtector(store()).protect(short_secret)), short_secret);

    struct stat info
    {
    };
    ASSERT_EQ(::stat((dir.path() / "keys" / "user.key").c_str(), &info), 0);
    // The mask keeps the permission bits: read and write for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_EQ(info.st_size, 32);
}

TEST_F(SecretsTest, DamagedShortenedOrForeignFormsAreSecretProtectionErrors)
{
    const WindowsDpapiProtector mine(store());
    const Bytes sealed = mine.protect(to_bytes("pairing secret of thirty-two b.."));
    Bytes flipped = sealed;
    flipped[flipped.size() / 2] ^= 0x01;
    Bytes shortened(sealed.begin(), sealed.end() - 1);
    // The protector is a borrowed pointer; mine and other are declared before the rows and outlive
    // them.
    struct Row
    {
        const char* name;
        const WindowsDpapiProtector* protector;
        Bytes input;
    };
    const WindowsDpapiProtector other(store("other.key"));
    const std::vector<Row> rows = {
        { "OneBitFlipped", &mine, flipped },
        { "CutShort", &mine, shortened },
        { "AnotherUsersKey", &other, sealed },
        { "NotAProtectedForm", &mine, to_bytes("xyz") },
    };
    for (const auto& row : rows) {
        try {
            static_cast<void>(row.protector->unprotect(row.input));
            ADD_FAILURE() << row.name;
        } catch (const SecretProtectionError& e) {
            // Searching backwards from position 0 can match at the start alone, so this checks the
            // prefix and leaves the rest of the message open.
            EXPECT_EQ(std::string(e.what()).rfind("Windows no pudo abrir el vínculo: ", 0), 0U) << row.name;
        }
    }
}

TEST_F(SecretsTest, OtherEntropyCannotOpenTheForm)
{
    auto keys = store();
    const Bytes sealed = keys->protect(to_bytes("secret"), to_bytes("other purpose"));
    // The key is the same object that sealed the form, so the entropy is the sole difference. The
    // next check opens the form with the right entropy, which shows that it was intact.
    EXPECT_THROW(static_cast<void>(WindowsDpapiProtector(keys).unprotect(sealed)), SecretProtectionError);
    EXPECT_EQ(keys->unprotect(sealed, to_bytes("other purpose")), to_bytes("secret"));
}

TEST_F(SecretsTest, EmptyInputsAreInvalidValues)
{
    const WindowsDpapiProtector dpapi(store());
    const MemorySecretProtector memory;
    struct Row
    {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    // The in-memory protector uses the protect wording for unprotect as well, so its two rows
    // expect the same text.
    const std::vector<Row> rows = {
        { "ProtectEmpty", [&] { static_cast<void>(dpapi.protect({})); }, "No se puede proteger un secreto vacío" },
        { "UnprotectEmpty", [&] { static_cast<void>(dpapi.unprotect({})); }, "El secreto protegido está vacío" },
        { "MemoryProtectEmpty",
            [&] { static_cast<void>(memory.protect({})); },
            "No se puede proteger un secreto vacío" },
        { "MemoryUnprotectEmpty",
            [&] { static_cast<void>(memory.unprotect({})); },
            "No se puede proteger un secreto vacío" },
    };
    for (const auto& row : rows) {
        try {
            row.call();
            ADD_FAILURE() << row.name;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), row.message) << row.name;
        }
    }
}

TEST_F(SecretsTest, KeyStoreThatCannotBeReadIsASecretProtectionError)
{
    const auto key = dir.path() / "keys" / "user.key";
    // Built for its effect on disk: the key file must exist before the steps below change it.
    static_cast<void>(store());
    ::chmod(key.c_str(), 0644); // readable by others: refused
    // The constructor already throws, as the next check shows, so protect is not reached.
    EXPECT_THROW(
        WindowsDpapiProtector(std::make_shared<platform::KeyFileDataProtection>(key)).protect({ 1 }), std::exception);
    EXPECT_THROW(
        static_cast<void>(std::make_shared<platform::KeyFileDataProtection>(key)), platform::DataProtectionError);
    ::chmod(key.c_str(), 0600);
    {
        // The mode is back to 0600, so the content is what gets refused: 5 bytes where a key has
        // 32. The inner block closes the stream, which writes the bytes out before the file is
        // read.
        std::ofstream damaged(key, std::ios::binary | std::ios::trunc);
        damaged << "short";
    }
    EXPECT_THROW(
        static_cast<void>(std::make_shared<platform::KeyFileDataProtection>(key)), platform::DataProtectionError);
}

TEST(MemorySecretProtector, ExclusiveOrWithTheRepeatingKey)
{
    EXPECT_EQ(MemorySecretProtector::TEST_KEY.size(), 24U);
    EXPECT_EQ(WindowsDpapiProtector::ENTROPY.size(), 23U);
    const MemorySecretProtector p(to_bytes("ab"));
    // The key repeats, so the third byte meets 'a' again: 0x00 gives 'a', 0x01 gives 'b' ^ 0x01
    // and 0x02 gives 'a' ^ 0x02.
    const Bytes out = p.protect({ 0x00, 0x01, 0x02 });
    EXPECT_EQ(out, (Bytes { 'a', 'b' ^ 0x01, 'a' ^ 0x02 }));
    EXPECT_EQ(p.unprotect(out), (Bytes { 0x00, 0x01, 0x02 }));
    const MemorySecretProtector fixed;
    const Bytes longer(50, 0x00);
    const Bytes sealed = fixed.protect(longer);
    // Zero bytes sealed by exclusive or yield the key itself. With a 24-byte key, index 24 is back
    // at its first character.
    EXPECT_EQ(sealed[24], static_cast<std::uint8_t>('Q'));
    EXPECT_THROW(MemorySecretProtector(Bytes {}), ValueError);
}

TEST(ProtectedText, PrefixedFormRoundTripsAndOldTextPassesThrough)
{
    const MemorySecretProtector p;
    const std::string stored = protect_text(p, "PIN: 0000");
    EXPECT_EQ(stored.rfind(PROTECTED_TEXT_PREFIX, 0), 0U);
    EXPECT_EQ(unprotect_text(p, stored), "PIN: 0000");
    // Text without the prefix comes back unchanged, so values stored before protection stay
    // readable. Empty text stays empty and gets no prefix.
    EXPECT_EQ(unprotect_text(p, "Sin Bloqueo"), "Sin Bloqueo");
    EXPECT_EQ(protect_text(p, ""), "");
    // Once the prefix is there, a remainder that cannot be opened is an error and is not passed
    // through as plain text.
    EXPECT_THROW(
        static_cast<void>(unprotect_text(p, std::string(PROTECTED_TEXT_PREFIX) + "zz")), SecretProtectionError);
}

TEST(DefaultSecretProtector, NewObjectOnEveryCall)
{
    // Declared first, so it is in place before the protectors are made and is destroyed after
    // them.
    qor::testing::TempDataDir data;
    auto a = default_secret_protector();
    auto b = default_secret_protector();
    EXPECT_NE(a.get(), b.get());
    // The two objects are distinct yet open each other's forms, so they work with the same key.
    EXPECT_EQ(b->unprotect(a->protect({ 7, 7, 7 })), (Bytes { 7, 7, 7 }));
}

} // namespace
} // namespace qor::platform
