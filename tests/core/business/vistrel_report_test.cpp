/*
 * Exports inspection reports as PDF files and reads them back to check what ends up on the page.
 * Each test stores an inspection through the data helper, passes its id to the service, and then
 * examines the returned path, the text extracted by pdftotext or the pixels rendered by pdftoppm.
 * Both command line tools must be installed, because a command that fails gives empty output and
 * no error of its own. The fixture gives each test a fresh database in a temporary folder.
 */
#include <QColor>
#include <QGuiApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/business/vistrel.hpp"
#include "core/persistence/db_fixture.hpp"
#include "core/support/errors.hpp"
#include "testing/images.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vistrel_data.hpp"

namespace qor::business::vistrel {
namespace {

namespace fs = std::filesystem;
using qor::testing::at;

/// The report draws its text with the platform's fonts, which need the GUI application.
void ensure_gui()
{
    if (QGuiApplication::instance() == nullptr) {
        // QGuiApplication keeps a reference to argc and uses argv for as long as it lives, so
        // these must be static and not locals of one call. The application stays alive until the
        // process ends, and later calls find it through instance().
        static int argc = 1;
        static char name[] = "vistrel_report_test";
        static char* argv[] = { name, nullptr };
        static auto* app = new QGuiApplication(argc, argv);
        (void)app;
    }
}

std::string run(const std::string& command)
{
    std::string out;
    // pclose is the deleter, so the pipe is closed on every way out. When popen fails, unique_ptr
    // holds null, skips the deleter, and the result is an empty string.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char buffer[4096];
    while (pipe && fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
        out += buffer;
    }
    return out;
}

std::string pdf_text(const fs::path& pdf)
{
    return run("pdftotext -enc UTF-8 '" + pdf.string() + "' - 2>/dev/null");
}

int page_count(const std::string& text)
{
    int pages = 0;
    for (const char c : text) {
        // pdftotext ends each page with a form feed, the last one included, so counting them
        // counts the pages.
        pages += c == '\f' ? 1 : 0;
    }
    return pages;
}

/// The first page rendered back at 150 pixels per inch.
QImage first_page_image(const fs::path& pdf, const fs::path& folder)
{
    // pdftoppm adds the page number and .png to this prefix. The search below goes by the prefix
    // alone, so the folder must hold no other file whose name starts with "page".
    const fs::path prefix = folder / "page";
    (void)run("pdftoppm -r 150 -f 1 -l 1 -png '" + pdf.string() + "' '" + prefix.string() + "' 2>/dev/null");
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("page")) {
            return QImage(QString::fromStdString(entry.path().string()));
        }
    }
    return {};
}

void write_bytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

class VistrelReportTest : public ::testing::Test
{
protected:
    VistrelReportTest()
    {
        ensure_gui();
        std::ostringstream log;
        db->init_db(log);
        equipo = data.equipo("Ana Pérez", "Samsung", "Galaxy A15", "099 123", "SN-1");
    }

    // Declaration order matters: the database file lies in data_dir, and data and service are
    // built from db. Destruction runs backwards, so the database goes before its folder.
    qor::testing::TempDataDir data_dir;
    std::unique_ptr<persistence::Database> db =
        std::make_unique<persistence::Database>((data_dir.path() / "qor_local.db").string());
    qor::testing::VistrelData data { *db };
    VistrelService service { db->SessionLocal };
    std::string equipo;

    std::string inspection_with_markers(int markers)
    {
        const std::string id = data.inspection(equipo, "ENTRY", 80, at(14, 15, 40));
        // The photo path leads nowhere, but it is not empty, which is enough for the inspection to
        // be exported. The numbered notes let a test find the last marker by its text.
        data.capture(id, "FRONT", "/nowhere/front.jpg", 0.855);
        for (int i = 0; i < markers; ++i) {
            data.marker(id, "FRONT", "CRACK", 0.5, 0.5, false, false, "HIGH", "nota " + std::to_string(i + 1));
        }
        return id;
    }
};

TEST_F(VistrelReportTest, PagesHoldSevenMarkersThenFourteen)
{
    struct Case
    {
        int markers;
        int pages;
        const char* last_title;
    };
    // The first page takes 7 markers and each further page 14. So 21 is 7 + 14 and still fits on
    // two pages, while 22 needs a third, titled 2/2 because the title counts continuation pages
    // only.
    for (const Case& row : { Case { 0, 1, nullptr },
             Case { 7, 1, nullptr },
             Case { 8, 2, "continuación 1/1" },
             Case { 21, 2, "continuación 1/1" },
             Case { 22, 3, "continuación 2/2" } }) {
        const fs::path pdf = service.export_pdf(
            inspection_with_markers(row.markers), data_dir.path() / ("m" + std::to_string(row.markers) + ".pdf"));
        const std::string text = pdf_text(pdf);
        EXPECT_EQ(page_count(text), row.pages) << row.markers;
        if (row.last_title != nullptr) {
            EXPECT_NE(text.find(std::string("Detalle de daños · ") + row.last_title), std::string::npos) << text;
            EXPECT_NE(text.find("nota " + std::to_string(row.markers)), std::string::npos);
            EXPECT_NE(text.find(std::to_string(row.markers) + " daños registrados"), std::string::npos);
        }
        if (row.markers == 0) {
            EXPECT_NE(text.find("No se registraron daños en esta inspección."), std::string::npos);
            EXPECT_NE(text.find("0 activos"), std::string::npos);
        }
    }
}

