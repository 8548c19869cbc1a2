/*
 * Drives the activation screen against a fake controller and registry and reads the result back
 * from the widgets' texts and dynamic properties. A test builds the screen, lets the event loop
 * run its delayed start task, waits until a request has reached the controller, then answers or
 * fails that request by index and waits for the widgets to follow. Time comes from a fixture field
 * that the screen reads through its context, so countdowns move when a test assigns it. The
 * pairing tests enter by another door: they call the handler that building a screen leaves in the
 * controller, then press the buttons of the dialog it opens.
 */
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/local_link/controller.hpp"
#include "core/preferences/locales.hpp"
#include "core/support/errors.hpp"
#include "testing/temp_dir.hpp"
#include "ui/activation/activation_view.hpp"
#include "ui/fits_window.hpp"
#include "ui/gate/gate_fakes.hpp"
#include "ui/page.hpp"
#include "ui/velto/icons.hpp"

namespace qor::ui {
namespace {

using testing::FakeController;
using testing::FakeRegistry;
using testing::ScopedLogCapture;

// Tests write expiries as offsets from this fixed instant, so the seconds left are exact: an offer
// ending at NOW + 180 read at NOW + 119 has 61 left.
constexpr std::int64_t NOW = 1'800'000'000;

// The callbacks given to each screen capture this fixture, so they count and record into the same
// fields whichever screen calls them.
class AccessScreenTest : public testing::GatePageTest
{
protected:
    void TearDown() override
    {
        // Detached screens were built with a reference to the page, so they have to go before the
        // base class destroys it.
        detached.clear();
        GatePageTest::TearDown();
    }

    AccessScreenContext context()
    {
        AccessScreenContext made;
        made.preferences = page->_qor_preference_store;
        // The start delay leaves a gap between the build and the first task, in which a test can
        // still read the status the build itself set. The short periods keep the waits brief.
        made.timings.start_delay = std::chrono::milliseconds(1);
        made.timings.monitor_period = std::chrono::milliseconds(5);
        made.timings.confirm_pause = std::chrono::milliseconds(1);
        // Reads the field at every call, so assigning `now` in the middle of a test moves the
        // screen's clock at once.
        made.now_unix = [this] { return now; };
        // Records the address instead of leaving the test process, and reports success to the
        // screen.
        made.open_url = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        return made;
    }

    /// Builds a screen and puts it on the page, as the gate does.
    QWidget* show_screen()
    {
        QWidget* root = ActivationView(
            *page, registry, [this] { ++authorized; }, context());
        page->clear();
        page->add(root);
        return root;
    }

    /// Builds a screen that stays alive off the page (a replaced screen whose controls still exist).
    QWidget* build_detached()
    {
        // The page never receives this widget, so the vector owns it. It shares the authorisation
        // counter with the shown screen, which lets a test notice if both of them authorise.
        detached.emplace_back(ActivationView(
            *page, registry, [this] { ++authorized; }, context()));
        return detached.back().get();
    }

    template <typename T = QLabel> static T* find(QWidget* root, const char* name)
    {
        // Searches all descendants but not `root` itself, and gives null when the name is absent
        // or belongs to a widget of another type. Most callers dereference the result directly, so
        // there a wrong name crashes the test.
        return root->findChild<T*>(QString::fromLatin1(name));
    }
    static QString status_key(QWidget* root)
    {
        // The key does not depend on the language, so the same check works whatever text the label
        // shows.
        return find(root, "status")->property("status_key").toString();
    }
    static QString status_color(QWidget* root)
    {
        return find(root, "status")->property("status_color").toString();
    }
    /// Waits until the screen's monitor has asked `count` more times whether the session is unlocked.
    void wait_for_monitor_passes(int count)
    {
        // The target is relative because building a screen and earlier passes may have been
        // counted already: with 3 checks so far and a count of 2, the wait ends at 5.
        const int target = controller->unlock_checks + count;
        TRY_ASSERT_TRUE(controller->unlock_checks >= target);
    }
    static QString shown_payload(QWidget* root)
    {
        // The image label may not exist before a code is shown. Returning an empty string then
        // lets tests poll this helper from the moment of the build.
        QLabel* image = find(root, "qr_image");
        return image == nullptr ? QString() : image->property("qr_payload").toString();
    }

