/*
 * Tests the dialog for adding a stock item without the stock screen around it: open() places it
 * over an empty widget and hands it the database, the photo directory and a callback that counts
 * reported saves. The tests fill fields and press save as a user would, then compare the message
 * on the page with the stored rows. Saves and photo reads end on worker threads, so their results
 * are waited for. FailureLog adds the technical side of a failure, which the user's message leaves
 * out.
 */
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/app/logging_config.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/platform/secret_protector.hpp"
#include "testing/images.hpp"
#include "testing/temp_dir.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/readable.hpp"
#include "ui/screen.hpp"
#include "ui/views/inventario/item_dialog.hpp"
#include "ui/wait.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

namespace fs = std::filesystem;
using persistence::ProductoDB;

// The stock item dialog built alone, over a bare screen, as the stock screen builds it.
class ItemDialogTest : public ::testing::Test
{
protected:
    // The window is shown and the bare screen added before any dialog opens, since the dialog
    // needs both a page and a screen to belong to. The photo directory is created here because the
    // dialog only receives its path.
    ItemDialogTest()
        : env("QOR_RARORIVE_DATA_DIR", data.path().string())
        , db(std::make_shared<persistence::Database>(
              (data.path() / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>()))
        , page(data.path() / "client_storage.json")
    {
        std::ostringstream out;
        db->init_db(out);
        user = db->get_or_create_local_user();
        page.qor_database = db;
        page.window()->resize(1280, 860);
        page.window()->show();
        screen = new QWidget;
        page.add(screen);
        fs::create_directories(photos);
    }
    // Waits for the workers, then delivers their results, all while the page and the database
    // still exist. The translation source is reset because one test switches to English and the
    // others expect Spanish.
    ~ItemDialogTest() override
    {
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
        set_translation_source(nullptr, nullptr);
    }

    /// Opens the dialog of `layout`; `saved` (when given) counts the saves it reports.
    PageDialog* open(const inventario::ItemDialogLayout& layout, int* saved = nullptr)
    {
        // The lambda keeps the pointer, not the number, so the caller's counter has to live as
        // long as the dialog can still report a save.
        auto* dialog = new inventario::ItemDialog(
            page, screen, page.palette(), page.currency_symbol(), db, photos, layout, [saved] {
                if (saved != nullptr) {
                    ++*saved;
                }
            });
        dialog->open();
        return dialog->dialog();
    }

    void type(PageDialog* dialog, const char* field, const QString& text)
    {
        auto* edit = dialog->findChild<QLineEdit*>(QString::fromLatin1(field));
        ASSERT_NE(edit, nullptr) << field;
        edit->setText(text);
    }

    void click_save(PageDialog* dialog)
    {
        auto* save = dialog->findChild<QPushButton*>(QStringLiteral("dialog_save"));
        ASSERT_NE(save, nullptr);
        save->click();
    }

    // Opens its own connection and so sees only committed rows; a row marked as deleted is left
    // out, and a NULL mark counts as live.
    std::int64_t live(const char* table_name)
    {
        persistence::Connection c(db->path());
        const auto found =
            c.rows(std::string("SELECT COUNT(*) FROM ") + table_name + " WHERE COALESCE(is_deleted, 0) = 0", {});
        return std::get<std::int64_t>(found.front().front());
    }

    qor::testing::TempDir data;
    qor::testing::ScopedEnv env;
    std::shared_ptr<persistence::Database> db;
    Page page;
    UserData user;
    // Guarded, so it turns null if the widget is deleted along with the page's content.
    QPointer<QWidget> screen;
    fs::path photos = data.path() / "media" / "products";
};

/// Keeps what the screens log about failures while it lives.
class FailureLog
{
public:
    // The handlers already present are noted before the new one is added, so the list to restore
    // does not contain it.
    FailureLog()
        : m_logger(logging::get_logger("ui.failure"))
        , m_previous(m_logger.handlers())
        , m_lines(std::make_shared<Lines>())
    {
        m_logger.add_handler(m_lines);
    }
    // Restores by emptying the logger and adding the noted handlers again; a handler that others
    // added in the meantime is lost too.
    ~FailureLog()
    {
        m_logger.clear_handlers();
        for (const auto& handler : m_previous) {
            m_logger.add_handler(handler);
        }
    }
    // A copy would restore the handlers a second time when destroyed.
    FailureLog(const FailureLog&) = delete;
    FailureLog& operator=(const FailureLog&) = delete;

