/*
 * Checks QR codes from both ends: the drawn symbol, pixel by pixel, and the record text that goes
 * into one. The image tests sample module centres, then follow the same symbol as PNG, Base64 and
 * a saved file. The record tests build a code from a kind and an identifier, compare its exact
 * text and parse it again. A further table feeds the parser spellings the builder does not write,
 * such as doubled slashes. Refusals are checked by exception type and, for record codes, by exact
 * message.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>

#include <filesystem>
#include <string>

#include "core/local_qr.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "testing/temp_dir.hpp"

namespace {

using qor::local_qr::make_access_qr_base64;
using qor::local_qr::make_access_qr_image;
using qor::local_qr::make_access_qr_png;

// Quiet zone of the access QR in pixels: 3 modules of 8 pixels.
constexpr int MARGIN = 24;

// Row runs down and column across, so row feeds y. The extra 4 pixels reach the middle of the
// block: module (0, 2) is read at x = 24 + 16 + 4 = 44, y = 28. Only pure black counts as dark.
bool module_dark(const QImage& image, int row, int column)
{
    return qGray(image.pixel(MARGIN + column * 8 + 4, MARGIN + row * 8 + 4)) == 0;
}

struct SymbolCase
{
    const char* name;
    std::string payload;
    int expected_modules; // smallest version at level M for 8-bit data
};

class AccessQrSymbol : public ::testing::TestWithParam<SymbolCase>
{
};

TEST_P(AccessQrSymbol, DrawsEightPixelModulesInsideAWhiteQuietZone)
{
    const QImage image = make_access_qr_image(GetParam().payload);
    // Three quiet modules on both sides add 6, so a 21-module symbol is (21 + 6) * 8 = 216 pixels
    // wide.
    const int expected_side = (GetParam().expected_modules + 6) * 8;
    // Fatal on mismatch, because the finder checks further down compute positions from the
    // expected size and could fall outside a smaller image.
    ASSERT_EQ(image.width(), expected_side);
    ASSERT_EQ(image.height(), expected_side);

    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const int gray = qGray(image.pixel(x, y));
            ASSERT_TRUE(gray == 0 || gray == 255) << "pixel " << x << "," << y;
            const bool in_margin =
                x < MARGIN || y < MARGIN || x >= image.width() - MARGIN || y >= image.height() - MARGIN;
            if (in_margin) {
                ASSERT_EQ(gray, 255) << "quiet zone pixel " << x << "," << y;
            }
            // Every module is one solid 8x8 block.
            if (!in_margin) {
                // Integer division snaps the pixel to the top-left corner of its block: x = 45
                // gives 24 + (21 / 8) * 8 = 40.
                const int block_x = MARGIN + ((x - MARGIN) / 8) * 8;
                const int block_y = MARGIN + ((y - MARGIN) / 8) * 8;
                ASSERT_EQ(gray, qGray(image.pixel(block_x, block_y)));
            }
        }
    }

    // The three finder patterns sit in the top-left, top-right and bottom-left corners, upright.
    const int last = GetParam().expected_modules - 1;
    // A finder pattern is 7 modules wide, so in a 21-module symbol the far ones start at 20 - 6 =
    // 14. Its outer corners and centre are dark, while one step in diagonally lies the light ring.
    for (auto [row, column] : { std::pair { 0, 0 }, std::pair { 0, last - 6 }, std::pair { last - 6, 0 } }) {
        EXPECT_TRUE(module_dark(image, row, column));
        EXPECT_TRUE(module_dark(image, row + 6, column + 6));
        EXPECT_FALSE(module_dark(image, row + 1, column + 1));
        EXPECT_TRUE(module_dark(image, row + 3, column + 3));
    }
}

// A version v symbol has 17 + 4v modules per side. Version 1 at level M holds 14 bytes, so the 14
// and 15 byte rows straddle its limit. The last payload is 13 + 187 = 200 bytes, over the 180 of
// version 9 and within the 213 of version 10, hence 57.
INSTANTIATE_TEST_SUITE_P(Versions,
    AccessQrSymbol,
    ::testing::Values(SymbolCase { "ShortTextFitsVersionOne", "HELLO", 21 },
        SymbolCase { "FourteenBytesStillVersionOne", std::string(14, 'a'), 21 },
        SymbolCase { "FifteenBytesNeedVersionTwo", std::string(15, 'a'), 25 },
        SymbolCase { "UnlockOfferSizedPayload", "QOR-UNLOCK:1:" + std::string(187, 'x'), 57 }),
    [](const ::testing::TestParamInfo<SymbolCase>& row) { return std::string(row.param.name); });

TEST(AccessQrImage, RefusesAnEmptyPayloadAndOneTooLongForAnySymbol)
{
    EXPECT_THROW((void)make_access_qr_image(""), qor::ValueError);
    // Version 40 at level M holds 2331 bytes.
    EXPECT_NO_THROW((void)make_access_qr_image(std::string(2331, 'z')));
    EXPECT_THROW((void)make_access_qr_image(std::string(2332, 'z')), qor::ValueError);
}

TEST(AccessQrImage, Base64IsOnePaddedLineOfTheSamePng)
{
    const std::string payload = "QOR-LINK:1:eyJ2IjoxfQ";
    const std::string png = make_access_qr_png(payload);
    ASSERT_GE(png.size(), 8U);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    const std::string base64 = make_access_qr_base64(payload);
    EXPECT_EQ(base64.size() % 4, 0U);
    // Checked on the text itself: Qt's default decoding skips characters outside the Base64
    // alphabet, so a line break would not show in the decoded bytes.
    EXPECT_EQ(base64.find('\n'), std::string::npos);
    const QByteArray decoded = QByteArray::fromBase64(QByteArray::fromStdString(base64));
    EXPECT_EQ(decoded.toStdString(), png);

    QImage loaded;
    ASSERT_TRUE(loaded.loadFromData(decoded, "PNG"));
    // QImage equality also depends on the pixel format, and the PNG reader picks its own, so the
    // loaded image is converted to 8-bit grey first.
    EXPECT_EQ(loaded.convertToFormat(QImage::Format_Grayscale8), make_access_qr_image(payload));
}

TEST(QrImage, ModuleSizeAndQuietZoneAreParameters)
{
    const QImage access = make_access_qr_image("HELLO");
    // The arguments are pixels per module, then quiet modules: 4 and 1 give a side of (21 + 2) * 4
    // = 92 pixels.
    const QImage small = qor::local_qr::make_qr_image("HELLO", 4, 1);
    EXPECT_EQ(small.width(), (21 + 2) * 4);
    // Same symbol: each 4-pixel module of the small image matches the 8-pixel module of the access one.
    for (int row = 0; row < 21; ++row) {
        for (int column = 0; column < 21; ++column) {
            // The leading 4 skips the single quiet module and the 2 reaches the module's middle,
            // so module (0, 0) is read at (6, 6).
            ASSERT_EQ(qGray(small.pixel(4 + column * 4 + 2, 4 + row * 4 + 2)) == 0, module_dark(access, row, column));
        }
    }
    EXPECT_THROW((void)qor::local_qr::make_qr_image("HELLO", 0, 3), qor::ValueError);
    EXPECT_THROW((void)qor::local_qr::make_qr_image("HELLO", 8, -1), qor::ValueError);
}

TEST(QrImage, FileNamesStayInsideTheQrFolderWhateverThePhoneSent)
{
    using qor::local_qr::qr_file_name;
    EXPECT_EQ(qr_file_name("3f1c2a7e-1234"), std::filesystem::path("qrs/qr_3f1c2a7e-1234.png"));
    // One underscore replaces each unsuitable character: the six in "../../" follow the one in
    // "qr_", which makes seven in a row.
    EXPECT_EQ(qr_file_name("../../etc/passwd"), std::filesystem::path("qrs/qr_______etc_passwd.png"));
    EXPECT_EQ(qr_file_name("a\\b:c d"), std::filesystem::path("qrs/qr_a_b_c_d.png"));
    EXPECT_EQ(qr_file_name(""), std::filesystem::path("qrs/qr__.png"));
    // The identifier part is cut to 80 characters, so the whole name is 7 + 80 = 87 long.
    EXPECT_EQ(qr_file_name(std::string(500, 'x')).filename().string().size(), std::string("qr_.png").size() + 80);

    const qor::testing::TempDir dir;
    const std::filesystem::path saved = qor::local_qr::save_qr_png(dir.path(), "../sale/1", "QOR-SALE:x");
    EXPECT_EQ(saved, dir.path() / "qrs" / "qr____sale_1.png");
    // Saving without size arguments must match 8-pixel modules and a quiet zone of 3. The test
    // makes no qrs folder beforehand, so the save has to.
    EXPECT_EQ(qor::read_file(saved), qor::local_qr::make_qr_png("QOR-SALE:x", 8, 3));
}

using qor::local_qr::build_local_record_uri;
using qor::local_qr::LocalQrRecord;
using qor::local_qr::parse_local_record_uri;

// Canonical spelling, lower case with dashes, that builder and parser must return for other
// spellings of this UUID.
constexpr const char* UUID = "6f1c2a7e-9b3d-4c2b-9a61-0c8e5b7d1f42";

struct BuildCase
{
    const char* name;
    std::string kind;
    std::string id;
    std::string code;
};

class RecordCodeBuild : public ::testing::TestWithParam<BuildCase>
{
};

TEST_P(RecordCodeBuild, WritesTheCodeAndReadsItBack)
{
    const auto& row = GetParam();
    const std::string code = build_local_record_uri(row.kind, row.id);
    EXPECT_EQ(code, row.code);
    const LocalQrRecord parsed = parse_local_record_uri(code);
    // The builder trims and lower-cases the kind, so " Product " reads back as "product". The
    // identifier is not compared here because it may have been trimmed or respelled.
    EXPECT_EQ(parsed.resource_type, qor::text::lower(qor::text::strip(row.kind)));
}

// Products and phones become a URI with a percent-encoded identifier. Equipment and sales become a
// prefix plus a UUID, which is normalised from braces, upper case or 32 bare hex digits.
INSTANTIATE_TEST_SUITE_P(Cases,
    RecordCodeBuild,
    ::testing::Values(
        BuildCase { "ProductTrimmedAndLowerCased", " Product ", " 42 ", "qor-rarorive://local/product/42" },
        BuildCase { "PhoneEncodesSpaceAndSlash", "phone", "a b/c", "qor-rarorive://local/phone/a%20b%2Fc" },
        BuildCase { "PhoneEncodesUtf8", "phone", "ñ", "qor-rarorive://local/phone/%C3%B1" },
        BuildCase { "RepairFromBracedUpperCase",
            "equipment",
            "{6F1C2A7E-9B3D-4C2B-9A61-0C8E5B7D1F42}",
            std::string("QOR-REPAIR:") + UUID },
        BuildCase { "SaleFromBareHex", "sale", "6f1c2a7e9b3d4c2b9a610c8e5b7d1f42", std::string("QOR-SALE:") + UUID }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RecordCodes, BuildRefusals)
{
    // Returns "no error" when nothing is thrown, so a missing refusal shows up as a text mismatch.
    // Other exception types escape and fail the test.
    const auto message_of = [](const std::string& kind, const std::string& id) {
        try {
            (void)build_local_record_uri(kind, id);
        } catch (const qor::ValueError& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    // The message quotes the kind as given, untrimmed, which is why two spaces follow the colon.
    EXPECT_EQ(message_of(" Invoice", "1"), "Tipo de registro local no compatible:  Invoice");
    EXPECT_EQ(message_of("product", "   "), "El identificador local no puede estar vacío");
    EXPECT_EQ(message_of("equipment", "42"), "Los códigos QR móviles requieren un UUID válido");
    // This identifier has 31 hex digits, one short of a UUID.
    EXPECT_EQ(message_of("sale", "6f1c2a7e9b3d4c2b9a610c8e5b7d1f4"), "Los códigos QR móviles requieren un UUID válido");
    EXPECT_EQ(qor::local_qr::build_repair_qr(UUID), std::string("QOR-REPAIR:") + UUID);
    EXPECT_EQ(qor::local_qr::build_sale_qr(UUID), std::string("QOR-SALE:") + UUID);
}

struct ParseCase
{
    const char* name;
    std::string scanned;
    LocalQrRecord expected;
};

class RecordCodeParse : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(RecordCodeParse, ReadsKindIdentifierAndForm)
{
    EXPECT_EQ(parse_local_record_uri(GetParam().scanned), GetParam().expected);
}

// Prefix, scheme and host match in any case. Empty path parts are skipped, and query and fragment
// are dropped. The path is split before percent-decoding, so "a%20b%2Fc" stays one identifier, "a
// b/c". An incomplete "%2" and a plus sign stay as written.
INSTANTIATE_TEST_SUITE_P(Cases,
    RecordCodeParse,
    ::testing::Values(ParseCase { "RepairPrefixInAnyCaseWithBlanks",
                          "  qor-repair:   6F1C2A7E-9B3D-4C2B-9A61-0C8E5B7D1F42 ",
                          { "equipment", UUID, "mobile" } },
        ParseCase { "SalePrefix", std::string("QOR-SALE:") + UUID, { "sale", UUID, "mobile" } },
        ParseCase { "UriWithDoubledSlashesQueryAndFragment",
            "QOR-RARORIVE://LOCAL//Phone//a%20b%2Fc?x=1#y",
            { "phone", "a b/c", "legacy-windows" } },
        ParseCase {
            "UriEquipmentNeedsNoUuid", "qor-rarorive://local/equipment/42", { "equipment", "42", "legacy-windows" } },
        ParseCase { "UriKeepsPlusAndBadPercent",
            "qor-rarorive://local/product/a+b%2",
            { "product", "a+b%2", "legacy-windows" } }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RecordCodes, ParseRefusals)
{
    const auto message_of = [](const std::string& scanned) {
        try {
            (void)parse_local_record_uri(scanned);
        } catch (const qor::ValueError& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message_of("   "), "El código QR está vacío");
    EXPECT_EQ(message_of("QOR-SALE:"), "El código QR no contiene un identificador");
    EXPECT_EQ(message_of("QOR-SALE: not-a-uuid"), "Los códigos QR móviles requieren un UUID válido");
    EXPECT_EQ(message_of("https://example.com/product/1"), "El código QR no pertenece a QOR Rarorive");
    EXPECT_EQ(message_of("qor-rarorive://remote/product/1"), "El código QR no pertenece a QOR Rarorive");
    EXPECT_EQ(message_of("qor-rarorive://local/product"), "El código QR local no tiene una ruta válida");
    // The path must have exactly two parts, kind and identifier; one or three are refused.
    EXPECT_EQ(message_of("qor-rarorive://local/product/1/2"), "El código QR local no tiene una ruta válida");
    // Unlike the builder, the parser reports the kind in lower case.
    EXPECT_EQ(message_of("qor-rarorive://local/Invoice/1"), "Tipo de registro local no compatible: invoice");
    // Blankness is judged after decoding: "%20%20" becomes two spaces and counts as no identifier.
    EXPECT_EQ(message_of("qor-rarorive://local/product/%20%20"), "El código QR no contiene un identificador");
}

} // namespace
