/*
 * Drives the workshop's repair editor, photo gallery and message template dialogs without the
 * dashboard, and checks what each does when its save is refused, delayed or fails. The fixture
 * gives the first two a real database in a temporary folder, a bare screen widget and a small PNG
 * to add. Tests reach controls by object name or label, and second sessions or connections play
 * the part of another device. Results come from workers, so the tests poll with the TRY_ macros,
 * and the pool must be idle before the database and page are destroyed.
 */
#include <QFileDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/business/gallery.hpp"
#include "core/business/ledger.hpp"
#include "core/business/workshop.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/sqlite.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/uuid.hpp"
#include "testing/images.hpp"
#include "testing/present.hpp"
#include "testing/temp_dir.hpp"
#include "ui/page.hpp"
#include "ui/views/taller/gallery_dialog.hpp"
#include "ui/views/taller/message_template_dialog.hpp"
#include "ui/views/taller/repair_editor_dialog.hpp"
#include "ui/wait.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

namespace fs = std::filesystem;
using persistence::EquipoDB;

// The workshop's dialogs built alone, over a bare screen, as the board builds them.
class TallerDialogTest : public ::testing::Test
{
public:
    // The members set up in the list are ready before this body runs, including png, whose default
    // value comes from the data folder. The tables must be created before a test adds a repair.
    TallerDialogTest()
        : env("QOR_RARORIVE_DATA_DIR", data.path().string())
        , db(std::make_shared<persistence::Database>(
              (data.path() / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>()))
        , page(data.path() / "client_storage.json")
    {
        std::ostringstream out;
        db->init_db(out);
        page.qor_database = db;
        page.window()->resize(1280, 860);
        screen = new QWidget;
        page.add(screen);
        // The stream is a temporary, so the file is closed and complete at the end of this
        // statement. Binary mode keeps the image bytes from being altered as line ends.
        std::ofstream(png, std::ios::binary) << qor::testing::encode_image(qor::testing::solid(40, 30, Qt::red), "PNG");
    }
    ~TallerDialogTest() override
    {
        // Runs before any member is destroyed, so no worker is left using the database, and
        // results already queued are delivered while the page still exists.
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
    }

    /// A repair as the board reads it.
    business::RepairRow add_repair()
    {
        {
            // The inner block ends the session before the board is read back through a new one.
            auto s = db->SessionLocal();
            EquipoDB repair;
            repair.id = uuid::uuid4();
            repair.nombreCliente = "Ana";
            repair.telefonoCliente = "+1 809-555-0101";
            repair.marca = "Samsung";
            repair.modelo = "A10";
            repair.estado = "Reparado";
            repair.precio = 1500.0;
            repair.falla = "Pantalla rota";
            repair.recibimiento = make_datetime(2026, 2, 1, 9, 0, 0);
            s.add(std::move(repair));
            s.commit();
        }
        auto read = business::read_workshop_board(db->SessionLocal, {}, 10, true);
        // Takes the first row, which is the new repair only while the database holds no other, so
        // a test calls this once.
        return *qor::testing::present(read.data.repairs.empty() ? nullptr : &read.data.repairs.front(), "repair");
    }

    // Opens a new session on each call, so the answer comes from the database and not from an
    // object a test changed earlier.
    std::shared_ptr<EquipoDB> stored(const std::string& id)
    {
        auto s = db->SessionLocal();
        return s.get<EquipoDB>(id);
    }

    // Comes first because env, db, page and png all use its path. Being destroyed last, it keeps
    // the folder in place until they are gone.
    qor::testing::TempDir data;
    qor::testing::ScopedEnv env;
    std::shared_ptr<persistence::Database> db;
    Page page;
    QPointer<QWidget> screen;
    fs::path png = data.path() / "foto.png";
};

// The editor holds the repair as it was read, then another session changes the fault text. Saving
// must notice the difference, leave the other change in the database and keep the dialog open.
TEST_F(TallerDialogTest, EditOfARepairChangedElsewhereSaysSoAndKeepsTheDialog)
{
    const business::RepairRow repair = add_repair();
    {
        // A lock stored by another key cannot be opened: the repair stays editable and says so.
        persistence::Connection c(db->path());
        (void)c.execute("UPDATE equipos SET password = ? WHERE id = ?",
            { std::string(platform::PROTECTED_TEXT_PREFIX) + "dañado", repair.id });
    }
    // Counts the calls of the callback handed to the editor, which must stay at 0 here.
    int saved = 0;
    auto* editor = new taller::RepairEditorDialog(page,
        screen,
        page.palette(),
        page.currency_symbol(),
        db,
        std::make_shared<business::ClientLedgerService>(db->SessionLocal),
        LoadSequence {},
        repair,
        [&saved] { ++saved; });
    editor->open();
    QPointer<PageDialog> edit = editor->dialog();
    ASSERT_TRUE(edit->is_open());
    auto* lock = edit->findChild<QLabel*>(QStringLiteral("edit_lock_unavailable"));
    // Polls because the notice may appear only after the dialog has opened. Waiting here also
    // makes sure the editor has finished this step before the row changes underneath it.
    TRY_EXPECT_TRUE(!lock->isHidden());
    {
        // Committed after the editor took its copy and before the save, and this order is what
        // creates the conflict.
        auto s = db->SessionLocal();
        qor::testing::present(s.get<EquipoDB>(repair.id), "EquipoDB")->falla = "Cambiada en el teléfono";
        s.commit();
    }
    edit->findChild<QPushButton*>(QStringLiteral("edit_save"))->click();
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("Otro equipo modificó este registro; vuelve a abrirlo."));
    EXPECT_TRUE(edit->is_open());
    // Still the other session's text: the refused save did not write "Pantalla rota" back over it.
    EXPECT_EQ(stored(repair.id)->falla, "Cambiada en el teléfono");
    EXPECT_EQ(saved, 0) << "a refused save reloads nothing";
}

