/*
 * Tests the page that hosts the screens, and the runners that move work to worker threads and
 * bring the outcome back to the UI thread. A result is applied there if its screen still exists
 * and no newer load has begun; an exception goes through a FailureHook that decides what is shown,
 * printed and logged. Many tests hold a worker at a promise to fix the order in which a screen
 * goes away, a newer load arrives and a reply lands. Tests that expect nothing to happen drain the
 * worker pool first and deliver posted events second, since a reply is posted before its worker
 * finishes.
 */
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "core/support/thread_priority.hpp"
#include "testing/temp_dir.hpp"
#include "ui/gate/gate_fakes.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/wait.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

class PageTest : public ::testing::Test
{
protected:
    // Runs before the fixture's members are destroyed, so late workers and their replies still
    // find a page that a derived fixture holds. The translation source is shared by the whole
    // process and is cleared so that the next test does not inherit it.
    void TearDown() override
    {
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
        set_translation_source(nullptr, nullptr);
    }

    // Every page made within one test uses the same file, which is how a second page can read what
    // the first one stored.
    std::unique_ptr<Page> make_page()
    {
        return std::make_unique<Page>(data.path() / "client_storage.json");
    }

    qor::testing::TempDataDir data;
};

// The first page is destroyed at the end of the inner block, so the second has to read the values
// from the file and not from memory.
TEST_F(PageTest, ClientStorageKeepsTypesAcrossPages)
{
    {
        auto page = make_page();
        page->client_storage().set("velto_reduce_motion", true);
        page->client_storage().set("cfg_language", "fr");
        page->client_storage().set("cfg_font_body", 12);
    }
    auto page = make_page();
    const auto flag = page->client_storage().get("velto_reduce_motion");
    ASSERT_TRUE(flag.has_value());
    EXPECT_TRUE(flag->is_bool());
    // The text form of a stored value: the boolean gives "true" and the number 12 gives "12". The
    // second argument is returned for a key that is not stored.
    EXPECT_EQ(page->storage_text("velto_reduce_motion"), "true");
    EXPECT_EQ(page->storage_text("cfg_font_body"), "12");
    EXPECT_EQ(page->storage_text("missing", "dflt"), "dflt");
    EXPECT_TRUE(page->motion().reduced);
}

// The palette is worked out from the stored values when asked for, so a change to client storage
// shows in the next call with no notification in between.
TEST_F(PageTest, PaletteFollowsTheMirrors)
{
    auto page = make_page();
    EXPECT_EQ(page->palette(), velto::palette_for());
    page->client_storage().set("velto_theme_mode", "light");
    page->client_storage().set("velto_accent_color", "#1B8A70");
    EXPECT_EQ(page->palette(), velto::palette_for("light", "#1B8A70"));
    page->client_storage().set("velto_reduce_motion", "TRUE"); // a text form is accepted too
    EXPECT_TRUE(page->motion().reduced);
}

TEST_F(PageTest, CurrencySymbolFallsBackToTheDollarWhenUnset)
{
    auto page = make_page();
    EXPECT_EQ(page->currency_symbol(), "$");
    // An empty text and a stored false both count as unset and give "$", while "RD$" is shown as
    // stored.
    for (const auto& [stored, shown] : std::vector<std::pair<json::Value, std::string>> {
             { json::Value("RD$"), "RD$" }, { json::Value(""), "$" }, { json::Value(false), "$" } }) {
        page->client_storage().set("cfg_currency_symbol", stored);
        EXPECT_EQ(page->currency_symbol(), shown) << json::canonical(stored);
    }
}

TEST_F(PageTest, AskingForAMissingDatabaseGivesItsSentence)
{
    auto page = make_page();
    try {
        (void)page->database();
        // Reached when the call returns instead of throwing, which would otherwise let the test
        // pass without checking anything.
        ADD_FAILURE() << "no database, yet one was handed out";
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "La base de datos no está disponible.");
    }
}

// There is one message at a time: a second one takes the place of the first instead of queueing
// behind it, and closing leaves an empty text.
TEST_F(PageTest, SnackBarReplacesItsMessage)
{
    auto page = make_page();
    page->show_snack(QStringLiteral("Primero"));
    page->show_snack(QStringLiteral("Segundo"), page->palette().warning);
    EXPECT_EQ(page->snack_text(), QStringLiteral("Segundo"));
    page->close_snack();
    EXPECT_TRUE(page->snack_text().isEmpty());
}

