/*
 * Checks the intake screen from its input rules to what a save leaves behind. The first tests call
 * the lock-text and amount functions directly; the rest drive the built widgets by object name,
 * over a database in a temporary folder and a spooler that records its jobs. A test opens the
 * screen before it uses the lookup helpers, fills the form, presses save and waits, then reads the
 * outcome from fresh database sessions, the snack text, the result dialog and the recorded jobs.
 * Saving runs on a worker and its result is applied through the event loop, so checks of that
 * result come after a wait.
 */
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/business/gallery.hpp"
#include "core/business/intake.hpp"
#include "core/hardware/printer_manager.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/platform/spooler.hpp"
#include "core/support/uuid.hpp"
#include "testing/images.hpp"
#include "testing/present.hpp"
#include "testing/temp_dir.hpp"
#include "ui/dashboard_view.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/readable.hpp"
#include "ui/views/recepcion/recepcion_view.hpp"
#include "ui/wait.hpp"
#include "ui/wheel.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

namespace fs = std::filesystem;
using business::parse_intake_amount;
using persistence::ClientAccountMovementDB;
using persistence::ClienteDB;
using persistence::col;
using persistence::EquipoDB;
using persistence::EquipoFotoDB;

// ---------------------------------------------------------------------------------------------------------
// Pure rules of the form

TEST(IntakeLockText, EveryMode)
{
    // Each row carries both a pattern and a code, so it also shows which of the two the mode
    // leaves out of the text.
    struct Case
    {
        std::string mode;
        std::vector<int> pattern;
        std::string code;
        std::string text;
    };
    // The label stays when a PIN has no code, while an empty pattern has a wording of its own.
    // Codes are not trimmed: " a b " gives two blanks after "Pass:", one from the separator and
    // one from the code. "Ninguno" drops both the points 1, 2 and the code 1234.
    for (const Case& c : std::vector<Case> {
             { "Patrón", { 3, 1, 9 }, "ignored", "Patrón: 3-1-9" },
             { "Patrón", {}, "ignored", "Sin Patrón" },
             { "PIN", { 1 }, "", "PIN: " },
             { "Pass", {}, " a b ", "Pass:  a b " },
             { "Ninguno", { 1, 2 }, "1234", "Sin Bloqueo" },
         }) {
        EXPECT_EQ(compose_lock_text(c.mode, c.pattern, c.code), c.text) << c.mode;
    }
}

TEST(IntakeAmounts, OnlyFiniteDecimalsWithinBounds)
{
    // An empty field means zero, but a field holding a single blank is refused below, although
    // blanks around a number are accepted.
    EXPECT_EQ(parse_intake_amount(""), 0.0);
    EXPECT_EQ(parse_intake_amount(" 150.5 "), 150.5);
    EXPECT_EQ(parse_intake_amount("-2"), -2.0);
    EXPECT_EQ(parse_intake_amount("1e3"), 1000.0);
    // The refusals have different grounds: 1e999 overflows a double, 2e15 is finite but beyond the
    // accepted bound, a comma is taken neither as a thousands nor as a decimal separator, and
    // hexadecimal is not read.
    for (const char* bad : { "nan", "inf", "-Infinity", "1e999", "2e15", "1,000", "$5", "5,5", " ", "0x10" }) {
        EXPECT_FALSE(parse_intake_amount(bad).has_value()) << bad;
    }
}

// ---------------------------------------------------------------------------------------------------------
// The screen over a real database, gallery folder and recording spooler

