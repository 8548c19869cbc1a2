// The whole shop as a backup file and back: 50,000 records of the ten families with 500 pictures,
// exported from a real database file into a synced backup file and restored from that file into a new
// database, next to the system's `zip -6` of the same data files and pictures and `unzip` of the same
// backup, the sides alternating in the same run, once on disk and once on tmpfs. Then a generated shop of
// five years (a tenth of the big shop) exported and restored over itself, next to `unzip` of its backup.
// The ratios are printed with their goals, in wall time and in CPU time (this thread's, and the tools' own).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include "big_shop.hpp"
#include "core/app/logging_config.hpp"
#include "core/interop/sql_adapter.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/uuid.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
using qor::interop::Collections;
using qor::interop::Images;
using qor::interop::PortableSnapshot;
using qor::json::Value;

constexpr int IMAGES = 500;
constexpr std::size_t IMAGE_BYTES = 48 * 1024;
// Goals: the export and the restore each within these multiples of `zip -6` on the same files.
constexpr double EXPORT_GOAL = 3.0;
constexpr double RESTORE_GOAL = 5.0;
/// The generated shop's size against the big shop: its sales stay inside what one backup file may hold.
constexpr double BIG_SHOP_SCALE = 0.1;

// Namespace-level, so that they outlive the report printed when the program ends. The run works once
// with its files on disk (the temporary directory) and once on tmpfs.
const std::string WORK_NAME = "qor-snapshot-bench-" + std::to_string(::getpid());
const fs::path DISK_FOLDER = fs::temp_directory_path() / WORK_NAME;
const fs::path TMPFS_FOLDER = fs::path("/dev/shm") / WORK_NAME;

bool g_on_tmpfs = false;

const fs::path& work_folder()
{
    const fs::path& folder = g_on_tmpfs ? TMPFS_FOLDER : DISK_FOLDER;
    fs::create_directories(folder);
    return folder;
}

/// CPU seconds of this thread, and of the finished child processes (the tools).
double thread_cpu_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double children_cpu_seconds()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string id_of(const char* kind, int i)
{
    return qor::uuid::uuid5(qor::uuid::NAMESPACE_URL, std::string(kind) + std::to_string(i));
}

Value record(const std::string& id, int i)
{
    qor::json::Object object;
    object.insert_or_assign("id", Value(id));
    object.insert_or_assign("createdAt", Value("2025-03-01T10:00:00Z"));
    object.insert_or_assign("updatedAt", Value("2025-03-02T10:00:00Z"));
    object.insert_or_assign("revision", Value(i % 7 + 1));
    return Value(std::move(object));
}

