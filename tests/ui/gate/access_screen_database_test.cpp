/*
 * Opens the access screen over a real LinkedDeviceStore and database, to check how the state of a
 * linked phone's files decides which code is offered. Each case links one phone, damages
 * something, and only then opens the screen. The test compares the requested code and the status
 * line with the case, then reads back the revocation and the log. A secret that is lost or
 * unreadable for good ends in a revoked phone and a pairing code, while a passing key failure
 * leaves the phone linked and asks for no code.
 */
#include <QLabel>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "core/local_link/device_store.hpp"
#include "core/local_link/models.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/data_protection.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "ui/activation/activation_view.hpp"
#include "ui/gate/gate_fakes.hpp"
#include "ui/page.hpp"

namespace qor::ui {
namespace {

// Serves as the device id in the hello and as the base name of the secret file, so both must use
// this one value.
const std::string PHONE = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

/// The user's real key-file protection, made to fail on demand like a key store that is briefly unavailable.
class FlakyProtector final : public platform::SecretProtector
{
public:
    explicit FlakyProtector(const std::filesystem::path& key_file)
        : m_inner(std::make_shared<platform::KeyFileDataProtection>(key_file))
    {
    }
    // Checked by unprotect alone, so protecting data works whatever its value.
    bool failing = false;
    [[nodiscard]] Bytes protect(const Bytes& plaintext) const override
    {
        return m_inner.protect(plaintext);
    }
    [[nodiscard]] Bytes unprotect(const Bytes& protected_form) const override
    {
        // Throws before the inner protector is reached, so the stored bytes stay intact. This is
        // what separates a passing failure from real damage.
        if (failing) {
            throw OSError("key file busy", 16);
        }
        return m_inner.unprotect(protected_form);
    }

private:
    platform::WindowsDpapiProtector m_inner;
};

// The id and device name set here are what the test later looks for in the log and in the device
// list.
local_link::LinkHello phone_hello()
{
    local_link::LinkHello hello;
    hello.session_id = "6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405162";
    hello.mobile_device_id = PHONE;
    hello.platform = "ios";
    hello.device_name = "iPhone de caja";
    hello.public_key = Bytes(32, 1);
    hello.nonce = Bytes(16, 2);
    hello.schema_version = 1;
    hello.app_version = "2.0";
    hello.signing_algorithm = std::string(local_link::SIGNING_ALGORITHM);
    hello.signing_public_key = Bytes(65, 3);
    hello.signing_public_key[0] = 4;
    return hello;
}

struct StoredPhoneCase
{
    const char* name;
    // Runs between saving the link and opening the screen, so the files it changes already exist.
    std::function<void(local_link::LinkedDeviceStore&, FlakyProtector&)> damage;
    const char* offer_kind; // "" when the screen must stop at its error card
    // True for a lost secret as well as a damaged one; only the damaged one also carries a reason.
    bool revoked_after;
    bool damaged_reason; // revoked as a damaged link, and said in the registry's log
    const char* final_status; // the status line once the code (or the error card) shows
};

class AccessScreenOverTheDatabase : public testing::GatePageTest, public ::testing::WithParamInterface<StoredPhoneCase>
{
protected:
    void SetUp() override
    {
        GatePageTest::SetUp();
        // Database and store share this protector, so its flag affects both.
        protector = std::make_shared<FlakyProtector>(data.path() / "keys" / "user-master.key");
        database = std::make_unique<persistence::Database>((data.path() / "qor_local.db").string(), protector);
        // Takes the text that init_db writes, which the test does not look at.
        std::ostringstream ignored;
        database->init_db(ignored);
        store = std::make_shared<local_link::LinkedDeviceStore>(database->SessionLocal, protector);
    }