TEST_F(PageTest, ClosingADialogTakesItOutOfTheOverlayAndDestroysIt)
{
    auto page = make_page();
    // Stays open throughout, to show that closing one dialog leaves the others in the overlay.
    auto* kept = new PageDialog(QStringLiteral("Abierto"), new QLabel(QStringLiteral("cuerpo")), page->palette());
    page->open_dialog(kept);
    QPointer<PageDialog> dialog(
        new PageDialog(QStringLiteral("Título"), new QLabel(QStringLiteral("cuerpo")), page->palette()));
    page->open_dialog(dialog);
    EXPECT_TRUE(dialog->is_open());
    // Opening a dialog that is already open adds no second entry: the overlay still counts two,
    // this one and `kept`.
    page->open_dialog(dialog);
    EXPECT_EQ(page->overlay().size(), 2U);
    page->close_dialog(dialog);
    EXPECT_FALSE(dialog.isNull()) << "the closing click may still be running";
    EXPECT_FALSE(dialog->is_open());
    EXPECT_EQ(page->overlay(), std::vector<QWidget*> { kept });
    // Closing schedules the deletion, and delivering the deferred deletes carries it out. This is
    // why the pointer is still valid just after close_dialog and null after this line.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());
    page->clear_overlay();
    EXPECT_TRUE(page->overlay().empty());
}

TEST_F(PageTest, RunTaskRunsLaterAndReportsErrors)
{
    auto page = make_page();
    bool ran = false;
    page->run_task([&ran] { ran = true; });
    // The task is queued for the event loop, so it cannot have run by the time run_task returns.
    EXPECT_FALSE(ran);
    TRY_EXPECT_TRUE(ran);
    // An exception thrown by the task does not leave the event loop; its text ends up in the snack
    // bar.
    page->run_task([] { throw ValueError("Monto inválido"); });
    TRY_EXPECT_EQ(page->snack_text(), QStringLiteral("Monto inválido"));
}

TEST_F(PageTest, CleanupRunsOnceAndItsErrorIsIgnored)
{
    auto page = make_page();
    int calls = 0;
    // The callback throws on purpose. The page has to forget it all the same, otherwise the second
    // call would run it again and the count would be 2.
    page->_qor_active_view_cleanup = [&calls] {
        ++calls;
        throw RuntimeError("ya cerrado");
    };
    page->run_active_view_cleanup();
    page->run_active_view_cleanup();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(page->_qor_active_view_cleanup);
}

TEST_F(PageTest, WindowSetUpAndClipboard)
{
    auto page = make_page();
    page->set_title(QStringLiteral("QOR Rarorive - Windows"));
    page->set_window_size(1200, 800, 800, 600);
    EXPECT_EQ(page->window()->windowTitle(), QStringLiteral("QOR Rarorive - Windows"));
    EXPECT_EQ(page->window()->minimumSize(), QSize(800, 600));
    // The leading space keeps this from matching the light mode, and the page reads dark.
    page->set_theme_mode(" light");
    EXPECT_EQ(page->theme_mode(), "dark");
    page->set_clipboard(QStringLiteral("QOR-SALE:1234"));
    EXPECT_EQ(page->clipboard(), QStringLiteral("QOR-SALE:1234"));
    auto* label = new QLabel(QStringLiteral("contenido"));
    page->add(label);
    EXPECT_EQ(page->controls(), std::vector<QWidget*> { label });
    page->clear();
    EXPECT_TRUE(page->controls().empty());
}

TEST_F(PageTest, FilePickerAnswersWithoutBlocking)
{
    auto page = make_page();
    // Set before pick_files, so the picker gives this answer instead of opening a native dialog.
    // The callback gets it from the event loop, hence the wait.
    page->set_next_file_answer({ QStringLiteral("/tmp/a.png") });
    QStringList got;
    page->pick_files(
        QStringLiteral("Elegir"), { QStringLiteral("png") }, false, [&got](const QStringList& files) { got = files; });
    TRY_EXPECT_EQ(got, QStringList { QStringLiteral("/tmp/a.png") });
}