class RecepcionTest : public ::testing::Test
{
protected:
    RecepcionTest()
        : env("QOR_RARORIVE_DATA_DIR", data.path().string())
        , db(std::make_shared<persistence::Database>(
              (data.path() / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>()))
        , spooler(std::make_shared<platform::RecordingSpooler>())
        , installed(spooler)
        , page(data.path() / "client_storage.json")
    {
        // The schema is set up before the user is requested, and whatever init_db reports goes to
        // a local stream that nobody reads.
        std::ostringstream out;
        db->init_db(out);
        user = db->get_or_create_local_user();
        // The page needs its database before a screen is built; the last test shows the route
        // throwing without one.
        page.qor_database = db;
        page.window()->resize(1280, 860);
        write(png, qor::testing::encode_image(qor::testing::solid(40, 30, Qt::red), "PNG"));
        // JPEG has no alpha channel, so this picture is made in an opaque format.
        write(jpeg, qor::testing::encode_image(qor::testing::solid(30, 40, Qt::blue, QImage::Format_RGB32), "JPEG"));
        // Has a picture's extension but plain text inside: the form accepts it as a pending photo,
        // and only the save finds out that it is no image.
        write(fake, "no soy una foto");
    }
    ~RecepcionTest() override
    {
        // The order matters. A save still running uses the database and the page, so the pool is
        // drained before the members go; the events it posted are then delivered while the page
        // still exists. The translation source lives outside the fixture and is reset so that a
        // test in English does not affect the next one.
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
        set_translation_source(nullptr, nullptr);
    }

    // Creates the missing folders first, and writes in binary so that image bytes are not changed
    // by newline translation. The temporary stream closes at the end of the statement, so the file
    // is complete on return.
    static void write(const fs::path& path, const std::string& bytes)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // Builds the screen and remembers it in `view`, which find() searches, so this must run before
    // any helper that looks up a widget. The preferences, such as language or currency symbol,
    // have to be set earlier to show in the texts built here. After page.clear() the pointer must
    // not be used until open() has run again.
    QWidget* open()
    {
        view = RecepcionView(page, user);
        page.add(view);
        return view;
    }

    // Searches the whole tree below the view and matches the type as well as the name: a widget of
    // another class under the same name gives null, which is passed to present() together with the
    // name. The default type suits the single-line fields.
    template <class T = QLineEdit> T* find(const char* name)
    {
        auto* found = view->findChild<T*>(QString::fromLatin1(name));
        return qor::testing::present(found, name);
    }

    // Replaces the whole content rather than adding to it. setText emits textChanged but not
    // textEdited, so a handler tied to the latter would not run.
    void type(const char* name, const QString& text)
    {
        find(name)->setText(text);
    }

    void type_multi(const char* name, const QString& text)
    {
        find<QPlainTextEdit>(name)->setPlainText(text);
    }

    // Fills just the three fields without which the save is refused; the others keep their
    // defaults or what the test typed.
    void fill_required()
    {
        type("txt_cliente", QStringLiteral("María Pérez"));
        type("txt_marca", QStringLiteral("Samsung"));
        type_multi("txt_falla", QStringLiteral("No enciende"));
    }

    // Clicks instead of calling setChecked, so that handlers of the clicked signal run as they do
    // for a user.
    void choose_mode(const char* radio)
    {
        find<QRadioButton>(radio)->click();
    }

    // Points run from 1 to 9. The composed name is a temporary that lives until the end of the
    // statement, so the pointer from c_str() stays valid during the lookup.
    void touch(int point)
    {
        find<QPushButton>(("pattern_point_" + std::to_string(point)).c_str())->click();
    }

    // The answer has to be queued before the click that opens the file choice. The photos are
    // taken in later, so callers wait on counter() rather than reading it once.
    void pick(QStringList files)
    {
        page.set_next_file_answer(std::move(files));
        find<QToolButton>("gallery_add")->click();
    }

    QString counter()
    {
        return find<QLabel>("gallery_counter")->text();
    }

    // Gives the first matching dialog in the overlay, or null when there is none, which is how
    // tests recognise a save that was refused. Tests that save repeatedly clear the overlay in
    // between, or they could find the dialog of an earlier save.
    PageDialog* result_dialog()
    {
        for (QWidget* control : page.overlay()) {
            auto* dialog = qobject_cast<PageDialog*>(control);
            if (dialog != nullptr && dialog->objectName() == QStringLiteral("intake_result_dialog")) {
                return dialog;
            }
        }
        return nullptr;
    }

    /// Presses save and waits until the save has been applied (the button is enabled again).
    void save()
    {
        // The button is enabled again after a refused save as well as after a stored one, so
        // returning from here says nothing about success; callers check the rows, the snack or the
        // dialog.
        auto* button = find<QPushButton>("btn_save");
        button->click();
        TRY_ASSERT_TRUE(button->isEnabled());
    }

    // Uses a new session on each call, so it sees what the worker has committed. The query sets no
    // order: tests index the result only when it holds one row, and otherwise search it.
    std::vector<std::shared_ptr<EquipoDB>> repairs()
    {
        auto s = db->SessionLocal();
        return s.query<EquipoDB>().all();
    }

    // Counts every row of the table, customers marked as deleted included.
    std::int64_t customers()
    {
        auto s = db->SessionLocal();
        return s.query<ClienteDB>().count();
    }

    // Members are built in this order, whatever the initializer list says. The folder comes first
    // because the database, the page's storage and the photo paths lie in it, and the spooler
    // precedes the object that installs it. Destruction runs in reverse, so the folder goes last.
    qor::testing::TempDir data;
    qor::testing::ScopedEnv env;
    std::shared_ptr<persistence::Database> db;
    std::shared_ptr<platform::RecordingSpooler> spooler;
    platform::ScopedSpooler installed;
    Page page;
    UserData user;
    QWidget* view = nullptr;
    fs::path png = data.path() / "picked" / "front.png";
    fs::path jpeg = data.path() / "picked" / "back.jpg";
    fs::path fake = data.path() / "picked" / "fake.png";
};

TEST_F(RecepcionTest, BuiltFormAndItsDefaults)
{
    // Set before open(), since the labels checked below are built with this symbol.
    page.client_storage().set("cfg_currency_symbol", "R$");
    open();
    EXPECT_EQ(counter(), QStringLiteral("0/4 fotos"));
    EXPECT_NE(view->findChild<QWidget*>(QStringLiteral("gallery_placeholder")), nullptr);
    EXPECT_NE(view->findChild<QWidget*>(QStringLiteral("pattern_grid")), nullptr);
    EXPECT_TRUE(find<QRadioButton>("radio_patron")->isChecked());
    EXPECT_EQ(find<QComboBox>("dd_condicion")->currentData().toString(), QStringLiteral("Bueno"));
    EXPECT_EQ(find<QComboBox>("dd_condicion")->count(), 5);
    EXPECT_EQ(find("txt_garantia")->text(), QStringLiteral("30"));
    EXPECT_EQ(find("txt_precio")->text(), QStringLiteral("0"));
    EXPECT_EQ(find("txt_abono")->text(), QStringLiteral("0"));
    EXPECT_TRUE(find("txt_fecha")->isReadOnly());
    EXPECT_EQ(find("txt_fecha")->text(), QDate::currentDate().toString(QStringLiteral("dd/MM/yyyy")));
    QStringList labels;
    for (auto* label : view->findChildren<QLabel*>()) {
        labels << label->text();
    }
    EXPECT_TRUE(labels.contains(QStringLiteral("Presupuesto (R$)")));
    EXPECT_TRUE(labels.contains(QStringLiteral("Abono (R$)")));
    // count() compares whole strings, so "Presupuesto (R$)" does not add to it; at least two
    // labels must consist of the symbol alone.
    EXPECT_GE(labels.count(QStringLiteral("R$")), 2);
}

TEST_F(RecepcionTest, ScrollingPastConditionKeepsItUntilTheOwnerPicksIt)
{
    open();
    // A low window leaves the form taller than its viewport, so there is something to scroll.
    page.window()->resize(1024, 480);
    page.window()->show();
    page.window()->activateWindow();
    // Keyboard focus reaches a widget only in an active window, and the second half of the test
    // depends on hasFocus().
    ASSERT_TRUE(QTest::qWaitForWindowActive(page.window()));
    auto* condicion = find<QComboBox>("dd_condicion");
    ASSERT_EQ(condicion->currentText(), QStringLiteral("Bueno"));

    // Without focus, the wheel over the drop-down must move the form and leave the value alone.
    // Both are checked, because an event that was simply swallowed would keep the value too.
    const int scrolled = scroll_position_around(condicion);
    wheel_down_over(condicion);
    EXPECT_EQ(condicion->currentText(), QStringLiteral("Bueno"));
    EXPECT_GT(scroll_position_around(condicion), scrolled);

    // Once focused, the same wheel step goes to the drop-down and moves it one entry on, from
    // "Bueno" to "Rayado".
    condicion->setFocus(Qt::TabFocusReason);
    TRY_ASSERT_TRUE(condicion->hasFocus());
    wheel_down_over(condicion);
    EXPECT_EQ(condicion->currentText(), QStringLiteral("Rayado"));
}

TEST_F(RecepcionTest, RequiredFieldsAreCheckedBeforeAnyWork)
{
    open();
    type("txt_telefono", QStringLiteral("555 0101"));
    // Clicked directly, without the waiting helper: the refusal happens within the click, so the
    // snack is there at once and the button is still enabled.
    find<QPushButton>("btn_save")->click();
    EXPECT_EQ(page.snack_text(), QStringLiteral("⚠️ Faltan datos obligatorios"));
    EXPECT_TRUE(find<QPushButton>("btn_save")->isEnabled());
    EXPECT_TRUE(repairs().empty());

    // Blanks count as filled and are stored as typed.
    type("txt_cliente", QStringLiteral("  "));
    type("txt_marca", QStringLiteral(" "));
    type_multi("txt_falla", QStringLiteral(" "));
    save();
    ASSERT_EQ(repairs().size(), 1U);
    EXPECT_EQ(repairs()[0]->nombreCliente, "  ");
}

TEST_F(RecepcionTest, FullIntakeStoresRepairLedgerPhotosAndPrintsTheTicket)
{
    {
        auto s = db->SessionLocal();
        // `user` was loaded in the constructor, before this change, so the store details expected
        // on the ticket show that the row is read again afterwards.
        auto stored_user = s.get<persistence::User>(*user.id);
        stored_user->store_name = "Rarorive Tech";
        stored_user->store_address = "Calle 8";
        stored_user->store_phone = "809-555-0000";
        s.commit();
    }
    page.client_storage().set("selected_printer", "Recording Printer");
    open();
    fill_required();
    type("txt_telefono", QStringLiteral("(809) 555-0101"));
    type("txt_modelo", QStringLiteral("A10"));
    type("txt_serial", QStringLiteral("IMEI-1"));
    type_multi("txt_notas", QStringLiteral("Con cargador"));
    type("txt_precio", QStringLiteral("150.5"));
    type("txt_abono", QStringLiteral("50"));
    // Zero is a value of its own here: it must be stored as 0 and not replaced by the default of
    // 30 days.
    type("txt_garantia", QStringLiteral("0"));
    find<QComboBox>("dd_condicion")->setCurrentIndex(2);
    touch(1);
    touch(5);
    touch(5); // a point counts once
    touch(9);
    EXPECT_TRUE(find<QPushButton>("pattern_point_5")->property("marked").toBool());
    // The text file sits between the two pictures on purpose. All three count as pending, giving
    // 3/4, but the save skips the middle one, and the JPEG then takes position 1 with no gap left
    // in the numbering.
    pick({ QString::fromStdString(png.string()),
        QString::fromStdString(fake.string()),
        QString::fromStdString(jpeg.string()) });
    TRY_ASSERT_EQ(counter(), QStringLiteral("3/4 fotos"));

    auto* button = find<QPushButton>("btn_save");
    button->click();
    // Read before the event loop runs again, so the result of the worker cannot have been applied
    // yet.
    EXPECT_FALSE(button->isEnabled()); // guarded while the worker saves
    TRY_ASSERT_TRUE(button->isEnabled());

    // The repair and its new customer.
    const auto stored = repairs();
    ASSERT_EQ(stored.size(), 1U);
    const EquipoDB& repair = *stored[0];
    // The touches were 1, 5, 5, 9; the repeated 5 leaves no trace in the stored order.
    EXPECT_EQ(repair.password, "Patrón: 1-5-9");
    EXPECT_EQ(repair.estado, "Recibido");
    EXPECT_EQ(repair.condicion, "Rayado");
    EXPECT_EQ(repair.nombreCliente, "María Pérez");
    EXPECT_EQ(repair.telefonoCliente, "(809) 555-0101");
    EXPECT_EQ(repair.modelo, "A10");
    EXPECT_EQ(repair.serial, "IMEI-1");
    EXPECT_EQ(repair.notasTecnicas, "Con cargador");
    EXPECT_EQ(repair.precio, 150.5);
    EXPECT_EQ(repair.abono, 50.0);
    EXPECT_EQ(repair.diasGarantia, 0);
    EXPECT_EQ(repair.user_id, user.id);
    ASSERT_TRUE(repair.recibimiento.has_value());
    {
        // The form hands the lock over in clear; the file never holds it so.
        persistence::Connection raw(db->path());
        // Reads the column through a plain connection, because the mapped object above already
        // returns the lock in readable form. get_if gives null when the cell is not text, which
        // the assertion below catches.
        const auto rows = raw.rows("SELECT password FROM equipos WHERE id = ?", { repair.id });
        ASSERT_EQ(rows.size(), 1U);
        const auto* stored_lock = std::get_if<std::string>(&rows[0][0]);
        ASSERT_NE(stored_lock, nullptr);
        EXPECT_EQ(stored_lock->find("1-5-9"), std::string::npos);
    }
    {
        auto s = db->SessionLocal();
        const auto client = s.get<ClienteDB>(repair.clientId.value_or(""));
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->nombre, "María Pérez");
        // Only the digits of "(809) 555-0101" remain in this column, while the repair keeps the
        // phone as typed. Matching of customers relies on that form.
        EXPECT_EQ(client->normalizedPhone, "8095550101");
        EXPECT_EQ(client->direccion, "");

        // The ledger: charge and deposit in minor units.
        const auto movements = s.query<ClientAccountMovementDB>().order_by(col("type")).all();
        // Sorting by type puts CHARGE before PAYMENT, which makes the indexes below reliable.
        // Amounts are held in hundredths: 150.5 becomes 15050 and 50 becomes 5000.
        ASSERT_EQ(movements.size(), 2U);
        EXPECT_EQ(movements[0]->type, "CHARGE");
        EXPECT_EQ(movements[0]->amountMinor, 15050);
        EXPECT_EQ(movements[0]->description, "Reparación Samsung A10");
        EXPECT_EQ(movements[1]->type, "PAYMENT");
        EXPECT_EQ(movements[1]->amountMinor, 5000);
        EXPECT_EQ(movements[0]->clientId, client->id);
    }

