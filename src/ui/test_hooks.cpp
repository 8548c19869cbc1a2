#include "ui/test_hooks.hpp"

#ifdef QOR_TEST_HOOKS

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/app/logging_config.hpp"
#include "core/support/atomic_file.hpp"
#include "ui/dashboard_view.hpp"
#include "ui/page.hpp"

namespace qor::ui {

namespace {

void write_if_changed(const std::filesystem::path& path, const std::string& text)
{
    QFile current(QString::fromStdString(path.string()));
    if (current.open(QIODevice::ReadOnly) && current.readAll().toStdString() == text) {
        return;
    }
    atomic_write(path, text);
}

QWidget* visible_named(const QString& name)
{
    for (QWidget* widget : QApplication::allWidgets()) {
        if (widget->objectName() == name && widget->isVisible()) {
            return widget;
        }
    }
    return nullptr;
}

/// The file's trimmed text, and the file is gone; nullopt when there is none.
std::optional<QString> take_request(const std::filesystem::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QString word = QString::fromUtf8(file.readAll()).trimmed();
    file.close();
    file.remove();
    return word;
}

/// The file's trimmed text, the file left in place; nullopt when there is none.
std::optional<QString> peek_request(const std::filesystem::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return QString::fromUtf8(file.readAll()).trimmed();
}

/// "press" names a button, "choose" a drop-down and the data of its item ("name=value"); each request waits
/// in its file until such a control shows, and is removed when it is acted on.
void press_and_choose(const std::filesystem::path& folder)
{
    if (const std::optional<QString> name = peek_request(folder / "press")) {
        if (auto* button = qobject_cast<QAbstractButton*>(visible_named(*name));
            button != nullptr && button->isEnabled()) {
            (void)take_request(folder / "press");
            button->click();
        }
    }
    if (const std::optional<QString> request = peek_request(folder / "choose")) {
        const qsizetype equals = request->indexOf(QLatin1Char('='));
        auto* box = equals > 0 ? qobject_cast<QComboBox*>(visible_named(request->left(equals))) : nullptr;
        if (box != nullptr) {
            (void)take_request(folder / "choose");
            box->setCurrentIndex(box->findData(request->mid(equals + 1)));
        }
    }
}

/// A request waits in its file until a dashboard shows.
void open_requested_route(const std::filesystem::path& folder)
{
    for (QWidget* widget : QApplication::allWidgets()) {
        auto* dashboard = qobject_cast<DashboardWidget*>(widget);
        if (dashboard == nullptr || !dashboard->isVisible()) {
            continue;
        }
        const std::optional<QString> request = take_request(folder / "route");
        bool valid = false;
        const int route = request ? request->toInt(&valid) : 0;
        if (valid) {
            dashboard->change_view(route);
        }
        return;
    }
}

int visible_count(const QWidget& root, const QString& name)
{
    int count = 0;
    for (const QWidget* child : root.findChildren<QWidget*>(name)) {
        count += child->isVisible() ? 1 : 0;
    }
    return count;
}

/// What the open inspection viewer lists: its repairs (ids), its figures, and the shown inspection's photos,
/// damage cards and the damage dots drawn on its photos.
void describe_viewer(const std::filesystem::path& folder)
{
    const QWidget* viewer = visible_named(QStringLiteral("vistrel_view"));
    if (viewer == nullptr) {
        return;
    }
    QStringList repairs;
    if (const auto* box = viewer->findChild<QComboBox*>(QStringLiteral("equipment"))) {
        for (int i = 0; i < box->count(); ++i) {
            repairs << box->itemData(i).toString();
        }
    }
    QStringList figures;
    if (const auto* row = viewer->findChild<QWidget*>(QStringLiteral("kpis_row"))) {
        for (const QLabel* label : row->findChildren<QLabel*>(QStringLiteral("kpi_value"))) {
            figures << label->text();
        }
    }
    const QString text = QStringLiteral("repairs=%1\nfigures=%2\nphotos=%3\nmarkers=%4\ndots=%5\n")
                             .arg(repairs.join(QLatin1Char(',')),
                                 figures.join(QLatin1Char(' ')),
                                 QString::number(visible_count(*viewer, QStringLiteral("photo_box"))),
                                 QString::number(visible_count(*viewer, QStringLiteral("marker_card"))),
                                 QString::number(visible_count(*viewer, QStringLiteral("marker_dot"))));
    write_if_changed(folder / "viewer.txt", text.toStdString());
}

/// A question in the file "ask" is typed into the assistant panel and sent, the panel first opened with the
/// dashboard's assistant button as a user would.
void ask_assistant(const std::filesystem::path& folder)
{
    QWidget* button = visible_named(QStringLiteral("assistant_button"));
    QWidget* panel = nullptr;
    for (QWidget* widget : QApplication::allWidgets()) {
        if (widget->objectName() == QStringLiteral("assistant_panel")) {
            panel = widget;
        }
    }
    if (button == nullptr || panel == nullptr) {
        return; // the request waits for the dashboard
    }
    const std::optional<QString> question = take_request(folder / "ask");
    if (!question) {
        return;
    }
    if (!panel->isVisible()) {
        if (auto* open = qobject_cast<QAbstractButton*>(button)) {
            open->click();
        }
    }
    auto* input = panel->findChild<QLineEdit*>(QStringLiteral("assistant_input"));
    auto* send = panel->findChild<QAbstractButton*>(QStringLiteral("assistant_send"));
    if (input != nullptr && send != nullptr) {
        input->setText(*question);
        send->click();
    }
}

/// The open assistant's status and conversation, one "name=text" line per text in the order shown.
void describe_assistant(const std::filesystem::path& folder)
{
    const QWidget* panel = visible_named(QStringLiteral("assistant_panel"));
    if (panel == nullptr) {
        return;
    }
    QStringList lines;
    if (const auto* status = panel->findChild<QLabel*>(QStringLiteral("assistant_status"))) {
        lines << QStringLiteral("status=") + status->text();
    }
    if (const auto* list = panel->findChild<QWidget*>(QStringLiteral("assistant_chat_list"))) {
        for (const QLabel* label : list->findChildren<QLabel*>()) {
            if (label->objectName().startsWith(QStringLiteral("assistant_")) && !label->text().isEmpty()) {
                lines << label->objectName().mid(10) + QLatin1Char('=') + label->text();
            }
        }
    }
    write_if_changed(folder / "assistant.txt", (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toStdString());
}

/// What the hook remembers between polls: the dashboard root it saw last and how many it has seen.
struct Seen
{
    QPointer<QWidget> dashboard;
    int dashboards = 0;
};

/// The shown dashboard: "builds=" (how many dashboard roots have shown so far; a rebuild is a new one) and
/// "store=" (the store name of its home page, empty on a module screen).
void describe_dashboard(const std::filesystem::path& folder, Seen& seen)
{
    for (QWidget* widget : QApplication::allWidgets()) {
        auto* dashboard = qobject_cast<DashboardWidget*>(widget);
        if (dashboard == nullptr || !dashboard->isVisible()) {
            continue;
        }
        if (seen.dashboard.data() != dashboard) {
            seen.dashboard = dashboard;
            ++seen.dashboards;
        }
        const auto* store = dashboard->findChild<QLabel*>(QStringLiteral("dashboard_store_name"));
        const QString name = store != nullptr ? store->property("full_text").toString() : QString();
        write_if_changed(folder / "dashboard.txt",
            QStringLiteral("builds=%1\nstore=%2\n").arg(QString::number(seen.dashboards), name).toStdString());
        return;
    }
}

void poll(const std::filesystem::path& folder, Seen& seen)
{
    describe_dashboard(folder, seen);
    open_requested_route(folder);
    press_and_choose(folder);
    describe_viewer(folder);
    ask_assistant(folder);
    describe_assistant(folder);
    write_if_changed(folder / "screen.txt",
        visible_named(QStringLiteral("dashboard_hero")) != nullptr  ? "dashboard"
            : visible_named(QStringLiteral("qr_holder")) != nullptr ? "access"
                                                                    : "other");
    for (QWidget* widget : QApplication::allWidgets()) {
        const QVariant payload = widget->property("qr_payload");
        if (payload.isValid() && widget->isVisible()) {
            write_if_changed(folder / "qr.txt", payload.toString().toStdString());
        }
        auto* dialog = qobject_cast<PageDialog*>(widget);
        if (dialog == nullptr || !dialog->is_open() || !dialog->property("pairing_dialog").toBool()) {
            continue;
        }
        if (auto* code = dialog->findChild<QLabel*>(QStringLiteral("pairing_code"))) {
            write_if_changed(folder / "pairing_code.txt", code->text().toStdString());
        }
        const std::optional<QString> word = take_request(folder / "answer");
        if (!word) {
            continue;
        }
        const QString button =
            *word == QStringLiteral("accept") ? QStringLiteral("pairing_accept") : QStringLiteral("pairing_cancel");
        if (auto* press = dialog->findChild<QAbstractButton*>(button)) {
            press->click();
        }
    }
}

} // namespace

void install_test_hooks()
{
    const char* folder = std::getenv("QOR_RARORIVE_TEST_HOOK_DIR");
    if (folder == nullptr || *folder == '\0' || !std::filesystem::is_directory(folder)) {
        return;
    }
    logging::get_logger(logging::LOGGER_NAME).warning("Test hooks active | folder=%s", folder);
    auto* timer = new QTimer(QCoreApplication::instance());
    const std::filesystem::path path(folder);
    auto seen = std::make_shared<Seen>();
    QObject::connect(timer, &QTimer::timeout, timer, [path, seen] {
        try {
            poll(path, *seen);
        } catch (...) {
            // A hook that cannot write this time tries again at the next tick.
        }
    });
    timer->start(100);
}

} // namespace qor::ui

#else

namespace qor::ui {

void install_test_hooks()
{
}

} // namespace qor::ui

#endif