// Asking twice for the same page gives the same store. The first request also writes the mirrors
// into client storage, from which the palette and the other page settings are read.
TEST_F(PageTest, PagePreferencesIsOneStoreThatMirrorsAndNotifies)
{
    auto page = make_page();
    auto& store = page_preferences(*page);
    EXPECT_EQ(&store, &page_preferences(*page));
    EXPECT_EQ(page->storage_text("velto_theme_mode"), "dark"); // every mirror written at binding
    std::vector<std::string> heard;
    page->on_qor_preferences_changed = [&heard](const preferences::PreferenceValues& changed, const json::Object&) {
        for (const auto& [key, value] : changed) {
            heard.push_back(key);
        }
    };
    // One update with two keys is heard in the order given. The mirror is written by the time
    // update returns, so the palette is already light.
    store.update({ { "theme_mode", "light" }, { "store_name", "Taller" } });
    EXPECT_EQ(heard, (std::vector<std::string> { "theme_mode", "store_name" }));
    EXPECT_EQ(page->palette().mode, "light");
}

// The update is made on a second thread, but the callback is run through the event loop of the
// page's thread. That is why `calls` and `heard_on` need no lock.
TEST_F(PageTest, PreferenceChangeFromAnotherThreadIsHeardOnTheUiThread)
{
    auto page = make_page();
    auto& store = page_preferences(*page);
    std::thread::id heard_on;
    int calls = 0;
    page->on_qor_preferences_changed = [&](const preferences::PreferenceValues&, const json::Object&) {
        heard_on = std::this_thread::get_id();
        ++calls;
    };
    std::thread writer([&store] { store.update({ { "accent_color", "#1b8a70" } }); });
    writer.join();
    TRY_EXPECT_EQ(calls, 1);
    EXPECT_EQ(heard_on, std::this_thread::get_id());
    // The stored accent is normalized to upper case: #1b8a70 becomes #1B8A70.
    EXPECT_EQ(page->storage_text("velto_accent_color"), "#1B8A70");
}

TEST_F(PageTest, DialogActionErrorReachesTheSnackBar)
{
    auto page = make_page();
    auto* dialog = new PageDialog(QStringLiteral("Borrar"), nullptr, page->palette());
    auto* action = qobject_cast<QPushButton*>(dialog->add_action(
        QStringLiteral("Aceptar"), [] { throw ValueError("No se pudo borrar"); }, true));
    page->open_dialog(dialog);
    ASSERT_NE(action, nullptr);
    // click() runs the action before it returns, so the error can be checked without waiting. The
    // dialog stays open after a failed action, so the user can try again.
    action->click();
    EXPECT_EQ(page->snack_text(), QStringLiteral("No se pudo borrar"));
    EXPECT_TRUE(dialog->is_open());
}

// -------------------------------------------------------------------------------------------------------
// Worker runner

TEST_F(PageTest, WorkerAppliesTheResultOnTheUiThread)
{
    auto page = make_page();
    QWidget screen;
    // Gives each load its place in the order; begin() marks the newest, and a result from an older
    // one is dropped.
    LoadSequence loads;
    std::thread::id applied_on;
    int applied = 0;
    run_worker(
        *page,
        &screen,
        loads,
        loads.begin(),
        [] { return 41 + 1; },
        [&](int value) {
            // Written and read on the UI thread, so a plain int is enough.
            applied = value;
            applied_on = std::this_thread::get_id();
        });
    TRY_EXPECT_EQ(applied, 42);
    EXPECT_EQ(applied_on, std::this_thread::get_id());
}

TEST_F(PageTest, LoadsRunAsBackgroundWorkSoTheUiThreadKeepsMostOfASharedCore)
{
    auto page = make_page();
    QWidget screen;
    LoadSequence loads;
    // Read instead of assumed to be zero, because the test run itself may have been started with
    // another niceness.
    const int ui_niceness = thread_priority::niceness();
    std::optional<int> load_niceness;
    run_worker(
        *page,
        &screen,
        loads,
        loads.begin(),
        [] { return thread_priority::niceness(); },
        [&](int value) { load_niceness = value; });
    TRY_ASSERT_TRUE(load_niceness.has_value());
    // A load runs at the UI's niceness plus the background step, capped at 19, the highest value
    // Linux has. A run started at 19 therefore stays at 19.
    EXPECT_EQ(*load_niceness, std::min(ui_niceness + thread_priority::BACKGROUND_NICENESS, 19));
    // Lowering the priority touches the worker's thread alone; the UI thread keeps its own.
    EXPECT_EQ(thread_priority::niceness(), ui_niceness);
}

