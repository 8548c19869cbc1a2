/*
 * Runs a LinkedDeviceStore against a database and files on disk, checking that the device row, the
 * sealed secret file and the listeners agree through pairing, loading, contact and revocation. A
 * fixture owns the data folder, a hand-moved clock and a protector that can be told to fail; a
 * test arranges state, acts through the store, then reads the row and file directly. Tables of
 * cases pair a way of damaging a link with the error it must give. They separate errors that end a
 * link from protection failures, which must leave it alone. The last tests cover the text file
 * holding this computer's own id.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "core/local_link/access.hpp"
#include "core/local_link/codec.hpp"
#include "core/local_link/device_store.hpp"
#include "core/local_link/models.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/platform/data_protection.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "core/support/uuid.hpp"
#include "link_testing.hpp"
#include "store_fixture.hpp"
#include "testing/named_pipe.hpp"

namespace qor::local_link {
namespace {

namespace fs = std::filesystem;
using persistence::LinkedDeviceDB;
using testing::LinkDataDir;
using testing::message_of;

const std::string WINDOWS_ID = "11111111-2222-4333-8444-555555555555";
// The phone ids are written in the canonical lower-case form, so tests can compare them directly
// with what the store returns. They contain letters, which is what makes upper() turn them into a
// different spelling of the same id.
const std::string PHONE_A = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string PHONE_B = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";

std::string upper(std::string text)
{
    for (char& c : text) {
        // toupper is undefined for a negative value other than EOF, and plain char may be signed,
        // hence the cast through unsigned char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// 32 bytes is the length save_link accepts; RefusedSaves shows 31 and 33 being turned down. Each
// test gives successive pairings different fill values, so the secret that comes back tells which
// pairing was kept.
Bytes secret_of(std::uint8_t fill)
{
    return Bytes(32, fill);
}

// Builds a hello that save_link accepts, so a test that wants a refusal changes just one field of
// it. The key and nonce bytes are fixed, which lets a test call this again to get the expected
// signing key instead of keeping a copy.
LinkHello hello_for(const std::string& mobile_id, const std::string& name = "Pixel 8")
{
    LinkHello hello;
    hello.session_id = "6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405162";
    hello.mobile_device_id = mobile_id;
    hello.platform = "android";
    hello.device_name = name;
    hello.public_key = Bytes(32, 0x11);
    hello.nonce = Bytes(16, 0x22);
    hello.schema_version = 1;
    hello.app_version = "1.4.0";
    hello.signing_algorithm = std::string(SIGNING_ALGORITHM);
    hello.signing_public_key = Bytes(65, 0x33);
    hello.signing_public_key[0] = 4;
    return hello;
}

/// A protector whose calls fail or answer as a test says, over the exclusive-or test protector.
class ScriptedProtector final : public platform::SecretProtector
{
public:
    // Runs before the sealed bytes are looked at and is meant to throw. If it returns normally,
    // unprotect carries on and opens the secret.
    std::function<void()> unprotect_failure;
    // Changes what unprotect returns but not what protect writes, so the sealed form is right
    // while reading it back gives a wrong secret of the right length.
    bool answer_other_bytes = false;
    /// Refused the first time it is to be opened, as a key store that is busy for a moment.
    std::optional<Bytes> refuse_once;
    // Mutable because unprotect is const in the interface. It limits refuse_once to a single
    // refusal and lets a test prove that the refusal really took place.
    mutable int refusals = 0;

    [[nodiscard]] Bytes protect(const Bytes& plaintext) const override
    {
        return m_inner.protect(plaintext);
    }
    [[nodiscard]] Bytes unprotect(const Bytes& protected_form) const override
    {
        if (unprotect_failure) {
            unprotect_failure();
        }
        // Matching on the sealed bytes limits the refusal to one secret; other sealed values, such
        // as the key check value, still open. The second call with the same bytes falls through,
        // because refusals is then 1.
        if (refuse_once && protected_form == *refuse_once && refusals == 0) {
            ++refusals;
            throw platform::SecretProtectionError("Windows no pudo abrir el vínculo: DataProtectionError: ocupado");
        }
        Bytes clear = m_inner.unprotect(protected_form);
        if (answer_other_bytes) {
            // An exclusive-or with 0xFF changes whatever byte is there: 0x01 becomes 0xFE. The
            // result must not be empty, which holds for the 32-byte secrets used here.
            clear[0] ^= 0xFF;
        }
        return clear;
    }

private:
    platform::MemorySecretProtector m_inner;
};

// Members are public because the damage functions in the case tables are lambdas outside the
// class, yet need the store, the protector and the folder.
class DeviceStoreTest : public ::testing::Test
{
public:
    DeviceStoreTest()
        : clock(make_datetime(2026, 12, 17, 9, 30, 0, 123456))
        , protector(std::make_shared<ScriptedProtector>())
        , store(dir.database->SessionLocal, protector, {}, clock)
    {
    }

    // Opens a new session for each call, so it reads what the store has committed and not an
    // object cached earlier. Returns null when the phone has no row. The id must be given in
    // canonical form, since it is compared as text.
    std::shared_ptr<LinkedDeviceDB> row(const std::string& device_id)
    {
        persistence::Session session = dir.database->SessionLocal();
        return session.query<LinkedDeviceDB>().where(persistence::col("deviceId") == device_id).first();
    }
    // Repeats the store's naming rule, canonical id plus ".dpapi". An id in upper case would name
    // another file, so callers pass the constants.
    fs::path secret_file(const std::string& device_id) const
    {
        return store.secrets_directory() / (device_id + ".dpapi");
    }
    // Five minutes is enough to make times written before and after it differ. Without a tick the
    // clock stands still, and a field that was wrongly left alone would look the same as one that
    // was updated.
    void tick()
    {
        clock.advance(std::chrono::minutes(5));
    }

    // The order of these members matters: they are constructed from top to bottom, and store is
    // built from the three above it. Destruction runs the other way, so the store goes before its
    // database and folder.
    LinkDataDir dir;
    ManualClock clock;
    std::shared_ptr<ScriptedProtector> protector;
    LinkedDeviceStore store;
};

TEST_F(DeviceStoreTest, LinksAPhoneAndLoadsItBack)
{
    const StoredLink saved = store.save_link(hello_for(PHONE_A), WINDOWS_ID, secret_of(7));
    EXPECT_EQ(saved.mobile_device_id, PHONE_A);
    EXPECT_EQ(saved.pairing_secret, secret_of(7));
    EXPECT_EQ(saved.linked_at, clock.utc_now());
    EXPECT_EQ(saved.last_seen_at, clock.utc_now());

    EXPECT_EQ(store.secrets_directory(), fs::path(dir.data.path()) / "LocalLink" / "secrets");
    const fs::path file = secret_file(PHONE_A);
    // A separate protector produces the expected bytes, which works because this test protector
    // gives the same output for the same input. It shows that the file holds the sealed form and
    // nothing else.
    EXPECT_EQ(read_file(file), to_string(platform::MemorySecretProtector().protect(secret_of(7))));
    struct stat info
    {
    };
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and keeps the permissions. 0600 means the owner
    // can read and write, while group and others have no access.
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    const auto stored = row(PHONE_A);
    // Stops the test here when the row is missing, because the checks below dereference the
    // pointer.
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->name, "Pixel 8");
    EXPECT_EQ(stored->platform, "android");
    // The 65 key bytes are stored as unpadded base64url text: 63 bytes give 84 characters and the
    // remaining 2 bytes give 3 more, 87 in total.
    EXPECT_EQ(stored->signingPublicKey->size(), 87U);
    EXPECT_EQ(stored->pairingSecretRef, PHONE_A + ".dpapi");
    EXPECT_EQ(stored->linkedAt, clock.utc_now());
    EXPECT_EQ(stored->createdAt, clock.utc_now());
    EXPECT_EQ(stored->revision, 1);
    EXPECT_FALSE(stored->revokedAt.has_value());

    // Moves the time before loading, so that the unchanged last_seen_at below proves that loading
    // a link does not count as contact.
    tick();
    // Upper case inside braces is still the same UUID; the store has to normalise the id before it
    // looks for the row.
    const StoredLink loaded = store.get_active_link("{" + upper(PHONE_A) + "}");
    EXPECT_EQ(loaded.mobile_device_id, PHONE_A);
    EXPECT_EQ(loaded.device_name, "Pixel 8");
    EXPECT_EQ(loaded.platform, "android");
    EXPECT_EQ(loaded.signing_public_key, hello_for(PHONE_A).signing_public_key);
    EXPECT_EQ(loaded.pairing_secret, secret_of(7));
    EXPECT_EQ(loaded.linked_at, saved.linked_at);
    EXPECT_EQ(loaded.last_seen_at, saved.last_seen_at);
}

// The id from the hello is normalised before it becomes the row's key and the file's name.
// Otherwise one phone could get two rows and two secrets, depending on how it spells its id.
TEST_F(DeviceStoreTest, HelloIdIsStoredInCanonicalForm)
{
    (void)store.save_link(hello_for(upper(PHONE_A)), WINDOWS_ID, secret_of(1));
    EXPECT_NE(row(PHONE_A), nullptr);
    EXPECT_TRUE(fs::exists(secret_file(PHONE_A)));
    EXPECT_EQ(store.get_active_link(PHONE_A).mobile_device_id, PHONE_A);
}

// Follows one row through pairing at 09:30, pairing again at 09:35, revocation at 09:40 and a
// return at 09:45. The secret, name and contact time follow the latest pairing, while the row id,
// createdAt and linkedAt stay those of 09:30.
TEST_F(DeviceStoreTest, RelinkKeepsTheFirstPairingAndRevokedPhonesComeBackOnTheirRow)
{
    const DateTime first = clock.utc_now();
    (void)store.save_link(hello_for(PHONE_A, "Viejo"), WINDOWS_ID, secret_of(1));
    // Loaded in its own session before the changes, so it serves as a snapshot to compare the
    // later rows with.
    const auto original = row(PHONE_A);
    tick();
    const StoredLink again = store.save_link(hello_for(PHONE_A, "Nuevo"), WINDOWS_ID, secret_of(2));
    EXPECT_EQ(again.linked_at, first);
    EXPECT_EQ(again.last_seen_at, clock.utc_now());
    EXPECT_EQ(store.get_active_link(PHONE_A).pairing_secret, secret_of(2));
    auto relinked = row(PHONE_A);
    EXPECT_EQ(relinked->name, "Nuevo");
    // A new row starts at revision 1, and pairing again updates that row instead of adding one,
    // which makes it 2.
    EXPECT_EQ(relinked->revision, 2);

    tick();
    store.revoke(PHONE_A);
    auto revoked = row(PHONE_A);
    EXPECT_EQ(revoked->revokedAt, clock.utc_now());
    // Revocation keeps the row for the list of devices but drops both the reference and the file,
    // so no usable secret outlives the link.
    EXPECT_FALSE(revoked->pairingSecretRef.has_value());
    EXPECT_FALSE(fs::exists(secret_file(PHONE_A)));

    tick();
    (void)store.save_link(hello_for(PHONE_A, "Otra vez"), WINDOWS_ID, secret_of(3));
    auto back = row(PHONE_A);
    EXPECT_FALSE(back->revokedAt.has_value());
    EXPECT_EQ(back->pairingSecretRef, PHONE_A + ".dpapi");
    EXPECT_EQ(back->id, original->id);
    EXPECT_EQ(back->createdAt, original->createdAt);
    // Even after a revocation, linkedAt is the time of the first pairing, not the 09:45 of the
    // return.
    EXPECT_EQ(back->linkedAt, first);
    EXPECT_EQ(store.get_active_link(PHONE_A).pairing_secret, secret_of(3));
}

TEST_F(DeviceStoreTest, RevokeTellsListenersAndIgnoresUnknownPhones)
{
    std::vector<std::string> heard;
    // The listener holds heard by reference, so heard has to outlive the subscription. Calling the
    // returned function ends the subscription.
    const Unsubscribe stop = store.subscribe_revocations([&heard](const std::string& id) { heard.push_back(id); });

    store.revoke(PHONE_B); // never paired: neither an error nor a change
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(row(PHONE_B), nullptr);

    (void)store.save_link(hello_for(PHONE_A), WINDOWS_ID, secret_of(1));
    store.revoke(upper(PHONE_A));
    // The revocation was asked for in upper case, yet the listener gets the canonical id, so it
    // can compare it with the ids it already holds.
    EXPECT_EQ(heard, std::vector<std::string> { PHONE_A });
    const auto first_revocation = row(PHONE_A)->revokedAt;

    tick();
    store.revoke(PHONE_A); // again: a new time, no file to delete
    EXPECT_EQ(row(PHONE_A)->revokedAt, clock.utc_now());
    EXPECT_NE(row(PHONE_A)->revokedAt, first_revocation);
    EXPECT_EQ(heard.size(), 2U);

    stop();
    (void)store.save_link(hello_for(PHONE_A), WINDOWS_ID, secret_of(1));
    store.revoke(PHONE_A);
    // The phone was paired again and really revoked, but after stop(), so the count stays at 2.
    EXPECT_EQ(heard.size(), 2U);
    // An id that is no UUID is a caller's mistake and throws, unlike a well-formed id that was
    // never paired, which is ignored.
    EXPECT_THROW(store.revoke("no-es-un-uuid"), ValueError);
}

TEST_F(DeviceStoreTest, RevokeOfARowWhoseFileCannotBeDeletedStillRevokesAndTellsListeners)
{
    (void)store.save_link(hello_for(PHONE_A), WINDOWS_ID, secret_of(1));
    fs::remove(secret_file(PHONE_A));
    fs::create_directories(secret_file(PHONE_A) / "inside"); // a non-empty folder cannot be unlinked
    std::vector<std::string> heard;
    const Unsubscribe stop = store.subscribe_revocations([&heard](const std::string& id) { heard.push_back(id); });
    // The error about the file reaches the caller after the row was revoked and the listener told.
    // A leftover file must not keep the phone linked, so a change that lets this error leave
    // revoke earlier would break the two checks below.
    EXPECT_THROW(store.revoke(PHONE_A), OSError);
    EXPECT_TRUE(row(PHONE_A)->revokedAt.has_value());
    EXPECT_EQ(heard, std::vector<std::string> { PHONE_A });
    stop();
}

// Phone A is paired at 09:30 and B at 09:35; B is revoked at 09:40 and A seen at 09:45. B still
// comes first, so the order depends on linked_at alone, and a revoked phone remains in the list.
TEST_F(DeviceStoreTest, ListsEveryPhoneNewestPairingFirst)
{
    EXPECT_TRUE(store.list_devices().empty());
    (void)store.save_link(hello_for(PHONE_A, "Primero"), WINDOWS_ID, secret_of(1));
    const DateTime first = clock.utc_now();
    tick();
    (void)store.save_link(hello_for(PHONE_B, "Segundo"), WINDOWS_ID, secret_of(2));
    tick();
    store.revoke(PHONE_B);
    tick();
    store.mark_seen(PHONE_A);

    const auto devices = store.list_devices();
    ASSERT_EQ(devices.size(), 2U);
    EXPECT_EQ(devices[0].mobile_device_id, PHONE_B);
    EXPECT_EQ(devices[0].device_name, "Segundo");
    EXPECT_EQ(devices[0].platform, "android");
    EXPECT_EQ(devices[0].linked_at, first + std::chrono::minutes(5));
    EXPECT_EQ(devices[0].revoked_at, first + std::chrono::minutes(10));
    EXPECT_EQ(devices[1].mobile_device_id, PHONE_A);
    EXPECT_EQ(devices[1].linked_at, first);
    EXPECT_EQ(devices[1].last_seen_at, clock.utc_now());
    EXPECT_FALSE(devices[1].revoked_at.has_value());
}

// Another program (or a user) may leave anything under the names the registry reads: the list of phones
// still comes at once, without what it could not read, and says so in the log.
TEST_F(DeviceStoreTest, ListOfPhonesSkipsANamedPipeInPlaceOfARevocationReason)
{
    (void)store.save_link(hello_for(PHONE_A), WINDOWS_ID, secret_of(3));
    (void)store.save_link(hello_for(PHONE_B), WINDOWS_ID, secret_of(4));
    store.revoke(PHONE_A);
    // The revocation reason is read from a file named after the phone with ".revoked" at the end.
    // Opening a pipe for reading normally blocks until something opens it for writing, so a plain
    // open here would hang the list.
    const qor::testing::NamedPipe pipe(store.secrets_directory() / (PHONE_A + ".revoked"));
    const auto log = testing::LogLines::attach(DEVICE_STORE_LOGGER);
    std::vector<LinkedDeviceSummary> devices;
    // The list runs under a time limit, so a store that waits on the pipe makes the test fail
    // instead of hanging it.
    ASSERT_TRUE(pipe.finishes_within([&] { devices = store.list_devices(); }, std::chrono::seconds(5)))
        << "the list waited on the pipe";
    log->detach();
    ASSERT_EQ(devices.size(), 2U);
    for (const auto& device : devices) {
        // The revocation itself comes from the row, so phone A is still shown as revoked; only the
        // reason is missing. Phone B was not revoked and has no reason either.
        EXPECT_EQ(device.revoked_at.has_value(), device.mobile_device_id == PHONE_A) << device.mobile_device_id;
        EXPECT_EQ(device.revoked_reason, std::nullopt) << device.mobile_device_id;
    }
    const auto lines = log->lines();
    // Exactly one line must name the pipe's path: none would hide the problem, and more would mean
    // the same file was reported again within one listing.
    EXPECT_EQ(std::count_if(lines.begin(),
                  lines.end(),
                  [&](const std::string& line) {
                      return line.find("Local Link revocation reason skipped") != std::string::npos
                          && line.find(pipe.path().string()) != std::string::npos;
                  }),
        1)
        << ::testing::PrintToString(lines);
    // The bad entry belongs to phone A, and phone B's link must still load.
    EXPECT_EQ(store.get_active_link(PHONE_B).pairing_secret, secret_of(4));
}

TEST_F(DeviceStoreTest, MarkSeenMovesOnlyTheContactOfALinkedPhone)
{
    (void)store.save_link(hello_for(PHONE_A), WINDOWS_ID, secret_of(1));
    tick();
    store.mark_seen(PHONE_A);
    EXPECT_EQ(row(PHONE_A)->lastSeenAt, clock.utc_now());
    // Recording contact is an update of the row, so the revision goes from 1 after pairing to 2.
    EXPECT_EQ(row(PHONE_A)->revision, 2);

    store.revoke(PHONE_A);
    const auto before = row(PHONE_A)->lastSeenAt;
    tick();
    // A revoked phone and one that was never paired get the same error and message, so the caller
    // cannot tell the two apart by this call.
    EXPECT_EQ(message_of<LookupError>([&] { store.mark_seen(PHONE_A); }), "El dispositivo no está vinculado");
    // The clock moved between reading the earlier value and the refused call, so equal times prove
    // that the refusal wrote nothing.
    EXPECT_EQ(row(PHONE_A)->lastSeenAt, before);
    EXPECT_EQ(message_of<LookupError>([&] { store.mark_seen(PHONE_B); }), "El dispositivo no está vinculado");
}

// Names the exception class expected from get_active_link, so that a table row can hold it as a
// plain value.
enum class Kind
{
    Value,
    Lookup,
    FileNotFound,
    Protection,
};

struct LoadFailure
{
    const char* name;
    // Runs once phone A is linked with a good secret and before the load. It gets the whole
    // fixture, so it can alter the row, the file or the protector.
    std::function<void(DeviceStoreTest&)> damage;
    std::string asked; // the id given to get_active_link
    Kind kind;
    std::string message; // exact message; empty: only the kind is checked
};

class ActiveLinkFailures : public DeviceStoreTest, public ::testing::WithParamInterface<LoadFailure>
{
};

TEST_P(ActiveLinkFailures, ReportEachDamageWithItsOwnKind)
{
    // This name hides the fixture's row() for the rest of the body.
    const LoadFailure& row = GetParam();
    (void)store.save_link(hello_for(PHONE_A), WINDOWS_ID, secret_of(9));
    row.damage(*this);
    // The exception is kept rather than checked where it is caught, because it is used twice:
    // rethrown to find its class, then handed to is_permanent_link_error.
    std::exception_ptr error;
    std::string message;
    try {
        (void)store.get_active_link(row.asked);
    } catch (const std::exception& e) {
        error = std::current_exception();
        message = e.what();
    }
    ASSERT_TRUE(error) << "loaded a damaged link";
    // The first handler that matches wins, so std::exception has to stay last; it turns an
    // unexpected class into a test failure. Moving it up would hide the kinds below it.
    try {
        std::rethrow_exception(error);
    } catch (const platform::SecretProtectionError&) {
        EXPECT_EQ(row.kind, Kind::Protection) << message;
    } catch (const FileNotFoundError&) {
        EXPECT_EQ(row.kind, Kind::FileNotFound) << message;
    } catch (const LookupError&) {
        EXPECT_EQ(row.kind, Kind::Lookup) << message;
    } catch (const ValueError&) {
        EXPECT_EQ(row.kind, Kind::Value) << message;
    } catch (const std::exception&) {
        ADD_FAILURE() << "unexpected kind: " << message;
    }
    // Only a protection failure is temporary: the access screen must never revoke a phone for it.
    EXPECT_EQ(is_permanent_link_error(error), row.kind != Kind::Protection) << message;
    if (!row.message.empty()) {
        // Protection messages are compared as a prefix, because detail may follow: the missing key
        // store file case ends its expected text at "FileNotFoundError: ". Other kinds must match
        // to the last character.
        if (row.kind == Kind::Protection) {
            EXPECT_EQ(message.rfind(row.message, 0), 0U) << message;
        } else {
            EXPECT_EQ(message, row.message);
        }
    }
}

// Declared ahead of the table, whose lambdas call it.
void set_column(DeviceStoreTest& test, const std::string& column, const std::string& value);

// The cases fall into two groups. Damage to the id, the row or the secret file gives the Value,
// Lookup or FileNotFound kinds, which are permanent. Errors thrown by the protector become the
// Protection kind whatever their original class. In DamagedSigningKey, "AAAA" is sound base64url
// but decodes to 3 bytes instead of 65, so the length is what gets refused.
INSTANTIATE_TEST_SUITE_P(Damage,
    ActiveLinkFailures,
    ::testing::Values(LoadFailure { "MalformedId",
                          [](DeviceStoreTest&) {},
                          "no-es-un-uuid",
                          Kind::Value,
                          "mobileDeviceId no es un UUID válido" },
        LoadFailure {
            "NeverPaired", [](DeviceStoreTest&) {}, PHONE_B, Kind::Lookup, "El dispositivo no está vinculado" },
        LoadFailure { "Revoked",
            [](DeviceStoreTest& test) { test.store.revoke(PHONE_A); },
            PHONE_A,
            Kind::Lookup,
            "El dispositivo no está vinculado" },
        LoadFailure { "Incomplete",
            [](DeviceStoreTest& test) { set_column(test, "pairingSecretRef", ""); },
            PHONE_A,
            Kind::Lookup,
            "El vínculo está incompleto" },
        LoadFailure { "DamagedSigningKey",
            [](DeviceStoreTest& test) { set_column(test, "signingPublicKey", "AAAA"); },
            PHONE_A,
            Kind::Value,
            "El valor base64url tiene una longitud inesperada" },
        LoadFailure { "MissingSecretFile",
            [](DeviceStoreTest& test) { fs::remove(test.secret_file(PHONE_A)); },
            PHONE_A,
            Kind::FileNotFound,
            "" },
        LoadFailure { "EmptySecretFile",
            [](DeviceStoreTest& test) { atomic_write(test.secret_file(PHONE_A), ""); },
            PHONE_A,
            Kind::Value,
            "El secreto protegido está vacío" },
        LoadFailure { "SecretOfAnotherLength",
            [](DeviceStoreTest& test) {
                // The 31 bytes are properly sealed, so opening them succeeds and the length check
                // on the opened secret is what rejects them.
                atomic_write(
                    test.secret_file(PHONE_A), to_string(platform::MemorySecretProtector().protect(Bytes(31, 1))));
            },
            PHONE_A,
            Kind::Value,
            "Secreto de vínculo dañado" },
        LoadFailure { "ProtectorRaisesAnInvalidValue",
            [](DeviceStoreTest& test) { test.protector->unprotect_failure = [] { throw ValueError("clave rota"); }; },
            PHONE_A,
            Kind::Protection,
            "Windows no pudo abrir el vínculo: ValueError: clave rota" },
        LoadFailure { "KeyStoreFileMissing",
            [](DeviceStoreTest& test) {
                // The same class as for a missing secret file, but thrown by the protector: here
                // the key store is at fault, so it must come out as a protection failure and not
                // as a dead link.
                test.protector->unprotect_failure = [] { throw FileNotFoundError("keys/user-master.key", 2); };
            },
            PHONE_A,
            Kind::Protection,
            "Windows no pudo abrir el vínculo: FileNotFoundError: " },
        LoadFailure { "ProtectorOwnError",
            [](DeviceStoreTest& test) {
                // An error that already is a SecretProtectionError passes through with its own
                // message, while other errors get the "Windows no pudo abrir el vínculo" prefix
                // and their class name.
                test.protector->unprotect_failure = [] {
                    throw platform::SecretProtectionError("Windows devolvió un secreto descifrado inválido");
                };
            },
            PHONE_A,
            Kind::Protection,
            "Windows devolvió un secreto descifrado inválido" }),
    [](const ::testing::TestParamInfo<LoadFailure>& row) { return std::string(row.param.name); });

void set_column(DeviceStoreTest& test, const std::string& column, const std::string& value)
{
    // The column name is joined into the statement because SQL parameters can stand for values but
    // not for identifiers; the two values are bound. It writes past the store, and only to phone
    // A's row.
    test.dir.sql("UPDATE linked_devices SET \"" + column + "\" = ? WHERE deviceId = ?", { value, PHONE_A });
}

TEST_F(DeviceStoreTest, AnotherUsersKeyIsAProtectionFailureNotADeadLink)
{
    auto mine = std::make_shared<platform::WindowsDpapiProtector>(
        std::make_shared<platform::KeyFileDataProtection>(dir.data.path() / "keys" / "mine.key"));
    auto theirs = std::make_shared<platform::WindowsDpapiProtector>(
        std::make_shared<platform::KeyFileDataProtection>(dir.data.path() / "keys" / "theirs.key"));
    LinkedDeviceStore writer(dir.database->SessionLocal, mine, {}, clock);
    // Shares the database and folder with writer but has its own key file, so it finds phone A's
    // row and file and fails just at opening the secret.
    LinkedDeviceStore reader(dir.database->SessionLocal, theirs, {}, clock);
    (void)writer.save_link(hello_for(PHONE_A), WINDOWS_ID, secret_of(4));
    EXPECT_EQ(writer.get_active_link(PHONE_A).pairing_secret, secret_of(4));
    try {
        (void)reader.get_active_link(PHONE_A);
        FAIL() << "another key opened the secret";
    } catch (const platform::SecretProtectionError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Windows no pudo abrir el vínculo: ", 0), 0U) << e.what();
        EXPECT_FALSE(is_permanent_link_error(std::current_exception()));
    }
}

/// A secret file damaged on disk, read back with the user's real key file.
struct DiskDamage
{
    const char* name;
    /// Damages PHONE_A's secret file, or changes what the reader is.
    std::function<void(const fs::path& secret_file, const fs::path& key_file)> damage;
    // A second secret sealed with the same key gives the store another way to check whether that
    // key still works.
    bool second_phone; // PHONE_B linked with the same key
    // True means the load must revoke phone A and delete its secret; false means a
    // SecretProtectionError with the row and file left in place.
    bool broken; // else a protection failure that leaves the link as it is
    const char* message = "Secreto de vínculo dañado"; // of a broken link
};

class DamagedSecretFile : public DeviceStoreTest, public ::testing::WithParamInterface<DiskDamage>
{
};

Bytes file_bytes(const fs::path& path)
{
    return to_bytes(read_file(path));
}

void write_bytes(const fs::path& path, const Bytes& bytes)
{
    atomic_write(path, to_string(bytes), AtomicWriteOptions { .private_mode = true });
}

// The rule under test: a refused secret counts as damaged only if something else shows the key to
// be working. With one bit of the only secret flipped, the check value still opens, so the link is
// broken. With the check value removed as well, nothing vouches for the key, so the same flipped
// bit stays a protection failure and the phone keeps its link.
TEST_P(DamagedSecretFile, IsABrokenLinkOnlyWhenTheFileItselfIsDamaged)
{
    const DiskDamage& row = GetParam();
    const fs::path key_file = dir.data.path() / "keys" / "user-master.key";
    auto key_protector =
        std::make_shared<platform::WindowsDpapiProtector>(std::make_shared<platform::KeyFileDataProtection>(key_file));
    LinkedDeviceStore writer(dir.database->SessionLocal, key_protector, {}, clock);
    (void)writer.save_link(hello_for(PHONE_A), WINDOWS_ID, secret_of(4));
    if (row.second_phone) {
        (void)writer.save_link(hello_for(PHONE_B), WINDOWS_ID, secret_of(5));
    }
    // The path comes from the fixture's own store, which shares the secrets folder with writer and
    // reader.
    row.damage(secret_file(PHONE_A), key_file);
    // The reader loads the key file as it is now, as the program does at its next start.
    LinkedDeviceStore reader(dir.database->SessionLocal,
        std::make_shared<platform::WindowsDpapiProtector>(std::make_shared<platform::KeyFileDataProtection>(key_file)),
        {},
        clock);
    const auto log = testing::LogLines::attach(DEVICE_STORE_LOGGER);
    std::exception_ptr error;
    try {
        (void)reader.get_active_link(PHONE_A);
    } catch (const std::exception&) {
        // Looked at only after the list is read, because the revocation must already have happened
        // inside get_active_link.
        error = std::current_exception();
    }
    log->detach();
    ASSERT_TRUE(error) << "a damaged secret was opened";
    const auto devices = reader.list_devices();
    const auto phone_a = std::find_if(
        devices.begin(), devices.end(), [](const auto& device) { return device.mobile_device_id == PHONE_A; });
    ASSERT_NE(phone_a, devices.end());
    if (row.broken) {
        EXPECT_EQ(message_of<ValueError>([&] { std::rethrow_exception(error); }), row.message);
        EXPECT_TRUE(is_permanent_link_error(error));
        EXPECT_TRUE(phone_a->revoked_at.has_value());
        EXPECT_EQ(phone_a->revoked_reason, std::string(REVOKED_DAMAGED_SECRET));
        // Holds for every broken case in the table, including those where a named pipe or an empty
        // folder stands at this path.
        EXPECT_FALSE(fs::exists(secret_file(PHONE_A)));
        const std::string prefix =
            "ERROR Local Link pairing secret damaged | mobile_device_id=" + PHONE_A + " | cause=";
        const auto lines = log->lines();
        // One line must start with the prefix and go on past it, so the cause may not be empty.
        // Its wording is left open, as it depends on the damage.
        ASSERT_EQ(
            std::count_if(lines.begin(),
                lines.end(),
                [&](const std::string& line) { return line.rfind(prefix, 0) == 0 && line.size() > prefix.size(); }),
            1)
            << ::testing::PrintToString(lines);
        // Paired again, the phone is linked and no reason is left.
        (void)reader.save_link(hello_for(PHONE_A), WINDOWS_ID, secret_of(6));
        EXPECT_EQ(reader.get_active_link(PHONE_A).pairing_secret, secret_of(6));
        // An ordinary revocation must show no reason. If pairing again had left the old damage
        // reason behind, it would reappear here.
        reader.revoke(PHONE_A);
        for (const auto& device : reader.list_devices()) {
            EXPECT_EQ(device.revoked_reason, std::nullopt) << device.mobile_device_id;
        }
    } else {
        EXPECT_THROW(std::rethrow_exception(error), platform::SecretProtectionError);
        EXPECT_FALSE(is_permanent_link_error(error));
        EXPECT_FALSE(phone_a->revoked_at.has_value());
        EXPECT_TRUE(fs::exists(secret_file(PHONE_A)));
        // A key that does not open the secret is not reported as damage, so this logger stays
        // silent.
        EXPECT_TRUE(log->lines().empty()) << ::testing::PrintToString(log->lines());
    }
    for (const auto& device : reader.list_devices()) {
        if (device.mobile_device_id == PHONE_B) {
            EXPECT_FALSE(device.revoked_at.has_value()) << "the other phone stays linked";
        }
    }
    // Not checked when the key was changed: phone B's secret was sealed with the old key, so it
    // cannot be opened then either, although its row stays linked.
    if (row.second_phone && row.broken) {
        EXPECT_EQ(reader.get_active_link(PHONE_B).pairing_secret, secret_of(5));
    }
}

// Meant for sizes below the file's own length; a larger one would pad the file with zero bytes.
// Size 0 leaves an empty file, which the store reports with a different message from the other
// cuts.
void truncate_to(const fs::path& file, std::size_t size)
{
    Bytes bytes = file_bytes(file);
    bytes.resize(size);
    write_bytes(file, bytes);
}

// Keeps the length and changes one bit, for example 0x5A to 0x5B, so length checks cannot notice
// it. The file must not be empty, and a second call would undo the first.
void flip_last_byte(const fs::path& file)
{
    Bytes bytes = file_bytes(file);
    bytes.back() ^= 0x01;
    write_bytes(file, bytes);
}

void make_pipe(const fs::path& file)
{
    // mkfifo fails when the name is already taken, so the file goes first. Removing a file that
    // does not exist is no error.
    fs::remove(file);
    // A failed ASSERT leaves this helper but not the test that called it, so the test would go on
    // with the file missing.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
}

void replace_key(const fs::path& key_file)
{
    // The old file has to go first, because a key file that exists is loaded and not replaced.
    // Constructing the object below is what writes the new key.
    fs::remove(key_file);
    (void)platform::KeyFileDataProtection(key_file); // a new user key, as after a lost profile
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Disk, DamagedSecretFile, ::testing::Values(
    DiskDamage { "CutInTheMiddle", [](const fs::path& file, const fs::path&) { truncate_to(file, 40); }, false, true },
    DiskDamage { "CutInsideTheHeader", [](const fs::path& file, const fs::path&) { truncate_to(file, 3); }, false, true },
    DiskDamage { "CutToNothing", [](const fs::path& file, const fs::path&) { truncate_to(file, 0); }, false, true, "El secreto protegido está vacío" },
    DiskDamage { "OverwrittenWithOtherBytes", [](const fs::path& file, const fs::path&) { write_bytes(file, Bytes(file_bytes(file).size(), 0x41)); }, false, true },
    // A flipped bit looks like another key; the key still opening the check value sealed beside the secrets, or
    // the other phone's secret, tells them apart.
    DiskDamage { "FlippedBitWhileTheKeyOpensAnotherPhone", [](const fs::path& file, const fs::path&) { flip_last_byte(file); }, true, true },
    DiskDamage { "FlippedBitOfTheOnlyPhone", [](const fs::path& file, const fs::path&) { flip_last_byte(file); }, false, true },
    // A check value that is no sealed form at all was never made by another key: with the key working, the
    // refused secret is the damaged one.
    DiskDamage { "FlippedBitBesideACheckValueThatIsANamedPipe", [](const fs::path& file, const fs::path&) { flip_last_byte(file); make_pipe(file.parent_path() / KEY_CHECK_FILE_NAME); }, false, true },
    DiskDamage { "FlippedBitBesideACheckValueOfOtherBytes", [](const fs::path& file, const fs::path&) { flip_last_byte(file); write_bytes(file.parent_path() / KEY_CHECK_FILE_NAME, Bytes(5, 0x41)); }, false, true },
    // No file the program wrote: never waited on, never read again.
    DiskDamage { "SecretThatIsANamedPipe", [](const fs::path& file, const fs::path&) { make_pipe(file); }, false, true },
    DiskDamage { "SecretThatIsAFolder", [](const fs::path& file, const fs::path&) { fs::remove(file); fs::create_directory(file); }, false, true },
    DiskDamage { "FlippedBitOfTheOnlyPhoneWithoutItsCheckValue", [](const fs::path& file, const fs::path&) { flip_last_byte(file); fs::remove(file.parent_path() / KEY_CHECK_FILE_NAME); }, false, false },
    DiskDamage { "ChangedUserKeyAndDamagedCheckValue", [](const fs::path& file, const fs::path& key) { replace_key(key); flip_last_byte(file.parent_path() / KEY_CHECK_FILE_NAME); }, false, false },
    DiskDamage { "ChangedUserKey", [](const fs::path&, const fs::path& key) { replace_key(key); }, true, false },
    DiskDamage { "MissingUserKeyMadeAnew", [](const fs::path&, const fs::path& key) { fs::remove(key); }, false, false }),
    [](const ::testing::TestParamInfo<DiskDamage>& row) { return std::string(row.param.name); });
// clang-format on

// Secrets stored before the check value existed get one, private, as soon as one of them opens.
TEST_F(DeviceStoreTest, CheckValueIsSealedWhenMissingOnceASecretOpens)
{
    (void)store.save_link(hello_for(PHONE_A), WINDOWS_ID, secret_of(7));
    const fs::path check = store.secrets_directory() / KEY_CHECK_FILE_NAME;
    // The first pairing already sealed a check value. Removing it below imitates a folder from
    // before there was one.
    ASSERT_TRUE(fs::is_regular_file(check));
    const std::string sealed = read_file(check);
    fs::remove(check);
    EXPECT_EQ(store.get_active_link(PHONE_A).pairing_secret, secret_of(7));
    ASSERT_TRUE(fs::is_regular_file(check));
    // Equal bytes can be expected because the test protector gives the same sealed form each time
    // for the same input.
    EXPECT_EQ(read_file(check), sealed) << "sealed with the secrets' protection";
    EXPECT_EQ(fs::status(check).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(store.list_devices().size(), 1U) << "the check value is no phone";
}

/// A check value damaged while the secrets are sound.
struct CheckDamage
{
    const char* name;
    // Gets the path of the check value and leaves phone A's secret alone.
    std::function<void(const fs::path& check)> damage;
};

class DamagedCheckValue : public DeviceStoreTest, public ::testing::WithParamInterface<CheckDamage>
{
};

// Noticed at the next secret that opens, said and sealed anew: a secret damaged later is still told apart
// from a changed key, and its phone revoked.
TEST_P(DamagedCheckValue, IsSaidAndSealedAgainSoALaterDamagedSecretIsStillFound)
{
    const fs::path key_file = dir.data.path() / "keys" / "user-master.key";
    LinkedDeviceStore real(dir.database->SessionLocal,
        std::make_shared<platform::WindowsDpapiProtector>(std::make_shared<platform::KeyFileDataProtection>(key_file)),
        {},
        clock);
    (void)real.save_link(hello_for(PHONE_A), WINDOWS_ID, secret_of(4));
    const fs::path check = real.secrets_directory() / KEY_CHECK_FILE_NAME;
    // Damaged after pairing, so the load that follows is the first to meet the bad check value.
    GetParam().damage(check);

    const auto log = testing::LogLines::attach(DEVICE_STORE_LOGGER);
    EXPECT_EQ(real.get_active_link(PHONE_A).pairing_secret, secret_of(4)) << "the link itself is sound";
    // A copy of the lines so far. The second load is compared with its size, which proves that the
    // damage is reported once and not at each load.
    const auto lines = log->lines();
    EXPECT_EQ(std::count_if(lines.begin(),
                  lines.end(),
                  [](const std::string& line) { return line.rfind("ERROR Local Link key check damaged", 0) == 0; }),
        1)
        << ::testing::PrintToString(lines);
    // symlink_status looks at the name itself without following a link. In the NamedPipe case it
    // proves that the pipe was replaced by a real file and not written into.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(check)));
    (void)real.get_active_link(PHONE_A);
    EXPECT_EQ(log->lines().size(), lines.size()) << "the new check value opens: nothing more to say";

    flip_last_byte(secret_file(PHONE_A));
    // This outcome needs the renewed check value: it opens with the current key, so the refused
    // secret must be the damaged one. Had the bad check value stayed, the error could be a
    // protection failure and the phone would remain linked.
    EXPECT_EQ(message_of<ValueError>([&] { (void)real.get_active_link(PHONE_A); }), "Secreto de vínculo dañado");
    log->detach();
    const auto devices = real.list_devices();
    ASSERT_EQ(devices.size(), 1U);
    EXPECT_TRUE(devices[0].revoked_at.has_value());
    EXPECT_EQ(devices[0].revoked_reason, std::string(REVOKED_DAMAGED_SECRET));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Disk, DamagedCheckValue, ::testing::Values(
    CheckDamage { "FlippedBit", [](const fs::path& check) { flip_last_byte(check); } },
    CheckDamage { "CutShort", [](const fs::path& check) { truncate_to(check, 10); } },
    CheckDamage { "NamedPipe", [](const fs::path& check) { make_pipe(check); } }),
    [](const ::testing::TestParamInfo<CheckDamage>& row) { return std::string(row.param.name); });
// clang-format on

// The retry after a refusal: a key store that refuses a sound secret once must not cost the phone its link.
TEST_F(DeviceStoreTest, SecretRefusedOnceAndOpenedOnTheSecondTryStaysLinked)
{
    (void)store.save_link(hello_for(PHONE_A), WINDOWS_ID, secret_of(7));
    // Only the phone's secret is refused, and only the first time; the check value opens.
    protector->refuse_once = file_bytes(secret_file(PHONE_A));
    const auto log = testing::LogLines::attach(DEVICE_STORE_LOGGER);
    const StoredLink link = store.get_active_link(PHONE_A);
    log->detach();
    EXPECT_EQ(link.pairing_secret, secret_of(7));
    // Without this check the test would also pass if the refusal had never been triggered, and so
    // would prove nothing about the retry.
    EXPECT_EQ(protector->refusals, 1) << "the first try was refused";
    const auto devices = store.list_devices();
    ASSERT_EQ(devices.size(), 1U);
    EXPECT_FALSE(devices[0].revoked_at.has_value());
    EXPECT_EQ(devices[0].revoked_reason, std::nullopt);
    EXPECT_TRUE(fs::exists(secret_file(PHONE_A)));
    // A refusal that the second try overcomes leaves no trace in the log, just as it leaves the
    // row and file alone.
    EXPECT_TRUE(log->lines().empty()) << ::testing::PrintToString(log->lines());
}

TEST_F(DeviceStoreTest, FolderPartsOfAStoredReferenceAreIgnored)
{
    (void)store.save_link(hello_for(PHONE_A), WINDOWS_ID, secret_of(5));
    const fs::path elsewhere = dir.data.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // A decoy with the same file name and contents that are no sealed secret. Following the stored
    // path would make the load fail and the revocation delete this file.
    atomic_write(elsewhere / (PHONE_A + ".dpapi"), "no tocar");
    // Taken from LocalLink/secrets in the data folder, the two ".." steps lead back to the data
    // folder, and the rest leads to the decoy. Only the last part of the path may count.
    set_column(*this, "pairingSecretRef", "../../elsewhere/" + PHONE_A + ".dpapi");

    EXPECT_EQ(store.get_active_link(PHONE_A).pairing_secret, secret_of(5));
    store.revoke(PHONE_A);
    EXPECT_FALSE(fs::exists(secret_file(PHONE_A)));
    EXPECT_EQ(read_file(elsewhere / (PHONE_A + ".dpapi")), "no tocar");
}

struct RefusedSave
{
    const char* name;
    // A function and not a ready hello, so a case can start from hello_for and spoil a single
    // field.
    std::function<LinkHello()> hello;
    std::string windows_id;
    Bytes secret;
    std::string message; // empty: the hello's own message
};

class RefusedSaves : public DeviceStoreTest, public ::testing::WithParamInterface<RefusedSave>
{
};

TEST_P(RefusedSaves, WriteNothing)
{
    const RefusedSave& row = GetParam();
    const std::string message =
        message_of<ValueError>([&] { (void)store.save_link(row.hello(), row.windows_id, row.secret); });
    ASSERT_FALSE(message.empty());
    if (!row.message.empty()) {
        EXPECT_EQ(message, row.message);
    }
    // is_empty throws for a missing folder, so the folder must exist even though nothing was
    // saved. It also shows that a refused save leaves no key check value behind.
    EXPECT_TRUE(fs::is_empty(store.secrets_directory()));
    EXPECT_TRUE(store.list_devices().empty());
}

INSTANTIATE_TEST_SUITE_P(Inputs,
    RefusedSaves,
    ::testing::Values(RefusedSave { "ShortSecret",
                          [] { return hello_for(PHONE_A); },
                          WINDOWS_ID,
                          Bytes(31, 1),
                          "Secreto de vínculo Local Link inválido" },
        RefusedSave { "LongSecret",
            [] { return hello_for(PHONE_A); },
            WINDOWS_ID,
            Bytes(33, 1),
            "Secreto de vínculo Local Link inválido" },
        RefusedSave { "WindowsIdIsNoUuid",
            [] { return hello_for(PHONE_A); },
            "equipo",
            Bytes(32, 1),
            "windowsDeviceId no es un UUID válido" },
        RefusedSave { "BadHello",
            [] {
                LinkHello hello = hello_for(PHONE_A);
                // Everything else in the hello is valid, so the refusal can only come from the
                // platform.
                hello.platform = "web";
                return hello;
            },
            WINDOWS_ID,
            Bytes(32, 1),
            "Plataforma móvil no compatible" }),
    [](const ::testing::TestParamInfo<RefusedSave>& row) { return std::string(row.param.name); });

TEST_F(DeviceStoreTest, UnverifiableSecretLeavesFileAndRowAsTheyWere)
{
    auto log = testing::LogLines::attach(DEVICE_STORE_LOGGER);
    // save_link opens the secret it has just sealed and compares it with the original. The flipped
    // byte makes that comparison fail.
    protector->answer_other_bytes = true;
    EXPECT_EQ(message_of<ValueError>([&] { (void)store.save_link(hello_for(PHONE_A), WINDOWS_ID, secret_of(1)); }),
        "DPAPI no pudo verificar el secreto de vínculo");
    EXPECT_FALSE(fs::exists(secret_file(PHONE_A)));
    EXPECT_EQ(row(PHONE_A), nullptr);

    protector->answer_other_bytes = false;
    (void)store.save_link(hello_for(PHONE_A), WINDOWS_ID, secret_of(1));
    const std::string before = read_file(secret_file(PHONE_A));
    // The same failure with an earlier pairing in place: now the old file and row must survive,
    // where the first attempt had to leave none.
    protector->answer_other_bytes = true;
    EXPECT_THROW((void)store.save_link(hello_for(PHONE_A, "Otro"), WINDOWS_ID, secret_of(2)), ValueError);
    EXPECT_EQ(read_file(secret_file(PHONE_A)), before);
    EXPECT_EQ(row(PHONE_A)->name, "Pixel 8");
    log->detach();
    const auto lines = log->lines();
    // Two attempts failed and the one between them succeeded, so the log holds two error lines and
    // one persisted line, compared as whole lines.
    EXPECT_EQ(
        std::count(
            lines.begin(), lines.end(), "ERROR Local Link secret persistence failed | mobile_device_id=" + PHONE_A),
        2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Local Link persisted | mobile_device_id=" + PHONE_A), 1);
}

TEST_F(DeviceStoreTest, DatabaseFailureRestoresTheSecretFile)
{
    (void)store.save_link(hello_for(PHONE_A), WINDOWS_ID, secret_of(1));
    const std::string before = read_file(secret_file(PHONE_A));
    // The two triggers make SQLite abort both kinds of write: pairing phone A again needs an
    // UPDATE, and pairing phone B an INSERT. Reads still work.
    dir.sql("CREATE TRIGGER refuse_update BEFORE UPDATE ON linked_devices BEGIN SELECT RAISE(ABORT, 'bloqueado'); END");
    dir.sql("CREATE TRIGGER refuse_insert BEFORE INSERT ON linked_devices BEGIN SELECT RAISE(ABORT, 'bloqueado'); END");
    auto log = testing::LogLines::attach(DEVICE_STORE_LOGGER);

    tick(); // a re-pairing at a new time is a real update of the row
    EXPECT_ANY_THROW((void)store.save_link(hello_for(PHONE_A), WINDOWS_ID, secret_of(2)));
    // The old bytes must be back. A new secret beside the old row would leave this side with a
    // secret from a pairing that was reported as failed.
    EXPECT_EQ(read_file(secret_file(PHONE_A)), before);
    // Loads while updates are still blocked, which also shows that opening a link does not write
    // to its row.
    EXPECT_EQ(store.get_active_link(PHONE_A).pairing_secret, secret_of(1));

    EXPECT_ANY_THROW((void)store.save_link(hello_for(PHONE_B), WINDOWS_ID, secret_of(3)));
    // Phone B had no earlier file, so putting things back means removing the new one.
    EXPECT_FALSE(fs::exists(secret_file(PHONE_B)));
    EXPECT_EQ(row(PHONE_B), nullptr);
    log->detach();
    EXPECT_EQ(log->lines().back(), "ERROR Local Link database persistence failed | mobile_device_id=" + PHONE_B);
}

class WindowsDeviceIdTest : public ::testing::Test
{
protected:
    // The place of the id file is written out here, so a change of folder or name in the store
    // makes these tests fail.
    fs::path path() const
    {
        return dir.data.path() / "LocalLink" / "windows_device_id.txt";
    }
    LinkDataDir dir;
    // Declared after dir, from which it is built; the default arguments are used for the rest.
    LinkedDeviceStore store { dir.database->SessionLocal, dir.protector };
};

TEST_F(WindowsDeviceIdTest, IsMadeOnceAndKept)
{
    const std::string id = store.get_or_create_windows_device_id();
    // Normalising the id changes nothing, so it is already in canonical form.
    EXPECT_EQ(uuid::normalize(id), id);
    EXPECT_EQ(uuid::version(id), 4);
    EXPECT_EQ(read_file(path()), id);
    // A second store has nothing in memory from the first, so an equal id must have come from the
    // file.
    LinkedDeviceStore another(dir.database->SessionLocal, dir.protector);
    EXPECT_EQ(another.get_or_create_windows_device_id(), id);
}

TEST_F(WindowsDeviceIdTest, NonCanonicalTextIsReadAndLeftAlone)
{
    fs::create_directories(path().parent_path());
    // Braces, upper case and a Windows line ending are all tolerated on reading. The file keeps
    // its own spelling, as the last check shows.
    atomic_write(path(), "{" + upper(PHONE_A) + "}\r\n");
    EXPECT_EQ(store.get_or_create_windows_device_id(), PHONE_A);
    EXPECT_EQ(read_file(path()), "{" + upper(PHONE_A) + "}\r\n");
}

TEST_F(WindowsDeviceIdTest, ContentThatIsNoUuidIsReplaced)
{
    // The third text has two non-ASCII bytes before a valid UUID. The store must reject the whole
    // text and not pick the UUID out of it, which is why the new id may not equal PHONE_A.
    for (const std::string& bad : { std::string("not a uuid"), std::string(""), std::string("\xC3\xA1") + PHONE_A }) {
        atomic_write(path(), bad);
        const std::string id = store.get_or_create_windows_device_id();
        EXPECT_NE(id, PHONE_A);
        EXPECT_EQ(read_file(path()), id);
        // The second call returns the replacement, so a new id is made once for each bad file and
        // not at each call.
        EXPECT_EQ(store.get_or_create_windows_device_id(), id);
    }
}

TEST_F(WindowsDeviceIdTest, AnUnreadableFileIsAnErrorNotANewIdentity)
{
    // The inner folder keeps the outer one from being empty, so it cannot simply be removed or
    // replaced by a file. Taking this for bad content would give the computer a new identity.
    fs::create_directories(path() / "held"); // a folder where the file should be cannot be read
    EXPECT_THROW((void)store.get_or_create_windows_device_id(), OSError);
    EXPECT_TRUE(fs::is_directory(path() / "held"));
}

TEST_F(WindowsDeviceIdTest, RacingFirstCallsAgreeOnOneIdentity)
{
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    std::atomic<bool> go { false };
    for (std::size_t index = 0; index < seen.size(); ++index) {
        // index is captured by value, because the loop changes it while threads run. Each thread
        // writes its own element of seen, which is never resized, so no lock is needed.
        threads.emplace_back([&, index] {
            // The threads wait here until all eight have been created, so their calls overlap as
            // much as possible.
            while (!go.load()) {
                std::this_thread::yield();
            }
            // Each thread has its own store, so agreement must come through the file and not from
            // a lock or value inside one object.
            LinkedDeviceStore own(dir.database->SessionLocal, dir.protector);
            seen[index] = own.get_or_create_windows_device_id();
        });
    }
    go = true;
    for (std::thread& thread : threads) {
        // Joining comes before reading seen: it guarantees that every thread's write is finished
        // and visible here.
        thread.join();
    }
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1U);
    // The id the callers received must also be the one on disk, or the next start would come up
    // with a different identity.
    EXPECT_EQ(read_file(path()), seen.front());
    // Threads that lost the race may not leave temporary files beside the id.
    for (const auto& entry : fs::directory_iterator(path().parent_path())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

} // namespace
} // namespace qor::local_link
