// Every printed document compared byte for byte with its golden file under golden/. Goldens change
// only on purpose: run the test program with QOR_UPDATE_GOLDENS=1 to rewrite them, then review the diff.
#include <gtest/gtest.h>

#include <QPainter>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/hardware/printer_manager.hpp"
#include "core/platform/spooler.hpp"
#include "core/support/atomic_file.hpp"
#include "testing/images.hpp"
#include "testing/temp_dir.hpp"

namespace qor::hardware {
namespace {

const std::filesystem::path GOLDEN_DIR = std::filesystem::path(QOR_TEST_SOURCE_DIR) / "golden";
// The single printer the recording spooler offers. Print calls name it explicitly, as the printer
// preference is left empty.
constexpr const char* PRINTER = "Golden";

enum class Document
{
    Test,
    Sale,
    Reception,
    Label
};

// The name doubles as the golden file's stem, so renaming a case also means renaming or rewriting
// its file. The preset key matters only for labels.
struct GoldenCase
{
    std::string name;
    Document document;
    int paper_mm = 80;
    bool logo = false;
    bool manual_cut = false;
    std::string label_preset;
};

// Shows up to 8 bytes before the position and 7 after it, with the byte at the position in
// brackets. When the position is the end of the data, as when one output is a prefix of the other,
// no byte is bracketed.
std::string hex_around(const std::string& bytes, std::size_t at)
{
    std::ostringstream out;
    // Clamped at zero, since subtracting 8 from a smaller unsigned position would wrap to a huge
    // number.
    const std::size_t from = at > 8 ? at - 8 : 0;
    for (std::size_t i = from; i < std::min(bytes.size(), at + 8); ++i) {
        // The step through unsigned char stops bytes of 0x80 and above from being sign-extended:
        // 0xED would otherwise print as ffffffed where char is signed.
        out << (i == at ? "[" : "") << std::hex << static_cast<int>(static_cast<unsigned char>(bytes[i]))
            << (i == at ? "]" : "") << ' ';
    }
    return out.str();
}

/// A 100 x 40 logo that no paper width scales: a frame, a diagonal and a grey band on either side of the
/// threshold, so the goldens pin the raster without depending on resampling.
QImage golden_logo()
{
    QImage logo = testing::solid(100, 40, Qt::white, QImage::Format_RGB32);
    QPainter painter(&logo);
    painter.setPen(Qt::black);
    // A one-pixel outline reaches one pixel beyond the given width and height, so 99 and 39 put
    // the frame on the outermost pixels of the 100 x 40 image.
    painter.drawRect(0, 0, 99, 39);
    painter.drawLine(0, 0, 99, 39);
    painter.fillRect(10, 30, 20, 5, QColor(179, 179, 179));
    painter.fillRect(40, 30, 20, 5, QColor(180, 180, 180));
    // Ends painting before the image is returned, while the painter still refers to it.
    painter.end();
    return logo;
}

// Every value is fixed, the date included, because a changing one would break the byte comparison.
// The text mixes accented letters the code page has, Chinese characters it lacks, a line break and
// a long fault description.
persistence::EquipoDB golden_repair()
{
    persistence::EquipoDB equipo;
    equipo.id = "6f1c2a7e-9b3d-4c2b-9a61-0c8e5b7d1f42";
    equipo.nombreCliente = "María José Núñez de la Peña";
    equipo.telefonoCliente = "809-555-0142";
    equipo.marca = "Samsung";
    equipo.modelo = "Galaxy A52 5G";
    equipo.serial = "356789104512345";
    equipo.password = "Patrón: 1-2-3-6-9";
    equipo.condicion = "Pantalla rayada";
    equipo.falla = "No carga; el conector se mueve y a veces se reinicia solo al conectar el cargador";
    equipo.notasTecnicas = "Entrega con funda\ny cargador 漢字";
    equipo.precio = 3499.0;
    equipo.abono = 1000.5;
    equipo.recibimiento = make_datetime(2026, 4, 11, 9, 5);
    return equipo;
}

class Golden : public ::testing::TestWithParam<GoldenCase>
{
protected:
    std::shared_ptr<platform::RecordingSpooler> spooler =
        std::make_shared<platform::RecordingSpooler>(std::vector<std::string> { PRINTER });
    // Must stay below the spooler member: members are initialised in declaration order, and this
    // one takes the finished spooler.
    platform::ScopedSpooler installed { spooler };
    qor::testing::TempDir dir;

