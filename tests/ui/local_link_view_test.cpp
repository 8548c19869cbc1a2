/*
 * Checks the linked-phones screen at two levels: the pure functions that turn a device, its sync
 * state or a link status into texts, and the built screen driven by a fake controller. The fixture
 * shares that controller with the page, so a test can set its devices before building, then
 * publish events or answer requests and read the result from widgets found by object name. Some
 * results are checked at once and others polled with the TRY_ macros, because lists and QR codes
 * appear later. Teardown ends the view's subscriptions and background work before the page goes.
 */
#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app/config.hpp"
#include "core/local_link/models.hpp"
#include "core/support/errors.hpp"
#include "core/support/time.hpp"
#include "testing/temp_dir.hpp"
#include "ui/gate/gate_fakes.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/views/local_link_view.hpp"
#include "ui/wait.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

using testing::FakeController;

const std::string PIXEL = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string IPHONE = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";

// Makes a linked device whose name follows its platform: "android" gives "Pixel 8", any other
// value "iPhone de Ana".
local_link::LinkedDeviceSummary phone(std::string id, std::string platform, bool revoked = false)
{
    local_link::LinkedDeviceSummary device;
    device.mobile_device_id = std::move(id);
    // Must come before the next line, which moves platform away.
    device.device_name = platform == "android" ? "Pixel 8" : "iPhone de Ana";
    device.platform = std::move(platform);
    if (revoked) {
        device.revoked_at = utc_now();
    }
    return device;
}

// Builds a sync status as the controller would report it; sync(2, 0), for example, has
// pendingConflicts 2 and an empty states array. The groups are empty objects because these tests
// depend only on how many there are.
json::Value sync(std::int64_t conflicts, std::size_t groups)
{
    json::Object status;
    status["pendingConflicts"] = json::Value(conflicts);
    status["states"] = json::Value(json::Array(groups, json::Value(json::Object {})));
    return json::Value(std::move(status));
}

// A missing label yields a marker with its name instead of a null dereference, so a failed
// comparison tells which widget was absent.
QString text_of(QWidget* root, const char* name)
{
    auto* label = root->findChild<QLabel*>(QString::fromLatin1(name));
    return label == nullptr ? QStringLiteral("<missing %1>").arg(QString::fromLatin1(name)) : label->text();
}

// ---- the rules of a row and of the status line --------------------------------------------------

/// A phone the program revoked because its secret file was damaged.
local_link::LinkedDeviceSummary damaged(local_link::LinkedDeviceSummary device)
{
    device.revoked_reason = std::string(local_link::REVOKED_DAMAGED_SECRET);
    return device;
}

TEST(DeviceRows, CaptionBadgeAndIconFollowTheSyncState)
{
    struct Case
    {
        local_link::LinkedDeviceSummary device;
        std::optional<json::Value> status;
        std::string caption;
        bool warns;
        std::string badge;
        std::string role;
        std::string icon;
    };
    // The cases fix the precedence. Pending conflicts win over synced groups, so sync(1, 3) warns
    // of one conflict and does not mention the three groups. Revocation wins over both: sync(4, 2)
    // on a revoked phone shows neither conflicts nor groups. A damaged secret replaces the caption
    // and warns, yet keeps the revoked badge. Any platform other than "android", even an unknown
    // one, gets the iPhone icon.
    const std::vector<Case> cases = {
        { phone(PIXEL, "android"),
            std::nullopt,
            "Listo para la primera sincronización",
            false,
            "VINCULADO",
            "success",
            "phone_android" },
        { phone(PIXEL, "android"),
            sync(1, 3),
            "1 conflicto requieren revisión",
            true,
            "1 CONFLICTOS",
            "warning",
            "phone_android" },
        { phone(PIXEL, "android"),
            sync(2, 0),
            "2 conflictos requieren revisión",
            true,
            "2 CONFLICTOS",
            "warning",
            "phone_android" },
        { phone(IPHONE, "ios"),
            sync(0, 1),
            "Sincronización incremental activa · 1 grupos",
            false,
            "VINCULADO",
            "success",
            "phone_iphone" },
        { phone(IPHONE, "windows-phone"),
            sync(0, 0),
            "Listo para la primera sincronización",
            false,
            "VINCULADO",
            "success",
            "phone_iphone" },
        { phone(PIXEL, "android", true),
            sync(4, 2),
            "Listo para la primera sincronización",
            false,
            "REVOCADO",
            "text_muted",
            "phone_android" },
        { damaged(phone(PIXEL, "android", true)),
            std::nullopt,
            "Secreto de vínculo dañado · vuelve a vincular el móvil",
            true,
            "REVOCADO",
            "text_muted",
            "phone_android" },
    };
    for (const Case& test : cases) {
        const DeviceRowTexts texts = device_row_texts(test.device, test.status);
        EXPECT_EQ(texts.sync_caption, test.caption);
        EXPECT_EQ(texts.caption_warns, test.warns);
        EXPECT_EQ(texts.badge, test.badge);
        EXPECT_EQ(texts.badge_role, test.role);
        EXPECT_EQ(texts.icon, test.icon);
        // A row is active exactly when the device has no revocation time.
        EXPECT_EQ(texts.active, !test.device.revoked_at);
    }
}

