/*
 * Drives the print settings dialog the way a user does: each test opens it over an off-disk-data
 * page, finds widgets by object name, edits or clicks them, then checks snack messages,
 * preferences, recorded print jobs, opened URLs and files. Printer lists are read on worker
 * threads, so tests wait with the TRY_ macros before relying on the combo box. A recording spooler
 * and a URL callback stand in for real printers and the browser. A second spooler with a gate
 * holds its answers back, which lets tests fix the order in which overlapping readings finish.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app/config.hpp"
#include "core/documents/print_settings.hpp"
#include "core/platform/spooler.hpp"
#include "testing/file_text.hpp"
#include "testing/images.hpp"
#include "testing/temp_dir.hpp"
#include "ui/open_url.hpp"
#include "ui/page.hpp"
#include "ui/views/facturas/print_settings_dialog.hpp"
#include "ui/wait.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

using facturas::InvoiceLook;
using facturas::PrintSettingsContext;
using facturas::PrintSettingsDialog;
using testing::read_file;

/// The print settings over an empty window, as the documents centre opens them.
class PrintSettingsDialogTest : public ::testing::Test
{
protected:
    // The two printer names here are the source of the counts of 2 expected by the tests. The URL
    // callback records the address and returns true, so an A4 test print can be checked without a
    // browser.
    PrintSettingsDialogTest()
        : page(data.path() / "client_storage.json")
        , spooler(std::make_shared<platform::RecordingSpooler>(
              std::vector<std::string> { "Caja EPSON", "Etiquetas ZD410" }))
        , installed(spooler)
        , opener([this](const std::string& url) {
            opened.push_back(url);
            return true;
        })
    {
        page.window()->resize(1280, 860);
        page.window()->show();
        user.store_name = "Tienda del Móvil";
        user.store_address = "Calle del Sol 4";
        user.store_phone = "809-555-0000";
    }

    // Running workers are waited for first, then their queued results are delivered while the page
    // and the other members still exist. Only after that are the overlay and the page emptied. A
    // test that leaves a reading blocked would hang here.
    ~PrintSettingsDialogTest() override
    {
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
        page.clear_overlay();
        page.clear();
    }

    // Can be called several times in one test: the preferences and the look object are shared
    // between the openings, so a later dialog sees what an earlier one saved. Without a screen
    // argument the context carries a null screen.
    void open_dialog(QWidget* screen = nullptr)
    {
        auto& prefs = page_preferences(page);
        (void)PrintSettingsDialog::open(PrintSettingsContext { page,
            screen,
            user,
            prefs,
            page.palette(),
            documents::screen_currency(prefs.snapshot()),
            std::filesystem::absolute(config::get_user_data_path({ "branding", "invoice_logo.png" })),
            look });
    }

    // Searches the whole window recursively and gives null when no widget has both the name and
    // the type. Most callers dereference the result at once, so renaming a widget in the dialog
    // crashes these tests instead of failing an expectation.
    template <class T> T* find(const char* name) const
    {
        return page.window()->findChild<T*>(QLatin1String(name));
    }

    // The assertion ends only this helper, not the calling test, which goes on after a missing
    // button. The click handler runs before this returns, so effects that need no worker can be
    // checked on the next line.
    void click(const char* name)
    {
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr) << name;
        button->click();
    }

    // Members are built in this order and destroyed in reverse: the page takes its storage path
    // from the data directory, so the directory must come first and outlive it.
    testing::TempDataDir data;
    Page page;
    std::shared_ptr<platform::RecordingSpooler> spooler;
    platform::ScopedSpooler installed;
    // Declared before the opener, whose callback appends to it.
    std::vector<std::string> opened;
    ScopedUrlOpener opener;
    UserData user;
    std::shared_ptr<InvoiceLook> look = std::make_shared<InvoiceLook>();
};

TEST_F(PrintSettingsDialogTest, SettingsDialogShowsStoredValuesAndPreviewsTheLabel)
{
    // The values are picked to show number formatting: 50.0 must appear as "50", 2.5 as "2.5" and
    // 0.0 as "0". The stored printer is deliberately absent from the spooler's list.
    page_preferences(page).update({ { "label_profile", "custom" },
        { "label_width_mm", 50.0 },
        { "label_gap_mm", 2.5 },
        { "receipt_feed_gap_mm", 0.0 },
        { "printer_name", "Vieja impresora" },
        { "receipt_logo_width_percent", 20 } });
    open_dialog();
    ASSERT_NE(find<PageDialog>("config_dialog"), nullptr);
    EXPECT_EQ(find<QLineEdit>("t_label_width")->text(), QStringLiteral("50"));
    EXPECT_EQ(find<QLineEdit>("t_label_gap")->text(), QStringLiteral("2.5"));
    EXPECT_EQ(find<QLineEdit>("t_receipt_gap")->text(), QStringLiteral("0"));
    EXPECT_EQ(find<QLineEdit>("t_store_name")->placeholderText(), QStringLiteral("Tienda del Móvil"));
    auto* profiles = find<QComboBox>("dd_label_profile");
    EXPECT_EQ(profiles->currentData().toString(), QStringLiteral("custom"));
    EXPECT_EQ(profiles->count(), 5);
    EXPECT_EQ(profiles->itemText(1), QStringLiteral("50 × 25 mm"));
    // A stored 20 percent gives 38.0 here, while 95 percent gives 161.5 further down. That is 1.9
    // and 1.7 per point, so the preview width is not one fixed multiple of the slider.
    EXPECT_EQ(find<QFrame>("thermal_logo_preview")->property("preview_width").toDouble(), 38.0);
    auto* preview = find<QWidget>("label_preview");
    const int lines_at_opening = static_cast<int>(preview->findChildren<QLabel*>().size());
    EXPECT_GT(lines_at_opening, 0);

    // The printer scan fills the list without losing the stored choice.
    auto* printers = find<QComboBox>("dd_printer");
    TRY_EXPECT_EQ(printers->count(), 2);
    // No row matches the stored name, so nothing is selected and the name survives as placeholder
    // text.
    EXPECT_EQ(printers->currentIndex(), -1);
    EXPECT_EQ(printers->placeholderText(), QStringLiteral("Vieja impresora"));

    // Choosing a preset overwrites the fields: the gap goes from the stored 2.5 to 2. Going back
    // to "custom" below keeps the preset's height of 25 and does not bring earlier values back.
    profiles->setCurrentIndex(profiles->findData(QStringLiteral("50x25")));
    EXPECT_EQ(find<QLineEdit>("t_label_height")->text(), QStringLiteral("25"));
    EXPECT_EQ(find<QLineEdit>("t_label_gap")->text(), QStringLiteral("2"));
    EXPECT_TRUE(find<QCheckBox>("sw_manual_cut")->isChecked());
    profiles->setCurrentIndex(profiles->findData(QStringLiteral("custom")));
    EXPECT_EQ(find<QLineEdit>("t_label_height")->text(), QStringLiteral("25"));

    find<QSlider>("sld_thermal_logo")->setValue(95);
    EXPECT_EQ(find<QFrame>("thermal_logo_preview")->property("preview_width").toDouble(), 161.5);
    EXPECT_EQ(find<QLabel>("thermal_logo_value")->text(), QStringLiteral("95%"));
    find<QSlider>("sld_logo")->setValue(240);
    EXPECT_EQ(find<QLabel>("a4_logo_value")->text(), QStringLiteral("240 px"));

    click("btn_scan");
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("Encontrados: 2"));
}

TEST_F(PrintSettingsDialogTest, SaveRefusesUnreadableNumbersThenWritesThePreferences)
{
    auto& prefs = page_preferences(page);
    // Kept to prove that a refused save writes nothing at all, not even the fields that were
    // valid.
    const json::Object before = prefs.snapshot();
    open_dialog();
    auto* dialog = find<PageDialog>("config_dialog");
    // The list must be filled before row 1 is chosen below, since selecting a row of an empty
    // combo box leaves no selection.
    TRY_EXPECT_EQ(find<QComboBox>("dd_printer")->count(), 2);

    // A decimal comma is refused: "1,5" fails and "1.5" passes. Once the gap is corrected, the
    // next refusal can only concern the label width, which has its own message.
    find<QLineEdit>("t_receipt_gap")->setText(QStringLiteral("1,5"));
    click("config_save_button");
    EXPECT_EQ(page.snack_text(), QStringLiteral("El avance final del ticket no es válido"));
    EXPECT_TRUE(dialog->is_open());
    find<QLineEdit>("t_receipt_gap")->setText(QStringLiteral("1.5"));
    find<QLineEdit>("t_label_width")->setText(QStringLiteral("ancho"));
    click("config_save_button");
    EXPECT_EQ(page.snack_text(), QStringLiteral("El ancho de la etiqueta no es válido"));
    EXPECT_EQ(prefs.snapshot(), before);

    find<QLineEdit>("t_label_width")->setText(QStringLiteral("62.5"));
    find<QLineEdit>("t_store_name")->setText(QStringLiteral("Rarorive Centro"));
    find<QPlainTextEdit>("t_terms")->setPlainText(QStringLiteral("Sin garantía\nen líquidos"));
    find<QSlider>("sld_header")->setValue(16);
    // Row 1 is "Etiquetas ZD410", and row 0 of the receipt width is 58 mm, as the saved
    // preferences show below.
    find<QComboBox>("dd_printer")->setCurrentIndex(1);
    find<QComboBox>("dd_receipt_width")->setCurrentIndex(0);
    click("config_save_button");
    EXPECT_EQ(page.snack_text(), QStringLiteral("✅ Configuración de impresión guardada"));
    EXPECT_FALSE(dialog->is_open());
    EXPECT_EQ(prefs.get("invoice_store_name"), json::Value("Rarorive Centro"));
    EXPECT_EQ(prefs.get("invoice_terms"), json::Value("Sin garantía\nen líquidos"));
    EXPECT_EQ(prefs.get("invoice_header_font_pt"), json::Value(16));
    EXPECT_EQ(prefs.get("printer_name"), json::Value("Etiquetas ZD410"));
    EXPECT_EQ(prefs.get("receipt_paper_mm"), json::Value(58));
    EXPECT_EQ(prefs.get("receipt_feed_gap_mm"), json::Value(1.5));
    EXPECT_EQ(prefs.get("label_width_mm"), json::Value(62.5));
    // Typing a new width changes the measure alone; the stored profile name stays as it was.
    EXPECT_EQ(prefs.get("label_profile"), before.at("label_profile"));
}

TEST_F(PrintSettingsDialogTest, TestPrintsUseTheUnsavedValues)
{
    // Only the store's general terms are set, and the A4 page at the end must fall back on them.
    page_preferences(page).update({ { "store_terms", "Términos del móvil" } });
    open_dialog();
    click("btn_test_thermal");
    EXPECT_EQ(page.snack_text(), QStringLiteral("Selecciona una impresora"));
    EXPECT_TRUE(spooler->jobs().empty());

    auto* printers = find<QComboBox>("dd_printer");
    TRY_EXPECT_EQ(printers->count(), 2);
    printers->setCurrentIndex(0);
    find<QComboBox>("dd_receipt_width")->setCurrentIndex(0);
    // An unreadable gap must stop the test print before anything reaches the spooler, so the job
    // list is still empty after the message.
    find<QLineEdit>("t_receipt_gap")->setText(QStringLiteral("2,5"));
    click("btn_test_thermal");
    EXPECT_TRUE(page.snack_text().startsWith(QStringLiteral("No se pudo imprimir la prueba: ")));
    EXPECT_TRUE(spooler->jobs().empty());
    find<QLineEdit>("t_receipt_gap")->setText(QStringLiteral("2.5"));
    click("btn_test_thermal");
    EXPECT_EQ(page.snack_text(), QStringLiteral("Prueba térmica enviada"));
    // An assertion, because the next lines index the first job.
    ASSERT_EQ(spooler->jobs().size(), 1U);
    EXPECT_EQ(spooler->jobs()[0].printer, "Caja EPSON");
    EXPECT_NE(spooler->jobs()[0].data.find("Prueba 58 mm"), std::string::npos);
    EXPECT_EQ(page_preferences(page).get("printer_name"), json::Value("")); // nothing saved

    // A header size of 14 comes out as a 26px title in the HTML. The slider is moved without
    // saving, so the page has to be built from the widgets, with the user's store name as title.
    find<QSlider>("sld_header")->setValue(14);
    click("btn_test_a4");
    ASSERT_EQ(opened.size(), 1U);
    const std::string html = read_file(data.path() / "documents" / "factura_temp.html");
    EXPECT_NE(html.find(".title { font-size: 26px;"), std::string::npos);
    EXPECT_NE(html.find("<div class=\"title\">Tienda del Móvil</div>"), std::string::npos);
    EXPECT_NE(html.find("Términos del móvil"), std::string::npos);
    EXPECT_NE(html.find("Cliente Prueba"), std::string::npos);

    // No Bluetooth printing on this computer: its button is not offered.
    EXPECT_TRUE(find<QPushButton>("btn_bt")->isHidden());
}

TEST_F(PrintSettingsDialogTest, HardwareTabListsThePrintersInstalledWhenItIsShown)
{
    open_dialog();
    auto* printers = find<QComboBox>("dd_printer");
    // The first reading must be finished before the spooler is replaced, or it could pick up the
    // three-name list and the count of 3 would prove nothing about the tab.
    TRY_ASSERT_EQ(printers->count(), 2);
    // A printer installed while the dialog is open shows when its tab is opened, without "Refrescar".
    const platform::ScopedSpooler later(
        std::make_shared<platform::RecordingSpooler>(std::vector<std::string> { "Caja EPSON", "Etiquetas", "Zebra" }));
    auto* tabs = find<QTabWidget>("config_tabs");
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == QStringLiteral("Hardware")) {
            // Qt signals a tab change only when the index differs, so this relies on the dialog
            // opening on another tab.
            tabs->setCurrentIndex(i);
        }
    }
    TRY_EXPECT_EQ(printers->count(), 3);
    EXPECT_EQ(printers->itemText(2), QStringLiteral("Zebra"));
}

/// A spooler whose printer lists wait until the test lets them answer, one list per call, in call order.
class HeldSpooler final : public platform::Spooler
{
public:
    // Give one list for each reading the test will cause. After release_all the released count
    // equals the number of lists, so a further call would keep waiting.
    explicit HeldSpooler(std::vector<std::vector<std::string>> answers)
        : m_answers(std::move(answers))
    {
    }
    bool available() override
    {
        return true;
    }
    // Takes its call number under the lock, then sleeps until more lists are released than that
    // number: call 0 answers once m_released is 1, call 1 once it is 2. Waiting frees the mutex,
    // so a second reading can enter and take its own number meanwhile.
    std::vector<std::string> enum_printers() override
    {
        std::unique_lock lock(m_mutex);
        const std::size_t call = m_calls++;
        m_changed.wait(lock, [&] { return m_released > call; });
        return m_answers.at(call);
    }
    /// Lets the next waiting list answer.
    void release()
    {
        const std::lock_guard lock(m_mutex);
        ++m_released;
        // Waiters need different counts, so all are woken. With notify_one, call 1 could wake,
        // find only call 0 released and sleep again, leaving call 0 blocked.
        m_changed.notify_all();
    }
    /// Lets every list answer, so that no worker is left waiting when a test ends early.
    void release_all()
    {
        const std::lock_guard lock(m_mutex);
        m_released = m_answers.size();
        m_changed.notify_all();
    }
    // Counts readings that have started, including those still waiting, which lets a test know a
    // worker has reached the gate.
    std::size_t calls()
    {
        const std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // Since this throws, no handle ever comes from this class, and the document steps below can
    // stay empty.
    Handle open_printer(const std::string&) override
    {
        throw platform::SpoolerError("sin impresoras en esta prueba");
    }
    void start_doc(Handle, const platform::DocumentInfo&) override
    {
    }
    void start_page(Handle) override
    {
    }
    void write(Handle, std::string_view) override
    {
    }
    void end_page(Handle) override
    {
    }
    void end_doc(Handle) override
    {
    }
    void close_printer(Handle) override
    {
    }

private:
    std::vector<std::vector<std::string>> m_answers;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Both counters are guarded by m_mutex, as workers and the test thread touch them.
    std::size_t m_calls = 0;
    std::size_t m_released = 0;
};

// Opening the dialog and showing its Hardware tab each read the printers: the newest reading is the one
// shown, and the busy ring stays until that one answers, however the two finish.
TEST_F(PrintSettingsDialogTest, HardwareTabShowsTheNewestPrinterScanAndItsDividerGoesWithBluetooth)
{
    // The lists differ in length and content, so the combo box reveals which reading filled it.
    const auto held = std::make_shared<HeldSpooler>(
        std::vector<std::vector<std::string>> { { "Vieja" }, { "Caja EPSON", "Etiquetas", "Zebra" } });
    const platform::ScopedSpooler installed_here(held);
    // Used as a scope guard: its deleter opens the gate and frees nothing, as the shared pointer
    // owns the spooler. It runs when the test body ends, even after a failed assertion, and so
    // before the fixture's destructor waits for the workers.
    const std::unique_ptr<HeldSpooler, void (*)(HeldSpooler*)> unblocked(
        held.get(), [](HeldSpooler* gate) { gate->release_all(); });
    open_dialog();
    // The opening's reading reaches the spooler before the tab's begins, so the first list is the older one.
    TRY_ASSERT_EQ(held->calls(), 1U);
    auto* tabs = find<QTabWidget>("config_tabs");
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == QStringLiteral("Hardware")) {
            tabs->setCurrentIndex(i);
        }
    }
    // Both readings are now blocked at the same time, which needs two threads in the pool.
    TRY_ASSERT_EQ(held->calls(), 2U);
    auto* ring = find<QWidget>("scan_indicator");
    auto* printers = find<QComboBox>("dd_printer");
    // Asks about visibility relative to the tab widget, so the state of the window above it does
    // not matter.
    EXPECT_TRUE(ring->isVisibleTo(tabs));

    held->release(); // the opening's reading answers first, after the tab's began
    // One active thread left means the older reading has returned. Processing events then delivers
    // its result, so the checks below show it was ignored and not merely still queued.
    TRY_ASSERT_EQ(worker_pool().activeThreadCount(), 1);
    QCoreApplication::processEvents();
    EXPECT_TRUE(ring->isVisibleTo(tabs)) << "the newest reading has not answered";
    EXPECT_EQ(printers->findData(QStringLiteral("Vieja")), -1);

    held->release();
    TRY_EXPECT_TRUE(!ring->isVisibleTo(tabs));
    // Checked without waiting: the list must already be filled when the ring disappears.
    EXPECT_EQ(printers->count(), 3);
    EXPECT_EQ(printers->itemText(2), QStringLiteral("Zebra"));

    // No Bluetooth printing here: neither the button nor the line above it is shown.
    EXPECT_TRUE(find<QPushButton>("btn_bt")->isHidden());
    EXPECT_TRUE(find<QWidget>("bt_divider")->isHidden());
}

TEST_F(PrintSettingsDialogTest, PickedLogoWaitsForSaveAndCancelDiscardsIt)
{
    const std::filesystem::path picked = data.path() / "logo.png";
    ASSERT_TRUE(testing::solid(64, 32, Qt::red).save(QString::fromStdString(picked.string())));
    const std::filesystem::path pending = data.path() / "branding" / "invoice_logo_pending.png";
    const std::filesystem::path stored = data.path() / "branding" / "invoice_logo.png";

    open_dialog();
    // The answer is set before the click because the picker consumes it in place of a real file
    // dialog.
    page.set_next_file_answer({ QString::fromStdString(picked.string()) });
    click("btn_upload");
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("Logo cargado. Guarda los cambios."));
    EXPECT_TRUE(std::filesystem::exists(pending));
    EXPECT_FALSE(find<QLabel>("img_logo_preview")->isHidden());
    click("config_cancel_button");
    // Cancel removes the pending copy and leaves both the stored logo and its preference
    // untouched.
    EXPECT_FALSE(std::filesystem::exists(pending));
    EXPECT_FALSE(std::filesystem::exists(stored));
    EXPECT_EQ(page_preferences(page).get("invoice_logo_path"), json::Value(""));

    // A pick left pending when the dialog went away some other way is thrown away at the next opening;
    // a picker closed without a choice changes nothing.
    open_dialog();
    page.set_next_file_answer({ QString::fromStdString(picked.string()) });
    click("btn_upload");
    TRY_ASSERT_TRUE(std::filesystem::exists(pending));
    // Takes the dialog away without its cancel button, so the pending file stays behind. The snack
    // is closed as well, so that the later check for an empty text is not met by an old message.
    page.clear_overlay();
    page.close_snack();
    open_dialog();
    EXPECT_FALSE(std::filesystem::exists(pending));
    page.set_next_file_answer({});
    click("btn_upload");
    QCoreApplication::processEvents();
    EXPECT_TRUE(page.snack_text().isEmpty());
    page.set_next_file_answer({ QString::fromStdString((data.path() / "no-image.txt").string()) });
    // The temporary stream is destroyed at the end of this statement, so the text is on disk
    // before the click reads the file.
    std::ofstream(data.path() / "no-image.txt") << "hola";
    click("btn_upload");
    TRY_EXPECT_TRUE(page.snack_text().startsWith(QStringLiteral("El logo no es una imagen válida: ")));
    page.set_next_file_answer({ QString::fromStdString(picked.string()) });
    click("btn_upload");
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("Logo cargado. Guarda los cambios."));
    // Saving after a rejected file and a good one keeps the good one: the pending copy is gone,
    // the stored logo exists and the preference holds its absolute path.
    click("config_save_button");
    EXPECT_FALSE(std::filesystem::exists(pending));
    EXPECT_TRUE(std::filesystem::exists(stored));
    EXPECT_EQ(page_preferences(page).get("invoice_logo_path"), json::Value(std::filesystem::absolute(stored).string()));
}

// The documents screen can go while its settings are still on their way out: a printer reading that
// answers then tells nothing.
TEST_F(PrintSettingsDialogTest, APrinterReadingThatAnswersAfterTheScreenWentTellsNothing)
{
    const auto held = std::make_shared<HeldSpooler>(
        std::vector<std::vector<std::string>> { { "Vieja" }, { "Caja EPSON", "Etiquetas", "Zebra" } });
    const platform::ScopedSpooler installed_here(held);
    const std::unique_ptr<HeldSpooler, void (*)(HeldSpooler*)> unblocked(
        held.get(), [](HeldSpooler* gate) { gate->release_all(); });
    auto* screen = new QWidget;
    page.add(screen);
    open_dialog(screen);
    // Works whether or not the first reading has reached the gate yet, since a released count of 1
    // already lets call 0 through.
    held->release();
    auto* printers = find<QComboBox>("dd_printer");
    TRY_ASSERT_EQ(printers->count(), 1);
    click("btn_scan");
    // The second reading must be blocked in the spooler before the screen is deleted, otherwise
    // the late answer would not be exercised.
    TRY_ASSERT_EQ(held->calls(), 2U);
    delete screen;
    held->release();
    // The worker has to finish before events are processed; the other way round, its result could
    // still be queued when the checks run.
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_NE(page.snack_text(), QStringLiteral("Encontrados: 3"));
    // The combo box is read after the screen is gone, so the dialog must not be owned by that
    // screen. One row means the three-name list was dropped.
    EXPECT_EQ(printers->count(), 1);
}

} // namespace
} // namespace qor::ui