    // Prints one document through the real PrinterManager and returns the bytes the recording
    // spooler captured. Settings come from the case, so two calls with the same row should give
    // the same bytes.
    std::string render(const GoldenCase& row)
    {
        // Stays empty for cases without a logo, and the preference then holds an empty path.
        std::string logo_path;
        if (row.logo) {
            logo_path = (dir.path() / "logo.png").string();
            atomic_write(logo_path, testing::encode_image(golden_logo(), "PNG"));
        }
        const PrinterManager manager { PreferenceSource(json::Object {
            { "invoice_store_name", "Taller Núñez" },
            { "store_address", "Calle El Conde 45, Zona Colonial, Santo Domingo" },
            { "store_phone", "809-555-0100" },
            { "invoice_terms", "Garantía de 30 días en piezas.\nNo cubrimos humedad ni golpes." },
            { "currency_symbol", "RD$" },
            { "invoice_logo_path", logo_path },
            { "receipt_paper_mm", row.paper_mm },
            { "receipt_logo_width_percent", 55 },
            { "receipt_manual_cut", row.manual_cut },
            { "receipt_feed_gap_mm", row.manual_cut ? 3.0 : 0.0 },
            { "printer_name", "" },
        }) };
        switch (row.document) {
        case Document::Test:
            manager.print_test_ticket({}, PRINTER);
            break;
        case Document::Sale:
            // The total matches the lines that count: 2 * 350 + 1499.99 + 3 * 1224.5 = 5873.49.
            // The item marked deleted adds nothing, and one price is given as text. Keep the total
            // in step when changing an item.
            manager.print_pos_ticket("3f1c2a7e-9b3d-4c2b-9a61-0c8e5b7d1f42",
                make_datetime(2026, 4, 11, 9, 5),
                json::Array {
                    json::Object {
                        { "name", "Protector de pantalla templado 9H" }, { "quantity", 2 }, { "price", 350.0 } },
                    json::Object { { "name", "Cargador rápido USB-C 25 W con cable trenzado de 2 metros" },
                        { "quantity", 1 },
                        { "price", 1499.99 } },
                    json::Object { { "name", "Funda 漢字 €" }, { "quantity", 3 }, { "price", "1224.5" } },
                    json::Object { { "name", "Borrada" }, { "is_deleted", true }, { "price", 10 } },
                },
                5873.49,
                { { "payment_method", "Efectivo" }, { "note", "no se imprime" } },
                PRINTER);
            break;
        case Document::Reception:
            manager.print_reception_ticket(golden_repair(), { { "name", "ignorado" } }, PRINTER);
            break;
        case Document::Label: {
            // A copy, so setting the cut below leaves the shared preset unchanged. The lookup is
            // dereferenced unchecked, which relies on the key coming from label_profiles(), as it
            // does in golden_cases().
            LabelProfile profile = *find_label_profile(row.label_preset);
            profile.manual_cut = row.manual_cut;
            manager.print_equipment_label(golden_repair(), { { "currency_symbol", "RD$" } }, PRINTER, profile);
            break;
        }
        }
        return spooler->last_job_data();
    }
};

TEST_P(Golden, PrintedBytesMatchTheGoldenFile)
{
    const GoldenCase& row = GetParam();
    const std::string bytes = render(row);
    const std::filesystem::path golden = GOLDEN_DIR / (row.name + ".bin");
    const char* update = std::getenv("QOR_UPDATE_GOLDENS");
    // Only the exact value "1" rewrites. The test then ends as skipped, not passed, because
    // nothing was compared.
    if (update != nullptr && std::string(update) == "1") {
        std::filesystem::create_directories(GOLDEN_DIR);
        atomic_write(golden, bytes);
        GTEST_SKIP() << "golden rewritten: " << golden;
    }
    // A missing golden is a failure and is not created silently, so a new case needs a deliberate
    // update run.
    ASSERT_TRUE(std::filesystem::exists(golden))
        << golden << " is missing; run with QOR_UPDATE_GOLDENS=1 to write it, then review it";
    const std::string expected = read_file(golden);
    if (bytes != expected) {
        std::size_t at = 0;
        // Stops at the first differing byte or at the end of the shorter output. If 10 printed
        // bytes match the start of a 12-byte golden, the position is 10 and the sizes in the
        // message explain the difference.
        while (at < bytes.size() && at < expected.size() && bytes[at] == expected[at]) {
            ++at;
        }
        FAIL() << row.name << ": first difference at byte " << at << " (sizes " << bytes.size() << " vs golden "
               << expected.size() << ")\n  printed: " << hex_around(bytes, at)
               << "\n  golden:  " << hex_around(expected, at);
    }
}

// Builds 3 tickets * 2 paper widths * 2 logo choices * 2 cut modes = 24 cases, plus two for each
// label preset. A new preset therefore gets its cases automatically and needs two new golden
// files.
std::vector<GoldenCase> golden_cases()
{
    std::vector<GoldenCase> cases;
    const std::pair<Document, const char*> tickets[] = {
        { Document::Test, "test" }, { Document::Sale, "sale" }, { Document::Reception, "reception" }
    };
    for (const auto& [document, stem] : tickets) {
        for (const int paper : { 58, 80 }) {
            for (const bool logo : { false, true }) {
                for (const bool manual : { false, true }) {
                    // Gives names such as "sale_58mm_logo_manualcut", which the test turns into a
                    // file name by adding ".bin".
                    cases.push_back({ std::string(stem) + "_" + std::to_string(paper) + "mm_"
                            + (logo ? "logo" : "nologo") + "_" + (manual ? "manualcut" : "autocut"),
                        document,
                        paper,
                        logo,
                        manual,
                        {} });
                }
            }
        }
    }
    for (const LabelProfile& preset : label_profiles()) {
        for (const bool manual : { true, false }) {
            // Label cases vary only in preset and cut; paper width and logo stay at 80 and off.
            cases.push_back({ "label_" + preset.key + "_" + (manual ? "manualcut" : "autocut"),
                Document::Label,
                80,
                false,
                manual,
                preset.key });
        }
    }
    return cases;
}

// GoogleTest advises against underscores in test names, so they become X:
// "sale_58mm_logo_manualcut" runs as "saleX58mmXlogoXmanualcut". The change is made on a copy, so
// the golden file keeps its underscores. Use the X form when filtering tests.
INSTANTIATE_TEST_SUITE_P(Documents, Golden, ::testing::ValuesIn(golden_cases()), [](const auto& row) {
    std::string name = row.param.name;
    std::replace(name.begin(), name.end(), '_', 'X');
    return name;
});

} // namespace
} // namespace qor::hardware
