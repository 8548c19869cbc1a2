#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>

#include <string>

#include "core/local_qr.hpp"
#include "core/support/errors.hpp"

namespace {

using qor::local_qr::make_access_qr_base64;
using qor::local_qr::make_access_qr_image;
using qor::local_qr::make_access_qr_png;

constexpr int MARGIN = 24;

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
    const int expected_side = (GetParam().expected_modules + 6) * 8;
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
                const int block_x = MARGIN + ((x - MARGIN) / 8) * 8;
                const int block_y = MARGIN + ((y - MARGIN) / 8) * 8;
                ASSERT_EQ(gray, qGray(image.pixel(block_x, block_y)));
            }
        }
    }

    // The three finder patterns sit in the top-left, top-right and bottom-left corners, upright.
    const int last = GetParam().expected_modules - 1;
    for (auto [row, column] : { std::pair { 0, 0 }, std::pair { 0, last - 6 }, std::pair { last - 6, 0 } }) {
        EXPECT_TRUE(module_dark(image, row, column));
        EXPECT_TRUE(module_dark(image, row + 6, column + 6));
        EXPECT_FALSE(module_dark(image, row + 1, column + 1));
        EXPECT_TRUE(module_dark(image, row + 3, column + 3));
    }
}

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
    EXPECT_EQ(base64.find('\n'), std::string::npos);
    const QByteArray decoded = QByteArray::fromBase64(QByteArray::fromStdString(base64));
    EXPECT_EQ(decoded.toStdString(), png);

    QImage loaded;
    ASSERT_TRUE(loaded.loadFromData(decoded, "PNG"));
    EXPECT_EQ(loaded.convertToFormat(QImage::Format_Grayscale8), make_access_qr_image(payload));
}

} // namespace
