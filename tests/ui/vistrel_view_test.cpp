/*
 * Tests the inspection viewer at two levels: its pure rules for labels, dates and photo geometry,
 * then the whole screen over a real database in a temporary folder. A screen test stores records
 * first, opens the view, and then acts through the widgets or publishes a data change. Loading
 * runs on the worker pool and its results come back through the event loop, so checks follow
 * settle() or a TRY_ macro. The translation source and the file opener are shared between tests
 * and are reset after each screen test.
 */
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/preferences/locales.hpp"
#include "testing/images.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vistrel_data.hpp"
#include "ui/desktop.hpp"
#include "ui/gate/gate_fakes.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/velto/tokens.hpp"
#include "ui/views/vistrel/vistrel_view.hpp"
#include "ui/wait.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

namespace fs = std::filesystem;
using business::vistrel::MarkerEntry;
using qor::testing::at;
using namespace vistrel_view;

// ---------------------------------------------------------------------------------------------------------
// Pure rules

TEST(VistrelViewRules, StorageFlagsDatesAndLabels)
{
    // The flag is read without regard to case, accent or outer spaces: "  YES " and "Sí" both
    // count as true.
    for (const char* yes : { "Sí", "on", "1", "si", "  YES ", "true" }) {
        EXPECT_TRUE(velto::storage_bool(yes)) << yes;
    }
    for (const char* no : { "no", "0", "", "false" }) {
        EXPECT_FALSE(velto::storage_bool(no)) << no;
    }
    // Dates put the day first and use a 12-hour clock, so 14:07 on 5 March reads "05/03/2026 ·
    // 02:07 PM"; passing false drops the time.
    EXPECT_EQ(date_label(make_datetime(2026, 3, 5, 14, 7)), "05/03/2026 · 02:07 PM");
    EXPECT_EQ(date_label(make_datetime(2026, 3, 5, 14, 7), false), "05/03/2026");
    EXPECT_EQ(date_label(std::nullopt), "Sin fecha");
    // Codes match in either case. An empty type falls back to "Rayón", while an unknown one is
    // title-cased from its code, LOOSE_BUTTON giving "Loose Button".
    EXPECT_EQ(damage_label("crack"), "Grieta");
    EXPECT_EQ(damage_label("BENT_FRAME"), "Marco doblado");
    EXPECT_EQ(damage_label(""), "Rayón");
    EXPECT_EQ(damage_label("LOOSE_BUTTON"), "Loose Button");
}

TEST(VistrelViewRules, LabelsNameEveryCodeAsTheReportAndKeepTheirOwnFallbacks)
{
    // Walking the shared code lists means that a code added there must get the same label in the
    // viewer and in the report.
    for (const std::string_view angle : business::CAPTURE_ANGLES) {
        EXPECT_EQ(angle_label(angle), business::vistrel::report_angle_label(angle)) << angle;
    }
    for (const std::string_view damage : business::DAMAGE_TYPES) {
        EXPECT_EQ(damage_label(damage), business::vistrel::report_damage_label(damage)) << damage;
    }
    // Where the report writes a title-cased word, the viewer shows the code as stored.
    EXPECT_EQ(angle_label("front"), "front");
    // An empty angle stays empty, unlike an empty damage type, which gets a default label.
    EXPECT_EQ(angle_label(""), "");
    EXPECT_EQ(angle_label("SIDE_LEFT"), "SIDE_LEFT");
}

TEST(VistrelViewRules, PhotoFrameInTheBox)
{
    struct Case
    {
        double width, height;
        ImageFrame expected;
    };
    // The box is 160 by 112 and the photo is centred in it with its proportions kept. A 300x400
    // photo is limited by height: 112 * 3 / 4 = 84 wide, leaving (160 - 84) / 2 = 38 on each side.
    // An 80x60 photo is enlarged to the same frame as a 400x300 one. A zero side gives no ratio to
    // work with, so the whole box is used.
    for (const Case& c : { Case { 400, 300, { 160.0 / 3 / 10, 0, 160 - 160.0 / 30 * 2, 112 } },
             Case { 80, 60, { 160.0 / 3 / 10, 0, 160 - 160.0 / 30 * 2, 112 } },
             Case { 300, 400, { 38, 0, 84, 112 } },
             Case { 0, 300, { 0, 0, 160, 112 } } }) {
        const ImageFrame frame = contained_frame(c.width, c.height);
        EXPECT_NEAR(frame.origin_x, c.expected.origin_x, 1e-9) << c.width << "x" << c.height;
        EXPECT_NEAR(frame.origin_y, c.expected.origin_y, 1e-9);
        EXPECT_NEAR(frame.width, c.expected.width, 1e-9);
        EXPECT_NEAR(frame.height, c.expected.height, 1e-9);
    }
}

