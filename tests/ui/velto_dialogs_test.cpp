/*
 * Checks the dialogs and messages that screens share: the local identifier with its QR image, the
 * delete confirmation and the coloured snack bar. The image is written on a thread pool and the
 * dialog opens afterwards on the UI thread, so the fixture can hold the pool's one thread and look
 * at the state in between. Tests queue work behind that gate, release it, then let events run
 * until the result shows. Deleting the screen at different moments shows that a dialog depends on
 * the screen it was opened for.
 */
#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QThreadPool>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "testing/temp_dir.hpp"
#include "ui/open_dialog.hpp"
#include "ui/page.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/local_id_dialog.hpp"
#include "ui/velto/tokens.hpp"
#include "ui/wait.hpp"

namespace qor::ui {
namespace {

namespace fs = std::filesystem;

class VeltoDialogs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // With a single thread, the task that waits on the gate keeps all later work queued.
        pool.setMaxThreadCount(1);
        screen = new QWidget(page.window());
    }
    // Releases first because a test that stops at a failed assertion may leave the gate shut, and
    // `waitForDone` would then never return.
    void TearDown() override
    {
        release();
        pool.waitForDone();
        QCoreApplication::processEvents();
    }

    /// Holds the pool's one thread until `release`, so that the UI thread can look before the work runs.
    void hold_pool()
    {
        pool.start([gate = gate] { gate->wait(); });
    }
    void release()
    {
        // Setting a promise's value twice throws, and `TearDown` calls this again after a test
        // that has already released.
        if (!released) {
            released = true;
            opened.set_value();
        }
    }

    PageDialog* open_dialog(const char* name) const
    {
        return open_dialog_named(page, name);
    }

    // Describes one identifier dialog. The record id "abc" also names the image, which is expected
    // at qrs/qr_abc.png below `folder`.
    velto::LocalIdDialog request(const fs::path& folder) const
    {
        velto::LocalIdDialog texts;
        texts.folder = folder;
        texts.record_id = "abc";
        texts.code = "qor-rarorive://local/product/abc";
        texts.title = QStringLiteral("Identificador local");
        texts.note = QStringLiteral("Este QR identifica el producto sin usar Internet.");
        texts.copied_message = QStringLiteral("Código copiado");
        return texts;
    }

    testing::TempDir data;
    Page page;
    velto::VeltoPalette palette = page.palette();
    QThreadPool pool;
    // Becomes null when a test deletes the screen, so the pointer can still be tested afterwards.
    QPointer<QWidget> screen;
    // The members below depend on this order: the future is taken from the promise, and `gate`
    // shares that future with the held task.
    std::promise<void> opened;
    std::shared_future<void> gate_future = opened.get_future().share();
    std::shared_ptr<std::shared_future<void>> gate = std::make_shared<std::shared_future<void>>(gate_future);
    bool released = false;
};

// While the pool is held, neither the image nor the dialog may exist, even after events have run.
// Once released, the file is written and the dialog shows the code, which its copy button puts on
// the clipboard.
TEST_F(VeltoDialogs, LocalIdentifierImageIsWrittenOnThePoolThenTheDialogOpensOverItsScreen)
{
    hold_pool();
    velto::open_local_id_dialog(page, screen, pool, palette, request(data.path()));
    QCoreApplication::processEvents();
    EXPECT_FALSE(fs::exists(data.path() / "qrs" / "qr_abc.png")) << "the UI thread wrote the image";
    EXPECT_EQ(open_dialog("qr_dialog"), nullptr);

    release();
    TRY_ASSERT_TRUE(open_dialog("qr_dialog") != nullptr);
    PageDialog* dialog = open_dialog("qr_dialog");
    EXPECT_TRUE(fs::exists(data.path() / "qrs" / "qr_abc.png"));
    EXPECT_EQ(dialog->findChild<QLineEdit*>(QStringLiteral("qr_code_text"))->text(),
        QStringLiteral("qor-rarorive://local/product/abc"));
    dialog->findChild<QToolButton*>(QStringLiteral("qr_copy"))->click();
    EXPECT_EQ(page.clipboard(), QStringLiteral("qor-rarorive://local/product/abc"));
    EXPECT_EQ(page.snack_text(), QStringLiteral("Código copiado"));
    // Whatever screen asks, the 200 by 200 image has its corners rounded 10.
    const QImage drawn = dialog->findChild<QLabel*>(QStringLiteral("qr_image"))
                             ->pixmap()
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32);
    // Stops here on a wrong size, because the corner checks below read fixed positions up to 199.
    ASSERT_EQ(drawn.size(), QSize(200, 200));
    // With a radius of 10, the centre of this pixel lies about 13.4 from the arc's centre, so it
    // must be fully transparent.
    EXPECT_EQ(drawn.pixelColor(0, 0).alpha(), 0) << "a square corner";
    EXPECT_EQ(drawn.pixelColor(199, 199).alpha(), 0) << "a square corner";

    QPointer<PageDialog> handle(dialog);
    // From here on only `handle` may be used to ask about the dialog; the raw pointer dangles once
    // the dialog is gone.
    delete screen.data();
    TRY_EXPECT_TRUE(handle.isNull()); // the dialog goes with its screen
}

