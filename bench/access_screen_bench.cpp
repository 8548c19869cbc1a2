// The program's whole start as main runs it, from the empty window to the access screen's first paint: the
// start-up screen, the database work on its worker (migrations, local user, linked phones, the link service
// with its sync engine seeding and capture), then the access gate. A shop with 100,000 customers that has
// started before, next to an empty shop in the same run, the two alternating, each in its own data folder
// under the offscreen platform. The start-up screen's fixed cosmetic pause before the database work is set to
// zero here, and the process's own start (loading, the application object) is left out: both are the same
// for either shop and would only bring the ratio closer to 1. Goal: within 1.25x of the empty start.
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#include "bench_main.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "run_folders.hpp"
#include "start_compare.hpp"
#include "ui/local_startup.hpp"
#include "ui/page.hpp"
#include "ui/startup.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int CUSTOMERS = 100000;
constexpr double GOAL = 1.25;

std::filesystem::path shop_folder(const char* name)
{
    return qor::bench::run_folder("qor-access", name);
}

/// Stops its loop at the first paint of the access screen or of anything on it.
class FirstPaint final : public QObject
{
public:
    explicit FirstPaint(QEventLoop& loop)
        : m_loop(loop)
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !m_seen) {
            for (auto* w = qobject_cast<QWidget*>(watched); w != nullptr; w = w->parentWidget()) {
                if (w->objectName() == QStringLiteral("activation_view")) {
                    m_seen = true;
                    m_loop.quit();
                    break;
                }
            }
        }
        return false;
    }

private:
    QEventLoop& m_loop;
    bool m_seen = false;
};

/// One start of the program over the shop in `folder`; its duration up to the access screen's first paint.
double start_program(const std::filesystem::path& folder)
{
    ::setenv("QOR_RARORIVE_DATA_DIR", folder.c_str(), 1);
    QEventLoop loop;
    FirstPaint watcher(loop);
    qApp->installEventFilter(&watcher);
    bool failed = false;
    const auto start = Clock::now();
    {
        qor::ui::Page page;
        qor::ui::StartupOptions options;
        options.first_status_pause = std::chrono::milliseconds(0);
        options.client_storage_file = [folder] { return folder / "client_storage.json"; };
        auto* startup =
            new qor::ui::StartupSequence(page, std::make_shared<qor::ui::LocalStartupServices>(), std::move(options));
        page.window()->show();
        startup->start([&failed, &loop](bool ok) {
            if (!ok) {
                failed = true;
                loop.quit();
            }
        });
        QTimer::singleShot(std::chrono::seconds(120), &loop, &QEventLoop::quit);
        loop.exec();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        qApp->removeEventFilter(&watcher);
        if (failed) {
            throw std::runtime_error("the start ended on the fatal screen");
        }
        return seconds;
    }
}

/// A shop folder whose database holds `customers` customers and has been started once since they arrived.
std::filesystem::path prepared(const char* name, int customers)
{
    const auto folder = shop_folder(name);
    {
        qor::persistence::Database db(
            (folder / "qor_local.db").string(), std::make_shared<qor::platform::MemorySecretProtector>());
        std::ostringstream out;
        db.init_db(out);
        auto s = db.SessionLocal();
        qor::bench::add_customers(s, customers);
        s.commit();
    }
    static_cast<void>(start_program(folder));
    return folder;
}

void BM_StartToAccessScreen(benchmark::State& state)
{
    static const auto empty = prepared("empty", 0);
    static const auto busy = prepared("busy", CUSTOMERS);
    qor::bench::compare_starts(state, busy, empty, start_program, GOAL);
}

} // namespace

BENCHMARK(BM_StartToAccessScreen)->Unit(benchmark::kMillisecond)->Iterations(10);

// The application object belongs to main, so that it is gone before the program's exit handlers run.
int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    return qor::bench::run_benchmarks(argc, argv);
}