    // The photos that are pictures, in order; the one that is not is reported and skipped.
    business::EquipmentGalleryService gallery(db->SessionLocal);
    const auto photos = gallery.list(repair.id);
    ASSERT_EQ(photos.size(), 2U);
    EXPECT_EQ(fs::path(photos[0].path).extension(), ".png");
    EXPECT_EQ(photos[1].position, 1);
    EXPECT_EQ(fs::path(photos[1].path).extension(), ".jpg");
    // The repair also carries the path of its first photo, so the two records have to agree.
    EXPECT_EQ(repair.localImagePath, photos[0].path);
    EXPECT_EQ(page.snack_text(),
        QStringLiteral("Equipo guardado; una foto no se agregó: El archivo seleccionado no es una imagen válida."));

    // The service order, byte for byte, on the chosen printer.
    const auto jobs = spooler->jobs();
    ASSERT_EQ(jobs.size(), 1U);
    EXPECT_EQ(jobs[0].printer, "Recording Printer");
    hardware::PrinterManager manager;
    // The expected bytes are rebuilt with the same builder from these values. The test never
    // stored any terms, so that entry has to equal the text the application supplies by itself;
    // changing that default means changing it here.
    const hardware::StoreInfo store_info { { "name", "Rarorive Tech" },
        { "address", "Calle 8" },
        { "phone", "809-555-0000" },
        { "terms", "Garantia limitada. No cubrimos humedad." } };
    const auto settings = manager.resolve_receipt_settings(store_info, "Recording Printer").first;
    EXPECT_EQ(jobs[0].data, manager._build_reception_content(repair, settings));
    // The ticket is in a single-byte encoding where "ó" is F3; in UTF-8 it would take two bytes
    // and this search would fail. The escape ends before the "n", which is not a hexadecimal
    // digit.
    EXPECT_NE(jobs[0].data.find("Patr\xF3n: 1-5-9"), std::string::npos);
    EXPECT_NE(jobs[0].data.find("Rarorive Tech"), std::string::npos);

