/*
 * Checks the two paths a logo picture takes. PrinterManager::_logo_command turns a file into a
 * raster print command: eight header bytes, rows of one bit per dot, then a line feed.
 * normalize_logo_to_png turns a chosen picture into an upright PNG with limited sides and byte
 * size. The fixture writes generated pictures into a temporary folder, so expected bytes can be
 * worked out by hand. The two differ on failure: an unusable picture gives an empty print command,
 * while normalising throws and leaves the destination untouched.
 */
#include "core/hardware/logo.hpp"

#include <gtest/gtest.h>

#include <QPainter>
#include <QRandomGenerator>

#include <functional>
#include <limits>
#include <string>

#include "core/hardware/printer_manager.hpp"
#include "core/imaging/imaging.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "testing/images.hpp"
#include "testing/temp_dir.hpp"

namespace qor::hardware {
namespace {

using testing::encode_image;
using testing::solid;

class LogoTest : public ::testing::Test
{
protected:
    qor::testing::TempDir dir;

    std::string write(const std::string& name, const std::string& bytes)
    {
        const auto path = dir.path() / name;
        atomic_write(path, bytes);
        return path.string();
    }

    // The manager gets an empty preference snapshot, so the path, paper width and percentage
    // passed in are the only settings that can shape the command.
    std::string command(const std::string& path, json::Value paper, json::Value percent)
    {
        const PrinterManager manager { PreferenceSource(json::Object {}) };
        return manager._logo_command({ { "logo_path", path },
            { "paper_width_mm", std::move(paper) },
            { "logo_width_percent", std::move(percent) } });
    }

    // Counts the entries directly inside the folder, so a temporary file left behind by a failed
    // write would be noticed.
    std::size_t files_in_folder() const
    {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            ++count;
        }
        return count;
    }
};

// The share is cut down to whole dots: 55 percent of 576 is 316.8, which gives 316. Results are
// held between 64 and 576, so 10 and -30 percent both give 64 and 250 percent gives 576. Paper of
// 76 mm already gets the full 576 dots. NaN is refused because it cannot be clamped into a range.
TEST(LogoWidth, DotsFromPaperAndPercent)
{
    EXPECT_EQ(logo_max_width(80, 55), 316);
    EXPECT_EQ(logo_max_width(58, 55), 211);
    EXPECT_EQ(logo_max_width(58, 20), 76);
    EXPECT_EQ(logo_max_width(58, 10), 64);
    EXPECT_EQ(logo_max_width(58, -30), 64);
    EXPECT_EQ(logo_max_width(80, 250), 576);
    EXPECT_EQ(logo_max_width(76, 100), 576);
    EXPECT_THROW((void)logo_max_width(80, std::numeric_limits<double>::quiet_NaN()), ValueError);
}

TEST_F(LogoTest, WideLogoIsScaledToThePrintableShare)
{
    const std::string path = write("wide.png", encode_image(solid(1000, 500, Qt::black), "PNG"));
    const std::string bytes = command(path, 80, 55);
    // 1000 x 500 scaled to 316 dots wide is 158 rows. Each row takes 40 bytes, so the picture is
    // 40 x 158 = 6320 bytes between the header and the line feed.
    ASSERT_EQ(bytes.size(), 8U + 6320U + 1U);
    // Bytes 4-5 hold the row width in bytes and bytes 6-7 the row count, low byte first: 0x28 is
    // 40 and 0x9E is 158. The explicit length is needed because the text contains zero bytes,
    // where a plain literal would end.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x1D\x76\x30\x00\x28\x00\x9E\x00", 8));
    EXPECT_EQ(bytes.back(), '\x0A');
    // 316 dots are 39.5 bytes: the last byte of each row keeps its four right bits clear.
    EXPECT_EQ(static_cast<unsigned char>(bytes[8 + 39]), 0xF0);
}

// 95 percent of either paper is wider than 100 dots, so the picture keeps its size. 100 dots need
// 13 bytes per row, 520 for 40 rows, and the thirteenth byte carries 4 dots, hence 0xF0.
TEST_F(LogoTest, SmallLogoIsNeverEnlargedAndRowsArePadded)
{
    const std::string path = write("small.png", encode_image(solid(100, 40, Qt::black), "PNG"));
    for (const int paper : { 58, 80 }) {
        const std::string bytes = command(path, paper, 95);
        ASSERT_EQ(bytes.size(), 8U + 520U + 1U);
        EXPECT_EQ(bytes.substr(0, 8), std::string("\x1D\x76\x30\x00\x0D\x00\x28\x00", 8));
        for (std::size_t row = 0; row < 40; ++row) {
            ASSERT_EQ(static_cast<unsigned char>(bytes[8 + row * 13 + 12]), 0xF0) << row;
        }
    }
}

// The threshold is strict: 180 stays white and 179 prints. The five pixels read 0, 0, 0, 1, 1 from
// the highest bit down, which padded to a byte is 0x18. At 5 dots wide nothing is scaled, and PNG
// is lossless, so the grey levels arrive exactly as set.
TEST_F(LogoTest, GreyLevelsBelow180PrintBlack)
{
    QImage levels(5, 1, QImage::Format_RGB32);
    const int grey[] = { 255, 180, 200, 179, 0 };
    for (int x = 0; x < 5; ++x) {
        levels.setPixel(x, 0, qRgb(grey[x], grey[x], grey[x]));
    }
    const std::string bytes = command(write("levels.png", encode_image(levels, "PNG")), 80, 55);
    ASSERT_EQ(bytes.size(), 8U + 1U + 1U);
    EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 0x18);
}