TEST(DeviceRows, LastConnectionIsShownInLocalTime)
{
    local_link::LinkedDeviceSummary device = phone(PIXEL, "android");
    EXPECT_EQ(device_row_texts(device, std::nullopt).last_seen, "Última conexión: Aún sin sincronizar");
    const DateTime utc = parse_db_time("2026-12-17T18:05:09Z");
    device.last_seen_at = utc;
    // The expected text adds the local offset valid at that instant, so the test holds in whatever
    // time zone it runs.
    EXPECT_EQ(device_row_texts(device, std::nullopt).last_seen,
        "Última conexión: " + format_time(utc + local_utc_offset(utc), "%d/%m/%Y %H:%M"));
}

TEST(StatusLine, EveryStatusAndTheDataChangeLine)
{
    // An error with an empty message falls back to the same general text as one with no message,
    // and an unknown status such as "paused" is shown as it is, without the danger mark.
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string, bool>> cases = {
        { "starting", std::nullopt, "Iniciando servicio local seguro…", false },
        { "running", std::nullopt, "Disponible en esta red local", false },
        { "stopped", std::nullopt, "Servicio local detenido", false },
        { "error", std::string("Puerto ocupado"), "Puerto ocupado", true },
        { "error", std::string(), "No se pudo iniciar Local Link", true },
        { "error", std::nullopt, "No se pudo iniciar Local Link", true },
        { "paused", std::nullopt, "paused", false },
    };
    for (const auto& [status, error, line, danger] : cases) {
        EXPECT_EQ(link_status_line(status, error), std::make_pair(line, danger)) << status;
    }
    // One group takes the singular wording and three the plural.
    EXPECT_EQ(data_change_line(1), "Datos sincronizados desde el móvil · 1 grupo actualizado");
    EXPECT_EQ(data_change_line(3), "Datos sincronizados desde el móvil · 3 grupos actualizados");
}

// ---- the screen ----------------------------------------------------------------------------------

class LinkedPhonesScreen : public ::testing::Test
{
protected:
    LinkedPhonesScreen()
        : page(data.path() / "client_storage.json")
    {
        page.window()->resize(1280, 860);
        install_localization(page);
        // The controller has to be on the page before a test calls build(), since the screen takes
        // it from there. Member initializers have already run by now, so it is not null.
        page.qor_local_link_controller = controller;
    }
    ~LinkedPhonesScreen() override
    {
        // The order matters: cleanup first detaches the view, then the pool is drained, then the
        // events the workers queued are delivered while the page still exists. The translation
        // source is cleared last so that it does not outlive the page.
        page.run_active_view_cleanup();
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
        set_translation_source(nullptr, nullptr);
    }

    // Adds the screen to the page and returns it for lookups. A test may call it more than once to
    // get a fresh screen over the same controller.
    QWidget* build(UserData user = {})
    {
        QWidget* root = LocalLinkView(page, user);
        page.add(root);
        return root;
    }
    // Counts only cards that carry a device id, so a device_card widget without one is not taken
    // for a phone.
    std::vector<QWidget*> cards(QWidget* root) const
    {
        std::vector<QWidget*> found;
        for (QWidget* widget : root->findChildren<QWidget*>(QStringLiteral("device_card"))) {
            if (!widget->property("mobile_device_id").toString().isEmpty()) {
                found.push_back(widget);
            }
        }
        return found;
    }
    // Returns the first open dialog in the overlay, or null. With two prompts open it may not be
    // the newest, so tests take their pointer before opening another.
    PageDialog* open_dialog() const
    {
        for (QWidget* control : page.overlay()) {
            if (auto* dialog = qobject_cast<PageDialog*>(control); dialog != nullptr && dialog->is_open()) {
                return dialog;
            }
        }
        return nullptr;
    }