/// 50,000 top-level records (with sale lines, closure movements, captures and markers inside) and 500
/// pictures named by products, phones, repairs and captures.
const PortableSnapshot& shop()
{
    static const PortableSnapshot snapshot = [] {
        std::mt19937 random(7);
        Images images;
        int next_image = 0;
        const auto picture = [&](Value& target) {
            const std::string name = "foto_" + std::to_string(next_image++) + ".jpg";
            std::string bytes(IMAGE_BYTES, '\0');
            for (std::size_t b = 0; b < bytes.size(); ++b) {
                bytes[b] = static_cast<char>(b % 16 == 0 ? 0xFF : random() & 0xFF);
            }
            images.insert_or_assign(name, std::move(bytes));
            target["imageFilenames"] = Value(qor::json::Array { Value(name) });
        };
        Collections c;
        qor::json::Array clients, products, phones, repairs, resellers, sales, invoices, movements, closures,
            inspections;
        for (int i = 0; i < 10000; ++i) {
            Value r = record(id_of("client", i), i);
            r["nombre"] = "Cliente número " + std::to_string(i);
            r["telefono"] = "+58 412 555 " + std::to_string(1000 + i % 9000);
            r["nota"] = std::string(40 + i % 60, 'x');
            clients.push_back(std::move(r));
        }
        for (int i = 0; i < 5000; ++i) {
            Value r = record(id_of("product", i), i);
            r["nombre"] = "Artículo " + std::to_string(i);
            r["codigoBarras"] = "750" + std::to_string(100000 + i);
            r["precioVenta"] = 12.5 + i;
            r["cantidad"] = i % 40;
            if (i < 250) {
                picture(r);
            }
            products.push_back(std::move(r));
        }
        for (int i = 0; i < 2000; ++i) {
            Value r = record(id_of("phone", i), i);
            r["marca"] = "Moto";
            r["modelo"] = "G" + std::to_string(i % 60);
            r["precioVenta"] = 150.0 + i;
            if (i < 50) {
                picture(r);
            }
            phones.push_back(std::move(r));
        }
        for (int i = 0; i < 8000; ++i) {
            Value r = record(id_of("repair", i), i);
            r["clientId"] = id_of("client", i % 10000);
            r["nombreCliente"] = "Cliente número " + std::to_string(i % 10000);
            r["marca"] = "Samsung";
            r["falla"] = "No enciende";
            r["precio"] = 40.0 + i % 100;
            r["recibimiento"] = "2025-02-01T10:00:00Z";
            if (i < 150) {
                picture(r);
            }
            repairs.push_back(std::move(r));
        }
        for (int i = 0; i < 1000; ++i) {
            Value r = record(id_of("reseller", i), i);
            r["nombre"] = "Revendedor " + std::to_string(i);
            r["saldoActual"] = 10.0 * i;
            resellers.push_back(std::move(r));
        }
        for (int i = 0; i < 10000; ++i) {
            Value r = record(id_of("sale", i), i);
            r["fecha"] = "2025-02-03T10:00:00Z";
            r["totalVenta"] = 25.0;
            r["clientId"] = id_of("client", i % 10000);
            for (int line = 0; line < 2; ++line) {
                Value item = record(id_of("saleItem", i * 2 + line), i);
                item["productoId"] = id_of("product", (i + line) % 5000);
                item["nombreProducto"] = "Artículo";
                item["cantidad"] = 1;
                item["precioUnitarioVenta"] = 12.5;
                r["items"].push_back(std::move(item));
            }
            sales.push_back(std::move(r));
        }
        for (int i = 0; i < 5000; ++i) {
            Value r = record(id_of("invoice", i), i);
            r["equipoID"] = id_of("repair", i % 8000);
            r["numeroFactura"] = "F-" + std::to_string(i);
            r["fechaEmision"] = "2025-02-04T10:00:00Z";
            r["precioTotal"] = "40.00";
            invoices.push_back(std::move(r));
        }
        for (int i = 0; i < 6000; ++i) {
            Value r = record(id_of("movement", i), i);
            r["clientId"] = id_of("client", i % 10000);
            r["type"] = "CHARGE";
            r["amountMinor"] = 4000;
            r["occurredAt"] = "2025-02-05T10:00:00Z";
            movements.push_back(std::move(r));
        }
        for (int i = 0; i < 500; ++i) {
            Value r = record(id_of("closure", i), i);
            r["periodType"] = "DAY";
            r["periodStart"] = 1700000000 + i * 86400;
            r["periodEndExclusive"] = 1700000000 + (i + 1) * 86400;
            for (int m = 0; m < 4; ++m) {
                Value item = record(id_of("closureMovement", i * 4 + m), i);
                item["sourceType"] = "SALE";
                item["sourceId"] = id_of("sale", i * 4 + m);
                item["income"] = 25.0;
                r["movements"].push_back(std::move(item));
            }
            closures.push_back(std::move(r));
        }
        for (int i = 0; i < 2500; ++i) {
            Value r = record(id_of("inspection", i), i);
            r["equipmentId"] = id_of("repair", i);
            if (i < 50) {
                Value capture = record(id_of("capture", i), i);
                capture["angle"] = "FRONT";
                picture(capture);
                r["captures"].push_back(std::move(capture));
            }
            Value marker = record(id_of("marker", i), i);
            marker["x"] = 0.5;
            marker["y"] = 0.25;
            r["markers"].push_back(std::move(marker));
            inspections.push_back(std::move(r));
        }
        c.insert_or_assign("clientes.json", std::move(clients));
        c.insert_or_assign("productos.json", std::move(products));
        c.insert_or_assign("telefonos.json", std::move(phones));
        c.insert_or_assign("equipos.json", std::move(repairs));
        c.insert_or_assign("revendedores.json", std::move(resellers));
        c.insert_or_assign("ventas.json", std::move(sales));
        c.insert_or_assign("facturas.json", std::move(invoices));
        c.insert_or_assign("client_account_movements.json", std::move(movements));
        c.insert_or_assign("cuadres.json", std::move(closures));
        c.insert_or_assign("vistrel.json", std::move(inspections));
        return PortableSnapshot::make(std::move(c), std::move(images));
    }();
    return snapshot;
}

struct Shop
{
    explicit Shop(const std::string& name)
        : folder(work_folder() / name)
    {
        fs::remove_all(folder);
        fs::create_directories(folder);
        database = std::make_unique<qor::persistence::Database>(
            (folder / "shop.db").string(), std::make_shared<qor::platform::MemorySecretProtector>());
        std::ostringstream log;
        database->init_db(log);
        (void)database->get_or_create_local_user();
        options.images_dir = folder / "Images";
    }
    fs::path folder;
    std::unique_ptr<qor::persistence::Database> database;
    qor::interop::SnapshotAdapterOptions options;
};

