// Every route of the dashboard over a five-year shop (the shared generator's default size), driven as a
// person would: the route opened, every search box typed into a key at a time, every period and filter
// changed, the screen's main dialog opened. A 10 ms timer on the UI thread measures the largest gap between
// its ticks (the worst stall the person feels); widgets made are counted from the toolkit's own
// child-added events. Goal: no stall over 200 ms on any route. The anchor is the same timer over an idle
// event loop in the same run (the measuring floor of this machine). The documents centre and the viewer are
// also opened for their content alone: time from the click to their first rows or cards painted (goal:
// 300 ms) and the worst stall until their loads end. Offscreen platform; Release build.
#include "big_shop.hpp"

#include <QApplication>
#include <QChildEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_main.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "ui/dashboard_view.hpp"
#include "ui/page.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/views/pos/pos_catalog.hpp"
#include "ui/worker.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double GOAL_STALL_MS = 200.0;
constexpr int TICK_MS = 10;
constexpr int KEY_PAUSE_MS = 120; // a quick typist
/// Typed into every search box: fifteen characters, as the frozen till was given.
const QString TYPED = QStringLiteral("Samsung Galaxy ");

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// The largest gap between the ticks of a 10 ms timer on the UI thread, and the widgets made meanwhile.
class StallMeter final : public QObject
{
public:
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
        m_last = Clock::now();
        m_timer.start();
    }
    [[nodiscard]] double worst_ms()
    {
        tick();
        return m_worst_ms;
    }
    [[nodiscard]] long made() const
    {
        return m_made;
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
        const auto now = Clock::now();
        m_worst_ms = std::max(m_worst_ms, std::chrono::duration<double, std::milli>(now - m_last).count());
        m_last = now;
    }

    QTimer m_timer;
    Clock::time_point m_last = Clock::now();
    double m_worst_ms = 0;
    long m_made = 0;
};

/// Lets the event loop run for `ms` (the timer keeps ticking).
void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

/// Waits until no screen load has run for 400 ms (at most a minute); returns how long the workers were
/// seen busy from the call on.
double settle()
{
    const auto start = Clock::now();
    auto quiet_since = Clock::now();
    while (ms_since(start) < 60'000) {
        pause(25);
        if (qor::ui::worker_pool().activeThreadCount() > 0) {
            quiet_since = Clock::now();
        } else if (ms_since(quiet_since) > 400) {
            break;
        }
    }
    return std::chrono::duration<double, std::milli>(quiet_since - start).count();
}

/// What one route's run measured, in its phases.
struct RouteFigures
{
    double open_ms = 0;
    double typing_ms = 0;
    double periods_ms = 0;
    double dialog_ms = 0;
    double close_ms = 0;
    /// How long the workers stayed busy after the route was opened (its loads).
    double workers_ms = 0;
    long made = 0;
    long live = 0;
    [[nodiscard]] double worst() const
    {
        return std::max({ open_ms, typing_ms, periods_ms, dialog_ms, close_ms });
    }
};

/// The program's window over the generated shop, with the dashboard on it.
struct Shop
{
    std::filesystem::path dir;
    std::shared_ptr<qor::persistence::Database> database;
    std::unique_ptr<qor::ui::Page> page;
    qor::ui::DashboardWidget* dashboard = nullptr;
    StallMeter meter;
    double idle_ms = 0;

    template <typename T = QWidget> [[nodiscard]] std::vector<T*> visible(const char* name) const
    {
        std::vector<T*> found;
        for (T* candidate : page->window()->findChildren<T*>(QString::fromLatin1(name))) {
            if (candidate->isVisibleTo(page->window())) {
                found.push_back(candidate);
            }
        }
        return found;
    }
    template <typename T = QWidget> [[nodiscard]] T* first(const char* name) const
    {
        const auto found = visible<T>(name);
        return found.empty() ? nullptr : found.front();
    }
    void click(const char* name) const
    {
        if (auto* button = first<QAbstractButton>(name)) {
            button->click();
        }
    }
    void table_action(int column, int action) const
    {
        if (auto* table = first<QTableView>("record_table"); table != nullptr && table->model()->rowCount() > 0) {
            Q_EMIT qor::ui::record_table_delegate(table)->action_triggered(0, column, action);
        }
    }
};

Shop* g_shop = nullptr;

/// Closes the open dialogs as their buttons would (the assistant's panel, also on the overlay, stays).
void close_dialogs(Shop& shop)
{
    for (QWidget* control : shop.page->overlay()) {
        if (auto* dialog = qobject_cast<qor::ui::PageDialog*>(control)) {
            shop.page->close_dialog(dialog);
        }
    }
}

