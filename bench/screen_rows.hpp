#pragma once
// What the benchmarks of the screens measure and share: how soon a table shows its first rows, the process's
// memory once the screen has read all it reads, the UI thread's worst stall, and the five-year shop generated
// by a child process so that the generator's memory is not counted as the screens'.
#include <QAbstractItemModel>
#include <QChildEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QPixmap>
#include <QTableView>
#include <QTimer>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "big_shop.hpp"
#include "ui/page.hpp"
#include "ui/worker.hpp"

namespace qor::bench {

/// "VmRSS:" (resident now) or "VmHWM:" (peak) of this process, in MB.
inline double memory_mb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stod(line.substr(std::string_view(field).size())) / 1024.0;
        }
    }
    return 0.0;
}

struct ScreenRows
{
    double seconds = 0;
    double rss_mb = 0;
    double peak_mb = 0;
};

/// Sleeps in the event loop until the model holds rows: a spin on processEvents would take the core the
/// worker needs.
inline void wait_for_rows(QAbstractItemModel& model)
{
    QEventLoop loop;
    const auto check = [&] {
        if (model.rowCount() > 0) {
            loop.quit();
        }
    };
    QObject::connect(&model, &QAbstractItemModel::modelReset, &loop, check);
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, &loop, check);
    QObject::connect(&model, &QAbstractItemModel::layoutChanged, &loop, check);
    if (model.rowCount() == 0) {
        loop.exec();
    }
}

/// Opens the screen `make` builds, times it to its table `table_name` painted with rows, lets the rest of
/// its reads finish (they count for its memory), then closes it.
inline ScreenRows first_rows(ui::Page& page, const std::function<QWidget*()>& make, const QString& table_name)
{
    const auto start = std::chrono::steady_clock::now();
    QWidget* view = make();
    page.add(view);
    auto* table = view->findChild<QTableView*>(table_name);
    wait_for_rows(*table->model());
    benchmark::DoNotOptimize(page.window()->grab()); // the first rows painted
    ScreenRows measure;
    measure.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int round = 0; round < 3; ++round) {
        ui::worker_pool().waitForDone();
        QCoreApplication::processEvents();
    }
    measure.rss_mb = memory_mb("VmRSS:");
    measure.peak_mb = memory_mb("VmHWM:");
    page.clear();
    ui::worker_pool().waitForDone();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return measure;
}

/// The largest gap between the ticks of a 10 ms timer on the UI thread (the worst stall a person feels), and
/// the widgets made meanwhile, counted from the toolkit's own child-added events. Make it after the
/// application object.
class StallMeter final : public QObject
{
public:
    static constexpr int TICK_MS = 10;

    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(TICK_MS);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
        QCoreApplication::instance()->installEventFilter(this);
    }

    void restart()
    {
        m_worst_ms = 0;
        m_made = 0;
        m_last = std::chrono::steady_clock::now();
        m_timer.start();
    }
    [[nodiscard]] double worst_ms()
    {
        tick();
        return m_worst_ms;
    }
    void stop()
    {
        m_timer.stop();
    }
    [[nodiscard]] long made() const
    {
        return m_made;
    }
    /// Runs `work` (the benchmark's own, such as a grab) without counting its time as a stall.
    template <typename Work> void aside(Work&& work)
    {
        tick();
        std::forward<Work>(work)();
        m_last = std::chrono::steady_clock::now();
    }

protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override
    {
        if (event->type() == QEvent::ChildAdded && static_cast<QChildEvent*>(event)->child()->isWidgetType()) {
            ++m_made;
        }
        return false;
    }

private:
    void tick()
    {
        const auto now = std::chrono::steady_clock::now();
        m_worst_ms = std::max(m_worst_ms, std::chrono::duration<double, std::milli>(now - m_last).count());
        m_last = now;
    }

    QTimer m_timer;
    std::chrono::steady_clock::time_point m_last = std::chrono::steady_clock::now();
    double m_worst_ms = 0;
    long m_made = 0;
};

/// Lets the event loop run for `ms`.
inline void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

/// Generates the shop of `options` into `dir` in a child process and prints what it holds and how long it
/// took. Call before the application object exists (no threads yet). False when the child failed.
inline bool generate_shop_in_child(const std::filesystem::path& dir, const big_shop::ShopOptions& options = {})
{
    const auto started = std::chrono::steady_clock::now();
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        const big_shop::ShopFacts facts = big_shop::generate_shop(dir, options);
        std::printf("shop: %lld customers, %lld products, %lld repairs, %lld sales",
            static_cast<long long>(facts.customers),
            static_cast<long long>(facts.products),
            static_cast<long long>(facts.repairs),
            static_cast<long long>(facts.sales));
        std::fflush(stdout);
        ::_exit(0);
    }
    int child_status = 0;
    if (child < 0 || ::waitpid(child, &child_status, 0) != child || !WIFEXITED(child_status)
        || WEXITSTATUS(child_status) != 0) {
        std::fprintf(stderr, "the shop could not be generated\n");
        return false;
    }
    std::printf(
        " (made in %.1f s)\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return true;
}

} // namespace qor::bench
