/*
 * Checks which picked files are accepted as stock photos and how an accepted one is copied into
 * the media folder. Each case of a table writes its bytes to a temporary folder and passes the
 * path to check_stock_photo, which either returns quietly or throws a GalleryError holding the
 * sentence to show. The remaining tests give a path to store_stock_photo and look at what it
 * leaves on disk. The pictures are built in memory by helpers, so no sample files are needed.
 */
#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/business/gallery.hpp"
#include "core/business/stock_photo.hpp"
#include "testing/images.hpp"
#include "testing/temp_dir.hpp"

namespace qor::business {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that no line ending is translated; a file that cannot be opened gives an
// empty string.
std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// What a 48-megapixel phone camera writes: 8000 x 6000, above the 40,000,000 pixels decoded whole.
const std::string& camera_jpeg()
{
    // Encoded on first use and then shared, since building 48,000,000 pixels again for each caller
    // would be slow.
    static const std::string jpeg = qor::testing::encode_image(
        qor::testing::solid(8000, 6000, QColor(90, 140, 200), QImage::Format_RGB32), "JPEG", 80);
    return jpeg;
}

// A sound JPEG whose frame header declares `width` x `height`.
std::string jpeg_declaring(int width, int height)
{
    std::string jpeg = qor::testing::encode_image(qor::testing::solid(8, 8, Qt::green, QImage::Format_RGB32), "JPEG");
    // FF C0 marks the frame header of a baseline JPEG. After the marker come two bytes of length
    // and one of precision, so the height starts at offset 5 and the width at 7.
    const std::size_t frame = jpeg.find("\xFF\xC0");
    // Both sizes are 16-bit with the high byte first: 65,000 is 0xFDE8 and is written as FD, then
    // E8. Larger values than 65,535 do not fit.
    jpeg[frame + 5] = static_cast<char>(height >> 8);
    jpeg[frame + 6] = static_cast<char>(height & 0xFF);
    jpeg[frame + 7] = static_cast<char>(width >> 8);
    jpeg[frame + 8] = static_cast<char>(width & 0xFF);
    return jpeg;
}

// `bytes` is a plain function pointer, so the lambdas in the table can capture nothing. A picture
// is built when its case runs, not when the table is set up.
struct PickCase
{
    const char* name;
    /// The picked file's bytes; null: no file at all.
    std::optional<std::string> (*bytes)();
    const char* extension;
    /// The sentence the dialog refuses it with; null: kept.
    const char* refusal;
};

class StockPhotoPick : public ::testing::TestWithParam<PickCase>
{
protected:
    qor::testing::TempDir dir;
};

TEST_P(StockPhotoPick, AUsablePictureIsKeptAnyOtherIsRefusedWithItsReason)
{
    const PickCase& c = GetParam();
    const fs::path picked = dir.path() / (std::string("picked") + c.extension);
    if (const std::optional<std::string> bytes = c.bytes()) {
        // The temporary stream is closed at the end of this statement, so the check finds the
        // complete file. A case without bytes skips this and leaves the path missing.
        std::ofstream(picked, std::ios::binary) << *bytes;
    }
    if (c.refusal == nullptr) {
        EXPECT_NO_THROW(check_stock_photo(picked));
        return;
    }
    try {
        check_stock_photo(picked);
        // Reached when nothing was thrown, which for a case with a refusal is a failure.
        ADD_FAILURE() << "kept";
    } catch (const GalleryError& refused) {
        EXPECT_STREQ(refused.what(), c.refusal);
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures,
    StockPhotoPick,
    ::testing::Values(
        PickCase { "CameraJpeg48Megapixels", [] { return std::optional(camera_jpeg()); }, ".jpg", nullptr },
        PickCase { "Png",
            [] { return std::optional(qor::testing::encode_image(qor::testing::solid(4, 3, Qt::red), "PNG")); },
            ".PNG",
            nullptr },
        // The picker goes by the name; the file is read by its content.
        PickCase { "WebPNamedJpg",
            [] { return std::optional(qor::testing::encode_image(qor::testing::solid(4, 3, Qt::red), "WEBP")); },
            ".jpg",
            nullptr },
        PickCase { "Text",
            [] { return std::optional<std::string>("no es una foto"); },
            ".jpg",
            "El archivo seleccionado no es una imagen válida." },
        PickCase { "CutShortPng",
            [] {
                const std::string png = qor::testing::encode_image(qor::testing::solid(4, 3, Qt::red), "PNG");
                // The PNG signature and header chunk take 33 bytes, so a cut at 40 leaves the
                // dimensions readable but no pixel data.
                return std::optional(png.substr(0, 40));
            },
            ".png",
            "El archivo seleccionado no es una imagen válida." },
        PickCase { "Bitmap",
            [] { return std::optional(qor::testing::encode_image(qor::testing::solid(4, 3, Qt::red), "BMP")); },
            ".png",
            "Usa una imagen JPEG, PNG o WebP." },
        // A PNG is decoded whole before it is shrunk: 50,000,000 pixels cannot be shown.
        PickCase { "PngAboveThePixelLimit",
            [] { return std::optional(qor::testing::png_header_only(10'000, 5'000)); },
            ".png",
            "La imagen es demasiado grande" },
        // Even an eighth of each side is 8,125 x 8,125 = 66,015,625 pixels.
        PickCase { "JpegTooLargeEvenShrunk",
            [] { return std::optional(jpeg_declaring(65'000, 65'000)); },
            ".jpg",
            "La imagen es demasiado grande" },
        PickCase {
            "MissingFile", [] { return std::optional<std::string>(); }, ".png", "La imagen seleccionada no existe." }),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(StockPhotoCopy, ThePickedFileIsCopiedWholeUnderANewName)
{
    const qor::testing::TempDir dir;
    // The test does not create this folder: the first copy has to make it, and the second finds it
    // there.
    const fs::path folder = dir.path() / "media" / "products";
    for (const char* extension : { ".jpg", ".JPG" }) {
        const fs::path picked = dir.path() / (std::string("camara") + extension);
        std::ofstream(picked, std::ios::binary) << camera_jpeg();
        const std::optional<std::string> stored = store_stock_photo(picked.string(), folder);
        ASSERT_TRUE(stored.has_value()) << extension;
        const fs::path copy(*stored);
        EXPECT_EQ(copy.parent_path(), folder);
        EXPECT_EQ(copy.extension(), extension) << "the extension is kept as picked";
        EXPECT_NE(copy.stem(), "camara") << "the copy has a name of its own";
        // Comparing bytes means that a copy which was shrunk or encoded again would fail, even if
        // it looked the same.
        EXPECT_TRUE(read_all(copy) == camera_jpeg()) << "the file's own bytes";
        EXPECT_EQ(read_all(picked), camera_jpeg()) << "the picked file is never changed";
    }
}

TEST(StockPhotoCopy, AFileGoneSincePickingLeavesTheItemWithoutAPhoto)
{
    const qor::testing::TempDir dir;
    const fs::path folder = dir.path() / "media" / "products";
    // A missing source is reported by an empty result, not by an exception.
    EXPECT_EQ(store_stock_photo((dir.path() / "borrada.jpg").string(), folder), std::nullopt);
    // The folder may have been created, but then it must be empty. Existence is tested first
    // because is_empty throws on a missing path.
    EXPECT_FALSE(fs::exists(folder) && !fs::is_empty(folder)) << "nothing is written";
}

} // namespace
} // namespace qor::business
