/*
 * Follows a picture of a backup from its name in the archive to the file a restored record points
 * to. archive_image_name builds names from a prefix, a content digest and the original base name;
 * stage_images writes the pictures into a folder and reports the names they received.
 * rewrite_image_names then puts those names into the records, and image_path turns a record's
 * reference into the path of an existing file. The staging tests work in a temporary directory and
 * also check what is left after a failure.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/interop/sql_adapter.hpp"
#include "core/support/text.hpp"
#include "interop_testing.hpp"
#include "testing/temp_dir.hpp"

namespace qor::interop::testing {
namespace {

namespace fs = std::filesystem;
using namespace adapter_detail;
using json::Value;

TEST(SnapshotImageNames, BaseNameOfAnyPathForm)
{
    // Slashes, backslashes and a bare drive prefix all end the folder part, whatever the platform,
    // since a backup may come from another system. A trailing slash is dropped first, so "fotos/"
    // still has a name.
    const std::pair<const char*, const char*> cases[] = {
        { "C:\\fotos\\equipo\\Foto 1.jpg", "Foto 1.jpg" },
        { "/home/taller/fotos/Foto 1.jpg", "Foto 1.jpg" },
        { "Foto 1.jpg", "Foto 1.jpg" },
        { "C:Foto 1.jpg", "Foto 1.jpg" },
        { "fotos/", "fotos" },
        { "", "" },
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(base_name(path), expected) << path;
    }
}

TEST(SnapshotImageNames, ArchiveNameIsPrefixDigestAndSafeName)
{
    const std::string digest = sha256_hex("bytes");
    // Only the first 12 characters of the digest are used. The space and the parentheses each
    // become an underscore, which is why two stand before the ñ, while the ñ itself stays.
    EXPECT_EQ(archive_image_name("repair_7_0", digest, "C:\\fotos\\Foto 1 (ñ).jpg"),
        "repair_7_0_" + digest.substr(0, 12) + "_Foto_1__ñ_.jpg");
}

TEST(SnapshotImageNames, LongNamesAreCutByBytesKeepingTheExtension)
{
    const std::string digest = sha256_hex("bytes");
    // One stem has one-byte letters, the other 200 two-byte ones, so a limit counted in characters
    // would let the second grow too long.
    for (const std::string& stem : { std::string(300, 'a'), [] {
                                        std::string accented;
                                        for (int i = 0; i < 200; ++i) {
                                            accented += "ñ";
                                        }
                                        return accented;
                                    }() }) {
        const std::string name = archive_image_name("product_1", digest, "/fotos/" + stem + ".jpeg");
        EXPECT_LE(name.size(), 240U);
        // Guards against cutting too much. A few bytes of slack are allowed because a character
        // must be dropped whole, or the name would stop being valid UTF-8.
        EXPECT_GE(name.size(), 236U);
        EXPECT_TRUE(text::is_valid_utf8(name));
        EXPECT_TRUE(name.ends_with(".jpeg")) << name;
    }
}

TEST(SnapshotImageNames, ReArchivingDoesNotGrowTheName)
{
    const std::string digest = sha256_hex("bytes");
    const std::string first = archive_image_name("product_1", digest, "/fotos/cable.jpg");
    // The name already starts with this prefix and digest, so it comes back unchanged. Otherwise
    // each new backup would add another 23 bytes, "product_1_" plus 12 digest characters and an
    // underscore.
    EXPECT_EQ(archive_image_name("product_1", digest, "/data/Images/" + first), first);
    // Other bytes under a name that merely looks archived keep the whole name.
    const std::string other = sha256_hex("other");
    EXPECT_EQ(archive_image_name("product_1", other, "/data/Images/" + first),
        "product_1_" + other.substr(0, 12) + "_" + first);
}

class SnapshotStaging : public ::testing::Test
{
protected:
    // Only names the folder; the first staging test relies on stage_images to create it.
    fs::path folder() const
    {
        return dir.path() / "Images";
    }
    qor::testing::TempDir dir;
};

TEST_F(SnapshotStaging, WritesFreeNamesAndReusesIdenticalFiles)
{
    Images images;
    images.insert_or_assign("fotos/uno.jpg", "uno");
    const StagedImages first = stage_images(images, folder());
    // The result is keyed by base name, although the picture was given as "fotos/uno.jpg".
    EXPECT_EQ(first.names.at("uno.jpg"), "uno.jpg");
    ASSERT_EQ(first.created.size(), 1U);
    EXPECT_EQ(read_all(folder() / "uno.jpg"), "uno");

    const StagedImages again = stage_images(images, folder());
    EXPECT_EQ(again.names.at("uno.jpg"), "uno.jpg");
    // `created` lists what this call wrote, so a file found with the same bytes is not in it.
    EXPECT_TRUE(again.created.empty());
    EXPECT_EQ(temporary_files_in(folder()), 0);
}

TEST_F(SnapshotStaging, NeverOverwritesAnotherFileOrFolder)
{
    fs::create_directories(folder());
    write_all(folder() / "dos.jpg", "older picture");
    Images images;
    images.insert_or_assign("dos.jpg", "dos");
    const std::string digest = sha256_hex("dos");

    const StagedImages staged = stage_images(images, folder());
    // The plain name belongs to other bytes, so the picture gets 12 digest characters in front.
    // The second run below finds that file and writes nothing.
    EXPECT_EQ(staged.names.at("dos.jpg"), digest.substr(0, 12) + "_dos.jpg");
    EXPECT_EQ(read_all(folder() / "dos.jpg"), "older picture");
    EXPECT_TRUE(stage_images(images, folder()).created.empty());

    // Folders in the way of both names: the full digest with the extension.
    Images tres;
    tres.insert_or_assign("tres.png", "tres");
    const std::string tres_digest = sha256_hex("tres");
    fs::create_directories(folder() / "tres.png");
    fs::create_directories(folder() / (tres_digest.substr(0, 12) + "_tres.png"));
    EXPECT_EQ(stage_images(tres, folder()).names.at("tres.png"), tres_digest + ".png");
}

TEST_F(SnapshotStaging, FailureRemovesWhatItWroteAndRethrows)
{
    Images images;
    images.insert_or_assign("uno.jpg", "uno");
    images.insert_or_assign("cuatro.jpg", "cuatro");
    const std::string digest = sha256_hex("cuatro");
    // Folders block each name that staging would try for this picture: the plain one, the one with
    // the short digest and the full digest.
    for (const std::string& name :
        { std::string("cuatro.jpg"), digest.substr(0, 12) + "_cuatro.jpg", digest + ".jpg" }) {
        fs::create_directories(folder() / name);
    }
    EXPECT_THROW((void)stage_images(images, folder()), FileExistsError);
    // The other picture could be stored without trouble, yet it must not remain once the whole
    // call has failed.
    EXPECT_FALSE(fs::exists(folder() / "uno.jpg"));
    EXPECT_EQ(temporary_files_in(folder()), 0);
}

TEST(SnapshotImageReferences, RewrittenAtEveryDepthToStagedNames)
{
    Value record = json::parse(R"({"imageFilename": "C:\\fotos\\a.jpg", "images": [3, "x/b.jpg"],
        "imageFilenames": null, "items": [{"imageFilename": "c.jpg", "imageFilenames": ["d/c.jpg"]}]})");
    // The map is searched by base name, so "d/c.jpg" matches "c.jpg". A name not in the map is
    // still cut to its base name, while the number 3 and the null stay as they are.
    rewrite_image_names(record, { { "c.jpg", "0123456789ab_c.jpg" } });
    EXPECT_EQ(record.at("imageFilename"), Value("a.jpg"));
    EXPECT_EQ(record.at("images"), json::parse(R"([3, "b.jpg"])"));
    EXPECT_TRUE(record.at("imageFilenames").is_null());
    EXPECT_EQ(record.at("items").at(0).at("imageFilename"), Value("0123456789ab_c.jpg"));
    EXPECT_EQ(record.at("items").at(0).at("imageFilenames").at(0), Value("0123456789ab_c.jpg"));
}

TEST(SnapshotImageReferences, PathOfTheStagedPicture)
{
    qor::testing::TempDir dir;
    write_all(dir.path() / "b.jpg", "b");
    write_all(dir.path() / "c.jpg", "c");
    const std::map<std::string, std::string, std::less<>> none;
    const std::string b = (dir.path() / "b.jpg").string();

    // An empty imageFilenames does not end the search; `images` is tried next.
    EXPECT_EQ(image_path(json::parse(R"({"imageFilenames": [], "images": ["b.jpg"]})"), none, dir.path()), b);
    EXPECT_EQ(image_path(json::parse(R"({"imageFilename": "x\\b.jpg"})"), none, dir.path()), b);
    // The last argument picks a position in the list, counted from 0.
    EXPECT_EQ(image_path(json::parse(R"({"imageFilenames": ["b.jpg", "c.jpg"]})"), none, dir.path(), 1),
        (dir.path() / "c.jpg").string());
    // Position 1 is past the end of a list that has entries, so there is no picture. imageFilename
    // is not used instead, even though c.jpg exists.
    EXPECT_EQ(
        image_path(json::parse(R"({"imageFilenames": ["b.jpg"], "imageFilename": "c.jpg"})"), none, dir.path(), 1),
        std::nullopt);
    EXPECT_EQ(image_path(json::parse(R"({"imageFilenames": ["missing.jpg"]})"), none, dir.path()), std::nullopt);
    // Joined to the folder, an empty name would give the folder itself, which exists, so it has to
    // count as no picture.
    EXPECT_EQ(image_path(json::parse(R"({"imageFilename": ""})"), none, dir.path()), std::nullopt);
}

} // namespace
} // namespace qor::interop::testing