// First the screen is deleted while the work is still queued: the work may finish, but it must
// show neither a dialog nor a message.
TEST_F(VeltoDialogs, LocalIdentifierOpensNothingWhenItsScreenWentOrTheImageCannotBeWritten)
{
    hold_pool();
    velto::open_local_id_dialog(page, screen, pool, palette, request(data.path()));
    delete screen.data();
    release();
    // Absence cannot be awaited, so the work is run to its end and its events delivered before
    // looking.
    pool.waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(open_dialog("qr_dialog"), nullptr);
    EXPECT_FALSE(page.snack_open());

    // A file where the image's folder should be: the error is told, no dialog opens.
    std::ofstream(data.path() / "blocked") << "x";
    auto* other = new QWidget(page.window());
    // The gate is already open, so this work runs at once. The folder qrs cannot be created below
    // a plain file, and the message names that folder.
    velto::open_local_id_dialog(page, other, pool, palette, request(data.path() / "blocked"));
    TRY_ASSERT_TRUE(page.snack_open());
    EXPECT_EQ(page.snack_text().toStdString(),
        "No se pudo usar el archivo o la carpeta «" + (data.path() / "blocked" / "qrs").string()
            + "». Revise que exista y que el programa pueda usarlo.");
    EXPECT_EQ(open_dialog("qr_dialog"), nullptr);
}

// Confirming does not close the dialog. The callback receives the pressed button and a guarded
// handle, and is itself responsible for closing once its work is done.
TEST_F(VeltoDialogs, DeleteConfirmationCancelsOrHandsItsButtonAndDialogToTheConfirmation)
{
    velto::DeleteConfirmation texts;
    texts.title = QStringLiteral("¿Eliminar?");
    texts.message = QStringLiteral("Se borrará este registro.");
    texts.cancel_text = QStringLiteral("Cancelar");
    texts.cancel_name = QStringLiteral("delete_cancel");
    texts.confirm_text = QStringLiteral("Sí, borrar");
    QWidget* given_button = nullptr;
    QPointer<PageDialog> given_dialog;
    PageDialog* dialog =
        velto::delete_confirmation(page, texts, palette, [&](QWidget* button, const QPointer<PageDialog>& handle) {
            // Written through references to the test's locals, which must therefore outlive the
            // click on confirm.
            given_button = button;
            given_dialog = handle;
        });
    velto::open_screen_dialog(page, screen, dialog);
    ASSERT_EQ(open_dialog("delete_dialog"), dialog);

    auto* confirm = dialog->findChild<QPushButton*>(QStringLiteral("delete_confirm"));
    confirm->click();
    EXPECT_EQ(given_button, confirm);
    EXPECT_EQ(given_dialog.data(), dialog);
    EXPECT_TRUE(dialog->is_open()) << "the confirmation closes it when its write is done";

    dialog->findChild<QPushButton*>(QStringLiteral("delete_cancel"))->click();
    EXPECT_EQ(open_dialog("delete_dialog"), nullptr);
    velto::close_screen_dialog(page, given_dialog); // a late write closing a closed dialog is harmless
}

// The name "red" is turned into #f44336, while a hex colour such as the palette's success is used
// as it stands. The second message is checked on the same bar, so the frame must be reused and not
// rebuilt.
TEST_F(VeltoDialogs, MessageColoursAreTheMaterialOnesANamedColourMeans)
{
    velto::show_message(page, QStringLiteral("Cliente eliminado"), "red");
    auto* bar = page.window()->findChild<QFrame*>(QStringLiteral("page_snack_bar"));
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->styleSheet().contains(QStringLiteral("#f44336"))) << bar->styleSheet().toStdString();
    velto::show_message(page, QStringLiteral("Guardado"), palette.success);
    EXPECT_TRUE(bar->styleSheet().contains(QString::fromStdString(palette.success)));
    EXPECT_EQ(page.snack_text(), QStringLiteral("Guardado"));
}

} // namespace
} // namespace qor::ui