    QWidget* show_screen()
    {
        AccessScreenContext context;
        context.preferences = page->_qor_preference_store;
        context.timings.start_delay = std::chrono::milliseconds(1);
        context.timings.monitor_period = std::chrono::milliseconds(5);
        context.timings.confirm_pause = std::chrono::milliseconds(1);
        // The clock stands still at 1'800'000'000. The answer given in the test carries
        // 1'800'000'180, which therefore stays 180 ahead however long the test runs.
        context.now_unix = [] { return std::int64_t { 1'800'000'000 }; };
        context.open_url = [](const std::string&) { return true; };
        QWidget* root = ActivationView(
            *page, store, [] {}, context);
        // Emptied first, so the new screen is the only one on the page.
        page->clear();
        page->add(root);
        return root;
    }

    // Members are destroyed in reverse order, so the store goes before the database whose
    // SessionLocal it was given.
    std::shared_ptr<FlakyProtector> protector;
    std::unique_ptr<persistence::Database> database;
    std::shared_ptr<local_link::LinkedDeviceStore> store;
};

TEST_P(AccessScreenOverTheDatabase, OffersTheCodeThatTheStoredPhonesCall)
{
    const StoredPhoneCase& row = GetParam();
    (void)store->save_link(phone_hello(), store->get_or_create_windows_device_id(), Bytes(32, 9));
    row.damage(*store, *protector);
    // Capture starts after the damage, so messages logged by the damage step itself, which may
    // read the link, are not counted.
    testing::ScopedLogCapture log(local_link::DEVICE_STORE_LOGGER);
    QWidget* root = show_screen();
    // Reads the message key and not the text, so the check does not depend on wording or language.
    const auto status = [root] {
        return root->findChild<QLabel*>(QStringLiteral("status"))->property("status_key").toString();
    };
    // Converted to a string because the field is a plain pointer and its content has to be tested.
    if (std::string(row.offer_kind).empty()) {
        // Waits for the final status first; before that, an empty request list would only mean
        // that the screen had not got that far.
        TRY_ASSERT_EQ(status(), QString::fromLatin1(row.final_status));
        EXPECT_TRUE(controller->requests.empty());
    } else {
        TRY_ASSERT_EQ(controller->requests.size(), 1U);
        EXPECT_EQ(controller->requests[0].kind, row.offer_kind);
        // The code asked for is the one shown.
        controller->answer(0, { "QOR-LINK:1:code", 1'800'000'180 });
        TRY_ASSERT_TRUE(root->findChild<QLabel*>(QStringLiteral("qr_image")) != nullptr);
        EXPECT_EQ(root->findChild<QLabel*>(QStringLiteral("qr_image"))->property("qr_payload").toString(),
            QStringLiteral("QOR-LINK:1:code"));
        EXPECT_EQ(root->findChild<QWidget*>(QStringLiteral("error_card")), nullptr);
        EXPECT_EQ(status(), QString::fromLatin1(row.final_status));
    }
    // Revoking keeps the record, so one device is listed in every case.
    const auto devices = store->list_devices();
    ASSERT_EQ(devices.size(), 1U);
    EXPECT_EQ(devices[0].device_name, "iPhone de caja");
    EXPECT_EQ(devices[0].revoked_at.has_value(), row.revoked_after);
    EXPECT_EQ(devices[0].revoked_reason.has_value(), row.damaged_reason);
    const auto messages = log.capture->messages();
    // Works in both directions: the message must appear for damage and must be absent otherwise,
    // as with a secret that is simply gone.
    EXPECT_EQ(std::any_of(messages.begin(),
                  messages.end(),
                  [](const std::string& message) {
                      return message.starts_with("Local Link pairing secret damaged | mobile_device_id=" + PHONE);
                  }),
        row.damaged_reason)
        << ::testing::PrintToString(messages);
}

// Has to match the store's own file naming. For a missing file, remove reports no error, so a
// wrong name would leave the lost-secret case undamaged.
std::filesystem::path secret_file(const local_link::LinkedDeviceStore& store)
{
    return store.secrets_directory() / (PHONE + ".dpapi");
}

std::filesystem::path check_file(const local_link::LinkedDeviceStore& store)
{
    return store.secrets_directory() / local_link::KEY_CHECK_FILE_NAME;
}

// Leaves the first half, 50 of 101 bytes for example, so the file is still there but incomplete,
// unlike the lost secret.
void cut_secret(local_link::LinkedDeviceStore& store, FlakyProtector&)
{
    std::filesystem::resize_file(secret_file(store), std::filesystem::file_size(secret_file(store)) / 2);
}

// Changes the lowest bit of the last byte, such as 0x40 to 0x41, and keeps the length. The file
// must not be empty, since back() needs a byte, and a second call would undo the first.
void flip_last_byte(const std::filesystem::path& file)
{
    std::string bytes = read_file(file);
    bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
    atomic_write(file, bytes, AtomicWriteOptions { .private_mode = true });
}

// mkfifo fails when the path exists, hence the removal first. Opening a pipe for reading normally
// blocks until a writer appears, so a store that just opened it would hang the test.
void make_pipe(const std::filesystem::path& file)
{
    std::filesystem::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Phones,
    AccessScreenOverTheDatabase,
    ::testing::Values(
        StoredPhoneCase { "LinkedPhoneGetsAnUnlockCode", [](auto&, auto&) {}, "unlock", false, false, "activation.instruction_open" },
        StoredPhoneCase { "LostSecretIsRevokedAndPairedAgain",
            [](local_link::LinkedDeviceStore& store, FlakyProtector&) { std::filesystem::remove(secret_file(store)); },
            "pairing", true, false, "activation.instruction_repair" },
        StoredPhoneCase { "CutSecretIsABrokenLinkAndPairedAgain", cut_secret, "pairing", true, true, "activation.instruction_repair" },
        // Whatever makes the only phone's secret unreadable for good ends in a revoked phone, said, and a
        // code that repairs it; a pipe is never waited on.
        StoredPhoneCase { "SecretThatIsANamedPipe",
            [](local_link::LinkedDeviceStore& store, FlakyProtector&) { make_pipe(secret_file(store)); },
            "pairing", true, true, "activation.instruction_repair" },
        StoredPhoneCase { "FlippedBitAfterTheCheckValueWasDamaged",
            [](local_link::LinkedDeviceStore& store, FlakyProtector&) {
                // The order matters: the link is read once while only the check value is damaged,
                // and the secret is spoilt after that. Flipping both at once would skip the read
                // with a sound secret.
                flip_last_byte(check_file(store));
                (void)store.get_active_link(PHONE); // the session of the day, unlocked with the sound secret
                flip_last_byte(secret_file(store));
            },
            "pairing", true, true, "activation.instruction_repair" },
        StoredPhoneCase { "FlippedBitBesideACheckValueThatIsANamedPipe",
            [](local_link::LinkedDeviceStore& store, FlakyProtector&) {
                // Only the secret is flipped afterwards, because flip_last_byte reads its file
                // first and would wait on the pipe.
                make_pipe(check_file(store));
                flip_last_byte(secret_file(store));
            },
            "pairing", true, true, "activation.instruction_repair" },
        StoredPhoneCase { "KeyStoreHiccupKeepsThePhone",
            [](local_link::LinkedDeviceStore&, FlakyProtector& protector) { protector.failing = true; },
            "", false, false, "activation.link_error_status" }),
    [](const ::testing::TestParamInfo<StoredPhoneCase>& row) { return std::string(row.param.name); });
// clang-format on

} // namespace
} // namespace qor::ui
