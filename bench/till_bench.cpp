// The till over a stock of 100,000 products (and of the big shop's 5,000), driven as a cashier drives it:
// the screen opened until its first cards are painted and until its whole catalogue is read, a word typed a
// key at a time with each key's cards awaited and painted, a card clicked into the cart, and a sale
// confirmed until the grid is painted again; the process's resident memory once the screen has settled
// and its peak from the opening on; the worst stall of the UI thread over all of it (a 10 ms timer). The
// anchor is the plain SQLite C API reading every product the till offers into plain rows, in the same run.
// Goals: first cards <= 200 ms at 100,000 (content <= 300 ms at 5,000), each key's cards <= 50 ms, the grid
// again <= 100 ms after "Confirmar", resident <= 150 MB, no stall over 200 ms. Medians of three openings.
// Offscreen platform; build with -DCMAKE_BUILD_TYPE=Release for real numbers, pin it (taskset -c N).
#include "big_shop.hpp"

#include <QAbstractItemModel>
#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "screen_rows.hpp"
#include "ui/page.hpp"
#include "ui/views/pos/pos_catalog.hpp"
#include "ui/views/pos/pos_view.hpp"
#include "ui/worker.hpp"

namespace {

using namespace qor;
using Clock = std::chrono::steady_clock;
using bench::StallMeter;

constexpr double GOAL_FIRST_CARDS_MS = 200.0;
constexpr double GOAL_CONTENT_SMALL_MS = 300.0;
constexpr double GOAL_KEY_MS = 50.0;
constexpr double GOAL_SALE_MS = 100.0;
constexpr double GOAL_RSS_MB = 150.0;
constexpr double GOAL_STALL_MS = 200.0;
constexpr int RUNS = 3;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

/// Sleeps in the event loop until `done` holds, looking again at every reset of `model` and every 5 ms.
void wait_until(QAbstractItemModel& model, const std::function<bool()>& done)
{
    if (done()) {
        return;
    }
    QEventLoop loop;
    const auto check = [&] {
        if (done()) {
            loop.quit();
        }
    };
    QObject::connect(&model, &QAbstractItemModel::modelReset, &loop, check);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, check);
    poll.start(5);
    loop.exec();
}

/// Sleeps in the event loop until the next reset of `model` (a search's or a sale's cards).
void wait_for_reset(QAbstractItemModel& model)
{
    QEventLoop loop;
    QObject::connect(&model, &QAbstractItemModel::modelReset, &loop, &QEventLoop::quit);
    QTimer::singleShot(10'000, &loop, &QEventLoop::quit); // a failed step does not hang the run
    loop.exec();
}

/// The products the till offers, read by the SQLite C API into plain rows: the anchor.
double raw_read_ms(const std::filesystem::path& database, std::size_t& rows)
{
    struct Row
    {
        std::string id;
        std::string nombre;
        std::string codigo;
        double venta = 0;
        double compra = 0;
        double mayor = 0;
        long long cantidad = 0;
    };
    sqlite3* db = nullptr;
    sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const auto start = Clock::now();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
        "SELECT id, nombre, codigoBarras, precioVenta, precioCompra, descuento, cantidad FROM productos "
        "WHERE is_deleted = 0 AND cantidad > 0",
        -1,
        &stmt,
        nullptr);
    std::vector<Row> read;
    const auto text = [stmt](int column) {
        const auto* value = sqlite3_column_text(stmt, column);
        return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
    };
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        read.push_back({ text(0),
            text(1),
            text(2),
            sqlite3_column_double(stmt, 3),
            sqlite3_column_double(stmt, 4),
            sqlite3_column_double(stmt, 5),
            sqlite3_column_int64(stmt, 6) });
    }
    sqlite3_finalize(stmt);
    const double elapsed = ms_since(start);
    sqlite3_close(db);
    rows = read.size();
    return elapsed;
}

/// What one opening of the till measured.
struct Opening
{
    double first_cards_ms = 0;
    double whole_catalogue_ms = 0;
    double worst_key_ms = 0;
    double median_key_ms = 0;
    double add_ms = 0;
    double sale_ms = 0;
    double rss_mb = 0;
    double peak_mb = 0;
    double stall_ms = 0;
};

struct Till
{
    std::filesystem::path dir;
    std::shared_ptr<persistence::Database> database;
    std::unique_ptr<ui::Page> page;
    persistence::User user;
    std::int64_t offered = 0;
    QString word;
    StallMeter meter;
};