TEST_F(PageTest, LoadFinishingAfterItsScreenWasReplacedTouchesNothing)
{
    auto page = make_page();
    auto screen = std::make_unique<QWidget>();
    LoadSequence loads;
    std::promise<void> release;
    // Shared because the work has to be copyable and a plain future can only be moved.
    auto gate = release.get_future().share();
    std::atomic<bool> finished { false };
    bool applied = false;
    run_worker(
        *page,
        screen.get(),
        loads,
        loads.begin(),
        [gate, &finished] {
            gate.wait();
            finished = true;
            return 1;
        },
        [&applied](int) { applied = true; });
    screen.reset(); // the screen is replaced while its load still runs
    release.set_value();
    TRY_EXPECT_TRUE(finished.load());
    // The worker posts its result before it finishes; delivering what is posted runs that result.
    worker_pool().waitForDone();
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(applied);
    // A dropped result is no failure, so the user is told nothing either.
    EXPECT_TRUE(page->snack_text().isEmpty());
}

// The first load is held at the gate while a second one begins and is applied. When the first
// finishes at last, its value 1 is dropped and the list still holds just 2. The pool has to offer
// a second thread, since the first load occupies one until the gate opens.
TEST_F(PageTest, OnlyTheNewestLoadIsApplied)
{
    auto page = make_page();
    QWidget screen;
    LoadSequence loads;
    std::promise<void> release_first;
    auto gate = release_first.get_future().share();
    std::vector<int> applied;
    run_worker(
        *page,
        &screen,
        loads,
        loads.begin(),
        [gate] {
            gate.wait();
            return 1;
        },
        [&applied](int value) { applied.push_back(value); });
    run_worker(
        *page, &screen, loads, loads.begin(), [] { return 2; }, [&applied](int value) { applied.push_back(value); });
    TRY_EXPECT_EQ(applied.size(), std::size_t { 1 });
    release_first.set_value();
    worker_pool().waitForDone();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(applied, std::vector<int> { 2 });
}

TEST_F(PageTest, WorkerErrorReachesTheSnackBarOnly)
{
    auto page = make_page();
    QWidget screen;
    LoadSequence loads;
    // The work below names its return type because a lambda that just throws would be deduced as
    // void, while the apply expects an int.
    bool applied = false;
    run_worker(
        *page,
        &screen,
        loads,
        loads.begin(),
        []() -> int { throw ValueError("No se pudo leer la base de datos"); },
        [&applied](int) { applied = true; });
    TRY_EXPECT_EQ(page->snack_text(), QStringLiteral("No se pudo leer la base de datos"));
    EXPECT_FALSE(applied);
}

/// A dialog whose "Guardar" runs `work` through `run_action` with `hook`; the apply closes the dialog.
class ActionWithHook : public PageTest
{
protected:
    // The button's own handler is empty, since `press` calls run_action with this button as
    // trigger. The window is shown so that dialog and button behave as on a real screen.
    ActionWithHook()
    {
        dialog = new PageDialog(QStringLiteral("Cliente"), nullptr, page->palette());
        save = qobject_cast<QPushButton*>(dialog->add_action(
            QStringLiteral("Guardar"), [] {}, true));
        page->open_dialog(dialog);
        page->window()->show();
        // The original buffer was saved in `was` by its member initializer, which has run by now.
        std::cout.rdbuf(console.rdbuf());
    }
    ~ActionWithHook() override
    {
        // Put back before the members are destroyed; std::cout would otherwise keep writing to the
        // buffer of a dead stream.
        std::cout.rdbuf(was);
    }

    // Starts the action and waits until the button is free again, or gone because the apply closed
    // its dialog. On return the outcome has been told or applied, so callers can check it straight
    // away.
    void press(std::function<int()> work, FailureHook hook)
    {
        ASSERT_TRUE(run_action(
            *page,
            dialog,
            save.data(),
            std::move(work),
            [this](int value) {
                applied = value;
                page->close_dialog(dialog);
            },
            std::move(hook)));
        TRY_EXPECT_TRUE(save.isNull() || !action_busy(save));
        QCoreApplication::processEvents();
    }

