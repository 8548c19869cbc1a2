/*
 * Checks the printing path from settings to the bytes handed to the spooler.
 * resolve_receipt_settings merges preferences with the caller's values, the _build functions turn
 * settings and records into printer bytes, and _print_raw sends those as one spooler job. A
 * RecordingSpooler installed for the length of a test stands in for the system service, recording
 * the calls and jobs and failing on request. The content tests skip the spooler and compare bytes
 * directly. Printed text is in a one-byte encoding, so accented letters appear as single bytes
 * such as \xF3.
 */
#include "core/hardware/printer_manager.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/spooler.hpp"
#include "core/preferences/store.hpp"
#include "core/support/errors.hpp"
#include "testing/temp_dir.hpp"

namespace qor::hardware {
namespace {

using namespace std::string_literals;
using json::Object;
using json::Value;
using persistence::EquipoDB;
using platform::RecordingSpooler;

// Builds a manager over a fixed snapshot of preferences. A key left out of it is truly absent,
// unlike with the persistent store, which supplies its own defaults.
PrinterManager with(Object preferences)
{
    return PrinterManager(PreferenceSource(std::move(preferences)));
}

std::string message_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

class PrinterManagerTest : public ::testing::Test
{
protected:
    // "caja" is listed twice and the names are out of order on purpose, for the printer list test.
    std::shared_ptr<RecordingSpooler> spooler = std::make_shared<RecordingSpooler>(
        std::vector<std::string> { "caja", "EPSON TM-T20", "Microsoft Print to PDF", "caja" });
    // Must be declared after the spooler it installs: members are built in order and destroyed in
    // reverse, so the installation ends before the fixture lets go of the spooler.
    platform::ScopedSpooler installed { spooler };
    testing::TempDir dir;

