// The portable backup of a busy shop (10,000 records, 200 images): our writer and reader, next to the
// system's `zip -6` and `unzip` on the same files in the same run.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

#include "core/interop/portable_backup.hpp"

namespace {

using qor::interop::Collections;
using qor::interop::Images;
using qor::interop::PortableSnapshot;
using qor::json::Value;

constexpr int RECORDS = 10000;
constexpr int IMAGES = 200;
constexpr std::size_t IMAGE_BYTES = 48 * 1024;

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

const PortableSnapshot& shop()
{
    static const PortableSnapshot snapshot = [] {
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
                repair["imageFilename"] = "foto_" + std::to_string(i % IMAGES) + ".jpg";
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
        Images images;
        std::mt19937 random(7);
        for (int i = 0; i < IMAGES; ++i) {
            // Photos barely compress: mostly random bytes with some structure.
            std::string bytes(IMAGE_BYTES, '\0');
            for (std::size_t b = 0; b < bytes.size(); ++b) {
                bytes[b] = static_cast<char>(b % 16 == 0 ? 0xFF : random() & 0xFF);
            }
            images.insert_or_assign("foto_" + std::to_string(i) + ".jpg", std::move(bytes));
        }
        qor::interop::SnapshotOptions options;
        options.created_at = qor::interop::CreatedAt { qor::make_datetime(2025, 3, 1, 10), std::nullopt };
        return PortableSnapshot::make(std::move(collections), std::move(images), options);
    }();
    return snapshot;
}

const std::string& archive()
{
    static const std::string bytes = qor::interop::write_portable_archive(shop());
    return bytes;
}

/// The archive's entries as plain files, for the command-line tools.
const std::filesystem::path& extracted()
{
    static const std::filesystem::path folder = [] {
        const auto path = std::filesystem::temp_directory_path() / ("qor-backup-bench-" + std::to_string(::getpid()));
        // Removed when the program ends.
        static const struct Cleanup
        {
            std::filesystem::path folder;
            ~Cleanup()
            {
                std::error_code ignored;
                std::filesystem::remove_all(folder, ignored);
            }
        } cleanup { path };
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path / "files" / "Images");
        const PortableSnapshot canonical = qor::interop::read_portable_archive(archive());
        for (const auto& [name, records] : canonical.collections) {
            std::ofstream(path / "files" / name, std::ios::binary) << qor::json::canonical(Value(records));
        }
        std::ofstream(path / "files" / "manifest.json", std::ios::binary)
            << qor::json::canonical(Value(canonical.manifest));
        for (const auto& [name, bytes] : canonical.images) {
            std::ofstream(path / "files" / "Images" / name, std::ios::binary) << bytes;
        }
        return path;
    }();
    return folder;
}

bool have(const char* tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

void BM_WritePortableArchive(benchmark::State& state)
{
    const PortableSnapshot& snapshot = shop();
    for (auto _ : state) {
        benchmark::DoNotOptimize(qor::interop::write_portable_archive(snapshot));
    }
    state.counters["archive_bytes"] = static_cast<double>(archive().size());
}
BENCHMARK(BM_WritePortableArchive)->Unit(benchmark::kMillisecond);

void BM_ReadPortableArchive(benchmark::State& state)
{
    const std::string& bytes = archive();
    for (auto _ : state) {
        benchmark::DoNotOptimize(qor::interop::read_portable_archive(bytes));
    }
}
BENCHMARK(BM_ReadPortableArchive)->Unit(benchmark::kMillisecond);

void BM_ZipCommandLevel6(benchmark::State& state)
{
    if (!have("zip")) {
        state.SkipWithError("zip is not installed");
        return;
    }
    const auto folder = extracted();
    const std::string command =
        "cd '" + (folder / "files").string() + "' && rm -f ../tool.zip && zip -6 -q -X -r ../tool.zip .";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("zip failed");
            return;
        }
    }
    state.counters["archive_bytes"] = static_cast<double>(std::filesystem::file_size(folder / "tool.zip"));
}
BENCHMARK(BM_ZipCommandLevel6)->Unit(benchmark::kMillisecond);

void BM_UnzipCommand(benchmark::State& state)
{
    if (!have("unzip") || !have("zip")) {
        state.SkipWithError("zip or unzip is not installed");
        return;
    }
    const auto folder = extracted();
    const std::string archive_path = (folder / "ours.zip").string();
    std::ofstream(archive_path, std::ios::binary) << archive();
    const std::string command = "unzip -q -o '" + archive_path + "' -d '" + (folder / "out").string() + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("unzip failed");
            return;
        }
    }
}
BENCHMARK(BM_UnzipCommand)->Unit(benchmark::kMillisecond);

} // namespace