    // The form is empty again but keeps the condition; the dialog confirms the lock.
    EXPECT_TRUE(find("txt_cliente")->text().isEmpty());
    EXPECT_TRUE(find<QPlainTextEdit>("txt_falla")->toPlainText().isEmpty());
    EXPECT_EQ(find("txt_precio")->text(), QStringLiteral("0"));
    EXPECT_EQ(find("txt_garantia")->text(), QStringLiteral("30"));
    EXPECT_EQ(find<QComboBox>("dd_condicion")->currentData().toString(), QStringLiteral("Rayado"));
    EXPECT_EQ(counter(), QStringLiteral("0/4 fotos"));
    EXPECT_FALSE(find<QPushButton>("pattern_point_5")->property("marked").toBool());
    PageDialog* dialog = result_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->is_open());
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("result_lock_text"))->text(),
        QStringLiteral("Seguridad: Patrón: 1-5-9"));
    dialog->findChild<QPushButton*>(QStringLiteral("intake_result_ok"))->click();
    EXPECT_FALSE(dialog->is_open());
}

TEST_F(RecepcionTest, CodeModesStoreOnlyWhatTheCurrentModeHolds)
{
    open();
    struct Case
    {
        // Clicked in turn; the last one decides what is stored.
        std::vector<const char*> radios;
        const char* code; // typed after the last choice; nullptr: nothing typed
        std::string stored;
    };
    for (const Case& c : std::vector<Case> {
             { { "radio_pin" }, "", "PIN: " },
             { { "radio_pin", "radio_pass" }, "abc", "Pass: abc" },
             { { "radio_pass", "radio_ninguno" }, nullptr, "Sin Bloqueo" },
             { { "radio_pass", "radio_patron" }, nullptr, "Sin Patrón" },
         }) {
        fill_required();
        for (const char* radio : c.radios) {
            // Whatever was typed under an earlier choice must not survive the switch.
            find("txt_password_input")->setText(QStringLiteral("9999"));
            choose_mode(radio);
        }
        // An empty code differs from null: it still checks that the switch emptied the field, and
        // then saves with nothing typed. Null is for the two modes whose text takes no code. In
        // the second row, "9999" is typed before each switch, yet only "abc" may reach the stored
        // lock.
        if (c.code != nullptr) {
            EXPECT_TRUE(find("txt_password_input")->text().isEmpty());
            find("txt_password_input")->setText(QString::fromUtf8(c.code));
        }
        save();
        ASSERT_FALSE(repairs().empty());
        // Repairs pile up over the loop and come back in no set order, so the lock is searched
        // among all of them. The four expected texts differ, so an earlier row cannot satisfy a
        // later one.
        std::vector<std::string> locks;
        for (const auto& repair : repairs()) {
            locks.push_back(repair->password.value_or("<none>"));
        }
        EXPECT_NE(std::find(locks.begin(), locks.end(), c.stored), locks.end()) << c.stored;
        EXPECT_TRUE(find<QRadioButton>("radio_patron")->isChecked()); // the form is reset to the pattern
        // Each save leaves its result dialog in the overlay; it is removed before the next round.
        page.clear_overlay();
    }
    EXPECT_EQ(repairs().size(), 4U);
}