/// Types into `field` a key at a time, then empties it with one key.
void type_into(QWidget* field)
{
    field->setFocus();
    for (const QChar key : TYPED) {
        QTest::keyClick(field, key.toLatin1());
        pause(KEY_PAUSE_MS);
    }
    settle();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Backspace);
    settle();
}

/// Every search box of the screen in view.
void type_every_search(Shop& shop)
{
    for (const char* name : { "txt_search", "search_edit" }) {
        for (QLineEdit* field : shop.visible<QLineEdit>(name)) {
            type_into(field);
        }
    }
}

/// Every period, filter and tab of the screen in view, each option in turn, then back to the first.
void change_every_period(Shop& shop)
{
    for (const char* name : { "period_type", "status_filter", "phase_filter" }) {
        for (QComboBox* box : shop.visible<QComboBox>(name)) {
            for (int option = 1; option <= box->count(); ++option) {
                box->setCurrentIndex(option % box->count());
                settle();
            }
        }
    }
    for (const char* name : { "lane_tabs", "warranty_tabs", "tabs" }) {
        for (QTabWidget* tabs : shop.visible<QTabWidget>(name)) {
            for (int tab = 1; tab <= tabs->count(); ++tab) {
                tabs->setCurrentIndex(tab % tabs->count());
                settle();
            }
        }
    }
    const auto buttons = shop.visible<QPushButton>("period_button");
    for (std::size_t i = 1; i <= buttons.size(); ++i) {
        buttons[i % buttons.size()]->click();
        settle();
    }
}

struct Route
{
    int id;
    const char* name;
    /// Opens the screen's main dialog (or does its main action); empty where the screen has none.
    std::function<void(Shop&)> main_dialog;
};

const std::vector<Route>& routes()
{
    static const std::vector<Route> all {
        { 0, "Inicio", [](Shop& s) { s.click("open_module_picker"); } },
        { 1,
            "Recepcion",
            [](Shop& s) {
                for (const auto& [name, text] : { std::pair { "txt_cliente", "María Pérez" },
                         std::pair { "txt_telefono", "809-555-0101" },
                         std::pair { "txt_marca", "Samsung" },
                         std::pair { "txt_modelo", "Galaxy A10" },
                         std::pair { "txt_precio", "2500" } }) {
                    if (auto* field = s.first<QLineEdit>(name)) {
                        field->setText(QString::fromUtf8(text));
                    }
                }
                if (auto* fault = s.first<QPlainTextEdit>("txt_falla")) {
                    fault->setPlainText(QStringLiteral("Pantalla rota"));
                }
                s.click("btn_save");
            } },
        { 2, "Taller", [](Shop& s) { s.table_action(5, 3); } },
        { 3, "Inventario", [](Shop& s) { s.click("btn_add"); } },
        { 4,
            "Punto de venta",
            [](Shop& s) {
                if (auto* grid = s.first<qor::ui::ProductGrid>("products_grid"); grid && grid->model()->rowCount()) {
                    Q_EMIT grid->product_chosen(0);
                }
                s.click("btn_pay");
            } },
        { 5, "Ajustes", {} },
        { 6, "Estados", [](Shop& s) { s.click("btn_refresh"); } },
        { 7, "Garantias", [](Shop& s) { s.click("btn_reload"); } },
        { 8,
            "Clientes",
            [](Shop& s) {
                s.click("btn_add");
                settle();
                close_dialogs(s);
                s.table_action(4, 0); // the customer's ledger and history
            } },
        { 9, "Documentos", [](Shop& s) { s.click("btn_config"); } },
        { 10, "Finanzas", {} },
        { 11,
            "Revendedores",
            [](Shop& s) {
                s.click("btn_add");
                settle();
                close_dialogs(s);
                s.table_action(5, 1); // a payment
            } },
        { 12, "Cuadres", [](Shop& s) { s.click("calculate_button"); } },
        { 13, "Vistrel", {} },
        { 14, "Telefonos vinculados", [](Shop& s) { s.click("pairing_offer_button"); } },
    };
    return all;
}