    qor::testing::TempDataDir data;
    Page page;
    // Held by both the fixture and the page, so tests can go on publishing after the view's
    // cleanup.
    std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
};

// One language with the texts expected in it. They are UTF-8 literals and must be decoded with
// fromUtf8, or accented letters would not match.
struct ScreenLanguage
{
    const char* language;
    const char* title;
    const char* empty;
    const char* button;
};

class LinkedPhonesLanguages : public LinkedPhonesScreen, public ::testing::WithParamInterface<ScreenLanguage>
{
};

TEST_P(LinkedPhonesLanguages, BuiltTextsAreTranslatedWhileTheStatusLineStaysSpanish)
{
    // Set before build() so that the screen's texts are made in the chosen language.
    page_preferences(page).update({ { "language", GetParam().language } });
    controller->status = "running";
    QWidget* root = build();
    // The title is searched for by its text among all labels, not by object name.
    bool title_found = false;
    for (auto* label : root->findChildren<QLabel*>()) {
        title_found = title_found || label->text() == QString::fromUtf8(GetParam().title);
    }
    EXPECT_TRUE(title_found);
    // Polled, because the empty-list text is not there as soon as build() returns.
    TRY_EXPECT_EQ(text_of(root, "devices_empty"), QString::fromUtf8(GetParam().empty));
    EXPECT_EQ(root->findChild<QPushButton*>(QStringLiteral("pairing_offer_button"))->text(),
        QString::fromUtf8(GetParam().button));
    EXPECT_EQ(text_of(root, "link_status"), QStringLiteral("Disponible en esta red local"));
}

INSTANTIATE_TEST_SUITE_P(Languages,
    LinkedPhonesLanguages,
    ::testing::Values(
        ScreenLanguage {
            "es", "Dispositivos vinculados", "Todavía no hay dispositivos vinculados.", "Mostrar QR de vinculación" },
        ScreenLanguage { "en", "Linked devices", "No linked devices yet.", "Show pairing QR" },
        ScreenLanguage {
            "fr", "Appareils associés", "Aucun appareil associé pour le moment.", "Afficher le QR d'association" },
        ScreenLanguage {
            "pt-BR", "Dispositivos vinculados", "Ainda não há dispositivos vinculados.", "Mostrar QR de vinculação" }));

TEST_F(LinkedPhonesScreen, FollowsStatusAndDataEventsUntilItsCleanup)
{
    // The second phone is revoked but still gets a card, hence two cards below.
    controller->devices = { phone(PIXEL, "android"), phone(IPHONE, "ios", true) };
    controller->sync[PIXEL] = sync(0, 2);
    QWidget* root = build();
    TRY_ASSERT_EQ(cards(root).size(), 2u);
    EXPECT_EQ(text_of(root, "link_status"), QStringLiteral("Servicio local detenido"));
    EXPECT_TRUE(controller->pairing_handler) << "the screen's prompt answers pairings";

    // The label is checked right after publish with no waiting: the status line must follow an
    // event directly.
    controller->publish("error", std::string("Puerto ocupado"));
    EXPECT_EQ(text_of(root, "link_status"), QStringLiteral("Puerto ocupado"));
    EXPECT_EQ(
        root->findChild<QLabel*>(QStringLiteral("link_status"))->property("role").toString(), QStringLiteral("danger"));
    // The added phone appears only if the data event makes the screen read its devices again. The
    // two entity names published give the "2 grupos" in the text.
    controller->devices.push_back(phone("cccccccc-dddd-4eee-8fff-000000000000", "android"));
    controller->publish_data_changes({ "client", "repair" });
    EXPECT_EQ(
        text_of(root, "link_status"), QStringLiteral("Datos sincronizados desde el móvil · 2 grupos actualizados"));
    TRY_EXPECT_EQ(cards(root).size(), 3u);

    // After cleanup the view must ignore events, so the later "running" leaves the previous line
    // in place.
    page.run_active_view_cleanup();
    controller->publish("running", std::nullopt);
    EXPECT_EQ(
        text_of(root, "link_status"), QStringLiteral("Datos sincronizados desde el móvil · 2 grupos actualizados"));
}

