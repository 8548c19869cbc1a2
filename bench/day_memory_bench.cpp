// The program's memory over a working day, an hour of it run in minutes, over the five-year shop: the window
// with its dashboard and the link service, a paired phone on loopback, and rounds of what the shop does all day
// (every route opened in turn with its main dialog opened and closed, the modules picker opened and closed,
// the phone pulling a stretch of the log); in the first round the phone also asks for a bootstrap, which the
// big shop's size refuses. The shop is generated in a child process, so the figures are the program's own.
// Goals: peak resident memory ≤ 600 MB, and at the end ≤ 1.25x the memory after the first round (nothing
// kept per opening, freed memory handed back). The anchor is the memory after the first round, in the same run.
// Run: build/bench/day_memory_bench [rounds, default 6]; Release build, offscreen platform.
#include "big_shop.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <malloc.h>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/local_link/attachment_store.hpp"
#include "core/local_link/device_store.hpp"
#include "core/local_link/mobile_settings.hpp"
#include "core/local_link/sync_engine.hpp"
#include "core/persistence/database.hpp"
#include "core/support/memory.hpp"
#include "phone.hpp"
#include "screen_rows.hpp"
#include "sync.hpp"
#include "ui/dashboard_figures.hpp"
#include "ui/dashboard_view.hpp"
#include "ui/link_service.hpp"
#include "ui/page.hpp"
#include "ui/startup.hpp"
#include "ui/worker.hpp"