    std::vector<std::unique_ptr<QWidget>> detached;
    std::vector<std::string> opened;
    std::int64_t now = NOW;
    int authorized = 0;
};

// One state of the registry and what the screen must make of it, from the status at build time to
// the links it revokes.
struct OfferCase
{
    const char* name;
    // Runs before the screen is built, so the build already sees these phones.
    std::function<void(FakeRegistry&)> arrange;
    const char* build_status; // status right after the build
    const char* offer_kind; // "" when no offer may be requested
    const char* final_status;
    // Compared as a whole list, so an extra, repeated or reordered revocation fails as well. Empty
    // means no link may be given up.
    std::vector<std::string> revoked;
};

class AccessOfferChoice : public AccessScreenTest, public ::testing::WithParamInterface<OfferCase>
{
};

TEST_P(AccessOfferChoice, OffersTheRightCodeAndDiscardsOnlyPermanentlyBrokenLinks)
{
    // A row with an offer kind follows the path of request, answer and shown code; a row without
    // one must end on the error card with no request made.
    const OfferCase& row = GetParam();
    row.arrange(*registry);
    // Attached before the build so that records written from the first moment on are caught.
    ScopedLogCapture log(ACTIVATION_LOGGER);
    QWidget* root = show_screen();
    EXPECT_EQ(status_key(root), QString::fromLatin1(row.build_status));
    // The first attempt counts as running from the build onwards, so the button stays disabled
    // until it ends.
    EXPECT_FALSE(find<QPushButton>(root, "access_button")->isEnabled());

    // Such a row leaves `final_status` empty too; this branch does not read it.
    if (std::string(row.offer_kind).empty()) {
        // Linked phones whose secrets do not open for now: the card says so, not the network.
        TRY_ASSERT_EQ(status_key(root), QStringLiteral("activation.link_error_status"));
        EXPECT_TRUE(controller->requests.empty());
        EXPECT_NE(find<QWidget>(root, "error_card"), nullptr);
        EXPECT_EQ(find(root, "error_hint")->text(),
            QStringLiteral("La protección de datos de esta PC no abrió el vínculo; el teléfono sigue vinculado."));
        EXPECT_TRUE(log.capture->contains("Activation offer failed: LOCAL_LINK_TEMPORARILY_UNAVAILABLE"));
        EXPECT_TRUE(log.capture->contains("Activation QR generation failed"));
    } else {
        // The request is made by a task on the event loop, not by the build, so it has to be
        // waited for before index 0 may be used.
        TRY_ASSERT_EQ(controller->requests.size(), 1U);
        EXPECT_EQ(controller->requests[0].kind, row.offer_kind);
        EXPECT_EQ(controller->requests[0].device_name, "QOR Rarorive Windows");
        EXPECT_EQ(status_key(root), QStringLiteral("activation.creating"));
        // The answer is only queued here; the wait on the next line runs the loop that delivers
        // it.
        controller->answer(0, { "QOR-TEST:1:payload", NOW + 180 });
        TRY_ASSERT_EQ(shown_payload(root), QStringLiteral("QOR-TEST:1:payload"));
        EXPECT_EQ(status_key(root), QString::fromLatin1(row.final_status));
        EXPECT_EQ(status_color(root), QString::fromLatin1(ACCESS_INK));
        EXPECT_TRUE(find<QPushButton>(root, "access_button")->isEnabled());
    }
    // Checked on both paths: a secret that is gone costs the phone its link, while one that merely
    // fails to open leaves it linked.
    EXPECT_EQ(registry->revoked, row.revoked);
}

// The exception type makes the difference between these two: a file that is not found marks the
// link as permanently broken, a general runtime error as broken for now. The fake registry throws
// them when the link is loaded.
const auto missing_secret = [] { throw FileNotFoundError("No existe el secreto", 2); };
const auto refused_secret = [] { throw RuntimeError("Windows no pudo abrir el vínculo: OSError: denegado"); };

INSTANTIATE_TEST_SUITE_P(Registries,
    AccessOfferChoice,
    ::testing::Values(OfferCase { "NoPhoneGetsAPairingCode",
                          [](FakeRegistry&) {},
                          "activation.preparing",
                          "pairing",
                          "activation.instruction_pair",
                          {} },
        OfferCase { "UsableLinkGetsAnUnlockCode",
            [](FakeRegistry& r) { r.add("p1", "Pixel"); },
            "activation.preparing",
            "unlock",
            "activation.instruction_open",
            {} },
        OfferCase { "NewerBrokenLinkBesideAUsableOneIsKept",
            [](FakeRegistry& r) {
                // The broken phone is added first and so is listed first. It must neither hide the
                // usable one behind it nor be revoked, because an unlock code can still be made.
                r.add("new", "Nuevo", missing_secret);
                r.add("old", "Viejo");
            },
            "activation.preparing",
            "unlock",
            "activation.instruction_open",
            {} },
        OfferCase { "MissingSecretIsDiscardedAndRepaired",
            [](FakeRegistry& r) { r.add("p1", "Pixel", missing_secret); },
            "activation.invalid_link",
            "pairing",
            "activation.instruction_repair",
            { "p1" } },
        OfferCase { "TemporaryFailureKeepsTheLinkAndShowsTheErrorCard",
            [](FakeRegistry& r) { r.add("p1", "Pixel", refused_secret); },
            "activation.invalid_link",
            "",
            "",
            {} }),
    [](const ::testing::TestParamInfo<OfferCase>& row) { return std::string(row.param.name); });

TEST(AccessCountdown, FormatsMinutesAndSecondsWithTwoDigits)
{
    struct Row
    {
        std::int64_t seconds;
        const char* text;
    };
    // The rows cover the limits: 179 is 2 x 60 + 59, a negative rest is held at zero, and 6000
    // seconds become 100 minutes because the minutes are not carried into hours and may grow past
    // two digits.
    for (const Row& row : { Row { 180, "03:00" },
             Row { 179, "02:59" },
             Row { 61, "01:01" },
             Row { 5, "00:05" },
             Row { 0, "00:00" },
             Row { -4, "00:00" },
             Row { 6000, "100:00" } }) {
        EXPECT_EQ(format_countdown(row.seconds), QString::fromLatin1(row.text)) << row.seconds;
    }
}

TEST_F(AccessScreenTest, CountdownRunsDownToTheExpiredTextAndKeepsTheCode)
{
    QWidget* root = show_screen();
    QLabel* expiry = find(root, "expiry");
    TRY_ASSERT_EQ(controller->requests.size(), 1U);
    // No code shown yet: the line stays empty however long the attempt takes.
    wait_for_monitor_passes(2);
    // Two monitor passes have gone by, so the monitor has had its chance to write a countdown and
    // had nothing to count.
    EXPECT_TRUE(expiry->text().isEmpty());

    controller->answer(0, { "QOR-LINK:1:abc", NOW + 180 });
    TRY_ASSERT_EQ(expiry->text(), QStringLiteral("QR válido por 03:00"));
    // 180 - 119 leaves 61 seconds, a value that checks both the minute carry and the leading zero
    // of the seconds.
    now = NOW + 119;
    TRY_ASSERT_EQ(expiry->text(), QStringLiteral("QR válido por 01:01"));
    // Exactly zero seconds left already counts as expired.
    now = NOW + 180;
    TRY_ASSERT_EQ(expiry->text(), QStringLiteral("El QR venció. Genera uno nuevo."));
    EXPECT_EQ(expiry->property("expiry_color").toString(), QString::fromLatin1(ACCESS_WARNING));
    EXPECT_EQ(shown_payload(root), QStringLiteral("QOR-LINK:1:abc"));
    // Gives the monitor two passes after the expiry, and the next line flushes posted tasks, so an
    // automatic renewal would have shown up as a second request.
    wait_for_monitor_passes(2);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(controller->requests.size(), 1U) << "an expired code is not renewed by itself";
}

TEST_F(AccessScreenTest, RegenerateIsIgnoredWhileAnAttemptRunsAndRetriesAfterAnError)
{
    QWidget* root = show_screen();
    auto* button = find<QPushButton>(root, "access_button");
    TRY_ASSERT_EQ(controller->requests.size(), 1U);
    // The button is disabled while the attempt runs, and Qt's click() does nothing on a disabled
    // button.
    button->click();
    QCoreApplication::sendPostedEvents(); // a new attempt would be a posted task
    EXPECT_EQ(controller->requests.size(), 1U);

    ScopedLogCapture log(ACTIVATION_LOGGER);
    // The type of the error chooses the card: this one leads to the network hint, while a plain
    // RuntimeError leads to the neutral retry text tested further down.
    controller->fail(0, std::make_exception_ptr(local_link::NoLanAddressError(local_link::MSG_NO_LAN_ADDRESS)));
    TRY_ASSERT_EQ(status_key(root), QStringLiteral("activation.error_status"));
    EXPECT_EQ(status_color(root), QString::fromLatin1(ACCESS_DANGER));
    EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(log.capture->contains(std::string("Activation offer failed: ") + local_link::MSG_NO_LAN_ADDRESS));
    // No address on the network: the card names the network.
    EXPECT_EQ(find(root, "error_title")->text(), QStringLiteral("No se pudo crear el acceso"));
    EXPECT_EQ(find(root, "error_hint")->text(), QStringLiteral("Verifica que ambos equipos estén en la misma red."));

    button->click();
    // The button is disabled inside the click itself, before the loop runs, which leaves no gap
    // for a second click to start another attempt. The request follows later and is waited for.
    EXPECT_FALSE(button->isEnabled());
    TRY_ASSERT_EQ(controller->requests.size(), 2U);
    EXPECT_EQ(status_key(root), QStringLiteral("activation.creating"));
    EXPECT_NE(find<QWidget>(root, "qr_progress"), nullptr);
}

TEST_F(AccessScreenTest, FailedRenewalKeepsCountingTheShownCode)
{
    QWidget* root = show_screen();
    TRY_ASSERT_EQ(controller->requests.size(), 1U);
    // 100 seconds are 1 minute and 40 seconds; the odd length makes this code's countdown easy to
    // tell from a fresh one.
    controller->answer(0, { "QOR-LINK:1:first", NOW + 100 });
    TRY_ASSERT_EQ(find(root, "expiry")->text(), QStringLiteral("QR válido por 01:40"));
    find<QPushButton>(root, "access_button")->click();
    TRY_ASSERT_EQ(controller->requests.size(), 2U);
    // Requests stay in the list once answered, so the renewal is index 1.
    controller->fail(1, std::make_exception_ptr(RuntimeError("Primero vincula tu iPhone o Android con esta PC")));
    // A cause that is neither the network nor the stored link blames neither.
    TRY_ASSERT_EQ(status_key(root), QStringLiteral("activation.retry_status"));
    EXPECT_NE(find<QWidget>(root, "error_card"), nullptr);
    EXPECT_EQ(find(root, "error_hint")->text(), QStringLiteral("Genera otro QR para intentarlo de nuevo."));
    // The first code has 100 - 40 = 60 seconds left. Reading 01:00 shows that the failed renewal
    // neither cleared nor restarted its expiry.
    now = NOW + 40;
    TRY_EXPECT_EQ(find(root, "expiry")->text(), QStringLiteral("QR válido por 01:00"));
}

TEST_F(AccessScreenTest, UnlockIsConfirmedAndAuthorisedExactlyOnce)
{
    QWidget* root = show_screen();
    TRY_ASSERT_EQ(controller->requests.size(), 1U);
    // Nothing is signalled here: the screen's monitor finds the change the next time it polls the
    // controller.
    controller->unlocked = true;
    TRY_ASSERT_EQ(authorized, 1);
    EXPECT_EQ(status_key(root), QStringLiteral("activation.confirmed"));
    EXPECT_EQ(status_color(root), QString::fromLatin1(ACCESS_SUCCESS));
    // Only a running monitor could authorise again.
    for (QTimer* monitor : root->findChildren<QTimer*>(QStringLiteral("activation_monitor"))) {
        // A stopped timer cannot fire, so this rules out later authorisations without having to
        // wait for one that never comes.
        EXPECT_FALSE(monitor->isActive());
    }
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(authorized, 1);
}

TEST_F(AccessScreenTest, OnlyTheNewestScreenMakesCodesAndWatchesTheUnlock)
{
    // The build order matters: the second build takes over from the first, although the first
    // screen's widgets are still alive.
    QWidget* older = build_detached();
    QWidget* newer = show_screen();
    // Both screens' start tasks wait equally long and timers that end together fire in the order they
    // were started: once the newer screen asks for its code, the older screen's tasks have had their turn.
    TRY_ASSERT_EQ(status_key(newer), QStringLiteral("activation.creating"));
    EXPECT_EQ(controller->requests.size(), 1U) << "the older screen's tasks never start";
    // The older screen has lost its turn before its start delay ended, so its monitor timer is not
    // even created.
    EXPECT_EQ(older->findChild<QTimer*>(QStringLiteral("activation_monitor")), nullptr);
    EXPECT_EQ(status_key(older), QStringLiteral("activation.preparing"));

    controller->unlocked = true;
    // Both screens would raise this same counter, so a second watcher could push it past 1.
    TRY_ASSERT_EQ(authorized, 1);
    EXPECT_EQ(status_key(newer), QStringLiteral("activation.confirmed"));
    EXPECT_EQ(status_key(older), QStringLiteral("activation.preparing"));
}

TEST_F(AccessScreenTest, OfferArrivingAfterTheScreenWasReplacedIsDiscarded)
{
    QWidget* older = build_detached();
    // Lets the older screen's request go out before the newer one exists. Without this wait the
    // older screen would be replaced before it asked, and there would be no late answer to
    // discard.
    TRY_ASSERT_EQ(controller->requests.size(), 1U);
    QWidget* newer = show_screen();
    controller->answer(0, { "QOR-LINK:1:old", NOW + 180 });
    // Running the loop until the newer screen asks also lets the older request's queued answer
    // arrive, now that its screen has been replaced.
    TRY_ASSERT_EQ(controller->requests.size(), 2U);
    controller->answer(1, { "QOR-LINK:1:new", NOW + 180 });
    TRY_ASSERT_EQ(shown_payload(newer), QStringLiteral("QOR-LINK:1:new"));
    EXPECT_TRUE(shown_payload(older).isEmpty());
    // The dropped answer leaves no trace: the older screen keeps the status it had while waiting.
    EXPECT_EQ(status_key(older), QStringLiteral("activation.creating"));
}

TEST_F(AccessScreenTest, MissingControllerRaisesAndLeavesTheTokenAlone)
{
    (void)show_screen();
    const QVariant token = page->property(ACTIVATION_TOKEN_PROPERTY);
    // Takes the controller away from the page only; the fixture's own pointer keeps it alive for
    // the checks below.
    page->qor_local_link_controller = nullptr;
    // Emptied so that a handler installed by the failing build would be noticed at the end.
    controller->pairing_handler = nullptr;
    try {
        (void)ActivationView(
            *page, registry, [] {}, context());
        FAIL() << "expected a failure";
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "QOR Local Link no está disponible");
    }
    // The build has to fail before it changes anything shared. A new token would take the turn
    // away from the screen already on the page.
    EXPECT_EQ(page->property(ACTIVATION_TOKEN_PROPERTY), token);
    EXPECT_FALSE(controller->pairing_handler);
}

TEST_F(AccessScreenTest, LanguageSwitchRelabelsTheKeyedTextsOnly)
{
    QWidget* root = show_screen();
    TRY_ASSERT_EQ(controller->requests.size(), 1U);
    controller->answer(0, { "QOR-LINK:1:abc", NOW + 61 });
    TRY_ASSERT_EQ(status_key(root), QStringLiteral("activation.instruction_pair"));
    // These two texts are compared with themselves later, because they are meant to stay as they
    // are when the language changes.
    const QString feature_before = find(root, "activation.feature.workshop_title")->text();
    const QString tagline_before = find(root, "hero_tagline")->text();

    auto* dropdown = find<QComboBox>(root, "language_dropdown");
    // The entry is looked up by its language code rather than its visible label. The handler runs
    // within this call, so most checks below need no waiting.
    dropdown->setCurrentIndex(dropdown->findData(QStringLiteral("en")));

    EXPECT_EQ(page_preferences(*page).get("language"), json::Value("en"));
    EXPECT_EQ(find(root, "hero_title")->text(), QString::fromStdString(preferences::tr("activation.hero_title", "en")));
    // Guards the check above: if both languages had the same title, it would pass without any
    // relabelling.
    EXPECT_NE(find(root, "hero_title")->text(), QString::fromStdString(preferences::tr("activation.hero_title", "es")));
    EXPECT_EQ(find<QPushButton>(root, "access_button")->text(),
        QString::fromStdString(preferences::tr("activation.regenerate", "en")));
    EXPECT_EQ(find(root, "status")->text(), QStringLiteral("Scan it to link this PC for the first time."));
    EXPECT_EQ(status_color(root), QString::fromLatin1(ACCESS_INK));
    EXPECT_EQ(find(find<QWidget>(root, "local_badge"), "badge_text")->text(),
        QString::fromStdString(preferences::tr("activation.local_only", "en")));
    EXPECT_EQ(find(root, "activation.feature.workshop_title")->text(), feature_before);
    EXPECT_EQ(find(root, "hero_tagline")->text(), tagline_before);
    // The countdown line is waited for rather than read at once. The clock stands still at NOW, so
    // all 61 seconds remain and only the words change.
    TRY_ASSERT_EQ(find(root, "expiry")->text(), QStringLiteral("QR valid for 01:01"));
}

TEST_F(AccessScreenTest, LanguageThatCannotBeSavedIsShownAsAnErrorAndTheScreenGoesOn)
{
    QWidget* root = show_screen();
    // The preferences folder turns into a file: the settings file can no longer be written.
    const auto folder = data.path() / "preferences";
    // The folder has to be gone before a file can take its name; with a file in its place, no
    // settings file can be created beneath it.
    std::filesystem::remove_all(folder);
    {
        // The inner scope closes the file before the language is switched.
        std::ofstream blocker(folder);
    }
    auto* dropdown = find<QComboBox>(root, "language_dropdown");
    dropdown->setCurrentIndex(dropdown->findData(QStringLiteral("fr")));

    EXPECT_FALSE(page->snack_text().isEmpty());
    // The message has to name the path, so that the user can tell which place could not be
    // written.
    EXPECT_TRUE(page->snack_text().contains(QString::fromStdString(folder.string())))
        << page->snack_text().toStdString();
    // The choice holds for this session: the keyed texts speak French.
    EXPECT_EQ(find(root, "hero_title")->text(), QString::fromStdString(preferences::tr("activation.hero_title", "fr")));
    // The screen keeps working: the code is still made and shown.
    TRY_ASSERT_EQ(controller->requests.size(), 1U);
    controller->answer(0, { "QOR-LINK:1:abc", NOW + 61 });
    TRY_EXPECT_EQ(shown_payload(root), QStringLiteral("QOR-LINK:1:abc"));
}

class AccessScreenAtMinimumSize : public AccessScreenTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(AccessScreenAtMinimumSize, NothingScrollsSideways)
{
    // Set before the build, so the screen is laid out with this language's texts from the start;
    // their lengths differ and decide what fits.
    page_preferences(*page).set("language", json::Value(GetParam()));
    page->set_window_size(800, 600, 800, 600);
    QWidget* root = show_screen();
    TRY_ASSERT_EQ(controller->requests.size(), 1U);
    controller->answer(0, { "QOR-LINK:1:abc", NOW + 61 });
    // The code's image has to be in place before anything is measured, as it is one of the
    // controls looked for.
    TRY_ASSERT_EQ(shown_payload(root), QStringLiteral("QOR-LINK:1:abc"));
    // The helper returns the problems as text. Comparing with an empty list makes a failure print
    // what was wrong instead of a bare false.
    EXPECT_EQ(
        sideways_problems(page->window(), 800, { "access_button", "language_dropdown", "mail_button", "qr_image" }),
        std::vector<std::string> {});
    // A small laptop pairs: the code and its button are wholly in sight.
    for (const QSize size : { QSize(800, 600), QSize(1024, 700) }) {
        page->window()->resize(size);
        EXPECT_EQ(cut_off_controls(page->window(), { "qr_image", "access_button" }), std::vector<std::string> {})
            << size.width() << "x" << size.height();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Languages, AccessScreenAtMinimumSize, ::testing::Values("es", "en", "fr", "pt-BR"), [](const auto& row) {
        // GoogleTest does not accept a hyphen in the name of a parameterised test, so "pt-BR"
        // becomes "ptBR".
        std::string name = row.param;
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });

TEST_F(AccessScreenTest, OnAWideWindowBadgesAreRoundAndTheButtonKeepsItsSize)
{
    page->set_window_size(1920, 1080, 800, 600);
    QWidget* root = show_screen();
    (void)sideways_problems(page->window(), 1920); // lets the layout settle
    // The image is read with window coordinates below, which fits a device pixel ratio of 1.
    const QImage shot = page->window()->grab().toImage();
    for (const char* name : { "hero_badge", "local_badge", "encrypted_badge" }) {
        auto* badge = find<QWidget>(root, name);
        ASSERT_NE(badge, nullptr);
        // One pixel inside the badge's own corner, translated to the window because the image
        // covers the whole window.
        const QPoint corner = badge->mapTo(page->window(), QPoint(1, 1));
        // A round end leaves the card's white showing at the corner; a square badge draws its border there.
        EXPECT_EQ(shot.pixelColor(corner), QColor(QString::fromLatin1(ACCESS_WHITE))) << name;
    }
    auto* button = find<QPushButton>(root, "access_button");
    auto* code = find<QWidget>(root, "qr_holder");
    // Some slack is allowed, but a button stretched across the wide card would exceed it by far.
    EXPECT_LE(button->width(), code->width() + 40);
    const int button_centre = button->mapTo(page->window(), button->rect().center()).x();
    const int code_centre = code->mapTo(page->window(), code->rect().center()).x();
    // Centres are whole pixels and round down for even sizes, so two aligned widgets may differ
    // slightly.
    EXPECT_LE(std::abs(button_centre - code_centre), 2);
}

TEST_F(AccessScreenTest, ContactButtonsOpenTheMakersAddresses)
{
    QWidget* root = show_screen();
    // Looked up by the common button base class, so the check does not depend on which kind of
    // button the screen uses.
    find<QAbstractButton>(root, "site_button")->click();
    find<QAbstractButton>(root, "chat_button")->click();
    find<QAbstractButton>(root, "mail_button")->click();
    // Compares the whole list, so each click must open exactly one address and in this order.
    EXPECT_EQ(opened, (std::vector<std::string> { OFFICIAL_SITE, SUPPORT_WHATSAPP, SUPPORT_EMAIL }));
    // The program's logo is among the resources: the brand mark shows it instead of the bolt tile.
    EXPECT_NE(find<QWidget>(root, "brand_logo"), nullptr);
    EXPECT_EQ(find<QWidget>(root, "brand_bolt"), nullptr);
}

// Pairing dialog.

struct AnswerCase
{
    const char* name;
    // Object names of the buttons to press, in order. Presses after the first check that the
    // answer already given stands.
    std::vector<const char*> presses;
    local_link::PairingConfirmation::State expected;
};

class PairingDialogAnswer : public AccessScreenTest, public ::testing::WithParamInterface<AnswerCase>
{
};

PageDialog* open_pairing_dialog(Page& page)
{
    for (QWidget* control : page.overlay()) {
        // The overlay may hold other controls, so both the type and the marker property are
        // tested; a widget without the property reads as false. The first match wins, and null
        // means no pairing dialog is there.
        if (auto* dialog = qobject_cast<PageDialog*>(control); dialog && dialog->property("pairing_dialog").toBool()) {
            return dialog;
        }
    }
    return nullptr;
}

TEST_P(PairingDialogAnswer, FirstAnswerWinsAndClosesTheDialog)
{
    (void)show_screen();
    ASSERT_TRUE(controller->pairing_handler);
    // Shared with the dialog, so the test can still read the state once the dialog has closed.
    auto confirmation = std::make_shared<local_link::PairingConfirmation>("004217");
    // The dialog is there as soon as this call returns, which is why the next line looks for it
    // without waiting.
    controller->pairing_handler(confirmation);
    PageDialog* dialog = open_pairing_dialog(*page);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->is_open());
    // The code is text, not a number: its leading zeros must reach the screen.
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("pairing_code"))->text(), QStringLiteral("004217"));
    // No events are processed between the presses, so a second press reaches the dialog that the
    // first has just closed.
    for (const char* press : GetParam().presses) {
        dialog->findChild<QPushButton*>(QString::fromLatin1(press))->click();
    }
    EXPECT_EQ(confirmation->state(), GetParam().expected);
    EXPECT_FALSE(dialog->is_open());
}

