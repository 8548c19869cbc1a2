#include "ui/test_hooks.hpp"

#ifdef QOR_TEST_HOOKS

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/app/logging_config.hpp"
#include "core/support/atomic_file.hpp"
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

void poll(const std::filesystem::path& folder)
{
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
        QFile answer(QString::fromStdString((folder / "answer").string()));
        if (!answer.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QString word = QString::fromUtf8(answer.readAll()).trimmed();
        answer.close();
        answer.remove();
        const QString button =
            word == QStringLiteral("accept") ? QStringLiteral("pairing_accept") : QStringLiteral("pairing_cancel");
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
    QObject::connect(timer, &QTimer::timeout, timer, [path] {
        try {
            poll(path);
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