TEST_F(RecepcionTest, RedrawnGridShowsThePointsKeptAndClearEmptiesThem)
{
    open();
    touch(2);
    touch(4);
    choose_mode("radio_pin");
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("password_label"))->text(), QStringLiteral("PIN Numérico"));
    choose_mode("radio_patron");
    // The buttons are looked up anew after the switch instead of being kept from before, since the
    // grid is redrawn. The marks must therefore come from the points the form remembers.
    EXPECT_TRUE(find<QPushButton>("pattern_point_2")->property("marked").toBool());
    EXPECT_TRUE(find<QPushButton>("pattern_point_4")->property("marked").toBool());
    EXPECT_FALSE(find<QPushButton>("pattern_point_1")->property("marked").toBool());

    find<QPushButton>("pattern_clear")->click();
    for (int point = 1; point <= 9; ++point) {
        EXPECT_FALSE(
            find<QPushButton>(("pattern_point_" + std::to_string(point)).c_str())->property("marked").toBool());
    }
    fill_required();
    save();
    ASSERT_EQ(repairs().size(), 1U);
    // Clearing must empty the remembered points too, not just the marks: if 2 and 4 survived, the
    // lock would read "Patrón: 2-4".
    EXPECT_EQ(repairs()[0]->password, "Sin Patrón");
}

