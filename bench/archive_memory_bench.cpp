// The largest shop the portable backup format allows, written and read back, each in its own process so
// that its peak resident memory is its own: 200,000 records of 21 values each (five data files of
// 840,001 values), the phone's first sync writing the same archive. Beside it, for the record, a
// hostile archive with every JSON entry full to its own limit of values. Goal: the shop written and
// read each within 512 MB peak.
// Run: build-rel/bench/archive_memory_bench

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/interop/portable_backup.hpp"
#include "core/interop/zip.hpp"
#include "core/support/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using qor::json::Value;

constexpr int RECORDS = 200000;
constexpr double GOAL_MB = 512.0;
constexpr const char* FILES[] = { "clientes.json", "productos.json", "equipos.json", "ventas.json", "facturas.json" };

/// A record of 21 values: the object and twenty members, of the kinds a shop's records hold.
Value record(int i)
{
    // Made in one go, as the reader makes them: no spare room left by member-by-member growth.
    std::vector<qor::json::Object::value_type> r;
    r.reserve(20);
    r.emplace_back("id", Value(qor::uuid::uuid5(qor::uuid::NAMESPACE_URL, "record" + std::to_string(i))));
    r.emplace_back("createdAt", Value("2025-03-01T10:00:00Z"));
    r.emplace_back("updatedAt", Value("2025-03-02T10:00:00Z"));
    r.emplace_back("revision", Value(i % 7 + 1));
    r.emplace_back("isDeleted", Value(false));
    r.emplace_back("nombre", Value("Cliente número " + std::to_string(i)));
    r.emplace_back("telefono", Value("+58 412 555 " + std::to_string(1000 + i % 9000)));
    r.emplace_back("direccion", Value("Calle " + std::to_string(i % 300) + ", local " + std::to_string(i % 40)));
    r.emplace_back("nota", Value("Cliente de la tienda desde hace años"));
    r.emplace_back("marca", Value("Samsung"));
    r.emplace_back("modelo", Value("Galaxy A" + std::to_string(i % 60)));
    r.emplace_back("estado", Value("Entregado"));
    r.emplace_back("precio", Value(40.0 + i % 100));
    r.emplace_back("abono", Value(10.0));
    r.emplace_back("cantidad", Value(i % 40));
    r.emplace_back("codigoBarras", Value("750" + std::to_string(100000 + i)));
    r.emplace_back("category", Value("General"));
    r.emplace_back("metodoPago", Value("Efectivo"));
    r.emplace_back("recibimiento", Value("2025-02-01T10:00:00Z"));
    r.emplace_back("serial", Value("SN" + std::to_string(100000 + i)));
    return Value(qor::json::Object::from_members(std::move(r)));
}

qor::interop::PortableSnapshot largest_shop()
{
    qor::interop::Collections collections;
    constexpr int per_file = RECORDS / 5;
    int next = 0;
    for (const char* name : FILES) {
        qor::json::Array records;
        records.reserve(per_file);
        for (int i = 0; i < per_file; ++i) {
            records.push_back(record(next++));
        }
        collections.insert_or_assign(name, std::move(records));
    }
    return qor::interop::PortableSnapshot::make(std::move(collections), {});
}

/// Runs `work` in a child process; returns its peak resident memory in MB, or -1 when it failed.
double peak_mb_of(const std::function<int()>& work)
{
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        int status = 1;
        try {
            status = work();
        } catch (const std::exception& error) {
            std::printf("  refused: %s\n", error.what());
        }
        std::fflush(stdout);
        std::_Exit(status);
    }
    int status = 0;
    rusage usage {};
    ::wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void print(const char* what, double mb, bool has_goal)
{
    if (mb < 0) {
        std::printf("%-58s FAILED\n", what);
        return;
    }
    if (has_goal) {
        std::printf(
            "%-58s peak %6.0f MB   goal <= %3.0f MB   %s\n", what, mb, GOAL_MB, mb <= GOAL_MB ? "met" : "NOT MET");
    } else {
        std::printf("%-58s peak %6.0f MB\n", what, mb);
    }
}

/// One entry of `values` values with the most memory per value the limits allow a hostile writer: one
/// record whose members have keys too long to be stored inside the text object.
std::string hostile_entry(std::size_t values, bool as_list)
{
    std::string text = as_list ? "[{" : "{";
    for (std::size_t i = 1; i < values; ++i) {
        if (i > 1) {
            text += ',';
        }
        char key[32];
        std::snprintf(key, sizeof key, "\"k%019zu\":0", i);
        text += key;
    }
    text += as_list ? "}]" : "}";
    return text;
}

} // namespace

int main()
{
    const fs::path folder = fs::temp_directory_path() / ("qor-archive-memory-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path archive = folder / "largest.zip";

    std::printf("Largest shop of the backup format: %d records of 21 values in five data files\n", RECORDS);
    const double made = peak_mb_of([&] {
        const qor::interop::PortableSnapshot shop = largest_shop();
        return shop.collections.size() == 5 ? 0 : 1;
    });
    print("snapshot made (what the writer is given)", made, false);
    const double written = peak_mb_of([&] {
        const qor::interop::PortableSnapshot shop = largest_shop();
        (void)qor::interop::write_portable_archive(shop, archive);
        return 0;
    });
    print("snapshot made and archive written", written, true);
    // The tests read the same shape at a hundredth of the size under a hundredth of the limits; here the
    // format's own limits take the whole shop.
    const double read = peak_mb_of([&] {
        const qor::interop::PortableSnapshot shop = qor::interop::read_portable_archive(archive);
        bool whole = shop.collections.size() == std::size(FILES);
        for (const auto& [name, list] : shop.collections) {
            whole = whole && list.size() == static_cast<std::size_t>(RECORDS) / std::size(FILES)
                && list.back().as_object().size() == 20;
        }
        return whole ? 0 : 1;
    });
    print("archive read and checked", read, true);

    // Every JSON entry full to its own limit: what the archive-wide budget lets through at most.
    const double hostile = peak_mb_of([&] {
        std::string bytes;
        {
            qor::interop::zip::Writer writer(bytes);
            writer.add("manifest.json", hostile_entry(qor::interop::MAX_JSON_NODES, false));
            for (const std::string_view name : qor::interop::DATA_FILE_NAMES) {
                writer.add(name, hostile_entry(qor::interop::MAX_JSON_NODES, true));
            }
            writer.finish();
        }
        try {
            (void)qor::interop::backup_detail::read_archive_bytes(bytes);
        } catch (const qor::interop::InvalidPortableBackupError& refused) {
            std::printf("  refused: %s (%s)\n", refused.what(), refused.cause().c_str());
        }
        return 0;
    });
    print("hostile archive, every JSON entry at its value limit", hostile, false);

    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