    // Returns a copy made under the lock, as a worker may be logging while the test reads.
    [[nodiscard]] std::string text() const
    {
        const std::lock_guard lock(m_lines->mutex);
        return m_lines->text;
    }

private:
    // Shared between this object and the logger, so it stays valid for as long as either of them
    // holds it.
    struct Lines final : logging::Handler
    {
        void handle(const logging::LogRecord& record) override
        {
            const std::lock_guard lock(mutex);
            text += record.message + "\n";
        }
        std::mutex mutex;
        std::string text;
    };
    // Declared before m_previous because members are initialised in this order, and m_previous is
    // read from the logger.
    logging::Logger& m_logger;
    std::vector<std::shared_ptr<logging::Handler>> m_previous;
    std::shared_ptr<Lines> m_lines;
};

TEST_F(ItemDialogTest, FailedSavesNameTheirRealCauseInTheInterfaceLanguage)
{
    page_preferences(page).update({ { "language", "en" } });
    install_localization(page);
    {
        // Two products hold a barcode, one live and one marked as deleted. Both block the code,
        // but the user must get a different explanation for each.
        auto s = db->SessionLocal();
        ProductoDB held;
        held.id = "held";
        held.nombre = "Funda azul";
        held.codigoBarras = "750100";
        ProductoDB removed;
        removed.id = "removed";
        removed.nombre = "Cargador viejo";
        removed.codigoBarras = "750200";
        removed.isDeleted = true;
        s.add(held);
        s.add(removed);
        s.commit();
    }
    int reloads = 0;
    PageDialog* dialog = open(inventario::product_dialog(page.palette(), user.id.value_or(0)), &reloads);
    type(dialog, "t_name", QStringLiteral("Funda roja"));

    type(dialog, "t_code", QStringLiteral("750100"));
    click_save(dialog);
    TRY_EXPECT_EQ(page.snack_text(),
        QStringLiteral("The barcode «750100» is already used by the product «Funda azul». Enter another code or "
                       "leave the field empty."));
    page.close_snack();
    type(dialog, "t_code", QStringLiteral("750200"));
    click_save(dialog);
    TRY_EXPECT_EQ(page.snack_text(),
        QStringLiteral("The barcode «750200» belongs to a deleted product. Enter another code or leave the field "
                       "empty."));
    EXPECT_TRUE(dialog->is_open());
    // Only "Funda azul" counts: the other stored product is marked as deleted, and neither refused
    // save added a row.
    EXPECT_EQ(live("productos"), 1);

    // A full disk: every pooled connection may not grow the file by one more page.
    worker_pool().waitForDone();
    {
        persistence::Engine& engine = db->SessionLocal.engine();
        std::vector<std::unique_ptr<persistence::Connection>> held;
        // All eight are held at the same time, since a connection given back early could be handed
        // out again and leave another without the limit. max_page_count applies to one connection,
        // not to the file, so each needs its own; set to the current page count, it makes SQLite
        // refuse any growth.
        for (int i = 0; i < 8; ++i) {
            held.push_back(engine.acquire());
            const auto pages = std::get<std::int64_t>(held.back()->rows("PRAGMA page_count").front().front());
            held.back()->exec("PRAGMA max_page_count = " + std::to_string(pages));
        }
        for (auto& connection : held) {
            engine.release(std::move(connection));
        }
    }
    // Starts after the barcode refusals, so it holds only what the full disk causes.
    const FailureLog log;
    page.close_snack();
    // The taken barcode is cleared, or the save would be refused for it before reaching the disk
    // limit.
    type(dialog, "t_code", QString());
    // At SQLite's default page size of 4096 bytes, 20000 characters need about five pages, so the
    // row cannot fit into space left in existing ones.
    type(dialog, "t_name", QString(20000, QLatin1Char('n')));
    click_save(dialog);
    TRY_EXPECT_EQ(page.snack_text(),
        QStringLiteral("There is no space left on the disk. Free some space (delete files you do not use or empty the "
                       "trash) and save again."));
    EXPECT_TRUE(dialog->is_open());
    // The user reads plain advice, while the log keeps the SQLite error code for whoever looks
    // into the failure.
    EXPECT_NE(log.text().find("SQLITE_FULL"), std::string::npos) << log.text();
    EXPECT_EQ(live("productos"), 1);
    EXPECT_EQ(reloads, 0) << "a refused save reloads nothing";
}

// "Guardar" is filled in the dialog's own colour, and the fields without a width of their own take the
// whole row they stand in.
TEST_F(ItemDialogTest, ItemDialogsFillTheirSaveButtonAndTheirRows)
{
    // Pairs each layout with the dialog name and fill colour expected of it: accent for products,
    // info for phones.
    struct Case
    {
        inventario::ItemDialogLayout layout;
        const char* dialog;
        std::string fill;
    };
    const std::int64_t user_id = user.id.value_or(0);
    for (const Case& c :
        { Case { inventario::product_dialog(page.palette(), user_id), "product_dialog", page.palette().accent },
            Case { inventario::phone_dialog(page.palette(), user_id), "phone_dialog", page.palette().info } }) {
        PageDialog* dialog = open(c.layout);
        ASSERT_EQ(dialog->objectName(), QString::fromLatin1(c.dialog));
        QCoreApplication::processEvents();
        auto* save = dialog->findChild<QPushButton*>(QStringLiteral("dialog_save"));
        ASSERT_NE(save, nullptr);
        // Compares the colour really drawn, taken from a picture of the button, so a style that is
        // set but not applied would fail. Both sides pass through hex_of to have the same
        // spelling.
        EXPECT_EQ(hex_of(drawn_background(save->grab().toImage(), save->rect())),
            hex_of(QColor(QString::fromStdString(c.fill))))
            << c.dialog;
        // Removes this dialog before the next one opens, so that the two never overlap.
        page.clear_overlay();
        QCoreApplication::processEvents();
    }

    PageDialog* dialog = open(inventario::phone_dialog(page.palette(), user_id));
    QCoreApplication::processEvents();
    // Gives the right edge in the dialog's coordinates; the controls sit in different containers,
    // so their own positions could not be compared.
    const auto right = [dialog](const char* name) {
        auto* control = dialog->findChild<QWidget*>(QString::fromLatin1(name));
        return control->mapTo(dialog, QPoint(control->width(), 0)).x();
    };
    // "Estado" stands alone beside the photo, as wide as its column: brand and model reach its end, and the
    // IMEIs below the divider reach the end of the content.
    const int end = right("d_con");
    // Two pixels of tolerance leave room for rounding in the layout.
    EXPECT_NEAR(right("t_mod"), end, 2);
    EXPECT_NEAR(right("t_i2"), end, 2);
    auto* first_imei = dialog->findChild<QWidget*>(QStringLiteral("t_i1"));
    auto* tile = dialog->findChild<QWidget*>(QStringLiteral("photo_tile"));
    // The row of IMEIs has to start where the photo tile starts, so together with the check above
    // it spans the full content.
    EXPECT_NEAR(first_imei->mapTo(dialog, QPoint(0, 0)).x(), tile->mapTo(dialog, QPoint(0, 0)).x(), 2);
}

// A 48-megapixel camera photo is kept as picked; a file that cannot be shown is refused when it is picked,
// with its reason, and never saved.
TEST_F(ItemDialogTest, NewProductKeepsACameraPhotoAndRefusesAFileItCannotShow)
{
    // The name promises a JPEG but the content is text, so the refusal has to come from reading
    // the file and not from its extension.
    const fs::path note = data.path() / "nota.jpg";
    std::ofstream(note, std::ios::binary) << "no es una foto";
    const fs::path camera = data.path() / "IMG_0001.jpg";
    // 8000 × 6000 is 48 million pixels, or 192 million bytes once decoded at 4 bytes each.
    const std::string jpeg = qor::testing::encode_image(
        qor::testing::solid(8000, 6000, QColor(90, 140, 200), QImage::Format_RGB32), "JPEG", 80);
    std::ofstream(camera, std::ios::binary) << jpeg;
    int reloads = 0;
    PageDialog* dialog = open(inventario::product_dialog(page.palette(), user.id.value_or(0)), &reloads);
    auto* preview = dialog->findChild<QLabel*>(QStringLiteral("photo_preview"));
    auto* tile = dialog->findChild<QToolButton*>(QStringLiteral("photo_tile"));

    page.set_next_file_answer({ QString::fromStdString(note.string()) });
    tile->click();
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("El archivo seleccionado no es una imagen válida."));
    // After a refusal the tile looks untouched: no preview, and the icon still showing.
    EXPECT_TRUE(preview->isHidden());
    EXPECT_FALSE(dialog->findChild<QWidget*>(QStringLiteral("photo_icon"))->isHidden());