    // The base class is complete when members are initialized, so make_page can already use its
    // data folder.
    std::unique_ptr<Page> page = make_page();
    QPointer<PageDialog> dialog;
    QPointer<QPushButton> save;
    // Stays empty unless the apply runs, which tells "not applied" from any value it could
    // deliver.
    std::optional<int> applied;
    std::ostringstream console;
    std::streambuf* was = std::cout.rdbuf();
};

// The snack bar gets the prefix followed by the sentence; the console gets its own prefix, the
// same sentence and a line break. The dialog and its button are left ready for another try.
TEST_F(ActionWithHook, AFailedWorkKeepsTheDialogOpenAndTellsTheChosenMessageAndConsoleLine)
{
    press([]() -> int { throw ValueError("El teléfono ya está registrado"); },
        { .where = "save customer", .prefix = QStringLiteral("No se pudo guardar: "), .console = "Error: " });
    EXPECT_FALSE(applied);
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->is_open());
    EXPECT_TRUE(save->isEnabled());
    EXPECT_EQ(page->snack_text(), QStringLiteral("No se pudo guardar: El teléfono ya está registrado"));
    EXPECT_EQ(console.str(), "Error: El teléfono ya está registrado\n");
}

TEST_F(ActionWithHook, WithoutPrefixOrConsoleTheSentenceAloneIsShownAndNothingWritten)
{
    press([]() -> int { throw ValueError("No se pudo borrar"); }, { .where = "delete customer" });
    EXPECT_TRUE(dialog->is_open());
    EXPECT_EQ(page->snack_text(), QStringLiteral("No se pudo borrar"));
    EXPECT_TRUE(console.str().empty());
}

TEST_F(ActionWithHook, TheHandlerTellsTheFailuresItTakesAndLeavesTheRestToTheHook)
{
    std::vector<std::string> handled;
    // Returning true means the failure is dealt with, and the hook then shows and prints nothing.
    // Returning false hands it on, as the ValueError below shows with both its message and its
    // console line.
    const auto handle = [&handled](const ActionFailure& failure) {
        if (!failure.is<LookupError>()) {
            return false;
        }
        handled.push_back(failure.text());
        return true;
    };
    press([]() -> int { throw LookupError("El cliente ya no existe"); }, { .console = "Error: ", .handle = handle });
    EXPECT_EQ(handled, std::vector<std::string> { "El cliente ya no existe" });
    EXPECT_TRUE(page->snack_text().isEmpty());
    EXPECT_TRUE(console.str().empty());

    press([]() -> int { throw ValueError("Importe inválido"); }, { .console = "Error: ", .handle = handle });
    EXPECT_EQ(handled.size(), std::size_t { 1 });
    EXPECT_EQ(page->snack_text(), QStringLiteral("Importe inválido"));
    EXPECT_EQ(console.str(), "Error: Importe inválido\n");
    EXPECT_TRUE(dialog->is_open());
}

// `unlogged` picks the failures that are told but kept out of the log, here a record that no
// longer exists. Setting `show` to false keeps the snack bar empty, and `console_stream` sends the
// line to the given stream instead of std::cout.
TEST_F(ActionWithHook, ARefusalIsToldUnloggedAndAQuietHookWritesItsLineWhereItIsTold)
{
    ui::testing::ScopedLogCapture log("ui.failure");
    std::ostringstream errors;
    const FailureHook hook {
        .where = "reseller write", .console_stream = &errors, .show = false, .unlogged = failure_is<LookupError>
    };
    press([]() -> int { throw LookupError("El revendedor ya no existe"); }, hook);
    EXPECT_TRUE(log.capture->messages().empty());
    press([]() -> int { throw ValueError("Monto inválido"); }, hook);
    ASSERT_EQ(log.capture->messages().size(), std::size_t { 1 });
    EXPECT_NE(log.capture->messages().front().find("reseller write failed: "), std::string::npos);
    // Both failures are written, the refusal too: `unlogged` affects the log and nothing else.
    // With no console prefix set, the bare sentence is the line.
    EXPECT_EQ(errors.str(), "El revendedor ya no existe\nMonto inválido\n");
    EXPECT_TRUE(console.str().empty());
    EXPECT_TRUE(page->snack_text().isEmpty());
    EXPECT_TRUE(dialog->is_open());
}