void resets_peak_memory()
{
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak resident size starts again from now
}

Opening open_and_drive(Till& till, bool drive)
{
    Opening measured;
    resets_peak_memory();
    till.meter.restart();
    const auto opened = Clock::now();
    QWidget* view = ui::PosView(*till.page, till.user);
    till.page->add(view);
    auto* grid = view->findChild<ui::ProductGrid*>(QStringLiteral("products_grid"));
    QAbstractItemModel& cards = *grid->model();
    wait_until(cards, [&] { return cards.rowCount() > 0; });
    benchmark::DoNotOptimize(till.page->window()->grab()); // the first cards painted
    measured.first_cards_ms = ms_since(opened);
    // Each earlier opening's sale may have sold one product out.
    wait_until(cards, [&] { return cards.rowCount() >= till.offered - RUNS; });
    benchmark::DoNotOptimize(till.page->window()->grab());
    measured.whole_catalogue_ms = ms_since(opened);
    for (int round = 0; round < 3; ++round) {
        ui::worker_pool().waitForDone();
        QCoreApplication::processEvents();
    }
    measured.rss_mb = bench::memory_mb("VmRSS:");

    if (drive) {
        auto* field = view->findChild<QLineEdit*>(QStringLiteral("txt_search"));
        field->setFocus();
        std::vector<double> keys;
        for (const QChar key : till.word) {
            const auto pressed = Clock::now();
            QTest::keyClick(field, key.toLatin1());
            wait_for_reset(cards);
            benchmark::DoNotOptimize(till.page->window()->grab());
            keys.push_back(ms_since(pressed));
        }
        const auto cleared = Clock::now();
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_Backspace);
        benchmark::DoNotOptimize(till.page->window()->grab());
        keys.push_back(ms_since(cleared));
        measured.worst_key_ms = *std::max_element(keys.begin(), keys.end());
        measured.median_key_ms = median(keys);

        const auto clicked = Clock::now();
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(cards.index(0, 0)).center());
        benchmark::DoNotOptimize(till.page->window()->grab());
        measured.add_ms = ms_since(clicked);

        view->findChild<QPushButton*>(QStringLiteral("btn_pay"))->click();
        QPushButton* confirm = nullptr;
        for (QWidget* control : till.page->overlay()) {
            if (auto* found = control->findChild<QPushButton*>(QStringLiteral("checkout_confirm"))) {
                confirm = found;
            }
        }
        if (confirm != nullptr) {
            const auto confirmed = Clock::now();
            confirm->click();
            wait_for_reset(cards); // the grid shown again with the stock the sale left
            benchmark::DoNotOptimize(till.page->window()->grab());
            measured.sale_ms = ms_since(confirmed);
        }
    }
    for (int round = 0; round < 3; ++round) {
        ui::worker_pool().waitForDone();
        QCoreApplication::processEvents();
    }
    measured.peak_mb = bench::memory_mb("VmHWM:");
    measured.stall_ms = till.meter.worst_ms();
    till.page->clear_overlay();
    till.page->clear();
    ui::worker_pool().waitForDone();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return measured;
}

void print_line(const char* what, double value, const char* unit, const char* relation, double goal)
{
    const bool met = relation[0] == '<' ? value <= goal : value >= goal;
    std::printf("  %-44s %9.1f %-3s   goal %s %6.0f %-3s   %s\n",
        what,
        value,
        unit,
        relation,
        goal,
        unit,
        met ? "met" : "NOT MET");
}

/// The benchmark's own process, also in the children that write its shops.
const pid_t g_bench_pid = ::getpid();

std::filesystem::path shop_dir(int products)
{
    return std::filesystem::temp_directory_path()
        / ("qor-till-bench-" + std::to_string(g_bench_pid) + "-" + std::to_string(products));
}

/// Writes the shop in a child process, so that the generator's memory is not counted as the till's.
void generate(int products)
{
    const pid_t child = ::fork();
    if (child != 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
        return;
    }
    big_shop::ShopOptions options;
    options.size = big_shop::ShopSize { .customers = 0,
        .products = products,
        .phones = 0,
        .repairs = 0,
        .sales = 0,
        .sale_lines = 0,
        .ledger_movements = 0,
        .resellers = 0,
        .inspections = 0,
        .invoices = 0,
        .cash_summaries = 0 };
    options.protector = std::make_shared<platform::MemorySecretProtector>();
    (void)big_shop::generate_shop(shop_dir(products), options);
    std::_Exit(0);
}

