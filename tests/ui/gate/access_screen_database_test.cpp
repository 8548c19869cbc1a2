#include <QLabel>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "core/local_link/device_store.hpp"
#include "core/local_link/models.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/data_protection.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/errors.hpp"
#include "ui/activation_view.hpp"
#include "ui/gate/gate_fakes.hpp"
#include "ui/page.hpp"

namespace qor::ui {
namespace {

const std::string PHONE = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

/// The user's real key-file protection, made to fail on demand like a key store that is briefly unavailable.
class FlakyProtector final : public platform::SecretProtector
{
public:
    explicit FlakyProtector(const std::filesystem::path& key_file)
        : m_inner(std::make_shared<platform::KeyFileDataProtection>(key_file))
    {
    }
    bool failing = false;
    [[nodiscard]] Bytes protect(const Bytes& plaintext) const override
    {
        return m_inner.protect(plaintext);
    }
    [[nodiscard]] Bytes unprotect(const Bytes& protected_form) const override
    {
        if (failing) {
            throw OSError("key file busy", 16);
        }
        return m_inner.unprotect(protected_form);
    }

private:
    platform::WindowsDpapiProtector m_inner;
};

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
    std::function<void(local_link::LinkedDeviceStore&, FlakyProtector&)> damage;
    const char* offer_kind; // "" when the screen must stop at its error card
    bool revoked_after;
    bool damaged_reason = false; // revoked as a damaged link
};

class AccessScreenOverTheDatabase : public testing::GatePageTest, public ::testing::WithParamInterface<StoredPhoneCase>
{
protected:
    void SetUp() override
    {
        GatePageTest::SetUp();
        protector = std::make_shared<FlakyProtector>(data.path() / "keys" / "user-master.key");
        database = std::make_unique<persistence::Database>((data.path() / "qor_local.db").string(), protector);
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
        context.now_unix = [] { return std::int64_t { 1'800'000'000 }; };
        context.open_url = [](const std::string&) { return true; };
        QWidget* root = ActivationView(
            *page, store, [] {}, context);
        page->clear();
        page->add(root);
        return root;
    }

    std::shared_ptr<FlakyProtector> protector;
    std::unique_ptr<persistence::Database> database;
    std::shared_ptr<local_link::LinkedDeviceStore> store;
};

TEST_P(AccessScreenOverTheDatabase, OffersTheCodeThatTheStoredPhonesCall)
{
    const StoredPhoneCase& row = GetParam();
    (void)store->save_link(phone_hello(), store->get_or_create_windows_device_id(), Bytes(32, 9));
    row.damage(*store, *protector);
    QWidget* root = show_screen();
    const auto status = [root] {
        return root->findChild<QLabel*>(QStringLiteral("status"))->property("status_key").toString();
    };
    if (std::string(row.offer_kind).empty()) {
        TRY_ASSERT_EQ(status(), QStringLiteral("activation.error_status"));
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
    }
    const auto devices = store->list_devices();
    ASSERT_EQ(devices.size(), 1U);
    EXPECT_EQ(devices[0].device_name, "iPhone de caja");
    EXPECT_EQ(devices[0].revoked_at.has_value(), row.revoked_after);
    EXPECT_EQ(devices[0].revoked_reason.has_value(), row.damaged_reason);
}

void cut_secret(local_link::LinkedDeviceStore& store, FlakyProtector&)
{
    const std::filesystem::path file = store.secrets_directory() / (PHONE + ".dpapi");
    std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
}

INSTANTIATE_TEST_SUITE_P(Phones,
    AccessScreenOverTheDatabase,
    ::testing::Values(StoredPhoneCase { "LinkedPhoneGetsAnUnlockCode", [](auto&, auto&) {}, "unlock", false },
        StoredPhoneCase { "LostSecretIsRevokedAndPairedAgain",
            [](local_link::LinkedDeviceStore& store, FlakyProtector&) {
                std::filesystem::remove(store.secrets_directory() / (PHONE + ".dpapi"));
            },
            "pairing",
            true },
        StoredPhoneCase { "CutSecretIsABrokenLinkAndPairedAgain", cut_secret, "pairing", true, true },
        StoredPhoneCase { "KeyStoreHiccupKeepsThePhone",
            [](local_link::LinkedDeviceStore&, FlakyProtector& protector) { protector.failing = true; },
            "",
            false }),
    [](const ::testing::TestParamInfo<StoredPhoneCase>& row) { return std::string(row.param.name); });

} // namespace
} // namespace qor::ui