TEST_F(ActionWithHook, AFailureWhoseScreenWentAwayBeforeItsReplyIsStillLoggedUnlessItIsARefusal)
{
    // The owner left the screen while the save was in flight: nobody is told, but the log must still name
    // the failure, and a record gone meanwhile stays a refusal, not a fault.
    ui::testing::ScopedLogCapture log("ui.failure");
    // Starts an action whose work waits, deletes its screen, and then lets the work fail, so the
    // failure is certain to come after the screen has gone.
    const auto leave_during = [this](std::function<int()> fail, FailureHook hook) {
        auto* screen = new QObject;
        // A child of the dialog and not of `screen`, so the trigger outlives the screen and the
        // screen's absence alone is tested.
        auto* trigger = new QPushButton(QStringLiteral("Guardar"), dialog);
        std::promise<void> left;
        std::shared_future<void> has_left = left.get_future().share();
        ASSERT_TRUE(run_action(
            *page,
            screen,
            trigger,
            [has_left, fail = std::move(fail)] {
                has_left.wait();
                return fail();
            },
            [](int) {},
            std::move(hook)));
        delete screen;
        left.set_value();
    };
    // Atomic because, with the screen gone, the predicate may be called from the worker's thread.
    std::atomic<bool> picked = false;
    leave_during([]() -> int { throw LookupError("El cliente ya no existe"); },
        { .where = "save customer", .unlogged = [&picked](const ActionFailure& failure) {
             picked = true;
             return failure.is<LookupError>();
         } });
    // Waits until the predicate has been asked. An empty log checked any earlier could just mean
    // that the failure had not arrived yet.
    TRY_ASSERT_TRUE(picked.load());
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.capture->messages().empty());

    leave_during([]() -> int { throw ValueError("database or disk is full"); },
        { .where = "save customer", .console = "Error: ", .unlogged = failure_is<LookupError> });
    // The single message belongs to the second failure; the refusal before it added none.
    TRY_ASSERT_EQ(log.capture->messages().size(), std::size_t { 1 });
    EXPECT_NE(log.capture->messages().front().find("save customer failed: "), std::string::npos);
    // The hook does name a console prefix, yet with its screen gone the failure is neither printed
    // nor shown.
    EXPECT_TRUE(console.str().empty());
    EXPECT_TRUE(page->snack_text().isEmpty());
}

TEST_F(ActionWithHook, ASucceededWorkIsAppliedAndTheHookStaysSilent)
{
    bool asked = false;
    // The handler's return value is the assignment itself, so it would both record the call and
    // claim the failure. After a success it must not be asked at all.
    press(
        [] { return 7; }, { .console = "Error: ", .handle = [&asked](const ActionFailure&) { return asked = true; } });
    EXPECT_EQ(applied, 7);
    EXPECT_FALSE(asked);
    // Either form is right: the closed dialog may or may not have been deleted yet, depending on
    // which events have been processed.
    EXPECT_TRUE(dialog.isNull() || !dialog->is_open());
    EXPECT_TRUE(page->snack_text().isEmpty());
    EXPECT_TRUE(console.str().empty());
}

/// A screen whose loads run through `run_worker` with a failure hook; `load` starts one.
class LoadWithHook : public PageTest
{
protected:
    LoadWithHook()
    {
        std::cout.rdbuf(console.rdbuf());
    }
    ~LoadWithHook() override
    {
        // Restores the real buffer while `console` still exists, as std::cout must not outlive the
        // stream buffer it writes to.
        std::cout.rdbuf(was);
    }

    // All loads of a test share one sequence, so starting a second makes the first stale. `on` is
    // the object whose deletion stands for leaving the screen.
    void load(QObject* on, std::function<int()> work, FailureHook hook)
    {
        run_worker(
            *page,
            on,
            loads,
            loads.begin(),
            std::move(work),
            [this](int value) { applied.push_back(value); },
            std::move(hook));
    }

    std::unique_ptr<Page> page = make_page();
    QWidget screen;
    LoadSequence loads;
    // A list instead of a single value, so that a result applied twice or in the wrong order would
    // show.
    std::vector<int> applied;
    std::ostringstream console;
    std::streambuf* was = std::cout.rdbuf();
};