// Transparent pixels here have black colour values, so reading colour without alpha would print a
// solid block. Only the one opaque pixel may set a bit, the first of the first row: 0x80.
TEST_F(LogoTest, TransparentBlackPixelsPrintAsPaper)
{
    QImage logo = solid(16, 2, QColor(0, 0, 0, 0));
    logo.setPixel(0, 0, qRgba(0, 0, 0, 255));
    const std::string bytes = command(write("transparent.png", encode_image(logo, "PNG")), 80, 55);
    ASSERT_EQ(bytes.size(), 8U + 4U + 1U);
    EXPECT_EQ(bytes.substr(8, 4), std::string("\x80\x00\x00\x00", 4));
}

TEST_F(LogoTest, ZeroPercentAndZeroPaperTakeTheDefaults)
{
    const std::string path = write("wide.png", encode_image(solid(1000, 500, Qt::black), "PNG"));
    // Same row width and row count as the 80 mm, 55 percent case, so those are the defaults that 0
    // selects.
    EXPECT_EQ(command(path, 0, 0).substr(4, 4), std::string("\x28\x00\x9E\x00", 4));
}

TEST_F(LogoTest, AnyProblemWithThePictureMeansNoLogo)
{
    const std::string corrupt = write("corrupt.png", "\x89PNG\r\n\x1A\n garbage");
    const std::string huge = write("huge.png", testing::png_header_only(10000, 5000));
    for (const std::string& path : { corrupt, huge, (dir.path() / "deleted.png").string(), std::string() }) {
        EXPECT_EQ(command(path, 80, 55), "") << path;
    }
    // Without a usable file the numbers are not even read.
    EXPECT_EQ(command((dir.path() / "deleted.png").string(), "ancho", 55), "");
    // With a readable picture the width and percentage are read, and bad ones throw instead of
    // silently dropping the logo.
    const std::string logo = write("ok.png", encode_image(solid(10, 10, Qt::black), "PNG"));
    EXPECT_THROW((void)command(logo, "ancho", 55), ValueError);
    EXPECT_THROW((void)command(logo, 80, "nan"), ValueError);
}

TEST_F(LogoTest, BrandLogoPreferenceStandsInForAMissingPath)
{
    const std::string logo = write("brand.png", encode_image(solid(8, 1, Qt::black), "PNG"));
    const PrinterManager manager { PreferenceSource(json::Object { { "brand_logo_path", logo } }) };
    EXPECT_EQ(manager._logo_command({}), std::string("\x1D\x76\x30\x00\x01\x00\x01\x00\xFF\x0A", 10));
}