TEST_F(VistrelReportTest, FirstPageReadsBack)
{
    const std::string id = data.inspection(equipo, "DELIVERY", 79, at(14, 15, 40), "DRAFT");
    data.capture(id, "FRONT", "/nowhere/front.jpg", 0.855);
    data.capture(id, "CAMERAS", "/nowhere/cams.jpg", 0.865);
    // Positions are printed as whole percentages: 0.456 becomes 46%, and 0.125 becomes 12.5 and
    // then 12%, the even neighbour. An empty severity is shown as Medium. One of the three markers
    // is resolved, which leaves the "2 activos" expected below.
    data.marker(id, "FRONT", "CRACK", 0.456, 0.125, false, false, "");
    data.marker(id, "BACK", "CHIP_DAMAGE", 0.0, 1.0, true, false, "high");
    data.marker(id, "", "", 0.5, 0.5, false, false, "critical");

    const std::string text = pdf_text(service.export_pdf(id, data_dir.path() / "first.pdf"));
    for (const char* expected : { "QOR VISTREL",
             "Informe de condición sincronizado desde el móvil",
             "SOLO LECTURA",
             "Ana Pérez",
             "Samsung Galaxy A15",
             "099 123 · Serie SN-1",
             "79%",
             "CONDICIÓN RECIBIDA",
             "Evidencia 360°",
             "Frente",
             "86%", // 85.5 to the even neighbour
             "Cámaras",
             "Sin captura",
             "Daños registrados",
             "2 activos",
             "Grieta",
             "Frente · 46%, 12%",
             "Medium",
             "Chip Damage",
             "Parte trasera · 0%, 100%",
             "Resuelto",
             "Sin Vista · 50%, 50%",
             "Critical",
             "Fase: DELIVERY · Estado: DRAFT · Actualizado: 14/03/2026 15:40" }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

TEST_F(VistrelReportTest, PhotosAreDecodedByContentAndBadOnesLeaveThePlaceholder)
{
    const std::string id = data.inspection(equipo, "ENTRY", 90, at(1));
    // The extensions contradict the contents: a PNG is stored as .blob and plain text as .jpg. The
    // first must still be drawn, and the second must not stop the export.
    const fs::path good = data_dir.path() / "front.blob";
    write_bytes(good, qor::testing::encode_image(qor::testing::solid(400, 300, QColor("#FF0000")), "PNG"));
    const fs::path bad = data_dir.path() / "back.jpg";
    write_bytes(bad, "not an image at all");
    data.capture(id, "FRONT", good.string());
    data.capture(id, "BACK", bad.string());

    const fs::path pdf = service.export_pdf(id, data_dir.path() / "photos.pdf");
    qor::testing::TempDir pages;
    const QImage page = first_page_image(pdf, pages.path());
    ASSERT_FALSE(page.isNull());
    // Centres of the FRONT and BACK picture areas.
    const QColor front = page.pixelColor(45 + 10 + 123, 530 + 10 + 74);
    const QColor back = page.pixelColor(339 + 10 + 123, 530 + 10 + 74);
    EXPECT_GT(front.red(), 200);
    EXPECT_LT(front.green(), 60);
    EXPECT_NEAR(back.red(), 0xE9, 8);
    EXPECT_NEAR(back.blue(), 0xF6, 8);
}

TEST_F(VistrelReportTest, TargetPathRules)
{
    const std::string id = inspection_with_markers(1);

    const fs::path automatic = service.export_pdf(id);
    EXPECT_TRUE(automatic.is_absolute());
    EXPECT_EQ(automatic.parent_path().filename(), "reports");
    EXPECT_TRUE(automatic.filename().string().starts_with("vistrel-entry-"));
    EXPECT_TRUE(fs::exists(automatic));

    // Missing folders are created. A different extension is replaced, a missing one is added, and
    // .PDF in capitals is kept as it stands.
    EXPECT_EQ(service.export_pdf(id, data_dir.path() / "a" / "b" / "report.txt").filename(), "report.pdf");
    EXPECT_TRUE(fs::exists(data_dir.path() / "a" / "b" / "report.pdf"));
    EXPECT_EQ(service.export_pdf(id, data_dir.path() / "upper.PDF").filename(), "upper.PDF");
    EXPECT_EQ(service.export_pdf(id, data_dir.path() / "plain").filename(), "plain.pdf");
}

TEST_F(VistrelReportTest, UnavailableInspectionWritesNothing)
{
    const std::string bare = data.inspection(equipo, "ENTRY", 90, at(1));
    data.capture(bare, "FRONT", "");
    for (const std::string& id : { std::string("missing"), bare }) {
        try {
            (void)service.export_pdf(id);
            ADD_FAILURE() << id;
        } catch (const ValueError& error) {
            EXPECT_EQ(error.what(), std::string(MSG_INSPECTION_UNAVAILABLE));
        }
    }
    // Neither call names a target, so a report would have gone to the reports folder. Its absence
    // shows that the refusal comes before the folder is made.
    EXPECT_FALSE(fs::exists(data_dir.path() / "reports"));
}

TEST_F(VistrelReportTest, EmptyDeletedRepairKeepsTheHeaderReadable)
{
    // The last argument marks the repair as deleted. Its inspection can still be exported, with
    // fallback words where the texts are empty.
    const std::string id = data.inspection(data.equipo("", "", "", "", "", true), "CLAIM", 0, at(1));
    data.capture(id, "FRONT");
    const std::string text = pdf_text(service.export_pdf(id, data_dir.path() / "orphan.pdf"));
    for (const char* expected : { "Sin cliente", "Equipo", "Sin contacto o serie", "0%" }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    }
}

} // namespace
} // namespace qor::business::vistrel