INSTANTIATE_TEST_SUITE_P(Presses,
    PairingDialogAnswer,
    ::testing::Values(
        AnswerCase { "CodesMatch", { "pairing_accept" }, local_link::PairingConfirmation::State::Accepted },
        AnswerCase { "Cancel", { "pairing_cancel" }, local_link::PairingConfirmation::State::Refused },
        AnswerCase {
            "DoubleAccept", { "pairing_accept", "pairing_accept" }, local_link::PairingConfirmation::State::Accepted },
        AnswerCase { "AcceptThenCancel",
            { "pairing_accept", "pairing_cancel" },
            local_link::PairingConfirmation::State::Accepted }),
    [](const ::testing::TestParamInfo<AnswerCase>& row) { return std::string(row.param.name); });

TEST_F(AccessScreenTest, AbandonedPairingDialogStaysOpenAndALatePressOnlyClosesIt)
{
    (void)show_screen();
    for (const char* press : { "pairing_accept", "pairing_cancel" }) {
        SCOPED_TRACE(press);
        auto abandoned = std::make_shared<local_link::PairingConfirmation>("123456");
        controller->pairing_handler(abandoned);
        // Events run while this pointer is held; it turns null if the dialog is deleted, so a
        // vanished dialog fails the check instead of being read.
        QPointer<PageDialog> dialog = open_pairing_dialog(*page);
        ASSERT_FALSE(dialog.isNull());
        abandoned->cancel();
        // Leaves time for the cancellation to reach the dialog, in case it reacted to it on the
        // event loop.
        QTest::qWait(50);
        ASSERT_FALSE(dialog.isNull());
        EXPECT_TRUE(dialog->is_open()) << "the server's cancellation leaves the dialog open";

        // A newer pairing asks meanwhile; the late press on the old dialog must not answer it.
        auto newer = std::make_shared<local_link::PairingConfirmation>("654321");
        controller->pairing_handler(newer);
        dialog->findChild<QPushButton*>(QString::fromLatin1(press))->click();
        EXPECT_FALSE(dialog->is_open());
        // Even a late acceptance cannot change a confirmation that was already cancelled.
        EXPECT_EQ(abandoned->state(), local_link::PairingConfirmation::State::Cancelled);
        EXPECT_EQ(newer->state(), local_link::PairingConfirmation::State::Pending);
        // Settles the newer pairing so that it is not left pending when its dialog is removed.
        newer->answer(false);
        // Without this the second pass could find a dialog of the first one, since the search
        // returns the first match.
        page->clear_overlay();
    }
}