TEST_F(LinkedPhonesScreen, RevokingAPhoneRebuildsTheListAndSaysSo)
{
    controller->devices = { phone(PIXEL, "android") };
    QWidget* root = build();
    TRY_ASSERT_TRUE(root->findChild<QToolButton*>(QStringLiteral("device_revoke")) != nullptr);
    // Valid only until the list is rebuilt after the click, so the button is looked up again
    // further down.
    auto* revoke = root->findChild<QToolButton*>(QStringLiteral("device_revoke"));
    EXPECT_TRUE(revoke->isEnabled());
    revoke->click();
    EXPECT_EQ(controller->revoked, std::vector<std::string> { PIXEL });
    EXPECT_EQ(page.snack_text(), QStringLiteral("Vínculo revocado en esta PC."));
    EXPECT_EQ(text_of(root, "link_status"), QStringLiteral("Servicio local detenido"));
    // Gives an empty string unless exactly one badge exists, so the polling below rides out
    // moments when the old and new rows overlap or neither is there.
    const auto badge = [&root] {
        const QList<QWidget*> found = root->findChildren<QWidget*>(QStringLiteral("device_badge"));
        return found.size() == 1 ? found.front()->property("badge_text").toString() : QString();
    };
    TRY_ASSERT_EQ(badge(), QStringLiteral("REVOCADO"));
    ASSERT_EQ(cards(root).size(), 1u);
    auto* rebuilt = cards(root).front()->findChild<QToolButton*>(QStringLiteral("device_revoke"));
    // A revoked phone keeps its row, but it cannot be revoked twice.
    EXPECT_FALSE(rebuilt->isEnabled());
}

TEST_F(LinkedPhonesScreen, TheCodePromptAnswersTheConfirmationAndStaysOpenWhenTheLinkGivesUp)
{
    // Building the screen installs the controller's pairing_handler, which the calls below invoke
    // directly.
    build();
    auto accepted = std::make_shared<local_link::PairingConfirmation>("042917", "Pixel 8", "android");
    controller->pairing_handler(accepted);
    PageDialog* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(text_of(dialog, "pairing_code"), QStringLiteral("042917"));
    EXPECT_EQ(text_of(dialog, "pairing_phone"), QStringLiteral("Pixel 8 · ANDROID"));
    dialog->findChild<QAbstractButton*>(QStringLiteral("pairing_accept"))->click();
    EXPECT_EQ(accepted->state(), local_link::PairingConfirmation::State::Accepted);
    EXPECT_FALSE(dialog->is_open());

    auto refused = std::make_shared<local_link::PairingConfirmation>("111111", "iPhone", "ios");
    controller->pairing_handler(refused);
    open_dialog()->findChild<QAbstractButton*>(QStringLiteral("pairing_cancel"))->click();
    EXPECT_EQ(refused->state(), local_link::PairingConfirmation::State::Refused);

    // Both buttons are tried on a prompt whose pairing was already cancelled, since either press
    // must only close it.
    for (const char* press : { "pairing_accept", "pairing_cancel" }) {
        SCOPED_TRACE(press);
        auto abandoned = std::make_shared<local_link::PairingConfirmation>("222222", "iPhone", "ios");
        controller->pairing_handler(abandoned);
        // A QPointer turns null if the dialog is deleted, so the check after the wait detects a
        // prompt that vanished without touching freed memory.
        QPointer<PageDialog> late = open_dialog();
        ASSERT_FALSE(late.isNull());
        abandoned->cancel();
        // Gives any close queued by the cancellation time to take effect; without it the check
        // could pass too early.
        QTest::qWait(50);
        ASSERT_FALSE(late.isNull());
        EXPECT_TRUE(late->is_open()) << "the link's cancellation leaves the prompt open";

        // A newer pairing asks meanwhile; the late press on the old prompt must not answer it.
        auto newer = std::make_shared<local_link::PairingConfirmation>("333333", "Pixel 8", "android");
        controller->pairing_handler(newer);
        late->findChild<QAbstractButton*>(QString::fromLatin1(press))->click();
        EXPECT_FALSE(late->is_open());
        // The late press, even an accept, leaves the cancelled state as it was.
        EXPECT_EQ(abandoned->state(), local_link::PairingConfirmation::State::Cancelled);
        EXPECT_EQ(newer->state(), local_link::PairingConfirmation::State::Pending);
        // Settles the newer pairing and empties the overlay, so that open_dialog() finds the right
        // prompt on the next pass.
        newer->answer(false);
        page.clear_overlay();
    }
}