/// From the home page: opens the route, types, changes periods, opens its dialog and goes back home, each
/// phase measured apart (leaving a screen costs its widgets' destruction, which belongs to it).
RouteFigures run_route(Shop& shop, const Route& route)
{
    RouteFigures figures;
    long made = 0;
    const auto phase = [&](double& worst, const std::function<void()>& work) {
        shop.meter.restart();
        work();
        settle();
        worst = shop.meter.worst_ms();
        made += shop.meter.made();
    };
    shop.meter.restart();
    close_dialogs(shop);
    shop.dashboard->change_view(route.id);
    figures.workers_ms = settle();
    figures.open_ms = shop.meter.worst_ms();
    made += shop.meter.made();
    phase(figures.typing_ms, [&] { type_every_search(shop); });
    phase(figures.periods_ms, [&] { change_every_period(shop); });
    if (route.main_dialog) {
        phase(figures.dialog_ms, [&] { route.main_dialog(shop); });
    }
    figures.live = static_cast<long>(QApplication::allWidgets().size());
    phase(figures.close_ms, [&] {
        close_dialogs(shop);
        shop.dashboard->change_view(0);
    });
    figures.made = made;
    return figures;
}

/// The assistant panel: opened, a question typed and sent, then each quick question.
RouteFigures run_assistant(Shop& shop)
{
    RouteFigures figures;
    QWidget* panel = shop.page->qor_assistant_view.data();
    if (panel == nullptr) {
        return figures;
    }
    const auto measure = [&](double& worst, const std::function<void()>& work) {
        shop.meter.restart();
        work();
        settle();
        worst = shop.meter.worst_ms();
        figures.made += shop.meter.made();
    };
    measure(figures.open_ms, [&] {
        if (auto* button = shop.dashboard->findChild<QAbstractButton*>(QStringLiteral("assistant_button"))) {
            button->click();
        }
    });
    measure(figures.typing_ms, [&] {
        if (auto* input = panel->findChild<QLineEdit*>(QStringLiteral("assistant_input"))) {
            input->setFocus();
            for (const QChar key : QStringLiteral("ventas de esta semana")) {
                QTest::keyClick(input, key.toLatin1());
                pause(KEY_PAUSE_MS);
            }
            QTest::keyClick(input, Qt::Key_Return);
        }
    });
    measure(figures.dialog_ms, [&] {
        for (QAbstractButton* chip : panel->findChildren<QAbstractButton*>(QStringLiteral("assistant_chip"))) {
            chip->click();
            settle();
        }
    });
    figures.live = static_cast<long>(QApplication::allWidgets().size());
    measure(figures.close_ms, [&] {
        if (auto* close = panel->findChild<QAbstractButton*>(QStringLiteral("assistant_close"))) {
            close->click();
        }
    });
    return figures;
}

std::vector<std::pair<std::string, RouteFigures>> g_results;

constexpr double GOAL_CONTENT_MS = 300.0;

/// What the owner waits for on opening a screen: its content painted, and the worst stall meanwhile and
/// until its loads are done.
struct ContentFigures
{
    std::string name;
    double content_ms = -1; // never shown within the minute: -1
    double stall_ms = 0;
    double workers_ms = 0;
    /// For a list scrolled instead of opened: the cards it made (no content time).
    long cards = -1;
};
std::vector<ContentFigures> g_content;

/// The documents centre's content: a document in the table's first row (not the "nothing to show" row).
bool documents_shown(const Shop& shop)
{
    const auto* table = shop.first<QTableView>("data_table");
    return table != nullptr && table->model()->rowCount() > 0
        && table->model()->index(0, 0).data(Qt::DecorationRole).isValid();
}

/// The viewer's content: the eight views of an inspection, or its card saying there is none.
bool vistrel_shown(const Shop& shop)
{
    return !shop.visible("capture_card").empty() || !shop.visible("empty_card").empty();
}

/// Opens route `id` from the home page and waits, a turn of the loop at a time, for `shown`; then for its
/// loads to end. The content counts once a paint followed it.
ContentFigures open_for_content(Shop& shop, int id, const std::string& name, bool (*shown)(const Shop&))
{
    ContentFigures figures;
    figures.name = name;
    close_dialogs(shop);
    shop.dashboard->change_view(0);
    settle();
    shop.meter.restart();
    const auto start = Clock::now();
    shop.dashboard->change_view(id);
    while (ms_since(start) < 60'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (shown(shop)) {
            shop.page->window()->repaint();
            figures.content_ms = ms_since(start);
            break;
        }
    }
    figures.workers_ms = settle();
    figures.stall_ms = shop.meter.worst_ms();
    shop.dashboard->change_view(0);
    settle();
    return figures;
}

