#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/support/atomic_file.hpp"
#include "testing/images.hpp"
#include "testing/named_pipe.hpp"
#include "testing/temp_dir.hpp"
#include "ui/velto/image_file.hpp"

namespace qor::ui {
namespace {

namespace fs = std::filesystem;

QSize half(QSize size)
{
    return size / 2;
}

// Logos, QR codes and photos are the program's files: what stands under their names is read only when it is
// an image file, and a named pipe there leaves the picture empty at once instead of holding the screen.
TEST(ImageFile, PicturesOfTheProgramsFilesAreReadOnlyFromRegularFiles)
{
    testing::TempDir dir;
    const fs::path logo = dir.path() / "logo.png";
    atomic_write(logo, testing::encode_image(testing::solid(40, 20, Qt::red), "PNG"));
    EXPECT_EQ(pixmap_from_file(logo).size(), QSize(40, 20));
    EXPECT_EQ(read_scaled_image(logo, half).size(), QSize(20, 10));

    atomic_write(dir.path() / "not_an_image.png", "texto");
    const testing::NamedPipe pipe(dir.path() / "pipe.png");
    for (const fs::path& path : { dir.path() / "missing.png", dir.path() / "not_an_image.png", pipe.path() }) {
        SCOPED_TRACE(path.string());
        const auto readers = [&path] {
            EXPECT_TRUE(pixmap_from_file(path).isNull());
            EXPECT_TRUE(read_scaled_image(path, half).isNull());
        };
        EXPECT_TRUE(pipe.finishes_within(readers, std::chrono::seconds(5))) << "a reader waited on the pipe";
    }
}

} // namespace
} // namespace qor::ui