TEST(VistrelViewRules, MarkerDotsStayOnThePhoto)
{
    const velto::VeltoPalette palette = velto::palette_for("dark");
    const ImageFrame tall { 38, 0, 84, 112 };
    struct Case
    {
        double x, y;
        ImageFrame frame;
        double left, top;
    };
    // The dot is centred on the marker and then held inside the photo. At 0.5 across the tall
    // frame, 38 + 42 = 80, less 9 for half the dot, gives 71. At 1 the left edge stops at 38 + 84
    // - 18 = 104. In the last case the frame is narrower than the dot, so the frame's left edge,
    // 10, wins.
    for (const Case& c : { Case { 0.5, 0.5, tall, 71, 47 },
             Case { 1, 1, tall, 104, 94 },
             Case { 0, 0, tall, 38, 0 },
             Case { 0.9, 0.5, ImageFrame { 10, 0, 5.6, 112 }, 10, 47 } }) {
        MarkerEntry marker;
        marker.x = c.x;
        marker.y = c.y;
        const DotPlacement dot = marker_dot_placement(marker, c.frame, palette);
        EXPECT_NEAR(dot.left, c.left, 1e-9) << c.x << "," << c.y;
        EXPECT_NEAR(dot.top, c.top, 1e-9) << c.x << "," << c.y;
    }
    MarkerEntry marker;
    marker.type = "CRACK";
    marker.severity = "HIGH";
    EXPECT_EQ(marker_dot_placement(marker, tall, palette).tooltip, "Grieta · Grave");
    EXPECT_EQ(marker_dot_placement(marker, tall, palette).color, palette.danger);
    // Severity also matches in lower case.
    marker.severity = "low";
    EXPECT_EQ(marker_dot_placement(marker, tall, palette).tooltip, "Grieta · Leve");
    EXPECT_EQ(marker_dot_placement(marker, tall, palette).color, palette.warning);
    // An empty severity has a colour of its own, whereas an unknown one is shown as stored in the
    // tooltip and takes the warning colour.
    marker.severity = "";
    EXPECT_EQ(marker_dot_placement(marker, tall, palette).color, "#F97316");
    marker.severity = "CRITICAL";
    EXPECT_EQ(marker_dot_placement(marker, tall, palette).tooltip, "Grieta · CRITICAL");
    EXPECT_EQ(marker_dot_placement(marker, tall, palette).color, palette.warning);
}

// ---------------------------------------------------------------------------------------------------------
// The screen over a real database

/// A stand-in for the link controller's data-change events.
struct FakeChanges
{
    std::vector<std::function<void(const std::set<std::string>&)>> listeners;
    int unsubscribed = 0;

    DataChangeSubscription subscription()
    {
        // Each subscriber keeps its index for its own unsubscribe call. The slot is set to null
        // rather than erased, so the indexes held by other subscribers stay right, and publish()
        // skips the empty slots.
        return [this](std::function<void(const std::set<std::string>&)> listener) {
            listeners.push_back(std::move(listener));
            const std::size_t index = listeners.size() - 1;
            return std::function<void()>([this, index] {
                ++unsubscribed;
                listeners[index] = nullptr;
            });
        };
    }

    void publish(const std::set<std::string>& kinds)
    {
        for (const auto& listener : listeners) {
            if (listener) {
                listener(kinds);
            }
        }
    }
};