// Returns a fixed text when nothing is thrown, so a missing exception fails the comparison instead
// of passing unnoticed.
std::string message_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// Orientation 6 means the stored 1600 x 1200 must be turned a quarter, giving 1200 x 1600. Scaling
// the longer side to 1080 makes the other 1200 x 1080 / 1600 = 810. The destination folders do not
// exist beforehand, so they must be created on the way. The second call replaces the first result,
// and 500 x 500 is not enlarged.
TEST_F(LogoTest, NormalisedLogoIsAnUprightPngWithinTheLargestSide)
{
    const std::string photo = write("photo.jpg",
        testing::with_exif_orientation(encode_image(solid(1600, 1200, Qt::darkBlue, QImage::Format_RGB32), "JPEG"), 6));
    const auto destination = dir.path() / "new" / "folder" / "logo.png";
    EXPECT_EQ(normalize_logo_to_png(photo, destination), destination);
    const std::string png = read_file(destination);
    EXPECT_EQ(png.substr(0, 8), std::string(reinterpret_cast<const char*>(PNG_SIGNATURE.data()), 8));
    EXPECT_EQ(imaging::read_dimensions(png), (imaging::ImageSize { 810, 1080 }));

    const std::string small = write("small.png", encode_image(solid(500, 500, Qt::red), "PNG"));
    normalize_logo_to_png(small, destination);
    EXPECT_EQ(imaging::read_dimensions(read_file(destination)), (imaging::ImageSize { 500, 500 }));
}

TEST_F(LogoTest, SmallerSidesAreTriedUntilThePngFits)
{
    // Random pixels barely compress, so the PNG size follows the number of pixels. The fixed seed
    // repeats the same picture on each run.
    QImage noise(1600, 1200, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < noise.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(noise.scanLine(y));
        for (int x = 0; x < noise.width(); ++x) {
            row[x] = 0xFF000000U | random.generate();
        }
    }
    const std::string source = write("noise.png", encode_image(noise, "PNG"));
    const auto destination = dir.path() / "logo.png";
    normalize_logo_to_png(source, destination);
    const std::string first = read_file(destination);
    ASSERT_EQ(imaging::read_dimensions(first), (imaging::ImageSize { 1080, 810 }));
    // A limit one byte below the first result rules out the 1080 size by the smallest possible
    // margin, so the next side tried, 768, has to be used.
    normalize_logo_to_png(source, destination, static_cast<std::int64_t>(first.size()) - 1);
    EXPECT_EQ(imaging::read_dimensions(read_file(destination)), (imaging::ImageSize { 768, 576 }));
}

TEST_F(LogoTest, RefusalsLeaveTheDestinationAsItWas)
{
    const auto destination = dir.path() / "logo.png";
    atomic_write(destination, "previous logo");
    const std::string good = write("good.png", encode_image(solid(40, 40, Qt::red), "PNG"));
    const std::string text = write("notes.png", "esto es texto, no una imagen");
    const std::string huge = write("huge.png", testing::png_header_only(10000, 4001));
    // Counted after all the source pictures are written, so any difference at the end comes from
    // the refused calls.
    const std::size_t files_before = files_in_folder();

    EXPECT_EQ(message_of([&] { normalize_logo_to_png(dir.path() / "missing.png", destination); }),
        "Selecciona una imagen válida");
    EXPECT_EQ(message_of([&] { normalize_logo_to_png("", destination); }), "Selecciona una imagen válida");
    // 7 and the maximum plus one are refused as limits before size matters. 8 is an accepted limit
    // that no real PNG can meet, so it reaches the "too large" error, whose text names 3 MiB
    // whatever limit was passed.
    EXPECT_EQ(message_of([&] { normalize_logo_to_png(good, destination, 7); }), "Límite de logo inválido");
    EXPECT_EQ(message_of([&] { normalize_logo_to_png(good, destination, MAX_INVOICE_LOGO_BYTES + 1); }),
        "Límite de logo inválido");
    EXPECT_EQ(message_of([&] { normalize_logo_to_png(good, destination, 8); }),
        "El logo supera 3 MiB después de optimizarlo");
    EXPECT_EQ(message_of([&] { normalize_logo_to_png(huge, destination); }), "La imagen es demasiado grande");
    EXPECT_THROW(normalize_logo_to_png(text, destination), imaging::ImageError);

    EXPECT_EQ(read_file(destination), "previous logo");
    EXPECT_EQ(files_in_folder(), files_before);
}

} // namespace
} // namespace qor::hardware