TEST_F(LoadWithHook, AFailedLoadIsToldByItsHookAndItsApplyDoesNotRun)
{
    ui::testing::ScopedLogCapture log("ui.failure");
    bool settled = false;
    load(&screen,
        []() -> int { throw ValueError("database disk image is malformed"); },
        { .where = "cash summary",
            .prefix = QStringLiteral("No se pudo calcular: "),
            .console = "Error: ",
            .color = "#ff0000",
            .handle = [&settled](const ActionFailure&) {
                // The handler does its own step and returns false, so the hook goes on to show,
                // print and log the failure as well.
                settled = true;
                return false;
            } });
    TRY_ASSERT_TRUE(!page->snack_text().isEmpty());
    EXPECT_TRUE(settled);
    // Asked of owner_message instead of written out, so the test checks how the message is put
    // together and not the wording chosen for this error.
    const std::string sentence = owner_message(ValueError("database disk image is malformed"));
    EXPECT_EQ(page->snack_text(), QStringLiteral("No se pudo calcular: ") + QString::fromStdString(sentence));
    EXPECT_EQ(console.str(), "Error: " + sentence + "\n");
    ASSERT_EQ(log.capture->messages().size(), std::size_t { 1 });
    EXPECT_NE(log.capture->messages().front().find("cash summary failed: "), std::string::npos);
    EXPECT_TRUE(applied.empty());

    // A load that succeeds afterwards is applied and adds nothing to the console, which still
    // holds the one line from the failure.
    load(&screen, [] { return 3; }, { .where = "cash summary", .console = "Error: " });
    TRY_EXPECT_EQ(applied, std::vector<int> { 3 });
    EXPECT_EQ(console.str(), "Error: " + sentence + "\n");
}

TEST_F(LoadWithHook, AStaleLoadsFailureIsNotShownButStillLogged)
{
    ui::testing::ScopedLogCapture log("ui.failure");
    std::promise<void> release;
    auto gate = release.get_future().share();
    // Held at the gate until the second load has been applied, so by the time it throws it is no
    // longer the newest.
    load(&screen,
        [gate]() -> int {
            gate.wait();
            throw ValueError("Sin conexión");
        },
        { .where = "documents", .console = "Error: " });
    load(&screen, [] { return 2; }, { .where = "documents", .console = "Error: " });
    TRY_ASSERT_EQ(applied, std::vector<int> { 2 });
    release.set_value();
    // The log is the sign that the stale failure has been handled. Events are processed after it,
    // so a message wrongly sent to the user would have arrived before the checks that follow.
    TRY_ASSERT_EQ(log.capture->messages().size(), std::size_t { 1 });
    EXPECT_NE(log.capture->messages().front().find("documents failed: "), std::string::npos);
    QCoreApplication::processEvents();
    EXPECT_TRUE(page->snack_text().isEmpty());
    EXPECT_TRUE(console.str().empty());
    EXPECT_EQ(applied, std::vector<int> { 2 });
}

TEST_F(LoadWithHook, AFailureWhoseScreenIsGoneIsStillLoggedUnlessItIsARefusal)
{
    ui::testing::ScopedLogCapture log("ui.failure");
    // Holds the work back until its screen object is deleted, then lets it fail. The load has no
    // trigger, so that object is all that ties it to a screen.
    const auto leave_during = [this](std::function<int()> fail, FailureHook hook) {
        auto* gone = new QObject;
        std::promise<void> left;
        std::shared_future<void> has_left = left.get_future().share();
        load(
            gone,
            [has_left, fail = std::move(fail)] {
                has_left.wait();
                return fail();
            },
            std::move(hook));
        delete gone;
        left.set_value();
    };
    leave_during([]() -> int { throw LookupError("La factura ya no existe"); },
        { .where = "documents", .unlogged = failure_is<LookupError> });
    leave_during([]() -> int { throw ValueError("database or disk is full"); },
        { .where = "documents", .console = "Error: ", .unlogged = failure_is<LookupError> });
    TRY_ASSERT_EQ(log.capture->messages().size(), std::size_t { 1 });
    EXPECT_NE(log.capture->messages().front().find("documents failed: "), std::string::npos);
    // Both loads may still be finishing when the first message appears. Draining the pool and
    // checking the count again shows that the refusal does not add a second message late.
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(log.capture->messages().size(), std::size_t { 1 });
    EXPECT_TRUE(page->snack_text().isEmpty());
    EXPECT_TRUE(console.str().empty());
    EXPECT_TRUE(applied.empty());
}