TEST_F(RecepcionTest, PhoneDigitsMatchALiveCustomerAndLeaveItUnchanged)
{
    const auto add_customer = [this](const char* name, bool deleted) {
        auto s = db->SessionLocal();
        ClienteDB client;
        client.id = uuid::uuid4();
        client.set_nombre(std::string(name));
        client.set_telefono(std::string("809-555-7777"));
        client.isDeleted = deleted;
        // The id is copied before the client is moved into the session, because the moved-from
        // object can no longer be relied on for it.
        const std::string id = client.id;
        s.add(std::move(client));
        s.commit();
        return id;
    };
    // Has the same phone as the live customer and is added first, so a lookup that ignored the
    // deleted mark would have a wrong row to find.
    add_customer("Borrado", true);
    const std::string ana = add_customer("Ana", false);
    open();
    fill_required();
    // Written differently from the stored "809-555-7777", but both reduce to 8095557777.
    type("txt_telefono", QStringLiteral("(809) 555 7777"));
    save();
    ASSERT_EQ(repairs().size(), 1U);
    EXPECT_EQ(repairs()[0]->clientId, ana);
    // The repair keeps the name typed at the counter, while the matched customer keeps its own.
    // The count stays at 2: the deleted row and the live one.
    EXPECT_EQ(repairs()[0]->nombreCliente, "María Pérez");
    EXPECT_EQ(customers(), 2);
    auto s = db->SessionLocal();
    EXPECT_EQ(qor::testing::present(s.get<ClienteDB>(ana), "ClienteDB")->nombre, "Ana");

    // No digit at all never matches: a new customer each time.
    page.clear_overlay();
    fill_required();
    type("txt_telefono", QStringLiteral("sin teléfono"));
    save();
    EXPECT_EQ(customers(), 3);
}

TEST_F(RecepcionTest, RefusedNumbersStoreNothingAndKeepTheForm)
{
    open();
    struct Case
    {
        const char* field;
        const char* text;
        const char* message;
    };
    for (const Case& c : { Case { "txt_precio", "nan", "el presupuesto no es un número válido" },
             Case { "txt_precio", "1e999", "el presupuesto no es un número válido" },
             Case { "txt_precio", "1,500", "el presupuesto no es un número válido" },
             Case { "txt_abono", "inf", "el abono no es un número válido" },
             Case { "txt_abono", "$5", "el abono no es un número válido" },
             Case { "txt_garantia", "1.5", "la garantía debe ser un número entero de días" } }) {
        // Every field is set back to a valid value before the row's bad one is typed, so each
        // message can only stem from that field. "1,500" is refused rather than read as 1500, and
        // the warranty takes whole days only.
        fill_required();
        type("txt_precio", QStringLiteral("0"));
        type("txt_abono", QStringLiteral("0"));
        type("txt_garantia", QStringLiteral("30"));
        type(c.field, QString::fromUtf8(c.text));
        // A refusal keeps the pattern, so from the second row on this touches a point that is
        // already marked, which must neither unmark it nor add it again.
        touch(3);
        save();
        EXPECT_EQ(page.snack_text(), QStringLiteral("No se pudo guardar el equipo: ") + QString::fromUtf8(c.message))
            << c.text;
        EXPECT_EQ(find(c.field)->text(), QString::fromUtf8(c.text));
        EXPECT_TRUE(find<QPushButton>("pattern_point_3")->property("marked").toBool());
        EXPECT_EQ(result_dialog(), nullptr);
    }
    // Checked after all six rows: a refused number must not leave behind a customer without a
    // repair either.
    EXPECT_TRUE(repairs().empty());
    EXPECT_EQ(customers(), 0);
}

TEST_F(RecepcionTest, PendingPhotosUpToFour)
{
    open();
    // The same file is picked twice and counts twice; duplicates are not merged.
    pick({ QString::fromStdString(png.string()),
        QString::fromStdString(jpeg.string()),
        QString::fromStdString(png.string()) });
    TRY_ASSERT_EQ(counter(), QStringLiteral("3/4 fotos"));
    auto* main_picture = find<QLabel>("gallery_main");
    EXPECT_EQ(main_picture->size(), QSize(150, 135));
    // The first photo fills the main picture and the other two become thumbnails, hence two
    // thumbnails for a count of 3.
    EXPECT_EQ(main_picture->property("photo_path").toString(), QString::fromStdString(png.string()));
    const auto thumbs = view->findChildren<QLabel*>(QStringLiteral("gallery_thumb"));
    ASSERT_EQ(thumbs.size(), 2);
    EXPECT_EQ(thumbs[0]->size(), QSize(58, 54));

    // A vanished file is skipped without a word; more than fit keeps the first and warns.
    page.close_snack();
    // Three photos are pending, so one place is left. The missing file takes none, the JPEG
    // becomes the fourth, and the last file no longer fits, which brings the warning.
    pick({ QString::fromStdString((data.path() / "gone.png").string()),
        QString::fromStdString(jpeg.string()),
        QString::fromStdString(fake.string()) });
    TRY_ASSERT_EQ(counter(), QStringLiteral("4/4 fotos"));
    EXPECT_EQ(page.snack_text(), QStringLiteral("Solo se usan las primeras 4 fotos por equipo."));

    page.close_snack();
    // No file answer is queued here: the full gallery must warn without taking any file.
    find<QToolButton>("gallery_add")->click();
    EXPECT_EQ(page.snack_text(), QStringLiteral("Ya agregaste el máximo de 4 fotos."));

    for (const char* expected : { "3/4 fotos", "2/4 fotos", "1/4 fotos", "0/4 fotos" }) {
        find<QPushButton>("gallery_remove_last")->click();
        TRY_EXPECT_EQ(counter(), QString::fromUtf8(expected));
    }
    EXPECT_NE(view->findChild<QWidget*>(QStringLiteral("gallery_placeholder")), nullptr);
}