TEST_F(AccessScreenTest, PairingDialogTitleIsTheLockTileBesideTheText)
{
    (void)show_screen();
    controller->pairing_handler(std::make_shared<local_link::PairingConfirmation>("070707"));
    PageDialog* dialog = open_pairing_dialog(*page);
    ASSERT_NE(dialog, nullptr);
    // Positions are compared below, so the layout needs a moment to settle first.
    QTest::qWait(20);
    const QString lock_icon = QString::fromStdString(velto::icon_key("PHONELINK_LOCK_ROUNDED"));
    const auto lock_tiles = [&](const QWidget* within) {
        std::vector<const QWidget*> found;
        for (const QLabel* label : within->findChildren<QLabel*>()) {
            if (label->property("velto_icon").toString() == lock_icon) {
                // The icon is a label inside the tile, so its parent is the widget whose size and
                // place matter.
                found.push_back(label->parentWidget());
            }
        }
        return found;
    };
    const auto tiles = lock_tiles(dialog);
    // Exactly one: the icon must be neither absent nor repeated elsewhere in the dialog.
    ASSERT_EQ(tiles.size(), 1U);
    const QWidget* tile = tiles.front();
    EXPECT_EQ(tile->size(), QSize(42, 42));
    auto* title = dialog->findChild<QLabel*>(QStringLiteral("dialog_title"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("Confirma tu dispositivo"));
    ASSERT_EQ(tile->parentWidget(), dialog) << "the tile belongs to the title, not to the content";
    // x plus width is the first pixel right of the tile, so the difference is the bare gap: a tile
    // at 24 ends at 66 and puts the text at 78.
    EXPECT_EQ(title->x() - (tile->x() + tile->width()), 12) << "tile, then the text, 12 apart in one row";
    EXPECT_EQ(tile->geometry().center().y(), title->geometry().center().y());
    const auto* body = dialog->findChild<QWidget*>(QStringLiteral("dialog_body"));
    ASSERT_NE(body, nullptr);
    EXPECT_TRUE(lock_tiles(body).empty());
    // bottom() is the last row inside the tile, so a body starting directly below it still passes.
    EXPECT_LT(tile->geometry().bottom(), body->y());
}

TEST_F(AccessScreenTest, PairingDialogSpeaksTheScreensLanguage)
{
    // The language is chosen before the screen is built; the dialog opened from that screen's
    // handler must then follow it.
    page_preferences(*page).set("language", json::Value("fr"));
    (void)show_screen();
    controller->pairing_handler(std::make_shared<local_link::PairingConfirmation>("000001"));
    PageDialog* dialog = open_pairing_dialog(*page);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(
        dialog->findChild<QLabel*>(QStringLiteral("dialog_title"))->text(), QStringLiteral("Confirmez votre appareil"));
    EXPECT_EQ(dialog->findChild<QPushButton*>(QStringLiteral("pairing_cancel"))->text(), QStringLiteral("Annuler"));
    EXPECT_EQ(dialog->findChild<QPushButton*>(QStringLiteral("pairing_accept"))->text(),
        QStringLiteral("Les codes correspondent"));
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("pairing_code"))->text(), QStringLiteral("000001"));
}

} // namespace
} // namespace qor::ui