namespace {

using namespace qor;
using Steady = std::chrono::steady_clock;
using bench::pause;

constexpr double GOAL_PEAK_MB = 600.0;
constexpr double GOAL_GROWTH = 1.25;
/// Pages of 100 operations the phone pulls each round, going on from where it stopped.
constexpr int PULL_PAGES_PER_ROUND = 40;
constexpr int ROUTES = 15;
const std::string LOOPBACK = "127.0.0.1";

double ms_since(Steady::time_point start)
{
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

/// The heap in use (small blocks and mapped ones), in MB: beside the resident memory it tells memory kept by
/// the program from memory the allocator holds free.
double heap_in_use_mb()
{
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

/// Waits until no screen load has run for 300 ms (at most a minute).
void settle()
{
    const auto start = Steady::now();
    auto quiet_since = Steady::now();
    while (ms_since(start) < 60'000) {
        pause(25);
        if (ui::worker_pool().activeThreadCount() > 0) {
            quiet_since = Steady::now();
        } else if (ms_since(quiet_since) > 300) {
            break;
        }
    }
}

/// Runs the event loop until `future` is ready (the link service answers on this thread).
template <typename T> T await_here(std::future<T>& future)
{
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        pause(10);
    }
    return future.get();
}

struct Day
{
    std::filesystem::path dir;
    std::shared_ptr<persistence::Database> database;
    std::unique_ptr<ui::Page> page;
    std::shared_ptr<ui::LinkService> link;
    ui::DashboardWidget* dashboard = nullptr;
    phone::PhoneState phone = phone::new_phone_state("Pixel 8");
    std::uint16_t port = 0;
    json::Value cursor = nullptr;

    void close_dialogs() const
    {
        for (QWidget* control : page->overlay()) {
            if (auto* dialog = qobject_cast<ui::PageDialog*>(control)) {
                page->close_dialog(dialog);
            }
        }
    }
    void click(const char* name) const
    {
        for (auto* button : page->window()->findChildren<QAbstractButton*>(QString::fromLatin1(name))) {
            if (button->isVisibleTo(page->window())) {
                button->click();
                return;
            }
        }
    }
};

/// The main dialog of each route that has one, opened by its button.
const char* main_dialog_button(int route)
{
    switch (route) {
    case 0:
        return "open_module_picker";
    case 3:
    case 8:
    case 11:
        return "btn_add";
    case 9:
        return "btn_config";
    case 14:
        return "pairing_offer_button";
    default:
        return nullptr;
    }
}

void open_every_route(Day& day)
{
    for (int route = 0; route < ROUTES; ++route) {
        day.close_dialogs();
        day.dashboard->change_view(route);
        settle();
        if (const char* button = main_dialog_button(route)) {
            day.click(button);
            settle();
            day.close_dialogs();
            settle();
        }
        day.dashboard->change_view(0);
        settle();
    }
    // The modules picker, opened many times a day.
    for (int i = 0; i < 10; ++i) {
        day.click("open_module_picker");
        pause(20);
        day.close_dialogs();
    }
    settle();
}

asio::awaitable<void> pair_over_loopback(
    std::uint16_t port, local_link::PairingOffer offer, phone::PhoneState& state, phone::PairOptions options)
{
    local_link::TcpStream stream = co_await phone::connect_tcp(LOOPBACK, port);
    const phone::PairResult result = co_await phone::pair(stream, stream, offer, state, options);
    (void)result;
    stream.close();
}

template <typename Body>
asio::awaitable<json::Value> session_over_loopback(std::uint16_t port, const phone::PhoneState& state, Body body)
{
    local_link::TcpStream stream = co_await phone::connect_tcp(LOOPBACK, port);
    local_link::SecureJsonChannel channel = co_await phone::reconnect(stream, stream, state);
    json::Value result = co_await body(phone::SyncSession { stream, stream, channel });
    stream.close();
    co_return result;
}

/// Reconnects the phone and runs `body` in its session, on an event loop of its own.
template <typename Body> json::Value in_phone_session(Day& day, Body body)
{
    asio::io_context io;
    auto done = asio::co_spawn(io, session_over_loopback(day.port, day.phone, std::move(body)), asio::use_future);
    std::thread runner([&io] { io.run(); });
    json::Value result;
    try {
        result = await_here(done);
    } catch (...) {
        runner.join();
        throw;
    }
    runner.join();
    return result;
}

/// A stretch of the log, from where the phone stopped last time.
int pull_stretch(Day& day)
{
    const json::Value pulled =
        in_phone_session(day, [&day](phone::SyncSession session) -> asio::awaitable<json::Value> {
            std::int64_t operations = 0;
            for (int page = 0; page < PULL_PAGES_PER_ROUND; ++page) {
                json::Object message;
                message["type"] = std::string("syncPull");
                message["cursor"] = day.cursor;
                message["limit"] = std::int64_t { 100 };
                const json::Value reply = co_await phone::request(session, json::Value(std::move(message)));
                operations += static_cast<std::int64_t>(reply.at("operations").as_array().size());
                day.cursor = reply.at("nextCursor");
                if (!reply.at("hasMore").as_bool()) {
                    day.cursor = nullptr;
                    break;
                }
            }
            co_return json::Value(operations);
        });
    return static_cast<int>(pulled.as_int());
}

/// The bootstrap the phone asks for; on the big shop the answer is a refusal.
std::string ask_bootstrap(Day& day, double& took_ms)
{
    const auto start = Steady::now();
    std::string outcome;
    try {
        in_phone_session(day, [](phone::SyncSession session) -> asio::awaitable<json::Value> {
            json::Object message;
            message["type"] = std::string("syncBootstrapRequest");
            co_return co_await phone::request(session, json::Value(std::move(message)));
        });
        outcome = "made";
    } catch (const std::exception& error) {
        outcome = std::string("refused (") + error.what() + ")";
    }
    took_ms = ms_since(start);
    return outcome;
}

void pair_phone(Day& day)
{
    day.link->set_pairing_handler(
        [](std::shared_ptr<local_link::PairingConfirmation> confirmation) { confirmation->answer(true); });
    std::promise<local_link::AccessOffer> offered;
    auto offer_future = offered.get_future();
    day.link->create_pairing_offer("Caja", [&](std::optional<local_link::AccessOffer> made, std::exception_ptr error) {
        if (error) {
            offered.set_exception(error);
        } else {
            offered.set_value(*made);
        }
    });
    const local_link::AccessOffer offer = await_here(offer_future);
    const local_link::PairingOffer parsed = local_link::PairingOffer::from_qr_payload(offer.qr_payload);
    day.port = static_cast<std::uint16_t>(parsed.port);
    asio::io_context io;
    auto paired =
        asio::co_spawn(io, pair_over_loopback(day.port, parsed, day.phone, phone::PairOptions {}), asio::use_future);
    std::thread runner([&io] { io.run(); });
    try {
        await_here(paired);
    } catch (...) {
        runner.join();
        throw;
    }
    runner.join();
}

std::shared_ptr<ui::LinkService> make_link(const std::shared_ptr<persistence::Database>& database, ui::Page& page)
{
    auto registry = std::make_shared<local_link::LinkedDeviceStore>(database->SessionLocal);
    ui::LinkServiceOptions options;
    options.controller.device_store = registry;
    options.controller.mobile_settings_applier =
        std::make_shared<local_link::MobileSettingsApplier>(ui::startup_preferences(page), database->SessionLocal);
    options.controller.address_sources.host_name = [] { return std::string("caja"); };
    options.controller.address_sources.resolve = [](const std::string&) {
        // The QR names a LAN address; the phone connects over loopback, where the server listens.
        return std::vector<std::string> { "192.168.1.20" };
    };
    options.controller.address_sources.probe = [](const local_link::ProbeTarget&) -> std::optional<std::string> {
        return std::nullopt;
    };
    options.controller.advertiser_factory = [] {
        return std::make_unique<local_link::BonjourAdvertiser>([]() -> std::unique_ptr<platform::MdnsResponder> {
            throw platform::MdnsUnavailableError("no mDNS in the benchmark");
        });
    };
    options.controller.server_options.host = "127.0.0.1";
    const persistence::SessionFactory sessions = database->SessionLocal;
    options.controller.sync_engine_factory = [sessions, registry] {
        return local_link::link_sync_engine(std::make_shared<local_link::SyncEngine>(sessions,
            std::make_shared<local_link::AttachmentStore>(),
            registry->get_or_create_windows_device_id(),
            local_link::SyncEngineOptions {}));
    };
    return std::make_shared<ui::LinkService>(std::move(options));
}

} // namespace

int main(int argc, char** argv)
{
    // As the program's own start does.
    qor::memory::limit_arenas();
    const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 6;
    Day day;
    day.dir = std::filesystem::temp_directory_path() / ("qor-day-memory-" + std::to_string(::getpid()));
    ::setenv("QOR_RARORIVE_DATA_DIR", day.dir.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    // The shop is made by a child, so that the generator's memory is not the program's.
    if (!bench::generate_shop_in_child(day.dir)) {
        return 1;
    }

    QApplication application(argc, argv);
    int status = 0;
    {
        day.database = persistence::Database::open_default();
        std::ostringstream log;
        day.database->init_db(log);
        day.page = std::make_unique<ui::Page>(day.dir / "client_storage.json");
        day.page->qor_database = day.database;
        day.page->window()->resize(1280, 860);
        day.page->window()->show();
        const auto linked_at = Steady::now();
        day.link = make_link(day.database, *day.page);
        pair_phone(day);
        std::printf("link started (log seeded) and phone paired in %.1f s\n", ms_since(linked_at) / 1000.0);
        day.page->make_local_link_controller = [weak = std::weak_ptr<ui::LinkService>(day.link)] {
            std::shared_ptr<ui::LinkControl> control = weak.lock();
            return control;
        };
        ui::DashboardOptions options;
        options.figures = std::make_shared<ui::SessionFigureSource>(day.database->SessionLocal);
        day.dashboard = ui::DashboardView(*day.page, day.database->get_or_create_local_user(), std::move(options));
        day.page->add(day.dashboard);
        settle();
        const double start_mb = bench::memory_mb("VmRSS:");

        std::printf("\n%-6s %10s %10s %10s %10s %9s  %s\n", "round", "rss", "in use", "peak", "took", "pulled", "");
        double first_mb = 0;
        double last_mb = 0;
        for (int round = 1; round <= rounds; ++round) {
            const auto round_at = Steady::now();
            open_every_route(day);
            const int pulled = pull_stretch(day);
            std::string extra;
            if (round == 1) {
                double took_ms = 0;
                const std::string outcome = ask_bootstrap(day, took_ms);
                char took[32];
                std::snprintf(took, sizeof took, "%.1f s", took_ms / 1000.0);
                extra = "bootstrap " + outcome + " in " + took;
            }
            settle();
            last_mb = bench::memory_mb("VmRSS:");
            if (round == 1) {
                first_mb = last_mb;
            }
            std::printf("%-6d %8.0fMB %8.0fMB %8.0fMB %8.1fs %9d  %s\n",
                round,
                last_mb,
                heap_in_use_mb(),
                bench::memory_mb("VmHWM:"),
                ms_since(round_at) / 1000.0,
                pulled,
                extra.c_str());
            std::fflush(stdout);
        }
        const double peak_mb = bench::memory_mb("VmHWM:");
        const double growth = last_mb / std::max(first_mb, 1.0);
        std::printf("\nresident at the start %.0f MB, after round 1 %.0f MB, at the end %.0f MB\n",
            start_mb,
            first_mb,
            last_mb);
        std::printf("peak resident %.0f MB   goal ≤ %.0f MB   %s\n",
            peak_mb,
            GOAL_PEAK_MB,
            peak_mb <= GOAL_PEAK_MB ? "met" : "NOT MET");
        std::printf("end / after round 1 %.2fx   goal ≤ %.2fx   %s\n",
            growth,
            GOAL_GROWTH,
            growth <= GOAL_GROWTH ? "met" : "NOT MET");

        day.close_dialogs();
        day.page->clear();
        ui::worker_pool().waitForDone();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        day.link.reset();
        day.page.reset();
        day.database.reset();
    }
    std::error_code ignored;
    std::filesystem::remove_all(day.dir, ignored);
    return status;
}