class VistrelViewTest : public ::testing::Test
{
protected:
    // The environment variable is set before the database and page are built, so data paths taken
    // from it fall inside the temporary folder. The tables are created before any test body stores
    // records, and the text init_db writes is dropped.
    VistrelViewTest()
        : env("QOR_RARORIVE_DATA_DIR", data_dir.path().string())
        , db(std::make_shared<persistence::Database>(
              (data_dir.path() / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>()))
        , page(data_dir.path() / "client_storage.json")
    {
        std::ostringstream out;
        db->init_db(out);
        page.qor_database = db;
        page.window()->resize(1280, 900);
    }

    // Work still queued is finished while the members it may use are alive. The shared hooks are
    // reset here as well, because a failed ASSERT leaves a test before its own reset.
    ~VistrelViewTest() override
    {
        settle();
        set_file_opener(nullptr);
        set_translation_source(nullptr, nullptr);
    }

    static void settle()
    {
        // Handling a finished job's result can start another job, so waiting once is not enough.
        // Each round waits for the pool and then delivers what it posted; longer chains need the
        // TRY_ macros.
        for (int i = 0; i < 3; ++i) {
            worker_pool().waitForDone();
            QCoreApplication::processEvents();
        }
    }

    // Builds the screen and waits for its first load, so records the test expects to see at once
    // must be stored before this call. The zero refresh delay lets a published change reload on
    // the next turn of the event loop.
    QWidget* open(std::optional<std::string> initial = std::nullopt)
    {
        VistrelOptions options;
        options.initial_equipment_id = std::move(initial);
        options.subscribe = changes.subscription();
        options.refresh_delay = std::chrono::milliseconds(0);
        screen = VistrelView(page, user, std::move(options));
        page.add(screen);
        page.window()->show();
        settle();
        return screen;
    }

    // Searches below the screen, so open() must have run. It returns null when no child has that
    // type and name.
    template <class T> T* find(const char* name) const
    {
        return screen->findChild<T*>(QString::fromLatin1(name));
    }

    // Reads the five figures in widget order: equipment, inspections, captures, active damage and
    // mean condition.
    [[nodiscard]] std::vector<std::string> kpis() const
    {
        std::vector<std::string> out;
        for (auto* label : screen->findChild<QWidget*>(QStringLiteral("kpis_row"))
                               ->findChildren<QLabel*>(QStringLiteral("kpi_value"))) {
            out.push_back(label->text().toStdString());
        }
        return out;
    }

    /// The comparison's message, empty while the panel shows none.
    [[nodiscard]] QString comparison_message() const
    {
        const auto* label = screen->findChild<QLabel*>(QStringLiteral("comparison_message"));
        return label == nullptr ? QString() : label->text();
    }

    // The object name must match in full, so counting "history_card" leaves out
    // "history_card_selected".
    [[nodiscard]] int count(const char* name) const
    {
        return static_cast<int>(screen->findChildren<QWidget*>(QString::fromLatin1(name)).size());
    }

    std::string photo(const std::string& name, int width, int height)
    {
        const fs::path path = data_dir.path() / "LocalLink" / "attachments" / name;
        fs::create_directories(path.parent_path());
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before its path is handed out.
        std::ofstream(path, std::ios::binary)
            << qor::testing::encode_image(qor::testing::solid(width, height, Qt::red), "PNG");
        return path.string();
    }

    // Members are built in this order and destroyed in reverse: the folder comes before everything
    // that keeps files in it, and the database before the helper that writes records to it.
    qor::testing::TempDir data_dir;
    qor::testing::ScopedEnv env;
    std::shared_ptr<persistence::Database> db;
    Page page;
    UserData user;
    FakeChanges changes;
    qor::testing::VistrelData data { *db };
    QWidget* screen = nullptr;
};

TEST_F(VistrelViewTest, EmptyDatabaseShowsZerosAndTheEmptyState)
{
    open();
    EXPECT_EQ(kpis(), (std::vector<std::string> { "0", "0", "0", "0", "0%" }));
    EXPECT_EQ(find<QComboBox>("equipment")->count(), 0);
    EXPECT_TRUE(find<QWidget>("empty_panel")->isVisible());
    EXPECT_FALSE(find<QWidget>("detail_panel")->isVisible());
    EXPECT_EQ(count("empty_card"), 1);

    // With nothing selected, export stops at a message and does not even create the reports
    // folder.
    find<QPushButton>("export_pdf_button")->click();
    EXPECT_EQ(page.snack_text().toStdString(), "Selecciona una inspección antes de exportar.");
    EXPECT_FALSE(fs::exists(data_dir.path() / "reports"));
}

TEST_F(VistrelViewTest, ShowsTheNewestInspectionWithDotsMarkersHistoryAndComparison)
{
    const std::string ana = data.equipo("Ana", "Samsung", "A15", "099 123", "");
    const std::string entry = data.inspection(ana, "ENTRY", 92, at(1, 9));
    data.capture(entry, "FRONT", photo("front-entry.blob", 400, 300), 0.95);
    data.marker(entry, "FRONT", "CRACK", 0.5, 0.5);
    const std::string delivery = data.inspection(ana, "DELIVERY", 80, at(3, 15, 40));
    data.capture(delivery, "FRONT", photo("front.blob", 300, 400), 0.696);
    data.capture(delivery, "BACK", "/nowhere/back.jpg", 0.7);
    data.capture(delivery, "LEFT", photo("left.blob", 40, 30), 0.9);
    data.marker(delivery, "FRONT", "CRACK", 0.5, 0.5);
    data.marker(delivery, "FRONT", "SCRATCH", 1, 1, true);
    // Placed at 0, 0 and with no capitals in its code, this marker covers the frame's corner and
    // the title-cased fallback label in one go.
    data.marker(delivery, "FRONT", "glass_chip", 0, 0, false, false, "low", "");
    const std::string luis = data.equipo("Luis", "Apple", "13");
    data.capture(data.inspection(luis, "ENTRY", 60, at(1)), "FRONT");

    open();
    // Captures are 1 + 3 + 1 = 5. Active damage is 3, since the resolved scratch is left out. The
    // condition averages the newest inspection of each equipment, (80 + 60) / 2 = 70; taking all
    // three inspections would give 77.
    EXPECT_EQ(kpis(), (std::vector<std::string> { "2", "3", "5", "3", "70%" }));
    // Ana comes first because her delivery on day 3 is newer than Luis's entry on day 1.
    ASSERT_EQ(find<QComboBox>("equipment")->currentData().toString().toStdString(), ana);
    EXPECT_TRUE(find<QWidget>("detail_panel")->isVisible());
    EXPECT_EQ(find<QComboBox>("inspection")->currentData().toString().toStdString(), delivery);
    EXPECT_EQ(find<QLabel>("score_text")->text(), QStringLiteral("80%"));
    // Three of the eight angles have a capture, counting BACK although its file does not exist.
    // The crack and the chip are the two active damages.
    EXPECT_EQ(
        find<QLabel>("progress_text")->text(), QStringLiteral("3/8 vistas · 2 daños activos · 03/03/2026 · 03:40 PM"));
    EXPECT_EQ(find<QLabel>("equipment_meta_line")->text(), QStringLiteral("099 123"));

    // Eight angle cards; the front photo carries its two unresolved dots where the frame puts them.
    EXPECT_EQ(count("capture_card"), 8);
    QWidget* front = nullptr;
    for (auto* card : screen->findChildren<QWidget*>(QStringLiteral("capture_card"))) {
        if (card->property("angle").toString() == QStringLiteral("FRONT")) {
            front = card;
        }
    }
    ASSERT_NE(front, nullptr);
    const auto dots = front->findChildren<QFrame*>(QStringLiteral("marker_dot"));
    // The resolved scratch gets no dot. The photo is 300x400, so the crack at its middle lands at
    // 71, 47 and the chip at its left edge at 38, as in the placement rules above.
    ASSERT_EQ(dots.size(), 2);
    EXPECT_DOUBLE_EQ(dots[0]->property("dot_left").toDouble(), 71.0);
    EXPECT_DOUBLE_EQ(dots[0]->property("dot_top").toDouble(), 47.0);
    EXPECT_DOUBLE_EQ(dots[1]->property("dot_left").toDouble(), 38.0);
    EXPECT_EQ(dots[1]->toolTip(), QStringLiteral("Glass Chip · Leve"));
    // Unlike the dots, this count includes the resolved scratch, as does the label list below.
    EXPECT_EQ(front->findChild<QLabel*>(QStringLiteral("marker_count"))->text(), QStringLiteral("3 marcas"));
    EXPECT_EQ(count("capture_placeholder"), 6); // BACK is pending, five angles have no capture

    std::vector<std::string> labels;
    for (auto* label : screen->findChildren<QLabel*>(QStringLiteral("marker_label"))) {
        labels.push_back(label->text().toStdString());
    }
    EXPECT_EQ(labels, (std::vector<std::string> { "Grieta", "Rayón", "Glass Chip · legado" }));
    EXPECT_EQ(count("history_card_selected"), 1);
    EXPECT_EQ(count("history_card"), 1);

    // Entry against delivery: 92 -> 80, the crack unchanged, the chip new.
    ASSERT_NE(screen->findChild<QWidget*>(QStringLiteral("comparison_tiles")), nullptr);
    std::vector<std::string> tiles;
    for (auto* label : screen->findChild<QWidget*>(QStringLiteral("comparison_tiles"))
                           ->findChildren<QLabel*>(QStringLiteral("kpi_value"))) {
        tiles.push_back(label->text().toStdString());
    }
    // The score tile is 80 - 92 = -12. The resolved scratch exists only in the delivery and is not
    // counted as new, or that tile would read 2.
    EXPECT_EQ(tiles, (std::vector<std::string> { "-12", "1", "0", "1" }));
    // Eight angles for each of the two phases compared.
    EXPECT_EQ(count("mini_capture"), 16);

    // A photo opens the zoom dialog; one whose file went away since says so instead.
    QWidget* left = nullptr;
    for (auto* card : screen->findChildren<QWidget*>(QStringLiteral("capture_card"))) {
        if (card->property("angle").toString() == QStringLiteral("LEFT")) {
            left = card;
        }
    }
    ASSERT_NE(left, nullptr);
    QTest::mouseClick(left->findChild<QWidget*>(QStringLiteral("photo_box")), Qt::LeftButton);
    TRY_ASSERT_TRUE(page.window()->findChild<QLabel*>(QStringLiteral("zoom_subtitle")) != nullptr);
    // The file is 40 by 30, yet the dialog says 0 × 0, so the size shown is not measured from the
    // file.
    EXPECT_EQ(page.window()->findChild<QLabel*>(QStringLiteral("zoom_subtitle"))->text(),
        QStringLiteral("Calidad 90% · 0 × 0 px"));
    page.clear_overlay();
    // The card was drawn while the file existed, so this reaches the check made at the moment of
    // the click.
    fs::remove(data_dir.path() / "LocalLink" / "attachments" / "front.blob");
    QTest::mouseClick(front->findChild<QWidget*>(QStringLiteral("photo_box")), Qt::LeftButton);
    EXPECT_EQ(page.snack_text(), QStringLiteral("La imagen todavía no está disponible en esta computadora."));

    // The older inspection from its history card.
    QTest::mouseClick(screen->findChild<QWidget*>(QStringLiteral("history_card")), Qt::LeftButton);
    TRY_EXPECT_EQ(find<QLabel>("score_text")->text(), QStringLiteral("92%"));
    EXPECT_EQ(find<QComboBox>("inspection")->currentData().toString().toStdString(), entry);

    // Both pickers on one phase.
    find<QComboBox>("current")->setCurrentIndex(find<QComboBox>("current")->findData(QStringLiteral("ENTRY")));
    settle();
    TRY_EXPECT_EQ(comparison_message(), QStringLiteral("Selecciona dos fases diferentes."));

    // The other repair has a single phase.
    auto* equipment = find<QComboBox>("equipment");
    equipment->setCurrentIndex(equipment->findData(QString::fromStdString(luis)));
    settle();
    TRY_EXPECT_EQ(find<QLabel>("score_text")->text(), QStringLiteral("60%"));
    EXPECT_EQ(comparison_message(), QStringLiteral("Sin fases suficientes para comparar."));
    EXPECT_EQ(find<QLabel>("equipment_meta_line")->text(), QStringLiteral("Sin teléfono ni número de serie"));
}

TEST_F(VistrelViewTest, SearchAndFiltersRunOffTheUiThreadAndKeepTheSelection)
{
    const std::string ana = data.equipo("Ana", "Samsung", "A15");
    data.capture(data.inspection(ana, "ENTRY", 80, at(1)), "FRONT");
    const std::string luis = data.equipo("Luis", "Apple", "13");
    const std::string luis_claim = data.inspection(luis, "CLAIM", 40, at(2));
    data.capture(luis_claim, "FRONT");
    data.capture(data.inspection(luis, "ENTRY", 90, at(1)), "FRONT");
    open();
    auto* equipment = find<QComboBox>("equipment");
    // Luis's claim on day 2 is newer than Ana's entry on day 1, so he is selected first.
    ASSERT_EQ(equipment->currentData().toString().toStdString(), luis);

    // The search ignores outer spaces and case and looks at the brand: "  SAMS" finds Samsung.
    find<QLineEdit>("search_edit")->setText(QStringLiteral("  SAMS"));
    TRY_EXPECT_EQ(equipment->count(), 1);
    EXPECT_EQ(equipment->currentData().toString().toStdString(), ana);

    find<QLineEdit>("search_edit")->clear();
    TRY_EXPECT_EQ(equipment->count(), 2);
    EXPECT_EQ(equipment->currentData().toString().toStdString(), ana); // still listed: kept
    auto* phase = find<QComboBox>("phase_filter");
    // Ana has no claim, so the filter drops her from the list and the selection has to move to
    // Luis.
    phase->setCurrentIndex(phase->findData(QStringLiteral("CLAIM")));
    TRY_EXPECT_EQ(equipment->count(), 1);
    TRY_EXPECT_EQ(equipment->currentData().toString().toStdString(), luis);
    // The history ignores the filters.
    EXPECT_EQ(find<QComboBox>("inspection")->count(), 2);
    EXPECT_EQ(find<QComboBox>("baseline")->currentData().toString(), QStringLiteral("ENTRY"));
    EXPECT_EQ(find<QComboBox>("current")->currentData().toString(), QStringLiteral("CLAIM"));

    // The claim is withdrawn on the phone after the pickers were filled: the comparison says why it stops.
    {
        auto session = db->SessionLocal();
        // Written straight to the database with no change published, so the pickers still offer
        // the withdrawn claim.
        session.execute("UPDATE visual_inspections SET isDeleted = 1 WHERE id = ?", { luis_claim });
        session.commit();
    }
    auto* current = find<QComboBox>("current");
    // Picking the index a combo box already has emits no change signal, so the test moves away
    // from CLAIM and then back to make the comparison run again.
    current->setCurrentIndex(current->findData(QStringLiteral("ENTRY")));
    TRY_EXPECT_EQ(comparison_message(), QStringLiteral("Selecciona dos fases diferentes."));
    current->setCurrentIndex(current->findData(QStringLiteral("CLAIM")));
    TRY_EXPECT_EQ(comparison_message(), QStringLiteral("Se necesitan ambas inspecciones sincronizadas para comparar."));
}

TEST_F(VistrelViewTest, EmbeddedRepairComesBackAfterASyncAndCleanupStopsReloads)
{
    const std::string other = data.equipo("Otro", "LG", "K40");
    data.capture(data.inspection(other, "ENTRY", 70, at(1)), "FRONT");
    const std::string mine = data.equipo("Mía", "Moto", "G");
    bool earlier_cleanup_ran = false;
    // Stands for the view shown before this one; opening the viewer has to run its cleanup before
    // installing its own.
    page._qor_active_view_cleanup = [&earlier_cleanup_ran] { earlier_cleanup_ran = true; };

    open(mine);
    EXPECT_TRUE(earlier_cleanup_ran);
    auto* equipment = find<QComboBox>("equipment");
    // The requested repair has no inspection yet, so it is not listed. The viewer selects nothing
    // rather than showing the other repair in its place.
    EXPECT_EQ(equipment->count(), 1);
    EXPECT_EQ(equipment->currentIndex(), -1);
    EXPECT_TRUE(find<QWidget>("empty_panel")->isVisible());

    // Other kinds of records change nothing.
    data.capture(data.inspection(mine, "ENTRY", 88, at(2)), "FRONT");
    // The new inspection is already stored, so a reload here would raise the count to 2; staying
    // at 1 proves that none ran.
    changes.publish({ "client", "sale" });
    settle();
    EXPECT_EQ(equipment->count(), 1);

    changes.publish({ "visualInspection" });
    TRY_EXPECT_EQ(equipment->count(), 2);
    // The repair asked for at opening is remembered and selected as soon as it can be listed.
    EXPECT_EQ(equipment->currentData().toString().toStdString(), mine);
    EXPECT_EQ(find<QLabel>("score_text")->text(), QStringLiteral("88%"));

    // A reload already scheduled when the screen is left finds it ended and changes nothing.
    data.capture(data.inspection(data.equipo("Nuevo"), "ENTRY", 10, at(3)), "FRONT");
    changes.publish({ "repair" });
    ASSERT_TRUE(page._qor_active_view_cleanup);
    // The cleanup runs before the event loop turns again, so the reload just scheduled is still
    // pending. Were it to go ahead, the list would grow from 2 to 3.
    page.run_active_view_cleanup();
    EXPECT_EQ(changes.unsubscribed, 1);
    settle();
    EXPECT_EQ(equipment->count(), 2);
    changes.publish({ "repair" }); // unsubscribed: heard by nobody
    settle();
    EXPECT_EQ(equipment->count(), 2);
}

TEST_F(VistrelViewTest, ExportWritesTheReportAndFallsBackToTheClipboard)
{
    const std::string ana = data.equipo("Ana", "Samsung", "A15");
    // The capture's file does not exist, and the report must be written all the same.
    data.capture(data.inspection(ana, "DELIVERY", 80, at(1)), "FRONT", "/nowhere/front.jpg");
    std::vector<fs::path> opened;
    // Returning false reports that the file could not be opened, which sends the export down its
    // clipboard path.
    set_file_opener([&opened](const fs::path& path) {
        opened.push_back(path);
        return false;
    });
    open();
    find<QPushButton>("export_pdf_button")->click();
    TRY_EXPECT_TRUE(page.snack_text().startsWith(QStringLiteral("Informe creado: vistrel-delivery-")));
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_TRUE(fs::exists(opened.front()));
    EXPECT_EQ(opened.front().parent_path().filename(), "reports");
    // The clipboard gets the full path, while the message names the file without its folder.
    EXPECT_EQ(page.clipboard().toStdString(), opened.front().string());
    EXPECT_FALSE(page.snack_text().contains(QStringLiteral("reports")));
}

TEST_F(VistrelViewTest, EveryTextOfTheViewerIsTranslated)
{
    std::set<std::string> seen;
    std::mutex seen_mutex;
    set_translation_source([] { return std::string("en"); },
        [&seen, &seen_mutex](std::string_view text, std::string_view language) {
            // The source can be called from worker threads as well as the UI thread, so the set is
            // guarded.
            std::lock_guard lock(seen_mutex);
            seen.emplace(text);
            return preferences::tr_source(text, language);
        });
    const std::string ana = data.equipo("Ana", "Samsung", "A15", "", "SN");
    const std::string entry = data.inspection(ana, "ENTRY", 90, at(1));
    data.capture(entry, "FRONT", photo("f.blob", 40, 30));
    // An entry with a marker and a delivery at another angle bring the damage labels and the
    // comparison on screen, so their texts are collected too.
    data.marker(entry, "FRONT", "CRACK", 0.5, 0.5, false, false, "MEDIUM", "");
    data.capture(data.inspection(ana, "DELIVERY", 80, at(2)), "BACK");
    open();
    EXPECT_EQ(find<QLabel>("equipment_meta_line")->text(), QStringLiteral("Serial SN"));
    settle();
    // The source refers to this test's locals, which are gone by the time the fixture's destructor
    // resets it. It also has to stop collecting before the set is read.
    set_translation_source(nullptr, nullptr);
    const auto& tables = preferences::translation_tables();
    for (const std::string language : { "en", "fr", "pt-BR" }) {
        const auto sources = tables.sources(language);
        const std::set<std::string> known(sources.begin(), sources.end());
        for (const auto& text : seen) {
            // The screen's title is a name and stays the same in every language.
            if (text != "QOR Vistrel") {
                EXPECT_TRUE(known.contains(text)) << language << " lacks \"" << text << "\"";
            }
        }
    }
    // Without these two checks the loop above would pass on an empty set.
    EXPECT_TRUE(seen.contains("Comparación de condición"));
    EXPECT_TRUE(seen.contains("Parte trasera"));
}

TEST_F(VistrelViewTest, TheFigureTilesFollowEveryLoadInTheLanguageOfThatMoment)
{
    std::mutex language_mutex;
    std::string language = "es";
    set_translation_source(
        [&] {
            // The language is read again on each call, so a change applies to texts translated
            // from then on.
            std::lock_guard lock(language_mutex);
            return language;
        },
        [](std::string_view text, std::string_view to) { return preferences::tr_source(text, to); });
    const std::string ana = data.equipo("Ana", "Samsung", "A15");
    data.capture(data.inspection(ana, "ENTRY", 80, at(1)), "FRONT");
    const std::string luis = data.equipo("Luis", "Apple", "13");
    data.capture(data.inspection(luis, "CLAIM", 40, at(2)), "FRONT");
    open();
    const auto captions = [this] {
        std::vector<std::string> out;
        for (auto* label : screen->findChild<QWidget*>(QStringLiteral("kpis_row"))
                               ->findChildren<QLabel*>(QStringLiteral("kpi_caption"))) {
            out.push_back(label->text().toStdString());
        }
        return out;
    };
    const std::vector<std::string> spanish {
        "Equipos", "Inspecciones", "Evidencias", "Daños activos", "Condición media"
    };
    // The mean condition is (80 + 40) / 2 = 60.
    TRY_EXPECT_EQ(kpis(), (std::vector<std::string> { "2", "2", "2", "0", "60%" }));
    EXPECT_EQ(captions(), spanish);

    {
        // The lock ends with this block. Holding it while the search reloads would block the
        // source, which takes the same mutex. Changing the language redraws nothing by itself; the
        // next load picks it up.
        std::lock_guard lock(language_mutex);
        language = "en";
    }
    find<QLineEdit>("search_edit")->setText(QStringLiteral("samsung"));
    // The search narrows the figures to Ana, leaving her single score of 80 as the mean.
    TRY_EXPECT_EQ(kpis(), (std::vector<std::string> { "1", "1", "1", "0", "80%" }));
    std::vector<std::string> english;
    for (const std::string& text : spanish) {
        english.push_back(preferences::tr_source(text, "en"));
    }
    // If the table returned the Spanish texts unchanged, the caption check below would prove
    // nothing.
    ASSERT_NE(english, spanish);
    EXPECT_EQ(captions(), english);
    set_translation_source(nullptr, nullptr);
}

TEST_F(VistrelViewTest, ThePagesLinkControllerFeedsTheViewerItsDataChanges)
{
    page.qor_local_link_controller = nullptr;
    // With no controller the result is an empty function, so callers must test it before
    // subscribing.
    EXPECT_FALSE(page_data_changes(page));

    auto link = std::make_shared<testing::FakeController>();
    page.qor_local_link_controller = link;
    const DataChangeSubscription subscribe = page_data_changes(page);
    ASSERT_TRUE(subscribe);
    std::vector<std::set<std::string>> heard;
    const auto unsubscribe = subscribe([&heard](const std::set<std::string>& kinds) { heard.push_back(kinds); });
    ASSERT_EQ(link->data_listeners.size(), 1U);
    // Calls the registered listener as the controller would, to show that the kinds arrive
    // unchanged.
    link->data_listeners[0]({ "visualInspection" });
    EXPECT_EQ(heard, (std::vector<std::set<std::string>> { { "visualInspection" } }));
    unsubscribe();
    // Unsubscribing empties the slot and leaves it in place, so it can still be indexed here.
    EXPECT_FALSE(link->data_listeners[0]);
}

} // namespace
} // namespace qor::ui