// Holds the first add in progress with a database lock, presses the tile in that state, then frees
// the lock and shows that the tile works again.
TEST_F(TallerDialogTest, GalleryAddTileOpensNoSecondPickerWhileAnAddIsInFlight)
{
    const business::RepairRow repair = add_repair();
    auto* opener = new QPushButton(screen);
    auto* dialog = new taller::GalleryDialog(page,
        screen,
        page.palette(),
        page.motion(),
        std::make_shared<business::EquipmentGalleryService>(db->SessionLocal),
        repair);
    dialog->open(opener);
    TRY_ASSERT_TRUE(dialog->dialog()->is_open());
    PageDialog* gallery = dialog->dialog();
    auto* counter = gallery->findChild<QLabel*>(QStringLiteral("gallery_counter"));
    auto* add = gallery->findChild<QPushButton*>(QStringLiteral("gallery_add"));
    // Looks the tile up on each press instead of keeping a pointer, so the second press also works
    // if the gallery rebuilt its tiles after the first photo.
    const auto press_tile = [gallery] {
        auto* tile = gallery->findChild<QWidget*>(QStringLiteral("gallery_add_tile"));
        ASSERT_NE(tile, nullptr);
        QTest::mouseClick(tile, Qt::LeftButton, {}, tile->rect().center());
    };
    const auto pickers = [this] { return page.window()->findChildren<QFileDialog*>().size(); };

    // Another connection holds the write lock, so the photo picked first is still being added.
    auto holder = std::make_unique<persistence::Connection>(db->path());
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write, so the
    // gallery's own write has to wait until the COMMIT below.
    holder->exec("BEGIN IMMEDIATE");
    // Answers the next file picker in advance and must be set before the click. It serves one
    // pick, so it is set again for the second photo.
    page.set_next_file_answer({ QString::fromStdString(png.string()) });
    add->click();
    TRY_ASSERT_TRUE(action_busy(add));
    press_tile();
    // Gives a picker that was wrongly requested the chance to appear before they are counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(pickers(), 0);
    holder->exec("COMMIT");
    TRY_EXPECT_EQ(counter->text(), QStringLiteral("1/4 fotos"));
    EXPECT_FALSE(action_busy(add));

    // With the add done, the tile picks again.
    page.set_next_file_answer({ QString::fromStdString(png.string()) });
    press_tile();
    // Going from 1 to 2 shows both that the first photo was added only once and that the tile is
    // active again.
    TRY_EXPECT_EQ(counter->text(), QStringLiteral("2/4 fotos"));
    EXPECT_EQ(pickers(), 0);
}

// Runs the same save against a storage file that can be written and one that cannot. The callback
// must receive the new template in both, while the stored text, the success message and the
// closing of the dialog belong to the first alone.
TEST(MessageTemplateDialogTest, TheTemplateIsTakenBeforeItIsStoredSoAFailedWriteLeavesItInUseAndTheDialogOpen)
{
    qor::testing::TempDir data;
    // A folder that is a file: the storage cannot be written, whoever runs the test.
    std::ofstream(data.path() / "not_a_folder") << "x";
    for (const bool writable : { true, false }) {
        SCOPED_TRACE(writable ? "storage written" : "storage refused");
        Page page(
            writable ? data.path() / "client_storage.json" : data.path() / "not_a_folder" / "client_storage.json");
        page.window()->resize(1280, 860);
        auto* screen = new QWidget;
        page.add(screen);
        // Stands for the template the caller keeps. The callback changes it by reference, so its
        // value shows whether the dialog handed over the new text.
        std::string in_use = "Hola {cliente}";
        auto* templates = new taller::MessageTemplateDialog(
            page, page.palette(), in_use, [&in_use](std::string saved) { in_use = std::move(saved); });
        // A QPointer turns null if the dialog is deleted on closing, so the checks after the click
        // can tell that case from a dialog still open.
        QPointer<PageDialog> dialog = templates->dialog();
        templates->open(screen);
        dialog->findChild<QPlainTextEdit*>(QStringLiteral("template_text"))
            ->setPlainText(QStringLiteral("NUEVA {cliente}"));
        QPushButton* save = nullptr;
        // The button is found by its label, so the test depends on this exact Spanish text.
        for (auto* button : dialog->findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("Guardar")) {
                save = button;
            }
        }
        ASSERT_NE(save, nullptr);
        save->click();
        EXPECT_EQ(in_use, "NUEVA {cliente}");
        if (writable) {
            EXPECT_EQ(page.storage_text("wa_template"), "NUEVA {cliente}");
            EXPECT_EQ(page.snack_text(), QStringLiteral("Plantilla guardada!"));
            // Either outcome counts as closed: the dialog was deleted, or it exists but is no
            // longer open.
            EXPECT_TRUE(dialog.isNull() || !dialog->is_open());
        } else {
            ASSERT_FALSE(dialog.isNull());
            EXPECT_TRUE(dialog->is_open());
            EXPECT_NE(page.snack_text(), QStringLiteral("Plantilla guardada!"));
        }
    }
}

} // namespace
} // namespace qor::ui