// The gallery takes a 48-megapixel camera photo (8000 x 6000, above the pixels ever decoded whole): its
// preview shows the photo, decoded already shrunk, not the empty grey tile.
TEST_F(RecepcionTest, ACameraPhotoShowsInItsPreview)
{
    const fs::path camera = data.path() / "picked" / "IMG_0002.jpg";
    write(camera,
        qor::testing::encode_image(
            qor::testing::solid(8000, 6000, QColor(20, 160, 60), QImage::Format_RGB32), "JPEG", 80));
    open();
    pick({ QString::fromStdString(camera.string()) });
    TRY_ASSERT_EQ(counter(), QStringLiteral("1/4 fotos"));
    // Looks the label up and reads its pixmap on every call, because the preview may arrive after
    // the counter has changed.
    const auto centre_of = [this] {
        const QImage shown = find<QLabel>("gallery_main")->pixmap().toImage();
        return shown.pixelColor(shown.width() / 2, shown.height() / 2);
    };
    // JPEG is lossy, so the colour is tested with a margin: the source has green 160 and red 20. A
    // grey tile has roughly equal channels and cannot meet both conditions.
    TRY_EXPECT_TRUE(centre_of().green() > 120 && centre_of().red() < 60);
}

TEST_F(RecepcionTest, PrintingProblemsNeverUndoTheSave)
{
    open();
    // No printer chosen: no job, no word.
    fill_required();
    save();
    EXPECT_TRUE(spooler->jobs().empty());
    ASSERT_NE(result_dialog(), nullptr);
    EXPECT_TRUE(page.snack_text().isEmpty());
    page.clear_overlay();

    // A printer that fails: the repair stays stored and the failure is named.
    page.client_storage().set("selected_printer", "Recording Printer");
    // The printer is chosen and made to fail after the screen was opened, so the choice has to be
    // read when saving and not when the form is built.
    spooler->fail_on("open_printer", "impresora apagada");
    fill_required();
    save();
    EXPECT_EQ(repairs().size(), 2U);
    EXPECT_TRUE(page.snack_text().startsWith(QStringLiteral("Equipo guardado; el ticket no se imprimió: ")));
    EXPECT_TRUE(page.snack_text().contains(QStringLiteral("impresora apagada")));
    ASSERT_NE(result_dialog(), nullptr);
    // A failed ticket still counts as a finished save, so the form is emptied; keeping it filled
    // would invite storing the same device twice.
    EXPECT_TRUE(find("txt_cliente")->text().isEmpty());
}

