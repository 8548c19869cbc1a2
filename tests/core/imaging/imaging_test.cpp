/*
 * Checks the image helpers: recognising a format and size from the bytes, verifying a file's
 * structure, decoding, scaling, and converting to grey, to one-bit rows and to PNG. Inputs are
 * drawn in memory by pattern and solid and then encoded, or are damaged copies of such files, so
 * no image files are needed. The header tests come first because decoding relies on the same
 * refusals: a damaged or oversized file has to fail before pixels are handled. Pixel expectations
 * are exact for lossless steps and loose bounds after JPEG.
 */
#include "core/imaging/imaging.hpp"

#include <gtest/gtest.h>

#include <QPainter>

#include <string>

#include "testing/images.hpp"

namespace qor::imaging {
namespace {

using testing::encode_image;
using testing::solid;

// Draws white with a red block in the top-left corner, a quarter of each side. The lack of
// symmetry is what lets a test see that a picture was turned: at 40 x 20 the red covers x 0 to 9
// and y 0 to 4.
QImage pattern(int width, int height)
{
    QImage image = solid(width, height, Qt::white);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 4, height / 4, Qt::red);
    // Painting has to end here, because the returned image is built before the local painter is
    // destroyed.
    painter.end();
    return image;
}

// A GIF89a of 3 x 2 pixels: header, screen descriptor with a 2-colour table, one image, trailer.
const std::string TINY_GIF("GIF89a\x03\x00\x02\x00\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF"
                           "\x2C\x00\x00\x00\x00\x03\x00\x02\x00\x00\x02\x02\x44\x01\x00\x3B",
    35);

struct FormatCase
{
    const char* name;
    std::string bytes;
    ImageFormat format;
    ImageSize size;
};

class ImageHeader : public ::testing::TestWithParam<FormatCase>
{
};

TEST_P(ImageHeader, IsRecognisedByContentAndSizedWithoutDecoding)
{
    const auto& row = GetParam();
    EXPECT_EQ(sniff_format(row.bytes), row.format);
    EXPECT_EQ(read_dimensions(row.bytes), row.size);
    EXPECT_NO_THROW(verify_structure(row.bytes));
}

// The sides differ and neither is a multiple of 8, so swapped sides or a size rounded up to JPEG
// blocks would show.
INSTANTIATE_TEST_SUITE_P(Formats,
    ImageHeader,
    ::testing::Values(FormatCase { "Png", encode_image(pattern(37, 19), "PNG"), ImageFormat::Png, { 37, 19 } },
        FormatCase { "Jpeg", encode_image(pattern(37, 19), "JPEG"), ImageFormat::Jpeg, { 37, 19 } },
        FormatCase { "Bmp", encode_image(pattern(37, 19), "BMP"), ImageFormat::Bmp, { 37, 19 } },
        FormatCase { "WebP", encode_image(pattern(37, 19), "WEBP"), ImageFormat::WebP, { 37, 19 } },
        FormatCase { "WebPLossless", encode_image(pattern(37, 19), "WEBP", 100), ImageFormat::WebP, { 37, 19 } },
        FormatCase { "Gif", TINY_GIF, ImageFormat::Gif, { 3, 2 } }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ImageFiles, DamagedOrForeignFilesAreRefusedBeforeDecoding)
{
    const std::string png = encode_image(pattern(20, 20), "PNG");
    std::string flipped = png;
    // Offset 40 is the last letter of the type of the chunk after IHDR (8 signature bytes, 25 of
    // IHDR, 4 of length). The chunk's CRC covers its type, so one flipped bit must be noticed.
    flipped[40] = static_cast<char>(flipped[40] ^ 0x01);
    const std::string jpeg = encode_image(pattern(20, 20), "JPEG");
    // Each cut removes something different: part of PNG's 12-byte IEND chunk, JPEG's two-byte end
    // marker, the GIF's data block and trailer, or everything after the PNG signature.
    for (const std::string& bad : { png.substr(0, png.size() - 5),
             flipped,
             jpeg.substr(0, jpeg.size() - 2),
             std::string("texto que no es imagen"),
             TINY_GIF.substr(0, 30),
             std::string("\x89PNG\r\n\x1A\n", 8) }) {
        EXPECT_THROW(verify_structure(bad), ImageError);
    }
    EXPECT_EQ(sniff_format("texto"), ImageFormat::Unknown);
    EXPECT_THROW((void)read_dimensions("texto"), ImageError);
    EXPECT_THROW((void)decode(png.substr(0, 60)), ImageError);
}

TEST(ImageFiles, PixelLimitIsCheckedFromTheHeaderBeforeAnyAllocation)
{
    // 10000 x 4001 is one row over the limit; the file has no pixel data at all.
    EXPECT_THROW((void)decode(testing::png_header_only(10000, 4001)), ImageTooLargeError);
    // 8000 x 5000 is exactly 40,000,000, so the size check must let it through and the missing
    // pixels must then cause the plain ImageError. The size error is caught first, or the general
    // handler could swallow it.
    try {
        (void)decode(testing::png_header_only(8000, 5000));
        FAIL() << "a header without pixels decoded";
    } catch (const ImageTooLargeError&) {
        FAIL() << "exactly 40,000,000 pixels must pass the size check";
    } catch (const ImageError&) {
    }
    EXPECT_THROW((void)decode(testing::png_header_only(0, 10)), ImageError);
    // The limit can be lowered per call: 100 x 100 is 10,000 pixels, one above 9,999.
    EXPECT_THROW(
        (void)decode(testing::png_header_only(100, 100), DecodeOptions { .max_pixels = 9999 }), ImageTooLargeError);
}

TEST(ImageFiles, CameraOrientationTurnsThePicture)
{
    const std::string jpeg = testing::with_exif_orientation(encode_image(pattern(40, 20), "JPEG", 100), 6);
    // The header reading gives the stored size, before the orientation is applied; decode is what
    // swaps the sides.
    EXPECT_EQ(read_dimensions(jpeg), (ImageSize { 40, 20 }));
    EXPECT_NO_THROW(verify_structure(jpeg));
    const QImage upright = decode(jpeg);
    ASSERT_EQ(upright.size(), QSize(20, 40));
    // Turned a quarter clockwise: the red top-left corner is now at the top right.
    EXPECT_GT(qRed(upright.pixel(18, 1)), 200);
    // The stored 10 x 5 red block lands on x 15 to 19 and y 0 to 9, so (18, 1) is red and (1, 1)
    // is white. JPEG is lossy, hence bounds instead of exact colours.
    EXPECT_LT(qGreen(upright.pixel(18, 1)), 60);
    EXPECT_GT(qGreen(upright.pixel(1, 1)), 200);
    EXPECT_EQ(decode(jpeg, DecodeOptions { .apply_orientation = false }).size(), QSize(40, 20));
}

TEST(ImageScaling, FitsTheBoxKeepingTheAspectAndNeverEnlarges)
{
    // The tighter side sets the scale and the other is rounded: 100 x 40 into a width of 64 gives
    // 25.6, so 26. A side never falls below 1, as 10000 x 1 shows.
    EXPECT_EQ(fit_within({ 1000, 500 }, 316, 240), (ImageSize { 316, 158 }));
    EXPECT_EQ(fit_within({ 4000, 3000 }, 1080, 1080), (ImageSize { 1080, 810 }));
    EXPECT_EQ(fit_within({ 3000, 4000 }, 1080, 1080), (ImageSize { 810, 1080 }));
    EXPECT_EQ(fit_within({ 500, 500 }, 1080, 1080), (ImageSize { 500, 500 }));
    EXPECT_EQ(fit_within({ 100, 40 }, 64, 240), (ImageSize { 64, 26 }));
    EXPECT_EQ(fit_within({ 10000, 1 }, 100, 100), (ImageSize { 100, 1 }));
}

TEST(ImageScaling, LanczosKeepsFlatAreasAndEdges)
{
    // A flat grey must stay 137 everywhere; filter weights that did not add up to one would shift
    // it.
    const QImage grey = solid(300, 90, QColor(137, 137, 137), QImage::Format_Grayscale8);
    const QImage smaller = lanczos_resize(grey, 101, 31);
    ASSERT_EQ(smaller.format(), QImage::Format_Grayscale8);
    for (int y = 0; y < smaller.height(); ++y) {
        for (int x = 0; x < smaller.width(); ++x) {
            ASSERT_EQ(qGray(smaller.pixel(x, y)), 137);
        }
    }
    // Shrinking 200 to 50 moves the edge from 100 to 25, so pixels 24 and 25 lie on its two sides,
    // while 10 and 40 are far enough away to stay pure.
    QImage halves = solid(200, 20, Qt::white, QImage::Format_Grayscale8);
    QPainter painter(&halves);
    painter.fillRect(0, 0, 100, 20, Qt::black);
    painter.end();
    const QImage half = lanczos_resize(halves, 50, 5);
    EXPECT_EQ(qGray(half.pixel(10, 2)), 0);
    EXPECT_EQ(qGray(half.pixel(40, 2)), 255);
    EXPECT_LT(qGray(half.pixel(24, 2)), 128);
    EXPECT_GT(qGray(half.pixel(25, 2)), 128);

    const QImage transparent = solid(40, 40, QColor(255, 0, 0, 0));
    const QImage scaled = lanczos_resize(transparent, 10, 10);
    EXPECT_EQ(qAlpha(scaled.pixel(5, 5)), 0);
}

TEST(ImageConversion, GreyByLumaAndTransparencyOverWhite)
{
    QImage colours(5, 1, QImage::Format_ARGB32);
    colours.setPixel(0, 0, qRgb(255, 0, 0));
    colours.setPixel(1, 0, qRgb(0, 255, 0));
    colours.setPixel(2, 0, qRgb(0, 0, 255));
    colours.setPixel(3, 0, qRgb(255, 255, 255));
    colours.setPixel(4, 0, qRgba(0, 0, 0, 0));
    const QImage grey = to_grey(colours);
    // The weights are 0.299, 0.587 and 0.114: 255 times each gives 76.2, 149.7 and 29.1. qGray
    // only reads the value back, since the three channels of a grey pixel are equal. The
    // transparent pixel counts as black until it is laid over white.
    EXPECT_EQ(qGray(grey.pixel(0, 0)), 76);
    EXPECT_EQ(qGray(grey.pixel(1, 0)), 150);
    EXPECT_EQ(qGray(grey.pixel(2, 0)), 29);
    EXPECT_EQ(qGray(grey.pixel(3, 0)), 255);
    EXPECT_EQ(qGray(grey.pixel(4, 0)), 0);
    EXPECT_EQ(qGray(to_grey(composite_over_white(colours)).pixel(4, 0)), 255);
}

TEST(ImageConversion, ThresholdPacksTheLeftmostDotInTheHighBit)
{
    QImage grey(10, 2, QImage::Format_Grayscale8);
    grey.fill(255);
    // Levels below 180 become set dots, 180 itself does not. Dots 0 and 1 give 0xC0 in the first
    // byte; dot 9 is the second bit of the second byte, 0x40. The white second row gives two zero
    // bytes.
    const int levels[] = { 0, 179, 180, 200, 255, 255, 255, 255, 255, 0 };
    for (int x = 0; x < 10; ++x) {
        grey.scanLine(0)[x] = static_cast<uchar>(levels[x]);
    }
    const BitImage bits = threshold_to_bits(grey, 180);
    EXPECT_EQ(bits.bytes_per_row, 2);
    EXPECT_EQ(bits.bits, std::string("\xC0\x40\x00\x00", 4));
}

TEST(ImageConversion, PngRoundTrip)
{
    const QImage image = pattern(33, 17);
    const std::string png = encode_png(image);
    EXPECT_EQ(sniff_format(png), ImageFormat::Png);
    EXPECT_NO_THROW(verify_structure(png));
    // PNG loses nothing, so every pixel must return. The source is converted first so that the
    // comparison does not hang on the format it was drawn in.
    EXPECT_EQ(decode(png), image.convertToFormat(QImage::Format_ARGB32));
}

} // namespace
} // namespace qor::imaging
