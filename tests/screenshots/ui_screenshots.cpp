// Writes PNG screenshots of the home page and the settings screen, dark and light, for review:
//     ui_screenshots <output folder>
// The data directory is a temporary folder, so nothing is written beside the sources.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPushButton>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/support/time.hpp"
#include "ui/dashboard_view.hpp"
#include "ui/i18n.hpp"
#include "ui/link_access.hpp"
#include "ui/page.hpp"

namespace {

class SampleFigures final : public qor::ui::DashboardFigureSource
{
public:
    qor::ui::DashboardFigures load() override
    {
        qor::ui::DashboardFigures figures;
        figures.sales_by_day = { 8200, 12650.5, 9800, 15420, 11030, 17890.75, 14320 };
        figures.day_labels = qor::ui::last_seven_day_labels();
        figures.sales_today = 14320;
        figures.repairs_in_progress = 12;
        figures.repairs_ready = 5;
        figures.low_stock_products = 3;
        return figures;
    }
};

void settle(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

bool save(QWidget* window, const QString& path)
{
    const bool saved = window->grab().save(path);
    std::printf("%s %s\n", saved ? "wrote" : "FAILED", path.toUtf8().constData());
    return saved;
}

} // namespace

namespace {

/// A link with two phones, one syncing and one revoked, for the linked-phones screen.
class SampleLink final : public qor::ui::LocalLinkControllerApi
{
public:
    bool has_unrevoked_device() override
    {
        return true;
    }
    void ensure_started() override
    {
    }
    std::optional<std::string> linked_device_name() override
    {
        return std::string("Pixel 8");
    }
    Unsubscribe subscribe_status(StatusListener) override
    {
        return [] {};
    }
    Unsubscribe subscribe_data_changes(DataChangeListener) override
    {
        return [] {};
    }
    std::string link_status() const override
    {
        return "running";
    }
    std::optional<std::string> link_error() const override
    {
        return std::nullopt;
    }
    std::vector<qor::local_link::LinkedDeviceSummary> list_devices() override
    {
        qor::local_link::LinkedDeviceSummary pixel;
        pixel.mobile_device_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
        pixel.device_name = "Pixel 8";
        pixel.platform = "android";
        pixel.last_seen_at = qor::utc_now();
        qor::local_link::LinkedDeviceSummary iphone;
        iphone.mobile_device_id = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";
        iphone.device_name = "iPhone de Ana";
        iphone.platform = "ios";
        iphone.revoked_at = qor::utc_now();
        return { pixel, iphone };
    }
    std::optional<qor::json::Value> sync_status(const std::string&) override
    {
        qor::json::Object status;
        status["pendingConflicts"] = qor::json::Value(0);
        status["states"] = qor::json::Value(qor::json::Array(3, qor::json::Value(qor::json::Object {})));
        return qor::json::Value(std::move(status));
    }
    void revoke(const std::string&) override
    {
    }
    bool session_unlocked() const override
    {
        return true;
    }
    void lock_session() override
    {
    }
    void create_pairing_offer(const std::string&, qor::ui::OfferCallback done) override
    {
        done(qor::local_link::AccessOffer { "QOR-LINK:1:eyJzYW1wbGUiOiJwYWlyaW5nIn0",
                 qor::unix_seconds(qor::utc_now()) + 180 },
            nullptr);
    }
    void create_unlock_offer(const std::string&, qor::ui::OfferCallback) override
    {
    }
    void set_pairing_handler(qor::ui::PairingHandler handler) override
    {
        pairing_handler = std::move(handler);
    }
    void set_mobile_settings_handler(qor::ui::MobileSettingsHandler) override
    {
    }
    qor::ui::PairingHandler pairing_handler;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: ui_screenshots <output folder>\n");
        return 2;
    }
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QTemporaryDir data;
    setenv("QOR_RARORIVE_DATA_DIR", data.path().toUtf8().constData(), 1);
    QApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);

    bool ok = true;
    struct Shot
    {
        const char* theme;
        const char* language;
        int width = 1280;
        int height = 860;
    };
    for (const Shot shot :
        { Shot { "dark", "es" }, Shot { "light", "es" }, Shot { "dark", "en" }, Shot { "light", "fr", 800, 600 } }) {
        qor::ui::Page page(std::filesystem::path(data.path().toStdString()) / "client_storage.json");
        auto& preferences = qor::ui::page_preferences(page);
        preferences.update({ { "theme_mode", shot.theme },
            { "language", shot.language },
            { "store_name", "Rarorive Tech Center" },
            { "currency_symbol", "RD$" } });
        qor::ui::install_localization(page);
        page.set_window_size(shot.width, shot.height, 800, 600);
        qor::ui::DashboardOptions options;
        options.figures = std::make_shared<SampleFigures>();
        auto* dashboard = qor::ui::DashboardView(page, qor::ui::UserData {}, options);
        page.add(dashboard);
        page.window()->show();
        settle(700);
        const QString suffix = QStringLiteral("%1_%2_%3")
                                   .arg(QString::fromLatin1(shot.theme), QString::fromLatin1(shot.language))
                                   .arg(shot.width);
        ok = save(page.window(), out + QStringLiteral("/home_%1.png").arg(suffix)) && ok;
        if (auto* picker = dashboard->findChild<QPushButton*>(QStringLiteral("open_module_picker"))) {
            picker->click();
            settle(300);
            ok = save(page.window(), out + QStringLiteral("/modules_%1.png").arg(suffix)) && ok;
            page.clear_overlay();
            settle(50);
        }
        dashboard->change_view(5);
        settle(400);
        ok = save(page.window(), out + QStringLiteral("/settings_%1.png").arg(suffix)) && ok;
        auto link = std::make_shared<SampleLink>();
        page.qor_local_link_controller = link;
        dashboard->change_view(14);
        settle(300);
        if (auto* offer = dashboard->findChild<QPushButton*>(QStringLiteral("pairing_offer_button"))) {
            offer->click();
            settle(300);
        }
        ok = save(page.window(), out + QStringLiteral("/phones_%1.png").arg(suffix)) && ok;
        link->pairing_handler(std::make_shared<qor::local_link::PairingConfirmation>("042917", "Pixel 8", "android"));
        settle(300);
        ok = save(page.window(), out + QStringLiteral("/phones_code_%1.png").arg(suffix)) && ok;
        page.clear_overlay();
        dashboard->change_view(0);
        settle(100);
        page.window()->hide();
    }
    return ok ? 0 : 1;
}
