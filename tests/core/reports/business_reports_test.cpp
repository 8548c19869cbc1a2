// Report files are compared with the files under golden/; rewrite them only on purpose with
// QOR_UPDATE_GOLDENS=1, then review the diff.
#include <gtest/gtest.h>

#include <sstream>

#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/preferences/store.hpp"
#include "core/reports/business_reports.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "core/support/html.hpp"
#include "testing/temp_dir.hpp"

namespace qor::reports {
namespace {

namespace fs = std::filesystem;

const fs::path GOLDEN_DIR = fs::path(QOR_TEST_SOURCE_DIR) / "golden";
const DateTime NOW = make_datetime(2026, 12, 17, 14, 30, 5);
const assistant::PeriodWindow DECEMBER {
    assistant::PeriodKind::Month, make_datetime(2026, 12, 1), make_datetime(2027, 1, 1), "diciembre 2026"
};

class Reports : public ::testing::Test
{
protected:
    Reports()
        : db((data.path() / "shop.db").string())
        , repo(db.SessionLocal)
        , prefs(data.path() / "prefs.json")
        , out(data.path() / "out")
    {
        std::ostringstream log;
        db.init_db(log);
        prefs.update({ { "currency_symbol", json::Value("RD$") },
            { "currency_code", json::Value("DOP") },
            { "store_name", json::Value("Tomás & Hijos <\"Taller\"> 'Centro'") },
            { "accent_color", json::Value("#AA3300") },
            { "brand_logo_path", json::Value(data.path().string()) } });
        auto s = db.SessionLocal();
        const auto customer = [&](const char* id, const char* name, const char* phone, std::int64_t owed) {
            persistence::ClienteDB c;
            c.id = id;
            c.set_nombre(std::string(name));
            c.set_telefono(std::string(phone));
            s.add(c);
            persistence::ClientAccountMovementDB m;
            m.id = std::string(id) + "-m";
            m.clientId = id;
            m.type = "CHARGE";
            m.amountMinor = owed;
            m.occurredAt = NOW;
            s.add(m);
        };
        customer("c1", "Pérez, \"Juanito\" & <Co>", "809-555-0101", 123450);
        customer("c2", "=HYPERLINK(\"x\")", "", 2500);
        persistence::VentaDB v;
        v.id = "v1";
        v.fecha = make_datetime(2026, 12, 3, 10, 0);
        v.totalVenta = 250.0;
        v.totalCosto = 2000.0;
        s.add(v);
        persistence::EquipoDB e;
        e.id = "e1";
        e.estado = "Entregado";
        e.precio = 1500.0;
        e.abono = 0.0;
        e.fechaEntrega = make_datetime(2026, 12, 4);
        s.add(e);
        s.commit();
    }

    LocalReportService service(const preferences::PreferenceStore* p)
    {
        return LocalReportService(repo, p, out.string(), [] { return NOW; });
    }