/// The status board's delivered lane (years of deliveries) scrolled towards its end as a person would, a
/// wheel's worth at a time for `seconds`: the cards it made and the worst stall meanwhile.
void BM_LaneScrolled(benchmark::State& state, int seconds)
{
    Shop& shop = *g_shop;
    double worst = 0;
    long cards = 0;
    for (auto _ : state) {
        close_dialogs(shop);
        shop.dashboard->change_view(6);
        settle();
        auto* tabs = shop.first<QTabWidget>("lane_tabs");
        if (tabs == nullptr) {
            state.SkipWithError("no status board");
            return;
        }
        tabs->setCurrentIndex(3);
        settle();
        auto* lane = shop.first<QScrollArea>("lane_delivered");
        shop.meter.restart();
        const auto start = Clock::now();
        while (lane != nullptr && ms_since(start) < seconds * 1000.0) {
            QScrollBar* bar = lane->verticalScrollBar();
            bar->setValue(bar->value() + 3 * bar->singleStep() * 20);
            pause(16);
        }
        worst = shop.meter.worst_ms();
        cards =
            lane == nullptr ? 0 : static_cast<long>(lane->findChildren<QWidget*>(QStringLiteral("job_card")).size());
        shop.dashboard->change_view(0);
        settle();
    }
    state.SetIterationTime(worst / 1000.0);
    state.counters["worst_stall_ms"] = worst;
    state.counters["stall_goal_ms"] = GOAL_STALL_MS;
    state.counters["cards_made"] = static_cast<double>(cards);
    state.SetLabel(worst <= GOAL_STALL_MS ? "within goal" : "ABOVE GOAL");
    g_content.push_back(ContentFigures { "Estados lane scrolled", -1, worst, 0, cards });
}

void BM_Content(benchmark::State& state, int id, const char* name, bool (*shown)(const Shop&))
{
    ContentFigures figures;
    for (auto _ : state) {
        figures = open_for_content(*g_shop, id, name, shown);
    }
    state.SetIterationTime(std::max(figures.content_ms, 0.0) / 1000.0);
    state.counters["content_ms"] = figures.content_ms;
    state.counters["content_goal_ms"] = GOAL_CONTENT_MS;
    state.counters["worst_stall_ms"] = figures.stall_ms;
    state.counters["stall_goal_ms"] = GOAL_STALL_MS;
    state.counters["workers_ms"] = figures.workers_ms;
    const bool met =
        figures.content_ms >= 0 && figures.content_ms <= GOAL_CONTENT_MS && figures.stall_ms <= GOAL_STALL_MS;
    state.SetLabel(met ? "within goal" : "ABOVE GOAL");
    g_content.push_back(figures);
}

void report(benchmark::State& state, const std::string& name, const RouteFigures& figures)
{
    const double worst = figures.worst();
    state.SetIterationTime(worst / 1000.0);
    state.counters["open_ms"] = figures.open_ms;
    state.counters["typing_ms"] = figures.typing_ms;
    state.counters["periods_ms"] = figures.periods_ms;
    state.counters["dialog_ms"] = figures.dialog_ms;
    state.counters["close_ms"] = figures.close_ms;
    state.counters["open_workers_ms"] = figures.workers_ms;
    state.counters["worst_ms"] = worst;
    state.counters["goal_ms"] = GOAL_STALL_MS;
    state.counters["idle_timer_ms"] = g_shop->idle_ms;
    state.counters["ratio_to_idle"] = worst / std::max(g_shop->idle_ms, 1.0);
    state.counters["widgets_made"] = static_cast<double>(figures.made);
    state.counters["widgets_live"] = static_cast<double>(figures.live);
    state.SetLabel(worst <= GOAL_STALL_MS ? "within goal" : "ABOVE GOAL");
    g_results.emplace_back(name, figures);
}

void BM_Route(benchmark::State& state, const Route* route)
{
    RouteFigures figures;
    for (auto _ : state) {
        figures = run_route(*g_shop, *route);
    }
    report(state, route->name, figures);
}

void BM_RouteAgain(benchmark::State& state, const Route* route)
{
    RouteFigures figures;
    for (auto _ : state) {
        figures = run_route(*g_shop, *route);
    }
    report(state, std::string(route->name) + " again", figures);
}

void BM_Assistant(benchmark::State& state)
{
    if (g_shop->page->qor_assistant_view.isNull()) {
        state.SkipWithError("the dashboard has no assistant panel");
        return;
    }
    RouteFigures figures;
    for (auto _ : state) {
        figures = run_assistant(*g_shop);
    }
    report(state, "Asistente", figures);
}

