// A 200-line sale ticket with the store logo, built by the printing service, against a bare assembly of
// the same ticket (plain string appends, Qt's own smooth scaling and a straight threshold) as the anchor.
// Goal: the service within 3x of the bare assembly, and a ticket well under 50 ms in a Release build.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/hardware/printer_manager.hpp"
#include "core/imaging/imaging.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/text.hpp"

namespace {

// Times building the bytes of one receipt in two ways: through the printer manager, and by hand in
// a single function. Both start from the same generated item lines and the same logo PNG, which is
// drawn once per process and reached by path. Two benchmarks time each side alone, and a third
// alternates them, sums their times and labels the result against both limits. Item lines and
// settings are built before the timed loops.
constexpr int LINES = 200;
constexpr double GOAL_RATIO = 3.0;
constexpr double GOAL_TICKET_MS = 50.0;

// The static initialiser draws and writes the PNG on the first call only; later calls just return
// the stored path.
const std::filesystem::path& logo_path()
{
    static const std::filesystem::path path = [] {
        QImage logo(1000, 500, QImage::Format_ARGB32);
        logo.fill(Qt::transparent);
        QPainter painter(&logo);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor(40, 99, 184));
        painter.drawEllipse(50, 50, 400, 400);
        painter.fillRect(500, 150, 450, 200, QColor(20, 20, 20));
        painter.end();
        const auto target = std::filesystem::temp_directory_path() / "qor_printing_bench_logo.png";
        qor::atomic_write(target, qor::imaging::encode_png(logo));
        return target;
    }();
    return path;
}

// Quantities cycle through 1 to 4 and prices rise by one, so i = 5 gives 2 units at 104.95.
std::vector<qor::hardware::SaleLine> sale_lines()
{
    std::vector<qor::hardware::SaleLine> lines;
    for (int i = 0; i < LINES; ++i) {
        lines.push_back({ "Artículo de prueba número " + std::to_string(i) + " con nombre largo para cortar",
            1 + i % 4,
            99.95 + i });
    }
    return lines;
}

// Calling this also creates the logo file if it does not exist yet in this process, so callers do
// it ahead of their timed loop.
qor::hardware::StoreInfo settings()
{
    return { { "name", "Taller Núñez" },
        { "currency_symbol", "RD$" },
        { "logo_path", logo_path().string() },
        { "paper_width_mm", 80 },
        { "logo_width_percent", 55 },
        { "manual_cut", false },
        { "feed_gap_mm", 0.0 } };
}

// The id, date and total are fixed here and spelled out again as literal text in bare_ticket;
// change them in both places. The total is not the sum of the lines.
std::string service_ticket(const qor::hardware::PrinterManager& manager,
    const std::vector<qor::hardware::SaleLine>& lines,
    const qor::hardware::StoreInfo& info)
{
    return manager._build_sales_content(
        "3f1c2a7e-9b3d-4c2b-9a61-0c8e5b7d1f42", qor::make_datetime(2026, 4, 11, 9, 5), lines, 123456.78, info);
}