/// The shop restored once in each place, for the export.
Shop& restored()
{
    static std::map<bool, std::unique_ptr<Shop>> instances;
    auto& instance = instances[g_on_tmpfs];
    if (!instance) {
        instance = std::make_unique<Shop>("export");
        (void)qor::interop::restore_snapshot(shop(), instance->database->SessionLocal, instance->options);
    }
    return *instance;
}

/// Wall seconds of one run, with the CPU seconds this thread and the tools it started used meanwhile.
struct Timed
{
    double wall = 0;
    double cpu = 0;
};

/// Wall and CPU time of `ours` next to `anchor`, under `label` and the medium the run is on.
void print_ratios(const std::string& label, Timed ours, const char* anchor_label, Timed anchor, double goal)
{
    const std::string place = g_on_tmpfs ? " (tmpfs)" : " (disk)";
    qor::bench::print_time_ratio(label + place, ours.wall, anchor_label, anchor.wall, goal);
    qor::bench::print_time_ratio("  the same in CPU time" + place, ours.cpu, anchor_label, anchor.cpu, goal);
}

Timed seconds_of(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds() + children_cpu_seconds();
    work();
    return { std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
        thread_cpu_seconds() + children_cpu_seconds() - cpu_start };
}

void keep_best(Timed& best, const Timed& run)
{
    best.wall = std::min(best.wall, run.wall);
    best.cpu = std::min(best.cpu, run.cpu);
}