    // The same dialog must accept a good file after a bad one.
    page.set_next_file_answer({ QString::fromStdString(camera.string()) });
    tile->click();
    TRY_ASSERT_TRUE(!preview->isHidden());
    EXPECT_EQ(preview->pixmap().size(), QSize(100, 100)) << "shown at the tile's size";
    type(dialog, "t_name", QStringLiteral("Cámara"));
    click_save(dialog);
    TRY_ASSERT_EQ(page.snack_text(), QStringLiteral("Producto agregado"));
    // One save, one report; the refused file did not count.
    EXPECT_EQ(reloads, 1);
    auto s = db->SessionLocal();
    const auto saved = s.query<ProductoDB>().first();
    ASSERT_NE(saved, nullptr);
    const fs::path copy(saved->localImagePath.value_or(""));
    EXPECT_EQ(copy.parent_path(), data.path() / "media" / "products");
    EXPECT_EQ(copy.extension(), ".jpg");
    std::ifstream in(copy, std::ios::binary);
    // The extra parentheses around the first argument keep the line from being read as the
    // declaration of a function.
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Byte equality shows that the photo was copied and not encoded again at a smaller size.
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole file.
    EXPECT_TRUE(stored == jpeg) << "the photo is kept whole, " << stored.size() << " of " << jpeg.size() << " bytes";
}

} // namespace
} // namespace qor::ui
