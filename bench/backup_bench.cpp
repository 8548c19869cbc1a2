// The portable backup of a busy shop (10,000 records, 40 photos as JPEG files on disk): our writer reads
// the photos from disk and saves the archive with fsync; `zip -6` archives the same files and the
// archive is synced to disk too, in the same run. Run: build-release/bench/backup_bench

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/interop/portable_backup.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
using qor::interop::Collections;
using qor::interop::Images;
using qor::interop::PortableSnapshot;
using qor::json::Value;

constexpr int RECORDS = 10000;
constexpr int PHOTOS = 40;
constexpr int PHOTO_WIDTH = 1600;
constexpr int PHOTO_HEIGHT = 1200;
/// Our writer may take at most this multiple of `zip -6`'s time.
constexpr double GOAL_TIME_RATIO = 1.5;

Value record(int i, const char* prefix)
{
    qor::json::Object object;
    object.insert_or_assign("id", Value(std::string(prefix) + std::to_string(i)));
    object.insert_or_assign("nombre", Value("Cliente número " + std::to_string(i)));
    object.insert_or_assign("telefono", Value("+58 412 555 " + std::to_string(1000 + i % 9000)));
    object.insert_or_assign("createdAt", Value("2025-03-01T10:00:00Z"));
    object.insert_or_assign("updatedAt", Value(1740823200 + i));
    object.insert_or_assign("precio", Value(12.5 + i));
    object.insert_or_assign("revision", Value(i % 7 + 1));
    object.insert_or_assign("nota", Value(std::string(40 + i % 60, 'x')));
    return Value(std::move(object));
}

Collections shop_records()
{
    Collections collections;
    qor::json::Array clients;
    qor::json::Array repairs;
    qor::json::Array sales;
    for (int i = 0; i < RECORDS; ++i) {
        if (i % 3 == 0) {
            clients.push_back(record(i, "c-"));
        } else if (i % 3 == 1) {
            Value repair = record(i, "e-");
            repair["clientId"] = "c-" + std::to_string(i - 1);
            repair["imageFilename"] = "foto_" + std::to_string(i % PHOTOS) + ".jpg";
            repairs.push_back(std::move(repair));
        } else {
            Value sale = record(i, "v-");
            sale["items"].push_back(record(i, "i-"));
            sales.push_back(std::move(sale));
        }
    }
    collections.insert_or_assign("clientes.json", std::move(clients));
    collections.insert_or_assign("equipos.json", std::move(repairs));
    collections.insert_or_assign("ventas.json", std::move(sales));
    return collections;
}

/// A camera-like picture: soft gradients, shapes and sensor noise, saved as a JPEG of quality 85.
void write_photo(const fs::path& path, int seed)
{
    std::mt19937 random(static_cast<unsigned>(seed));
    QImage image(PHOTO_WIDTH, PHOTO_HEIGHT, QImage::Format_RGB32);
    for (int y = 0; y < PHOTO_HEIGHT; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < PHOTO_WIDTH; ++x) {
            const int noise = static_cast<int>(random() % 24) - 12;
            line[x] = qRgb(std::clamp(x * 200 / PHOTO_WIDTH + 30 + noise, 0, 255),
                std::clamp(y * 180 / PHOTO_HEIGHT + 40 + noise, 0, 255),
                std::clamp((x + y + seed * 37) % 255 + noise, 0, 255));
        }
    }
    QPainter painter(&image);
    for (int shape = 0; shape < 12; ++shape) {
        painter.setBrush(QColor::fromHsv(static_cast<int>(random() % 360), 120, 200, 160));
        painter.drawEllipse(static_cast<int>(random() % PHOTO_WIDTH),
            static_cast<int>(random() % PHOTO_HEIGHT),
            100 + static_cast<int>(random() % 400),
            100 + static_cast<int>(random() % 300));
    }
    painter.end();
    if (!image.save(QString::fromStdString(path.string()), "JPG", 85)) {
        std::fprintf(stderr, "could not write %s\n", path.c_str());
        std::exit(1);
    }
}

std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int run(const std::string& command)
{
    return std::system(command.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (run("command -v zip >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "zip is not installed\n");
        return 1;
    }
    const fs::path folder = fs::temp_directory_path() / ("qor-backup-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder / "files" / "Images");
    struct Cleanup
    {
        fs::path folder;
        ~Cleanup()
        {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup { folder };

    // The same files for both sides: the photos, and the data files as our archive holds them.
    std::vector<fs::path> photos;
    std::uintmax_t photo_bytes = 0;
    for (int i = 0; i < PHOTOS; ++i) {
        photos.push_back(folder / "files" / "Images" / ("foto_" + std::to_string(i) + ".jpg"));
        write_photo(photos.back(), i);
        photo_bytes += fs::file_size(photos.back());
    }
    const Collections records = shop_records();
    {
        Images images;
        for (const fs::path& photo : photos) {
            images.insert_or_assign(photo.filename().string(), read_all(photo));
        }
        const PortableSnapshot canonical = qor::interop::read_portable_archive(
            qor::interop::write_portable_archive(PortableSnapshot::make(Collections(records), std::move(images), {})));
        for (const auto& [name, list] : canonical.collections) {
            std::ofstream(folder / "files" / name, std::ios::binary) << qor::json::canonical(Value(list));
        }
        std::ofstream(folder / "files" / "manifest.json", std::ios::binary)
            << qor::json::canonical(Value(canonical.manifest));
    }

    const fs::path ours_path = folder / "ours.zip";
    const std::string zip_command = "cd '" + (folder / "files").string()
        + "' && rm -f ../tool.zip && zip -6 -q -X -r ../tool.zip . && sync ../tool.zip";
    const auto [ours, zip] = qor::bench::paired_seconds(
        [&] {
            Images images;
            for (const fs::path& photo : photos) {
                images.insert_or_assign(photo.filename().string(), read_all(photo));
            }
            const PortableSnapshot snapshot = PortableSnapshot::make(Collections(records), std::move(images), {});
            qor::bench::keep(qor::interop::dump_backup(snapshot, ours_path));
        },
        [&] {
            if (run(zip_command) != 0) {
                std::fprintf(stderr, "zip failed\n");
                std::exit(1);
            }
        },
        5,
        0.5);
    std::printf("Portable backup of %d records and %d photos (%.1f MiB of JPEG files), written to disk with fsync\n",
        RECORDS,
        PHOTOS,
        static_cast<double>(photo_bytes) / (1024.0 * 1024.0));
    qor::bench::print_time_ratio("write the backup", ours, "zip -6 (+ sync)", zip, GOAL_TIME_RATIO);
    std::printf("archive sizes: ours %.2f MiB, zip -6 %.2f MiB\n",
        static_cast<double>(fs::file_size(ours_path)) / (1024.0 * 1024.0),
        static_cast<double>(fs::file_size(folder / "tool.zip")) / (1024.0 * 1024.0));
    return 0;
}