void run_size(int products, bool drive)
{
    Till till;
    till.dir = shop_dir(products);
    const std::filesystem::path database = till.dir / "qor_local.db";
    ::setenv("QOR_RARORIVE_DATA_DIR", till.dir.c_str(), 1);
    till.database =
        std::make_shared<persistence::Database>(database.string(), std::make_shared<platform::MemorySecretProtector>());
    std::ostringstream log;
    till.database->init_db(log);
    till.user = till.database->get_or_create_local_user();
    till.page = std::make_unique<ui::Page>(till.dir / "client_storage.json");
    till.page->qor_database = till.database;
    till.page->window()->resize(1280, 860);
    till.page->window()->show();

    std::size_t rows = 0;
    std::vector<double> anchor;
    for (int run = 0; run < RUNS; ++run) {
        anchor.push_back(raw_read_ms(database, rows));
    }
    till.offered = static_cast<std::int64_t>(rows);
    {
        auto session = till.database->SessionLocal();
        const auto first = session.query<persistence::ProductoDB>()
                               .where(persistence::col("is_deleted") == false && persistence::col("cantidad") > 0)
                               .first();
        const QString name = first ? QString::fromStdString(first->nombre.value_or("")) : QString();
        for (const QString& part : name.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const bool plain =
                std::all_of(part.begin(), part.end(), [](QChar c) { return c.isLetter() && c.unicode() < 0x80; });
            if (part.size() >= 5 && plain) {
                till.word = part.left(8).toLower();
                break;
            }
        }
    }

    const double before_mb = bench::memory_mb("VmRSS:");
    std::vector<Opening> openings;
    for (int run = 0; run < RUNS; ++run) {
        openings.push_back(open_and_drive(till, drive));
    }
    const auto median_of = [&](double Opening::*field) {
        std::vector<double> values;
        for (const Opening& opening : openings) {
            values.push_back(opening.*field);
        }
        return median(values);
    };
    const double raw = median(anchor);
    const double first = median_of(&Opening::first_cards_ms);
    const double whole = median_of(&Opening::whole_catalogue_ms);
    std::printf("\n%d products generated, %zu offered by the till; typed \"%s\"; medians of %d openings\n",
        products,
        rows,
        till.word.toStdString().c_str(),
        RUNS);
    std::printf("  %-44s %9.1f ms\n", "anchor: SQLite C API reads them all", raw);
    if (products >= 100'000) {
        print_line("first cards painted", first, "ms", "<=", GOAL_FIRST_CARDS_MS);
    } else {
        print_line("time to content (first cards painted)", first, "ms", "<=", GOAL_CONTENT_SMALL_MS);
    }
    std::printf("  %-44s %9.1f ms   (%.2fx the anchor)\n", "whole catalogue painted", whole, whole / raw);
    if (drive) {
        print_line("each key's cards painted (worst key)", median_of(&Opening::worst_key_ms), "ms", "<=", GOAL_KEY_MS);
        std::printf("  %-44s %9.1f ms\n", "each key's cards painted (median key)", median_of(&Opening::median_key_ms));
        std::printf("  %-44s %9.1f ms\n", "a card clicked into the cart, painted", median_of(&Opening::add_ms));
        print_line("grid painted again after \"Confirmar\"", median_of(&Opening::sale_ms), "ms", "<=", GOAL_SALE_MS);
    }
    std::printf("  %-44s %9.1f MB\n", "resident memory before the first opening", before_mb);
    print_line("resident memory, screen settled", median_of(&Opening::rss_mb), "MB", "<=", GOAL_RSS_MB);
    std::printf("  %-44s %9.1f MB\n", "peak resident memory from the opening on", median_of(&Opening::peak_mb));
    print_line("worst UI stall", median_of(&Opening::stall_ms), "ms", "<=", GOAL_STALL_MS);

    till.page.reset();
    till.database.reset();
    std::error_code ignored;
    std::filesystem::remove_all(till.dir, ignored);
}

} // namespace

int main(int argc, char** argv)
{
    const bool small_only = argc > 1 && std::string(argv[1]) == "--small";
    generate(5'000);
    if (!small_only) {
        generate(100'000);
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    run_size(5'000, true);
    if (!small_only) {
        run_size(100'000, true);
    }
    return 0;
}