// The hook made by reported_failure runs the given step and then reports the error as an unhandled
// one: shown in the snack bar and logged under "ui.page". Nothing goes to "ui.failure", which the
// last check confirms.
TEST_F(LoadWithHook, AReportedFailureRunsItsFirstStepAndIsThenReportedAsALoadWithoutAHook)
{
    ui::testing::ScopedLogCapture failures("ui.failure");
    ui::testing::ScopedLogCapture unhandled("ui.page");
    std::vector<std::string> first;
    const auto note = [&first](const ActionFailure& failure) { first.push_back(failure.text()); };
    load(
        &screen, []() -> int { throw ValueError("Sin conexión"); }, reported_failure(*page, note));
    TRY_ASSERT_EQ(page->snack_text(), QStringLiteral("Sin conexión"));
    EXPECT_EQ(first, std::vector<std::string> { "Sin conexión" });
    ASSERT_EQ(unhandled.capture->messages().size(), std::size_t { 1 });
    EXPECT_NE(unhandled.capture->messages().front().find("Unhandled error in screen load"), std::string::npos);

    // Its screen gone first: as a load without a hook, nothing runs and nothing is logged.
    auto* gone = new QObject;
    std::promise<void> left;
    std::shared_future<void> has_left = left.get_future().share();
    load(
        gone,
        [has_left]() -> int {
            has_left.wait();
            throw ValueError("database or disk is full");
        },
        reported_failure(*page, note));
    delete gone;
    left.set_value();
    // The worker has to be finished and its reply delivered first; the unchanged counts below
    // would prove nothing while the failure was still on its way.
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(first.size(), std::size_t { 1 });
    EXPECT_EQ(unhandled.capture->messages().size(), std::size_t { 1 });
    EXPECT_TRUE(failures.capture->messages().empty());
}

// The wrapped handler passes its argument on and catches what it throws. A slot needs this because
// Qt does not support exceptions that leave a slot through the event loop.
TEST_F(PageTest, GuardedSlotReportsInsteadOfThrowing)
{
    auto page = make_page();
    auto slot = guarded(*page, [](int value) {
        if (value > 0) {
            throw ValueError("Valor fuera de rango");
        }
    });
    slot(0);
    EXPECT_TRUE(page->snack_text().isEmpty());
    slot(5);
    EXPECT_EQ(page->snack_text(), QStringLiteral("Valor fuera de rango"));
}

// Runs the handler directly on the calling thread and returns whether it succeeded, so the caller
// can stop after a failure that has already been told. The results can therefore be checked
// without waiting.
TEST_F(PageTest, AHandlersFailureIsToldByItsHookOrReportedAndTheHandlerLearnsIt)
{
    auto page = make_page();
    ui::testing::ScopedLogCapture log("ui.failure");
    const FailureHook hook { .where = "save settings", .prefix = QStringLiteral("No se pudo guardar: ") };
    EXPECT_TRUE(try_told(*page, hook, [] {}));
    EXPECT_TRUE(page->snack_text().isEmpty());
    EXPECT_FALSE(try_told(*page, hook, [] { throw OSError("database or disk is full"); }));
    EXPECT_EQ(page->snack_text(),
        QStringLiteral("No se pudo guardar: ")
            + QString::fromStdString(owner_message(OSError("database or disk is full"))));
    ASSERT_EQ(log.capture->messages().size(), std::size_t { 1 });
    EXPECT_NE(log.capture->messages().front().find("save settings failed: "), std::string::npos);

    // Told in its own words, logged nowhere.
    EXPECT_FALSE(try_told(*page, { .unlogged = every_failure }, [] { throw ValueError("Fecha inválida"); }));
    EXPECT_EQ(page->snack_text(), QStringLiteral("Fecha inválida"));
    EXPECT_EQ(log.capture->messages().size(), std::size_t { 1 });

    // Takes a short name of the task in place of a hook; the sentence is shown with no prefix, and
    // the return value has the same meaning as for try_told.
    EXPECT_FALSE(try_reported(*page, "local identifier", [] { throw ValueError("Identificador inválido"); }));
    EXPECT_EQ(page->snack_text(), QStringLiteral("Identificador inválido"));
    EXPECT_TRUE(try_reported(*page, "local identifier", [] {}));
}

} // namespace
} // namespace qor::ui
