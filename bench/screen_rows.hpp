#pragma once
// What the list benchmarks measure of a screen: how soon its table shows its first rows, and the process's
// memory once the screen has read all it reads.
#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPixmap>
#include <QTableView>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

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

} // namespace qor::bench