void print_table()
{
    std::printf(
        "\n%-22s %9s %9s %9s %9s %9s %9s %8s %9s %9s   goal: no stall over %.0f ms (idle timer alone: %.1f ms)\n",
        "route",
        "open",
        "typing",
        "periods",
        "dialog",
        "close",
        "worst",
        "made",
        "live",
        "workers",
        GOAL_STALL_MS,
        g_shop->idle_ms);
    for (const auto& [name, f] : g_results) {
        std::printf("%-22s %7.0fms %7.0fms %7.0fms %7.0fms %7.0fms %7.0fms %8ld %9ld %7.0fms   %s\n",
            name.c_str(),
            f.open_ms,
            f.typing_ms,
            f.periods_ms,
            f.dialog_ms,
            f.close_ms,
            f.worst(),
            f.made,
            f.live,
            f.workers_ms,
            f.worst() <= GOAL_STALL_MS ? "met" : "NOT MET");
    }
    if (g_content.empty()) {
        return;
    }
    std::printf("\n%-22s %11s %11s %11s   goal: content in %.0f ms, no stall over %.0f ms\n",
        "opened for content",
        "content",
        "worst stall",
        "loads",
        GOAL_CONTENT_MS,
        GOAL_STALL_MS);
    for (const ContentFigures& f : g_content) {
        if (f.cards >= 0) {
            std::printf("%-22s %5ld cards %9.0fms %11s   %s\n",
                f.name.c_str(),
                f.cards,
                f.stall_ms,
                "",
                f.stall_ms <= GOAL_STALL_MS ? "met" : "NOT MET");
            continue;
        }
        const bool met = f.content_ms >= 0 && f.content_ms <= GOAL_CONTENT_MS && f.stall_ms <= GOAL_STALL_MS;
        std::printf("%-22s %9.0fms %9.0fms %9.0fms   %s\n",
            f.name.c_str(),
            f.content_ms,
            f.stall_ms,
            f.workers_ms,
            met ? "met" : "NOT MET");
    }
}

} // namespace

// The application object belongs to main, so that it is gone before the program's exit handlers run.
int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    Shop shop;
    shop.dir = std::filesystem::temp_directory_path() / ("qor-screens-stall-" + std::to_string(::getpid()));
    ::setenv("QOR_RARORIVE_DATA_DIR", shop.dir.c_str(), 1);
    const auto made_at = Clock::now();
    qor::big_shop::ShopOptions options;
    const qor::big_shop::ShopFacts facts = qor::big_shop::generate_shop(shop.dir, options);
    std::printf("shop: %lld customers, %lld products, %lld repairs, %lld sales (made in %.1f s)\n",
        static_cast<long long>(facts.customers),
        static_cast<long long>(facts.products),
        static_cast<long long>(facts.repairs),
        static_cast<long long>(facts.sales),
        ms_since(made_at) / 1000.0);
    shop.database = std::make_shared<qor::persistence::Database>(facts.database.string());
    std::ostringstream log;
    shop.database->init_db(log);
    shop.page = std::make_unique<qor::ui::Page>(shop.dir / "client_storage.json");
    shop.page->qor_database = shop.database;
    shop.page->window()->resize(1280, 860);
    shop.page->window()->show();
    shop.dashboard = qor::ui::DashboardView(*shop.page, shop.database->get_or_create_local_user());
    shop.page->add(shop.dashboard);
    settle();
    // The anchor: the same timer over an idle event loop.
    shop.meter.restart();
    pause(1000);
    shop.idle_ms = shop.meter.worst_ms();
    g_shop = &shop;

    // First openings come first: a screen's first opening is the one the owner waits longest for.
    for (const char* again : { "", " again" }) {
        benchmark::RegisterBenchmark((std::string("BM_Content/9_Documentos") + again).c_str(),
            BM_Content,
            9,
            *again == '\0' ? "Documentos" : "Documentos again",
            &documents_shown)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
        benchmark::RegisterBenchmark((std::string("BM_Content/13_Vistrel") + again).c_str(),
            BM_Content,
            13,
            *again == '\0' ? "Vistrel" : "Vistrel again",
            &vistrel_shown)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
    }
    benchmark::RegisterBenchmark("BM_Content/6_Estados_lane_scrolled", BM_LaneScrolled, 20)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
    for (const Route& route : routes()) {
        benchmark::RegisterBenchmark(
            ("BM_Route/" + std::to_string(route.id) + "_" + route.name).c_str(), BM_Route, &route)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
    }
    // Opened again: what every later opening costs, once the first has done its one-off work.
    benchmark::RegisterBenchmark("BM_Route/8_Clientes_again", BM_RouteAgain, &routes()[8])
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_Route/Asistente", BM_Assistant)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
    const int status = qor::bench::run_benchmarks(argc, argv);
    print_table();

    close_dialogs(shop);
    shop.page->clear();
    qor::ui::worker_pool().waitForDone();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    shop.page.reset();
    shop.database.reset();
    g_shop = nullptr;
    std::error_code ignored;
    std::filesystem::remove_all(shop.dir, ignored);
    return status;
}