TEST_F(RecepcionTest, TicketThatDidNotPrintNamesWhatFailedAndWhereToFixIt)
{
    page_preferences(page).update({ { "language", "en" } });
    // Both language steps come before open(), so that the screen is built with the English texts.
    install_localization(page);
    open();
    struct Case
    {
        const char* name;
        const char* printer;
        bool spooler_running;
        QString warning;
    };
    const std::vector<Case> cases {
        { "printer gone",
            "Termica vieja",
            true,
            QStringLiteral("Device saved; the ticket was not printed: The printer «Termica vieja» is not in the "
                           "system's printing service. Choose another one in Documents › Set up invoice and "
                           "hardware › Hardware, or install it in the system's printer settings.") },
        { "printing service stopped",
            "Recording Printer",
            false,
            QStringLiteral("Device saved; the ticket was not printed: The system's printing service (CUPS) is not "
                           "running. Start it from the system's printer settings and print again.") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the fixture spooler's place for one round and has to live until the save is done.
        // The first row names a printer this spooler does not list; the second names a listed one
        // while the service is stopped, so the two causes stay apart.
        const platform::ScopedSpooler installed_here(std::make_shared<platform::RecordingSpooler>(
            std::vector<std::string> { "Recording Printer" }, c.spooler_running));
        page.close_snack();
        page.clear_overlay();
        page.client_storage().set("selected_printer", c.printer);
        fill_required();
        save();
        TRY_EXPECT_EQ(page.snack_text(), c.warning);
    }
}

TEST_F(RecepcionTest, EveryWarningOfOneSaveIsShownTogether)
{
    page.client_storage().set("selected_printer", "Recording Printer");
    // Together with the text file picked below, this makes one save fail in two independent
    // places.
    spooler->fail_on("open_printer", "impresora apagada");
    open();
    fill_required();
    pick({ QString::fromStdString(fake.string()), QString::fromStdString(png.string()) });
    TRY_ASSERT_EQ(counter(), QStringLiteral("2/4 fotos"));
    save();
    ASSERT_EQ(repairs().size(), 1U);

    const QString photo =
        QStringLiteral("Equipo guardado; una foto no se agregó: El archivo seleccionado no es una imagen válida.");
    const QString ticket = QStringLiteral("Equipo guardado; el ticket no se imprimió: ");
    // The snack bar holds both, the photo first; the result dialog lists each on its own line.
    const QStringList snack = page.snack_text().split(QLatin1Char('\n'));
    // Asserted before indexing. Two warnings are joined by a single line break, so neither may
    // contain one itself.
    ASSERT_EQ(snack.size(), 2) << page.snack_text().toStdString();
    EXPECT_EQ(snack[0], photo);
    EXPECT_TRUE(snack[1].startsWith(ticket));
    EXPECT_TRUE(snack[1].contains(QStringLiteral("impresora apagada")));
    PageDialog* dialog = result_dialog();
    ASSERT_NE(dialog, nullptr);
    const auto lines = dialog->findChildren<QLabel*>(QStringLiteral("result_warning"));
    // The dialog must keep the warnings as separate labels, in the same order as the snack.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0]->text(), photo);
    EXPECT_TRUE(lines[1]->text().startsWith(ticket));
}

TEST_F(RecepcionTest, ResultDialogReadsInBothThemes)
{
    page.window()->show();
    for (const char* theme : { "dark", "light" }) {
        // The theme is changed first and the page then cleared and refilled, so that the form and
        // its dialog are built with the new colours.
        page_preferences(page).update({ { "theme_mode", theme } });
        page.clear();
        open();
        fill_required();
        find<QPushButton>("pattern_point_1")->click();
        find<QPushButton>("pattern_point_5")->click();
        save();
        PageDialog* dialog = result_dialog();
        ASSERT_NE(dialog, nullptr) << theme;
        // Compares with an empty list instead of testing for emptiness, so that a failure prints
        // the texts that do not read, with their colours and ratios.
        EXPECT_EQ(unreadable_texts(dialog, page.palette()), std::vector<std::string> {}) << theme;
        page.clear_overlay();
    }
    page.window()->hide();
}

TEST_F(RecepcionTest, TextsFollowTheLanguageWhileTheLockTextStaysSpanish)
{
    page_preferences(page).update({ { "language", "en" } });
    install_localization(page);
    open();
    EXPECT_EQ(find<QPushButton>("pattern_clear")->text(), QStringLiteral("Clear"));
    choose_mode("radio_pin");
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("password_label"))->text(), QStringLiteral("Numeric PIN"));
    choose_mode("radio_ninguno");
    QStringList notice;
    for (auto* label : view->findChild<QWidget*>(QStringLiteral("no_lock_notice"))->findChildren<QLabel*>()) {
        notice << label->text();
    }
    EXPECT_TRUE(notice.contains(QStringLiteral("No lock")));
    EXPECT_EQ(counter(), QStringLiteral("0/4 photos"));
    fill_required();
    save();
    ASSERT_EQ(repairs().size(), 1U);
    // The notice on screen says "No lock", but the stored lock text does not follow the language,
    // so the same choice is stored alike whatever language is set.
    EXPECT_EQ(repairs()[0]->password, "Sin Bloqueo");
}

TEST_F(RecepcionTest, ScreenLeftDuringTheSaveKeepsTheSaveAndIsNotTouched)
{
    open();
    fill_required();
    find<QPushButton>("btn_save")->click();
    page.clear(); // the user opens another route while the worker saves
    // Widgets marked for later deletion go only when this event is delivered. Forcing it here
    // destroys the screen before the worker's result arrives, which is the case under test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    worker_pool().waitForDone();
    // Delivers the result of the finished save to a screen that no longer exists: the repair must
    // be stored, but no dialog may open.
    QCoreApplication::processEvents();
    EXPECT_EQ(repairs().size(), 1U);
    EXPECT_EQ(result_dialog(), nullptr);
}

TEST_F(RecepcionTest, DashboardOpensTheScreenOnRouteOne)
{
    DashboardWidget* dashboard = DashboardView(page, user);
    page.add(dashboard);
    dashboard->change_view(1);
    EXPECT_NE(dashboard->findChild<QWidget*>(QStringLiteral("recepcion_view")), nullptr);
    // The route must show the real screen and not the placeholder.
    EXPECT_EQ(dashboard->findChild<QWidget*>(QStringLiteral("route_placeholder")), nullptr);

    page.qor_database.reset(); // without a database the screen is not built and the shown one stays
    EXPECT_THROW(dashboard->change_view(1), RuntimeError);
}

} // namespace
} // namespace qor::ui
