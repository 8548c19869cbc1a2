#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/business/stock_photo.hpp"
#include "testing/images.hpp"
#include "testing/temp_dir.hpp"

namespace qor::business {
namespace {

namespace fs = std::filesystem;

struct PhotoCase
{
    const char* name;
    /// The picked file's bytes; null: no file at all.
    std::optional<std::string> (*bytes)();
    const char* extension;
    bool stored;
};

std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

class StockPhoto : public ::testing::TestWithParam<PhotoCase>
{
protected:
    qor::testing::TempDir dir;
};

TEST_P(StockPhoto, OnlyASoundJpegOrPngIsCopiedWhole)
{
    const PhotoCase& c = GetParam();
    const fs::path picked = dir.path() / (std::string("picked") + c.extension);
    const std::optional<std::string> bytes = c.bytes();
    if (bytes) {
        std::ofstream(picked, std::ios::binary) << *bytes;
    }
    const fs::path folder = dir.path() / "media" / "products";
    const std::optional<std::string> stored = store_stock_photo(picked.string(), folder);
    ASSERT_EQ(stored.has_value(), c.stored);
    if (!c.stored) {
        EXPECT_FALSE(fs::exists(folder)) << "nothing is written for a refused picture";
        return;
    }
    const fs::path copy(*stored);
    EXPECT_EQ(copy.parent_path(), folder);
    EXPECT_EQ(copy.extension(), c.extension) << "the extension is kept as picked";
    EXPECT_NE(copy.stem(), "picked") << "the copy has a name of its own";
    EXPECT_EQ(read_all(copy), *bytes) << "the file's own bytes";
}

INSTANTIATE_TEST_SUITE_P(Pictures,
    StockPhoto,
    ::testing::Values(
        PhotoCase { "Png",
            [] { return std::optional(qor::testing::encode_image(qor::testing::solid(4, 3, Qt::red), "PNG")); },
            ".png",
            true },
        PhotoCase { "JpegWithCapitalExtension",
            [] {
                return std::optional(
                    qor::testing::encode_image(qor::testing::solid(4, 3, Qt::blue, QImage::Format_RGB32), "JPEG"));
            },
            ".JPG",
            true },
        PhotoCase { "Bitmap",
            [] { return std::optional(qor::testing::encode_image(qor::testing::solid(4, 3, Qt::red), "BMP")); },
            ".png",
            false },
        PhotoCase { "Text", [] { return std::optional<std::string>("no es una foto"); }, ".jpg", false },
        // A header claiming more pixels than are ever decoded.
        PhotoCase { "TooManyPixels",
            [] { return std::optional(qor::testing::png_header_only(10'000, 5'000)); },
            ".png",
            false },
        // Cut after its header: its size reads, its chunks do not.
        PhotoCase { "CutShortPng",
            [] {
                const std::string png = qor::testing::encode_image(qor::testing::solid(4, 3, Qt::red), "PNG");
                return std::optional(png.substr(0, 40));
            },
            ".png",
            false },
        PhotoCase { "MissingFile", [] { return std::optional<std::string>(); }, ".png", false }),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace qor::business