    // Logo paths are kept only if the file exists, so one byte is enough. The temporary stream
    // closes at the end of its statement, before the path is returned.
    std::string make_file(const std::string& name)
    {
        const auto path = dir.path() / name;
        std::ofstream(path) << "x";
        return path.string();
    }
};

// The cases together give the order: invoice_store_name, then the caller's name, then store_name,
// then the built-in name. Empty text counts as not set, which is why the third case passes over
// invoice_store_name and takes the caller's "A".
TEST_F(PrinterManagerTest, StoreNameFallsBackThroughPreferencesAndCaller)
{
    EXPECT_EQ(with({}).resolve_receipt_settings().first.at("name"), Value("QOR Rarorive"));
    EXPECT_EQ(with({ { "invoice_store_name", "B" } }).resolve_receipt_settings({ { "name", "A" } }).first.at("name"),
        Value("B"));
    EXPECT_EQ(with({ { "invoice_store_name", "" }, { "store_name", "C" } })
                  .resolve_receipt_settings({ { "name", "A" } })
                  .first.at("name"),
        Value("A"));
    EXPECT_EQ(with({ { "store_name", "C" } }).resolve_receipt_settings().first.at("name"), Value("C"));
}

TEST_F(PrinterManagerTest, PersistentStoreDecidesPaperWidthOverTheCaller)
{
    // Has to exist before the manager is created, so that the persistent store opens in a
    // temporary data folder. A fresh store already answers 80 for the paper width, which beats the
    // caller's 58.
    const testing::TempDataDir data;
    const PrinterManager manager;
    const auto [settings, printer] = manager.resolve_receipt_settings({ { "paper_width_mm", 58 } });
    EXPECT_EQ(settings.at("paper_width_mm"), Value(80));
    EXPECT_EQ(settings.at("name"), Value("Mi negocio"));
    EXPECT_EQ(settings.at("manual_cut"), Value(false));
    // A snapshot without the key lets the caller's width through.
    const auto mapped =
        with({}).resolve_receipt_settings({ { "paper_width_mm", 58 }, { "payment_method", "Efectivo" } });
    EXPECT_EQ(mapped.first.at("paper_width_mm"), Value(58));
    EXPECT_EQ(mapped.first.at("payment_method"), Value("Efectivo"));
    EXPECT_EQ(with({})._paper_columns(mapped.first), 32);
}

// The invoice logo is configured but its file is missing, so the brand logo is used. If no
// candidate exists on disk the path becomes empty, as the last check shows. For the printer, the
// preference "P" beats the caller's "Q", which is used only when no preference is set.
TEST_F(PrinterManagerTest, ResolvesCutGapLogoAndPrinter)
{
    const std::string brand = make_file("brand.png");
    const PrinterManager manager = with({
        { "invoice_logo_path", (dir.path() / "deleted.png").string() },
        { "brand_logo_path", brand },
        { "receipt_manual_cut", "false" },
        { "printer_name", "P" },
    });
    const auto [settings, printer] = manager.resolve_receipt_settings({ { "feed_gap_mm", 3 } }, "Q");
    EXPECT_EQ(settings.at("logo_path"), Value(brand));
    // Text from a snapshot counts by its truth: "false" is a non-empty text.
    EXPECT_EQ(settings.at("manual_cut"), Value(true));
    EXPECT_EQ(settings.at("feed_gap_mm"), Value(3));
    EXPECT_EQ(printer, "P");
    EXPECT_EQ(with({}).resolve_receipt_settings({}, "Q").second, "Q");
    EXPECT_EQ(with({}).resolve_receipt_settings({ { "logo_path", "/nowhere.png" } }).first.at("logo_path"), Value(""));
}

// The minus sign goes after the symbol. A symbol stored as empty text is respected and prints
// none, while a missing preference gives "$". Null, empty text and 0 all print as zero.
TEST_F(PrinterManagerTest, MoneyUsesTheCallersSymbolElseThePreference)
{
    const PrinterManager manager = with({ { "currency_symbol", "$" } });
    EXPECT_EQ(manager._money(1234.5, { { "currency_symbol", "RD$" } }), "RD$1,234.50");
    EXPECT_EQ(manager._money(-1234.5, {}), "$-1,234.50");
    EXPECT_EQ(manager._money("12.5", {}), "$12.50");
    EXPECT_EQ(manager._money(1000000, {}), "$1,000,000.00");
    for (const Value& nothing : { Value(nullptr), Value(""), Value(0) }) {
        EXPECT_EQ(manager._money(nothing, {}), "$0.00");
    }
    EXPECT_EQ(with({ { "currency_symbol", "" } })._money(1234.5, {}), "1,234.50");
    EXPECT_EQ(with({})._money(2, {}), "$2.00");
    EXPECT_EQ(message_of([&] { (void)manager._money("doce", {}); }), "No se pudo convertir a número: doce");
    // These values do convert to numbers, so they pass the conversion check and are refused later
    // as amounts, with a different message. 1e16 shows that finite values have a limit too.
    for (const Value& absurd : { Value("nan"), Value("-inf"), Value(1e16) }) {
        EXPECT_EQ(message_of([&] { (void)manager._money(absurd, {}); }), "El importe no es válido");
    }
}

TEST_F(PrinterManagerTest, PaperColumnsByWidth)
{
    const PrinterManager manager = with({});
    // Each row gives the normal and the small font columns. The switch is at 76 mm: 75.9 already
    // counts as narrow. Number 0 and null mean "not set" and fall back to the wide default, but
    // the text "0" is not empty, so it is taken as a width of zero and lands on the narrow side.
    const std::vector<std::pair<Value, std::pair<int, int>>> rows {
        { 80, { 48, 64 } },
        { 76, { 48, 64 } },
        { 75.9, { 32, 42 } },
        { 58, { 32, 42 } },
        { 0, { 48, 64 } },
        { nullptr, { 48, 64 } },
        { "0", { 32, 42 } },
        { "80", { 48, 64 } },
    };
    for (const auto& [width, expected] : rows) {
        const StoreInfo info { { "paper_width_mm", width } };
        EXPECT_EQ(manager._paper_columns(info), expected.first) << json::Value(width).type_name();
        EXPECT_EQ(manager._paper_columns(info, true), expected.second);
    }
    // With no width in the store info, the receipt_paper_mm preference decides.
    EXPECT_EQ(with({ { "receipt_paper_mm", 58 } })._paper_columns({}), 32);
    EXPECT_EQ(message_of([&] {
        (void)manager._paper_columns({ { "paper_width_mm", "ancho" } });
    }),
        "No se pudo convertir a número: ancho");
    EXPECT_EQ(message_of([&] {
        (void)manager._paper_columns({ { "paper_width_mm", 1e300 } });
    }),
        "El ancho del papel no es válido");
}

// Upper case letters have lower code points than lower case ones, so "caja" comes last; a
// dictionary sort would put it first.
TEST_F(PrinterManagerTest, PrinterListIsSortedByCodePointWithoutRepeats)
{
    EXPECT_EQ(PrinterManager::get_system_printers(),
        (std::vector<std::string> { "EPSON TM-T20", "Microsoft Print to PDF", "caja" }));
    // The second argument marks the service as unavailable. The list is then empty even though the
    // spooler holds a name, and no error is thrown.
    const platform::ScopedSpooler missing(std::make_shared<RecordingSpooler>(std::vector<std::string> { "x" }, false));
    EXPECT_TRUE(PrinterManager::get_system_printers().empty());
}

// The order is the contract with the spooler: document inside printer, page inside document, each
// closed in reverse. The "RAW" type asks for the bytes to be passed on as they are.
TEST_F(PrinterManagerTest, RawJobFollowsTheSpoolerSteps)
{
    PrinterManager::_print_raw("abc", "caja");
    EXPECT_EQ(spooler->calls(),
        (std::vector<std::string> {
            "open_printer", "start_doc", "start_page", "write", "end_page", "end_doc", "close_printer" }));
    const auto jobs = spooler->jobs();
    ASSERT_EQ(jobs.size(), 1U);
    EXPECT_EQ(jobs[0].printer, "caja");
    EXPECT_EQ(jobs[0].document_name, "QOR Rarorive");
    EXPECT_EQ(jobs[0].data_type, "RAW");
    EXPECT_EQ(jobs[0].data, "abc");
}

// failing names the operations that throw, calls is the full sequence expected including the one
// that failed, and message is the error that must reach the caller.
struct CleanupCase
{
    const char* name;
    std::vector<std::string> failing;
    std::vector<std::string> calls;
    std::string message;
};

class RawJobCleanup : public ::testing::TestWithParam<CleanupCase>
{
};

TEST_P(RawJobCleanup, EndsWhatWasStartedAndClosesWhatWasOpened)
{
    const auto spooler = std::make_shared<RecordingSpooler>(std::vector<std::string> { "caja" });
    const platform::ScopedSpooler installed(spooler);
    for (const std::string& operation : GetParam().failing) {
        spooler->fail_on(operation, operation + " falló");
    }
    EXPECT_EQ(message_of([] { PrinterManager::_print_raw("abc", "caja"); }), GetParam().message);
    EXPECT_EQ(spooler->calls(), GetParam().calls);
}

// Cleanup depends on how far the job got. A failed open leaves nothing to undo, and a failed
// start_doc only needs the printer closed. A failed write skips end_page but still ends the
// document. A failed end_doc must not keep the printer from being closed. When cleanup fails as
// well, its error replaces the earlier one, so "close_printer falló" hides the write error.
INSTANTIATE_TEST_SUITE_P(Cases,
    RawJobCleanup,
    ::testing::Values(
        CleanupCase { "OpenFailsNothingToClose", { "open_printer" }, { "open_printer" }, "open_printer falló" },
        CleanupCase { "StartDocFailsPrinterClosed",
            { "start_doc" },
            { "open_printer", "start_doc", "close_printer" },
            "start_doc falló" },
        CleanupCase { "WriteFailsPageNotEndedDocumentEnded",
            { "write" },
            { "open_printer", "start_doc", "start_page", "write", "end_doc", "close_printer" },
            "write falló" },
        CleanupCase { "CleanupErrorWins",
            { "write", "close_printer" },
            { "open_printer", "start_doc", "start_page", "write", "end_doc", "close_printer" },
            "close_printer falló" },
        CleanupCase { "EndDocFailureReported",
            { "end_doc" },
            { "open_printer", "start_doc", "start_page", "write", "end_page", "end_doc", "close_printer" },
            "end_doc falló" }),
    [](const auto& row) { return std::string(row.param.name); });

// The spooler's refusal is turned into advice for the user. No close_printer is recorded, since
// the printer was never opened.
TEST_F(PrinterManagerTest, UnknownPrinterFailsAtOpen)
{
    EXPECT_EQ(message_of([] { PrinterManager::_print_raw("abc", "nadie"); }),
        "La impresora «nadie» no está en el servicio de impresión del sistema. Elija otra en Documentos › Configurar "
        "Factura y Hardware › Hardware, o instálela en la configuración de impresoras del sistema.");
    EXPECT_EQ(spooler->calls(), (std::vector<std::string> { "open_printer" }));
}

TEST_F(PrinterManagerTest, NoPrinterNameAndNoSpoolerAreRefusedBeforeAnyCall)
{
    const PrinterManager manager = with({});
    EXPECT_EQ(message_of([&] { manager.print_test_ticket(); }), "Selecciona una impresora");
    EXPECT_EQ(message_of([&] { manager.print_equipment_label(EquipoDB {}, {}, ""); }), "Selecciona una impresora");
    // The label goes to the caller's printer only: the preference does not stand in for it.
    EXPECT_EQ(message_of([&] {
        with({ { "printer_name", "caja" } }).print_equipment_label(EquipoDB {}, {}, "");
    }),
        "Selecciona una impresora");
    // An empty call list shows that the missing name was caught before the spooler was touched.
    EXPECT_TRUE(spooler->calls().empty());

    const platform::ScopedSpooler missing(std::make_shared<RecordingSpooler>(std::vector<std::string> {}, false));
    // The missing service is reported ahead of the empty name, so both values give the same error.
    for (const char* printer : { "", "caja" }) {
        try {
            PrinterManager::_print_raw("abc", printer);
            FAIL() << "printed without a spooler";
        } catch (const RuntimeError& error) {
            EXPECT_STREQ(error.what(),
                "El servicio de impresión del sistema (CUPS) no está en marcha. Inícielo desde la configuración "
                "de impresoras del sistema y vuelva a imprimir.");
        }
    }
}

// The bytes are, in order: reset, centre, bold on, the store name in capitals, bold off, the width
// line, two more line feeds and the cut. The length of 43 must be given because the text holds
// zero bytes, and it has to change with the expected bytes.
TEST_F(PrinterManagerTest, TestTicketOnEightyMillimetresIsExactly)
{
    EXPECT_TRUE(with({}).print_test_ticket({}, "caja"));
    const std::string expected("\x1B\x40\x1B\x61\x01\x1B\x45\x01QOR RARORIVE\x0A\x1B\x45\x00"
                               "Prueba 80 mm\x0A\x0A\x0A\x1D\x56\x42\x00",
        43);
    EXPECT_EQ(spooler->last_job_data(), expected);
}

// The printed width is cut to whole millimetres, so 80.6 shows as 80. Here 0 is printed as it
// stands, and null or empty text throws, whereas _paper_columns replaces 0 and null with a
// default.
TEST_F(PrinterManagerTest, TestTicketWidthLineAndManualFeed)
{
    const PrinterManager manager = with({});
    const std::vector<std::pair<Value, std::string>> widths {
        { 58, "Prueba 58 mm\n" }, { 80.6, "Prueba 80 mm\n" }, { 0, "Prueba 0 mm\n" }
    };
    for (const auto& [width, text] : widths) {
        const std::string bytes = manager._build_test_content({ { "paper_width_mm", width } });
        EXPECT_NE(bytes.find(text), std::string::npos) << text;
    }
    // With manual cut the ticket ends in a paper feed instead of the cut command. The gap is sent
    // in dots at 8 per millimetre: 3 mm is 24, or 0x18.
    const std::string manual = manager._build_test_content({ { "manual_cut", true }, { "feed_gap_mm", 3 } });
    EXPECT_TRUE(manual.ends_with("Prueba 80 mm\n\x1B\x4A\x18")) << manual;
    EXPECT_THROW((void)manager._build_test_content({ { "paper_width_mm", "" } }), ValueError);
    EXPECT_THROW((void)manager._build_test_content({ { "paper_width_mm", nullptr } }), ValueError);
}

// Lines may use English or Spanish keys, and damaged ones are repaired, not refused. Null moves on
// to the next key, so the price of "Funda" comes from precio. A quantity of 0 is present, so
// cantidad 5 is ignored and 0 becomes 1. Number 2.9 is cut to 2, but the text "2.5" is not a whole
// number and gives 1. For "Viva", is_deleted false wins over isDeleted true. Negative prices are
// kept.
TEST(SaleItems, NormalisesLooseLines)
{
    const json::Array items {
        Object { { "name", "" }, { "nombre", nullptr } },
        Object { { "name", "Funda" }, { "quantity", "2.5" }, { "price", nullptr }, { "precio", 10 } },
        Object { { "nombre", "Cable" }, { "quantity", 2.9 }, { "price", "abc" } },
        Object { { "name", "Cargador" }, { "quantity", 0 }, { "cantidad", 5 } },
        Object { { "name", "Mica" }, { "quantity", nullptr }, { "cantidad", -3 } },
        Object { { "name", "Vieja" }, { "is_deleted", true } },
        Object { { "name", "Borrada" }, { "isDeleted", 1 } },
        Object { { "name", "Viva" }, { "is_deleted", false }, { "isDeleted", true }, { "price", -2.5 } },
        Object { { "nombreProducto", "Batería" }, { "cantidad", " 3 " }, { "precioUnitarioVenta", "1234.5" } },
        Value("not a mapping"),
    };
    // Ten entries give eight lines: the two deleted ones vanish, while the entry that is not a
    // mapping still becomes a default line.
    EXPECT_EQ(normalize_sale_items(items),
        (std::vector<SaleLine> {
            { "Artículo", 1, 0.0 },
            { "Funda", 1, 10.0 },
            { "Cable", 2, 0.0 },
            { "Cargador", 1, 0.0 },
            { "Mica", 1, 0.0 },
            { "Viva", 1, -2.5 },
            { "Batería", 3, 1234.5 },
            { "Artículo", 1, 0.0 },
        }));
    EXPECT_TRUE(normalize_sale_items(json::Array {}).empty());
}

// Stored rows follow the same rules as loose ones: a quantity of 0 becomes 1, deleted rows are
// left out, and an untouched row gets the default name.
TEST(SaleItems, ReadsStoredRows)
{
    persistence::VentaItemDB kept;
    kept.nombreProducto = "Pantalla";
    kept.cantidad = 0;
    kept.precioUnitarioVenta = 99.5;
    persistence::VentaItemDB deleted = kept;
    deleted.isDeleted = true;
    persistence::VentaItemDB empty;
    EXPECT_EQ(normalize_sale_items(std::vector<persistence::VentaItemDB> { kept, deleted, empty }),
        (std::vector<SaleLine> { { "Pantalla", 1, 99.5 }, { "Artículo", 1, 0.0 } }));
}

// Gives the builders settings that look already resolved, so these tests do not depend on
// resolve_receipt_settings. Entries in extra overwrite the defaults key by key.
StoreInfo resolved(StoreInfo extra = {})
{
    StoreInfo info { { "name", "Tienda" },
        { "currency_symbol", "$" },
        { "paper_width_mm", 80 },
        { "manual_cut", false },
        { "feed_gap_mm", 0.0 } };
    for (auto& [key, value] : extra) {
        info[key] = value;
    }
    return info;
}

TEST(SaleTicket, LinesTotalsAndSeparators)
{
    const PrinterManager manager = with({});
    // The id is cut to 12 characters. The line amount is computed, 3 x 1234.5 = 3,703.50, but the
    // total is the one passed in: it prints as $10.00 although the line adds up to more.
    const std::string bytes = manager._build_sales_content("0123456789abcdef",
        std::string(),
        { { "Reparación 漢 → extra larga para cortar en el ancho del papel", 3, 1234.5 } },
        "10",
        resolved());
    EXPECT_NE(bytes.find("VENTA: 0123456789ab\n" + std::string(48, '-') + "\n"), std::string::npos);
    EXPECT_NE(bytes.find("  $3,703.50\n"), std::string::npos);
    EXPECT_NE(bytes.find("\x1B\x45\x01TOTAL: $10.00\n"), std::string::npos);
    // Wide character counted two when fitting, printed as one "?".
    EXPECT_NE(bytes.find("3 x Reparaci\xF3n ? ? extra larga para cortar en\x85\n"), std::string::npos);

    const std::string empty =
        manager._build_sales_content("id", std::string(), {}, 0, resolved({ { "paper_width_mm", 58 } }));
    const std::string separator = std::string(32, '-') + "\n";
    // With no items, only the left-align command stands between the two separators. The s suffix
    // keeps the zero byte that would otherwise end the literal.
    EXPECT_NE(empty.find(separator + "\x1B\x61\x00"s + separator), std::string::npos);
}

// No reception date, phone or deposit is set, so the tests using it also cover how missing values
// print.
EquipoDB sample_repair()
{
    EquipoDB equipo;
    equipo.id = "6f1c2a7e-9b3d-4c2b-9a61-0c8e5b7d1f42";
    equipo.nombreCliente = "María José";
    equipo.marca = "Samsung";
    equipo.modelo = "A52";
    equipo.falla = "No carga";
    equipo.precio = 3499;
    return equipo;
}

TEST(ReceptionTicket, FieldsWrapWithAHangingIndent)
{
    // At 32 columns "Falla: " takes 7 and leaves 25 per line, so 60 letters split into 25, 25 and
    // 10, with later lines indented by 7. An empty serial drops its line, but notes of blanks
    // count as present and print the bare label. The missing date prints as a dash, byte 0x97.
    EquipoDB equipo = sample_repair();
    equipo.falla = std::string(60, 'x');
    equipo.serial = "";
    equipo.notasTecnicas = "   ";
    equipo.modelo.reset();
    const std::string bytes = with({})._build_reception_content(equipo, resolved({ { "paper_width_mm", 58 } }));
    EXPECT_NE(bytes.find("Falla: " + std::string(25, 'x') + "\n       " + std::string(25, 'x') + "\n       "
                  + std::string(10, 'x') + "\n"),
        std::string::npos);
    EXPECT_EQ(bytes.find("Serial/IMEI"), std::string::npos);
    EXPECT_NE(bytes.find("Notas: \n"), std::string::npos);
    EXPECT_NE(bytes.find("Equipo: Samsung\n"), std::string::npos);
    EXPECT_EQ(bytes.find("None"), std::string::npos);
    EXPECT_NE(bytes.find("Fecha: \x97\n"), std::string::npos);
    EXPECT_NE(bytes.find("Presupuesto: $3,499.00\nAbono:       $0.00\n"), std::string::npos);
    // Without terms the signature block is left-justified right after the amounts.
    EXPECT_NE(bytes.find("\x1B\x45\x00"s + std::string(32, '-') + "\n\n\n" + std::string(32, '_')), std::string::npos);
}

TEST(ReceptionTicket, TermsPrintCentredInTheSmallFontAsOneParagraph)
{
    const std::string bytes = with({})._build_reception_content(sample_repair(),
        resolved({ { "terms", "Garantía limitada.\r\nNo cubrimos humedad." }, { "phone", "809" }, { "address", "" } }));
    // The literal is split after \xED because the next letter, "a", is a hexadecimal digit and
    // would be read as part of the escape. The two spaces after "limitada." come from the carriage
    // return and line feed, each replaced by one space.
    EXPECT_NE(bytes.find("\x1B\x61\x01\x1B\x4D\x01TERMINOS Y CONDICIONES\nGarant\xED"
                         "a limitada.  No cubrimos humedad.\n"
                         "\x1B\x4D\x00\n\n"s),
        std::string::npos);
    // Split before "809" for the same reason: 8 would extend the \x00 escape. The empty address
    // leaves no line of its own.
    EXPECT_NE(bytes.find("Tienda\n\x1B\x45\x00"
                         "809\n\n\x1B\x45\x01ORDEN DE SERVICIO\n"s),
        std::string::npos);
    // Terms made of blanks still count as present, so the heading prints with no text beneath it.
    const std::string blank_terms =
        with({})._build_reception_content(sample_repair(), resolved({ { "terms", "   " } }));
    EXPECT_NE(blank_terms.find("TERMINOS Y CONDICIONES\n\x1B\x4D\x00"s), std::string::npos);
}

TEST(EquipmentLabel, LinesFollowTheLabelHeight)
{
    const PrinterManager manager = with({});
    const StoreInfo money { { "currency_symbol", "$" } };
    EquipoDB equipo = sample_repair();
    equipo.recibimiento = make_datetime(2026, 3, 7, 15, 4);
    // All six lines fit on the default label. The name is put in capitals, accented letters
    // included, and the order number is the first 12 characters of the id.
    EXPECT_EQ(manager.build_label_lines(equipo, money),
        (std::vector<std::string> { "MARÍA JOSÉ",
            "Tel: —",
            "Samsung A52",
            "Orden: 6f1c2a7e-9b3",
            "Precio: $3,499.00",
            "Ingreso: 07/03/2026" }));
    // This size allows only five lines, so the order number is the one given up; price and date
    // stay.
    const LabelProfile five_lines { "custom", 25.0, 20.0 };
    EXPECT_EQ(manager.build_label_lines(equipo, money, five_lines),
        (std::vector<std::string> {
            "MARÍA JOSÉ", "Tel: —", "Samsung A52", "Precio: $3,499.00", "Ingreso: 07/03/2026" }));

    // An empty name becomes "CLIENTE", and an empty model leaves no trailing space after the
    // brand. Nothing sets an id here, and no order line appears. Once the brand is gone too, the
    // device line disappears, which leaves four.
    EquipoDB bare;
    bare.nombreCliente = "";
    bare.marca = "Nokia";
    bare.modelo = "";
    EXPECT_EQ(manager.build_label_lines(bare, money),
        (std::vector<std::string> { "CLIENTE", "Tel: —", "Nokia", "Precio: $0.00", "Ingreso: —" }));
    bare.marca.reset();
    EXPECT_EQ(manager.build_label_lines(bare, money).size(), 4U);
}

TEST(EquipmentLabel, WideNamesFitByDisplayWidthAndPrintOneByteEach)
{
    const PrinterManager manager = with({});
    // Twenty of these characters take 40 columns, too many for 36. An eighteenth would make 36
    // before the ellipsis, so seventeen is the most that fits.
    EquipoDB equipo = sample_repair();
    std::string wide;
    for (int i = 0; i < 20; ++i) {
        wide += "漢";
    }
    equipo.nombreCliente = wide;
    // 36 columns on the default label: 17 wide characters (34) and the ellipsis.
    const std::vector<std::string> lines = manager.build_label_lines(equipo, {});
    std::string expected;
    for (int i = 0; i < 17; ++i) {
        expected += "漢";
    }
    EXPECT_EQ(lines.front(), expected + "…");
    const std::string bytes = manager._build_equipment_label(equipo, {});
    // Fitting happens before encoding: the line was cut by display width, yet each wide character
    // prints as a single "?", so the printed name is 18 bytes with the ellipsis.
    EXPECT_NE(bytes.find("\x1B\x45\x01" + std::string(17, '?') + "\x85\x1B\x45"), std::string::npos);
}

} // namespace
} // namespace qor::hardware