TEST_F(LinkedPhonesScreen, TheQrButtonDrawsTheOfferOrReportsItsFailure)
{
    UserData user;
    // The store name is sent as the device name in the pairing request.
    user.store_name = std::string("Taller Central");
    QWidget* root = build(user);
    EXPECT_NE(root->findChild<QWidget*>(QStringLiteral("pairing_placeholder")), nullptr);
    root->findChild<QPushButton*>(QStringLiteral("pairing_offer_button"))->click();
    TRY_ASSERT_EQ(controller->requests.size(), 1u);
    EXPECT_EQ(controller->requests[0].kind, "pairing");
    EXPECT_EQ(controller->requests[0].device_name, "Taller Central");

    // Three minutes ahead of now, so the offer is still valid while the test looks at it.
    const std::int64_t expires = unix_seconds(utc_now()) + 180;
    // Answers the first request by its index; nothing is drawn until the controller replies.
    controller->answer(0, local_link::AccessOffer { "QOR-LINK:1:abc", expires });
    TRY_ASSERT_TRUE(root->findChild<QLabel*>(QStringLiteral("pairing_qr_image")) != nullptr);
    EXPECT_EQ(root->findChild<QLabel*>(QStringLiteral("pairing_qr_image"))->property("qr_payload").toString(),
        QStringLiteral("QOR-LINK:1:abc"));
    const DateTime expiry = from_unix_seconds(expires);
    EXPECT_EQ(text_of(root, "pairing_qr_caption"),
        QString::fromStdString(
            "Escanéalo desde QOR Rarorive · vence " + format_time(expiry + local_utc_offset(expiry), "%H:%M:%S")));
    // The drawn code is also saved as a file in the user's data folder. A depth of 1 means one bit
    // per pixel, pure black and white.
    const QImage saved(QString::fromStdString(config::get_user_data_path({ "LocalLink", "pairing_qr.png" })));
    ASSERT_FALSE(saved.isNull());
    EXPECT_EQ(saved.depth(), 1);

    root->findChild<QPushButton*>(QStringLiteral("pairing_offer_button"))->click();
    TRY_ASSERT_EQ(controller->requests.size(), 2u);
    // A failed second request is reported in a snack message and must not remove the code already
    // shown.
    controller->fail(1, std::make_exception_ptr(RuntimeError("No se encontró una IPv4 LAN utilizable.")));
    TRY_EXPECT_EQ(
        page.snack_text(), QStringLiteral("No se pudo crear el vínculo: No se encontró una IPv4 LAN utilizable."));
    EXPECT_NE(root->findChild<QLabel*>(QStringLiteral("pairing_qr_image")), nullptr) << "the last code stays";

    // With no store name in the user data, the request carries a fixed default name instead.
    build(UserData {})->findChild<QPushButton*>(QStringLiteral("pairing_offer_button"))->click();
    TRY_ASSERT_EQ(controller->requests.size(), 3u);
    EXPECT_EQ(controller->requests[2].device_name, "QOR Rarorive Windows");
}

TEST_F(LinkedPhonesScreen, APageWithoutControllerMakesOneOnceAndReusesIt)
{
    // Removes the controller the fixture installed, so that the screen has to call the factory.
    page.qor_local_link_controller = nullptr;
    int made = 0;
    page.make_local_link_controller = [this, &made]() -> std::shared_ptr<LinkControl> {
        ++made;
        return controller;
    };
    build();
    page.run_active_view_cleanup();
    build();
    // The second build finds the controller that the first one stored on the page, even though a
    // cleanup ran in between.
    EXPECT_EQ(made, 1);
    EXPECT_EQ(page.qor_local_link_controller, controller);
}

} // namespace
} // namespace qor::ui