void fsync_file(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

/// What the owner waits for on both sides, alternating: the export (snapshot read from the database,
/// backup file written and synced) next to `zip -6` of the same files (archive synced too), and the
/// restore (backup file read, checked and applied to a fresh database) next to `unzip` of that same
/// backup file. Each side's best run is compared.
void BM_ExportAndRestoreNextToZip(benchmark::State& state)
{
    g_on_tmpfs = state.range(0) != 0;
    if (std::system("command -v zip >/dev/null 2>&1 && command -v unzip >/dev/null 2>&1") != 0) {
        state.SkipWithError("zip or unzip is not installed");
        return;
    }
    Shop& source = restored();
    // The same data files and pictures the export holds, as plain files for zip.
    const fs::path files = work_folder() / "files";
    fs::create_directories(files / "Images");
    {
        const auto exported = qor::interop::create_snapshot(source.database->SessionLocal, source.options);
        for (const auto& [name, records] : exported.snapshot.collections) {
            std::ofstream(files / name, std::ios::binary) << qor::json::canonical(Value(records));
        }
        for (const auto& [name, bytes] : exported.snapshot.images) {
            std::ofstream(files / "Images" / name, std::ios::binary) << bytes;
        }
    }
    const fs::path backup = work_folder() / "shop-backup.zip";
    const fs::path tool_zip = work_folder() / "tool.zip";
    const fs::path unpacked = work_folder() / "unzipped";
    const std::string zip_command = "cd '" + files.string() + "' && rm -f '" + tool_zip.string()
        + "' && zip -6 -q -X -r '" + tool_zip.string() + "' .";
    const std::string unzip_command = "unzip -q -o '" + backup.string() + "' -d '" + unpacked.string() + "'";

    const auto export_once = [&] {
        const auto exported = qor::interop::create_snapshot(source.database->SessionLocal, source.options);
        benchmark::DoNotOptimize(qor::interop::dump_backup(exported.snapshot, backup));
    };
    const auto zip_once = [&] {
        if (std::system(zip_command.c_str()) != 0) {
            state.SkipWithError("zip failed");
        }
        fsync_file(tool_zip);
    };
    const auto unzip_once = [&] {
        std::error_code ignored;
        fs::remove_all(unpacked, ignored);
        if (std::system(unzip_command.c_str()) != 0) {
            state.SkipWithError("unzip failed");
        }
    };
    export_once();
    zip_once();
    unzip_once();

    Timed export_best { 1e300, 1e300 };
    Timed zip_best { 1e300, 1e300 };
    Timed restore_best { 1e300, 1e300 };
    Timed unzip_best { 1e300, 1e300 };
    int run = 0;
    for (auto _ : state) {
        keep_best(export_best, seconds_of(export_once));
        keep_best(zip_best, seconds_of(zip_once));
        state.PauseTiming();
        auto target = std::make_unique<Shop>("restore-" + std::to_string(run++));
        state.ResumeTiming();
        keep_best(restore_best, seconds_of([&] {
            benchmark::DoNotOptimize(qor::interop::restore_backup(
                qor::interop::ArchiveSource(backup), target->database->SessionLocal, target->options));
        }));
        keep_best(unzip_best, seconds_of(unzip_once));
        state.PauseTiming();
        const fs::path used = target->folder;
        target.reset();
        fs::remove_all(used);
        state.ResumeTiming();
    }
    state.counters["export_ms"] = 1000.0 * export_best.wall;
    state.counters["zip_ms"] = 1000.0 * zip_best.wall;
    state.counters["restore_ms"] = 1000.0 * restore_best.wall;
    state.counters["unzip_ms"] = 1000.0 * unzip_best.wall;
    print_ratios("export: snapshot + backup written, synced", export_best, "zip -6 + sync", zip_best, EXPORT_GOAL);
    print_ratios("restore: backup read + restore", restore_best, "unzip of that backup", unzip_best, RESTORE_GOAL);
}
BENCHMARK(BM_ExportAndRestoreNextToZip)->Unit(benchmark::kMillisecond)->Iterations(3)->ArgName("tmpfs")->Arg(0)->Arg(1);

/// The owner's own shop restored from its own backup: every record is already there, so the restore
/// replaces each family's rows with the same ones. The backup is made once; the restore and `unzip` of
/// that backup alternate.
void BM_BigShopRestoredOverItselfNextToUnzip(benchmark::State& state)
{
    g_on_tmpfs = state.range(0) != 0;
    if (std::system("command -v unzip >/dev/null 2>&1") != 0) {
        state.SkipWithError("unzip is not installed");
        return;
    }
    // The generated captures are larger than a portable backup keeps: their warnings stay out of the output.
    qor::logging::Logger& adapter_log = qor::logging::get_logger("qor_rarorive.interop.sql_adapter");
    adapter_log.add_handler(std::make_shared<qor::logging::NullHandler>());
    adapter_log.set_propagate(false);
    const fs::path folder = work_folder() / "big-shop";
    fs::remove_all(folder);
    qor::big_shop::ShopOptions generated;
    generated.size = qor::big_shop::ShopSize {}.scaled(BIG_SHOP_SCALE);
    generated.last_day = "2025-06-30";
    auto protector = std::make_shared<qor::platform::MemorySecretProtector>();
    generated.protector = protector;
    const qor::big_shop::ShopFacts facts = qor::big_shop::generate_shop(folder, generated);
    qor::persistence::Database database(facts.database.string(), protector);
    std::ostringstream log;
    database.init_db(log);
    qor::interop::SnapshotAdapterOptions options;
    options.images_dir = folder / "Images";

    const fs::path backup = work_folder() / "big-shop-backup.zip";
    const fs::path unpacked = work_folder() / "big-shop-unzipped";
    {
        const auto exported = qor::interop::create_snapshot(database.SessionLocal, options);
        (void)qor::interop::dump_backup(exported.snapshot, backup);
    }
    const std::string unzip_command = "unzip -q -o '" + backup.string() + "' -d '" + unpacked.string() + "'";
    const auto unzip_once = [&] {
        std::error_code ignored;
        fs::remove_all(unpacked, ignored);
        if (std::system(unzip_command.c_str()) != 0) {
            state.SkipWithError("unzip failed");
        }
    };
    std::int64_t records = 0;
    const auto restore_once = [&] {
        records = qor::interop::restore_backup(qor::interop::ArchiveSource(backup), database.SessionLocal, options)
                      .imported_records;
    };
    restore_once();
    unzip_once();

    Timed restore_best { 1e300, 1e300 };
    Timed unzip_best { 1e300, 1e300 };
    for (auto _ : state) {
        keep_best(restore_best, seconds_of(restore_once));
        keep_best(unzip_best, seconds_of(unzip_once));
    }
    state.counters["records"] = static_cast<double>(records);
    state.counters["restore_ms"] = 1000.0 * restore_best.wall;
    state.counters["unzip_ms"] = 1000.0 * unzip_best.wall;
    print_ratios("big shop restored over itself", restore_best, "unzip of that backup", unzip_best, RESTORE_GOAL);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::remove_all(unpacked, ignored);
    fs::remove(backup, ignored);
}
BENCHMARK(BM_BigShopRestoredOverItselfNextToUnzip)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->ArgName("tmpfs")
    ->Arg(0)
    ->Arg(1);

/// Removes the scratch folder when the program ends.
struct Cleanup
{
    ~Cleanup()
    {
        std::error_code ignored;
        fs::remove_all(DISK_FOLDER, ignored);
        fs::remove_all(TMPFS_FOLDER, ignored);
    }
} cleanup;

} // namespace