std::string bare_ticket(const std::vector<qor::hardware::SaleLine>& lines)
{
    // Loaded on every call, so the anchor's time includes reading and decoding the PNG.
    QImage logo(QString::fromStdString(logo_path().string()));
    // Keeping the aspect ratio, 1000x500 fits the 316x240 box as 316x158.
    QImage grey =
        logo.scaled(316, 240, Qt::KeepAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_Grayscale8);
    // Rounds up to whole bytes: (316 + 7) / 8 = 40.
    const int bytes_per_row = (grey.width() + 7) / 8;
    // The explicit length of 9 keeps the final zero byte, where a plain C string would stop. The
    // bytes are ESC/POS reset, centring and the start of a raster image, which then expects width
    // in bytes and height in dots, low byte first.
    std::string out("\x1B\x40\x1B\x61\x01\x1D\x76\x30\x00", 9);
    out.push_back(static_cast<char>(bytes_per_row));
    out.push_back('\0');
    out.push_back(static_cast<char>(grey.height() % 256));
    out.push_back(static_cast<char>(grey.height() / 256));
    for (int y = 0; y < grey.height(); ++y) {
        std::string row(static_cast<std::size_t>(bytes_per_row), '\0');
        const uchar* pixels = grey.constScanLine(y);
        for (int x = 0; x < grey.width(); ++x) {
            if (pixels[x] < 180) {
                // The leftmost dot is the highest bit: x = 10 sets 0x20 in byte 1.
                row[static_cast<std::size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
            }
        }
        out += row;
    }
    // The literal is split after \xF1 because the following "e" is a hex digit and would be read
    // as part of the escape.
    out += "\nTaller N\xFA\xF1"
           "ez\nVENTA: 3f1c2a7e-9b3\n11/04/2026 09:05\n"
        + std::string(48, '-') + "\n";
    char buffer[128];
    for (const auto& line : lines) {
        // The .44 precision counts bytes, not characters, and an accented letter in UTF-8 takes
        // two. It also keeps the text well inside the buffer.
        std::snprintf(buffer,
            sizeof buffer,
            "%lld x %.44s\n  RD$%.2f\n",
            static_cast<long long>(line.quantity),
            line.name.c_str(),
            line.price * static_cast<double>(line.quantity));
        out += buffer;
    }
    out += std::string(48, '-') + "\nTOTAL: RD$123,456.78\n\n\n\x1D\x56\x42";
    // Appended on its own, since a zero inside the literal would end it; it is the last argument
    // of the cut command.
    out.push_back('\0');
    return out;
}

void BM_SaleTicketWithLogo(benchmark::State& state)
{
    const qor::hardware::PrinterManager manager { qor::hardware::PreferenceSource() };
    const auto lines = sale_lines();
    const auto info = settings();
    for (auto _ : state) {
        std::string bytes = service_ticket(manager, lines, info);
        // Keeps the compiler from discarding a ticket that nothing reads.
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_SaleTicketWithLogo)->Unit(benchmark::kMillisecond);

void BM_SaleTicketBareAnchor(benchmark::State& state)
{
    const auto lines = sale_lines();
    for (auto _ : state) {
        std::string bytes = bare_ticket(lines);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_SaleTicketBareAnchor)->Unit(benchmark::kMillisecond);

/// Both sides timed in the same run; the ratio is printed next to its goal.
void BM_SaleTicketRatio(benchmark::State& state)
{
    const qor::hardware::PrinterManager manager { qor::hardware::PreferenceSource() };
    const auto lines = sale_lines();
    const auto info = settings();
    // A ticket lacking the raster image command would be less work and flatter the ratio, so the
    // run stops before timing anything.
    if (service_ticket(manager, lines, info).find("\x1D\x76\x30") == std::string::npos) {
        state.SkipWithError("the ticket came out without its logo");
        return;
    }
    double service_seconds = 0.0;
    double anchor_seconds = 0.0;
    // Each iteration builds one ticket per side back to back, so slow spells of the machine tend
    // to fall on both. The time the library itself reports covers the pair.
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(service_ticket(manager, lines, info));
        const auto middle = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(bare_ticket(lines));
        const auto end = std::chrono::steady_clock::now();
        service_seconds += std::chrono::duration<double>(middle - start).count();
        anchor_seconds += std::chrono::duration<double>(end - middle).count();
    }
    // Divides the summed times rather than averaging per-iteration ratios. With 0.5 s against 0.25
    // s over 100 iterations, the ratio is 2 and a ticket takes 5 ms, which meets both goals.
    const double ratio = service_seconds / anchor_seconds;
    const double ticket_ms = 1000.0 * service_seconds / static_cast<double>(state.iterations());
    state.counters["ratio"] = ratio;
    state.counters["goal_ratio_max"] = GOAL_RATIO;
    state.counters["ticket_ms"] = ticket_ms;
    state.counters["goal_ticket_ms_max"] = GOAL_TICKET_MS;
    // Both limits are inclusive, and a miss only changes the label; the benchmark does not fail.
    state.SetLabel(ratio <= GOAL_RATIO && ticket_ms <= GOAL_TICKET_MS ? "goal met" : "GOAL NOT MET");
}
BENCHMARK(BM_SaleTicketRatio)->Unit(benchmark::kMillisecond);

} // namespace
