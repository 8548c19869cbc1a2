#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/business/gallery.hpp"
#include "core/persistence/db_fixture.hpp"
#include "core/support/errors.hpp"
#include "core/support/uuid.hpp"
#include "testing/images.hpp"
#include "testing/present.hpp"

namespace qor::business {
namespace {

namespace fs = std::filesystem;
using persistence::EquipoDB;
using persistence::EquipoFotoDB;

// A GIF89a of 3 x 2 pixels.
const std::string TINY_GIF("GIF89a\x03\x00\x02\x00\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF"
                           "\x2C\x00\x00\x00\x00\x03\x00\x02\x00\x00\x02\x02\x44\x01\x00\x3B",
    35);

std::string png_bytes()
{
    return qor::testing::encode_image(qor::testing::solid(4, 3, Qt::red), "PNG");
}

std::string jpeg_bytes()
{
    return qor::testing::encode_image(qor::testing::solid(4, 3, Qt::blue, QImage::Format_RGB32), "JPEG");
}

void write_file(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::size_t files_under(const fs::path& folder)
{
    if (!fs::exists(folder)) {
        return 0;
    }
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        count += entry.is_regular_file() ? 1 : 0;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------------
// Validation by content

struct ValidationCase
{
    const char* name;
    const char* file_name;
    std::string bytes;
    const char* result; // an extension, or the refusal's message
};

class ImageValidation : public ::testing::TestWithParam<ValidationCase>
{
protected:
    qor::testing::TempDir dir;
};

TEST_P(ImageValidation, ByContentNeverByName)
{
    const ValidationCase& row = GetParam();
    const fs::path path = dir.path() / row.file_name;
    if (row.name != std::string("Missing")) {
        write_file(path, row.bytes);
    }
    try {
        EXPECT_EQ(validate_image(path), row.result);
    } catch (const GalleryError& error) {
        EXPECT_STREQ(error.what(), row.result);
    }
}

INSTANTIATE_TEST_SUITE_P(Gallery,
    ImageValidation,
    ::testing::Values(ValidationCase { "PngNamedJpg", "photo.jpg", png_bytes(), ".png" },
        ValidationCase { "JpegNamedPng", "photo.png", jpeg_bytes(), ".jpg" },
        ValidationCase { "Gif", "anim.gif", TINY_GIF, "Usa una imagen JPEG, PNG o WebP." },
        ValidationCase { "TextNamedJpg", "notes.jpg", "hola", "El archivo seleccionado no es una imagen válida." },
        ValidationCase {
            "CutPng", "cut.png", png_bytes().substr(0, 40), "El archivo seleccionado no es una imagen válida." },
        ValidationCase { "Missing", "gone.png", "", "La imagen seleccionada no existe." }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ImageValidationSize, PhotoOverTheReadLimitIsRefusedAsTooLargeNotAsInvalid)
{
    qor::testing::TempDir dir;
    const fs::path path = dir.path() / "huge.png";
    write_file(path, png_bytes());
    // A sparse tail: the size is what counts, never written to disk.
    fs::resize_file(path, 64U * 1024U * 1024U + 1U);
    try {
        (void)validate_image(path);
        ADD_FAILURE();
    } catch (const GalleryError& error) {
        EXPECT_EQ(std::string(error.what()), MSG_PHOTO_TOO_LARGE) << error.cause();
    }
}

TEST(ImageValidationFolder, FolderIsNoImage)
{
    qor::testing::TempDir dir;
    EXPECT_THROW((void)validate_image(dir.path()), GalleryError);
}

// ---------------------------------------------------------------------------------------------------
// The service over a real database and a managed folder

class GalleryTest : public persistence::testing::DbTest
{
protected:
    GalleryTest()
        : clock(make_datetime(2026, 3, 1, 15, 0, 0))
        , gallery(db->SessionLocal, dir.path() / "managed", clock)
    {
        write_file(png, png_bytes());
        write_file(jpeg, jpeg_bytes());
        write_file(text, "no soy una imagen");
    }

    std::string add_repair(std::string id = uuid::uuid4(), std::optional<std::string> image = std::nullopt)
    {
        auto s = session();
        EquipoDB repair;
        repair.id = id;
        repair.localImagePath = std::move(image);
        s.add(std::move(repair));
        s.commit();
        return id;
    }

    std::shared_ptr<EquipoDB> repair(const std::string& id)
    {
        auto s = session();
        return s.get<EquipoDB>(id);
    }

    std::shared_ptr<EquipoFotoDB> photo_row(const std::string& id)
    {
        auto s = session();
        return s.get<EquipoFotoDB>(id);
    }

    std::vector<std::int64_t> positions(const std::string& repair_id)
    {
        std::vector<std::int64_t> out;
        for (const auto& photo : gallery.list(repair_id, false)) {
            out.push_back(photo.position);
        }
        return out;
    }

    ManualClock clock;
    EquipmentGalleryService gallery;
    fs::path png = dir.path() / "in" / "a.jpg"; // a PNG under a JPEG name
    fs::path jpeg = dir.path() / "in" / "b.jpeg";
    fs::path text = dir.path() / "in" / "c.png";
};

TEST_F(GalleryTest, RootIsMadeAbsoluteAndCreated)
{
    EXPECT_TRUE(gallery.managed_root().is_absolute());
    EXPECT_TRUE(fs::is_directory(gallery.managed_root()));
}

TEST_F(GalleryTest, CopyIsNamedByPhotoIdAndDetectedFormat)
{
    const std::string id = add_repair();
    const GalleryPhoto photo = gallery.add(id, png);
    EXPECT_EQ(photo, (GalleryPhoto { photo.id, id, (gallery.managed_root() / id / (photo.id + ".png")).string(), 0 }));
    EXPECT_TRUE(uuid::is_uuid(photo.id));
    std::ifstream copy(photo.path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), png_bytes());
    EXPECT_EQ(fs::last_write_time(photo.path), fs::last_write_time(png));
    const auto row = photo_row(photo.id);
    EXPECT_EQ(row->createdAt, clock.local_now());
    EXPECT_EQ(row->revision, 1);
    const GalleryPhoto second = gallery.add(id, jpeg);
    EXPECT_EQ(second.path, (gallery.managed_root() / id / (second.id + ".jpg")).string());
    EXPECT_EQ(second.position, 1);
}

TEST_F(GalleryTest, FourSlotsLowestFirstAndTheLimit)
{
    const std::string id = add_repair();
    std::vector<GalleryPhoto> added = gallery.add_many(id, { png, jpeg, png, jpeg });
    EXPECT_EQ(positions(id), (std::vector<std::int64_t> { 0, 1, 2, 3 }));
    try {
        (void)gallery.add(id, png);
        ADD_FAILURE();
    } catch (const GalleryLimitError& error) {
        EXPECT_STREQ(error.what(), "Cada equipo admite un máximo de 4 fotos.");
    }
    EXPECT_EQ(files_under(gallery.managed_root()), 4U);

    // A removed slot is filled next, by the same row revived.
    gallery.remove(added[1].id);
    EXPECT_FALSE(fs::exists(added[1].path));
    const auto removed = photo_row(added[1].id);
    EXPECT_TRUE(removed->isDeleted.value_or(false));
    EXPECT_EQ(removed->deletedAt, clock.local_now());
    clock.advance(std::chrono::hours(2));
    const GalleryPhoto again = gallery.add(id, png);
    EXPECT_EQ(again.id, added[1].id);
    EXPECT_EQ(again.position, 1);
    const auto revived = photo_row(again.id);
    EXPECT_FALSE(revived->isDeleted.value_or(true));
    EXPECT_FALSE(revived->deletedAt.has_value());
    EXPECT_EQ(revived->createdAt, photo_row(added[0].id)->createdAt);
    EXPECT_EQ(positions(id), (std::vector<std::int64_t> { 0, 1, 2, 3 }));
}

TEST_F(GalleryTest, RefusalsWriteNothing)
{
    const std::string live = add_repair();
    EXPECT_THROW((void)gallery.add(live, text), GalleryError);
    EXPECT_THROW((void)gallery.add("missing", png), GalleryError);
    const std::string deleted = add_repair();
    {
        auto s = session();
        qor::testing::present(s.get<EquipoDB>(deleted), "EquipoDB")->isDeleted = true;
        s.commit();
    }
    try {
        (void)gallery.add(deleted, png);
        ADD_FAILURE();
    } catch (const GalleryError& error) {
        EXPECT_STREQ(error.what(), "El equipo ya no está disponible.");
    }
    EXPECT_EQ(files_under(gallery.managed_root()), 0U);
    EXPECT_FALSE(repair(live)->localImagePath.has_value());
}

TEST_F(GalleryTest, AddManyStopsAtTheFirstFailure)
{
    const std::string id = add_repair();
    EXPECT_THROW((void)gallery.add_many(id, { png, text, jpeg }), GalleryError);
    EXPECT_EQ(positions(id), (std::vector<std::int64_t> { 0 }));
    EXPECT_EQ(files_under(gallery.managed_root()), 1U);
}

TEST_F(GalleryTest, FailedCommitLeavesNoCopy)
{
    const std::string id = add_repair();
    const auto listener = db->SessionLocal.listen_before_flush(
        [](persistence::Session&, persistence::FlushContext&) { throw RuntimeError("disco lleno"); });
    EXPECT_THROW((void)gallery.add(id, png), RuntimeError);
    db->SessionLocal.remove_listener(listener);
    EXPECT_EQ(files_under(gallery.managed_root()), 0U);
    EXPECT_TRUE(gallery.list(id).empty());
}

TEST_F(GalleryTest, PrimaryImageFollowsTheGallery)
{
    const std::string id = add_repair();
    const GalleryPhoto first = gallery.add(id, png);
    EXPECT_EQ(repair(id)->localImagePath, first.path);
    const GalleryPhoto second = gallery.add(id, jpeg);
    const GalleryPhoto third = gallery.add(id, jpeg);
    EXPECT_EQ(repair(id)->localImagePath, first.path);

    gallery.remove(second.id); // not the primary one: unchanged
    EXPECT_EQ(repair(id)->localImagePath, first.path);
    gallery.remove(first.id);
    EXPECT_EQ(repair(id)->localImagePath, third.path);
    gallery.remove(third.id);
    EXPECT_FALSE(repair(id)->localImagePath.has_value());
    gallery.remove(third.id); // already removed: nothing
    gallery.remove("unknown");
}

TEST_F(GalleryTest, LegacyEntryOnlyWithoutGalleryPhotos)
{
    const std::string id = add_repair(uuid::uuid4(), "/old/place/front.jpg");
    EXPECT_EQ(
        gallery.list(id), (std::vector<GalleryPhoto> { { "legacy:" + id, id, "/old/place/front.jpg", 0, true } }));
    EXPECT_TRUE(gallery.list(id, false).empty());
    try {
        gallery.remove("legacy:" + id);
        ADD_FAILURE();
    } catch (const GalleryError& error) {
        EXPECT_STREQ(error.what(), "Importa una foto heredada antes de eliminarla.");
    }
    const GalleryPhoto photo = gallery.add(id, png);
    EXPECT_EQ(gallery.list(id), (std::vector<GalleryPhoto> { photo }));
    EXPECT_EQ(repair(id)->localImagePath, "/old/place/front.jpg"); // a set primary image is kept
}

TEST_F(GalleryTest, FilesOutsideTheManagedFolderAreNeverDeleted)
{
    const std::string id = add_repair();
    const fs::path outside = dir.path() / "attachments" / "phone.png";
    write_file(outside, png_bytes());
    {
        auto s = session();
        EquipoFotoDB row;
        row.id = uuid::uuid4();
        row.equipoId = id;
        row.localPath = outside.string();
        row.position = 0;
        s.add(std::move(row));
        s.commit();
    }
    const std::string row_id = gallery.list(id)[0].id;
    gallery.remove(row_id);
    EXPECT_TRUE(photo_row(row_id)->isDeleted.value_or(false));
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(GalleryTest, ManagedMeansInsideByPathComponents)
{
    const fs::path root = gallery.managed_root();
    fs::create_directories(root.parent_path() / "managed-other");
    fs::create_directory_symlink(dir.path() / "in", root / "link");
    EXPECT_TRUE(gallery.is_managed(root));
    EXPECT_TRUE(gallery.is_managed(root / "x" / "y.png"));
    EXPECT_FALSE(gallery.is_managed(root.parent_path() / "managed-other" / "y.png")); // shares the prefix
    EXPECT_FALSE(gallery.is_managed(root / ".." / "in" / "a.jpg"));
    EXPECT_FALSE(gallery.is_managed(root / "link" / "a.jpg")); // a link leading out
    EXPECT_FALSE(gallery.is_managed(dir.path()));
}

TEST_F(GalleryTest, EveryRepairIdHoldsPhotosInAFolderOfItsOwnInsideTheManagedFolder)
{
    const std::string lower_uuid = uuid::uuid4();
    std::string upper_uuid = uuid::uuid4();
    std::transform(upper_uuid.begin(), upper_uuid.end(), upper_uuid.begin(), [](unsigned char c) {
        return static_cast<char>(std::toupper(c));
    });
    struct Case
    {
        const char* name;
        std::string id;
    };
    const std::vector<Case> cases {
        { "upper-case UUID", upper_uuid },
        { "shop code", "rep-0001" },
        { "parent step", "../x" },
        { "deep escape", "../../escape" },
        { "only dots", ".." },
        { "separator", "a/b" },
        { "backslash", "a\\b" },
        { "absolute", "/etc/passwd" },
        { "non-ASCII", "reparación-ñ-💡" },
        { "longest the phone sends", std::string(128, 'z') },
        { "longer still", std::string(600, 'y') },
    };
    std::set<fs::path> folders;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        add_repair(c.id);
        const GalleryPhoto photo = gallery.add(c.id, png);
        const fs::path folder = fs::path(photo.path).parent_path();
        EXPECT_EQ(folder.parent_path(), gallery.managed_root());
        EXPECT_TRUE(gallery.is_managed(photo.path));
        const std::string name = folder.filename().string();
        EXPECT_LE(name.size(), 70U);
        EXPECT_EQ(name.find_first_of("/\\"), std::string::npos);
        EXPECT_FALSE(uuid::is_uuid(name));
        EXPECT_TRUE(fs::exists(photo.path));
        EXPECT_EQ(positions(c.id), (std::vector<std::int64_t> { 0 }));
        EXPECT_EQ(repair(c.id)->localImagePath, photo.path);
        // The folder depends on the id alone: a second photo joins the first.
        EXPECT_EQ(fs::path(gallery.add(c.id, jpeg).path).parent_path(), folder);
        EXPECT_TRUE(folders.insert(folder).second) << "two ids share " << name;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "escape"));
    EXPECT_FALSE(fs::exists(dir.path() / "x"));

    // Repairs with a lower-case canonical UUID keep the folder their photos already live in.
    add_repair(lower_uuid);
    EXPECT_EQ(fs::path(gallery.add(lower_uuid, png).path).parent_path(), gallery.managed_root() / lower_uuid);
}

TEST_F(GalleryTest, RevivedRowWithAHostileIdGetsAFileNameOfOurs)
{
    const std::string id = add_repair();
    {
        auto s = session();
        EquipoFotoDB row;
        row.id = "../../../outside";
        row.equipoId = id;
        row.localPath = "/somewhere/x.png";
        row.position = 0;
        row.isDeleted = true;
        s.add(std::move(row));
        s.commit();
    }
    const GalleryPhoto photo = gallery.add(id, png);
    EXPECT_EQ(photo.id, "../../../outside");
    EXPECT_EQ(fs::path(photo.path).parent_path(), gallery.managed_root() / id);
    EXPECT_TRUE(uuid::is_uuid(fs::path(photo.path).stem().string()));
}

} // namespace
} // namespace qor::business