    testing::TempDataDir data;
    persistence::Database db;
    assistant::SqlBusinessRepository repo;
    preferences::PreferenceStore prefs;
    fs::path out;
};

void expect_golden(const std::string& name, const std::string& bytes)
{
    const fs::path golden = GOLDEN_DIR / name;
    const char* update = std::getenv("QOR_UPDATE_GOLDENS");
    if (update != nullptr && std::string(update) == "1") {
        fs::create_directories(GOLDEN_DIR);
        atomic_write(golden, bytes);
        return;
    }
    ASSERT_TRUE(fs::exists(golden)) << golden
                                    << " is missing; run with QOR_UPDATE_GOLDENS=1 to write it, then review it";
    EXPECT_EQ(bytes, read_file(golden)) << name;
}

TEST_F(Reports, FilesMatchTheGoldenCopies)
{
    const LocalReportService reports = service(&prefs);
    struct Case
    {
        const char* golden;
        bool financial;
        const char* format;
        const char* mime;
        const char* title;
    };
    const Case cases[] = {
        { "cuadre.csv", true, "csv", "text/csv", "Cuadre · diciembre 2026" },
        { "cuadre.html", true, "HTML", "text/html", "Cuadre · diciembre 2026" },
        { "cobros.csv", false, "CSV", "text/csv", "Cobros pendientes" },
        { "cobros.html", false, "Html", "text/html", "Cobros pendientes" },
    };
    for (const Case& c : cases) {
        const ReportFile file =
            c.financial ? reports.export_financial(DECEMBER, c.format) : reports.export_collections(c.format);
        const std::string ext = fs::path(c.golden).extension().string();
        EXPECT_EQ(file,
            (ReportFile {
                (out / (std::string("qor_") + fs::path(c.golden).stem().string() + "_20261217_143005" + ext)).string(),
                c.mime,
                c.title }));
        expect_golden(c.golden, read_file(file.path));
    }
}

TEST_F(Reports, HiddenRepairsAndDefaultPreferences)
{
    prefs.set("business_type", json::Value("general_commerce"));
    const std::string commerce = read_file(service(&prefs).export_financial(DECEMBER).path);
    EXPECT_NE(commerce.find("Reparaciones,No aplica al perfil\r\n"), std::string::npos) << commerce;
    EXPECT_NE(commerce.find("Cantidad de reparaciones,No aplica al perfil\r\n"), std::string::npos);
    EXPECT_NE(commerce.find("Ingresos,RD$250.00 DOP\r\n"), std::string::npos);
    EXPECT_NE(commerce.find("Cantidad de ventas,1\r\n"), std::string::npos);

    const LocalReportService bare = service(nullptr);
    const std::string csv = read_file(bare.export_financial(DECEMBER, "", (out / "bare").string()).path);
    EXPECT_NE(csv.find("Reparaciones,\"$1,500.00 USD\"\r\n"), std::string::npos) << csv;
    const std::string page = read_file(bare.export_collections("html", (out / "bare").string()).path);
    EXPECT_NE(page.find("<h1>Cobros pendientes</h1><div>Mi negocio</div>"), std::string::npos);
    EXPECT_NE(page.find("solid #2863B8;"), std::string::npos);
}

TEST_F(Reports, LogoIsReferencedOnlyWhenTheFileExists)
{
    const fs::path logo = data.path() / "logo & co.png";
    atomic_write(logo, "png");
    prefs.set("brand_logo_path", json::Value(logo.string()));
    const std::string page = read_file(service(&prefs).export_collections("html").path);
    const std::string address = html::escape("file:///" + logo.string().substr(1));
    EXPECT_NE(address.find("logo &amp; co.png"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"brand\"><img class=\"logo\" src=\"" + address + "\" alt=\"Logo\"><div><h1>"),
        std::string::npos)
        << page;
    prefs.set("brand_logo_path", json::Value((data.path() / "missing.png").string()));
    EXPECT_EQ(read_file(service(&prefs).export_collections("html").path).find("<img"), std::string::npos);
}

TEST_F(Reports, DestinationsGetTheirExtensionAndFolders)
{
    const LocalReportService reports = service(&prefs);
    struct Case
    {
        std::string destination;
        const char* format;
        std::string path;
    };
    const fs::path deep = data.path() / "new" / "nested";
    const Case cases[] = {
        { (deep / "resumen").string(), "csv", (deep / "resumen.csv").string() },
        { (deep / "resumen.txt").string(), "csv", (deep / "resumen.txt.csv").string() },
        { (deep / "RESUMEN.CSV").string(), "csv", (deep / "RESUMEN.CSV").string() },
        { (deep / "page.HTML").string(), "html", (deep / "page.HTML").string() },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reports.export_collections(c.format, c.destination).path, c.path);
        EXPECT_TRUE(fs::is_regular_file(c.path)) << c.path;
    }
}

TEST_F(Reports, RefusedFormatsAndFailedWritesLeaveNothingBehind)
{
    const LocalReportService reports = service(&prefs);
    for (const char* format : { "pdf", "csv ", "xlsx" }) {
        try {
            (void)reports.export_collections(format);
            ADD_FAILURE() << format;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "El formato debe ser CSV o HTML");
        }
    }
    EXPECT_FALSE(fs::exists(out));

    fs::create_directories(out / "taken.csv" / "inside");
    EXPECT_THROW((void)reports.export_collections("csv", (out / "taken.csv").string()), OSError);
    for (const auto& entry : fs::directory_iterator(out)) {
        EXPECT_EQ(entry.path().filename(), "taken.csv");
    }
    EXPECT_TRUE(fs::exists(out / "taken.csv" / "inside"));
}

TEST_F(Reports, NoDebtorsGivesOnlyTheHeader)
{
    auto session = db.SessionLocal();
    session.execute("UPDATE clientes SET is_deleted = 1");
    session.commit();
    const LocalReportService reports = service(&prefs);
    EXPECT_EQ(read_file(reports.export_collections().path),
        "\xEF\xBB\xBF"
        "Cliente,Teléfono,ID,Deuda\r\n");
    EXPECT_NE(read_file(reports.export_collections("html").path).find("<tbody></tbody>"), std::string::npos);
}

} // namespace
} // namespace qor::reports
