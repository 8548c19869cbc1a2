#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QThreadPool>
#include <QWidget>
#include <QtGlobal>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/app/logging_config.hpp"
#include "core/app/single_instance.hpp"
#include "core/app/startup_environment.hpp"
#include "core/preferences/client_storage.hpp"
#include "core/support/memory.hpp"
#include "core/version.hpp"
#include "ui/local_startup.hpp"
#include "ui/page.hpp"
#include "ui/startup.hpp"
#include "ui/termination_signals.hpp"
#include "ui/test_hooks.hpp"
#include "ui/worker.hpp"

namespace {

/// Groups the window and its taskbar entry under the program's identity.
constexpr const char* APP_ID = "QOR.Rarorive.Windows";
constexpr const char* ALREADY_OPEN = "QOR Rarorive ya está abierto.";

/// True when the window platform shows nothing to a person (tests, headless runs): a message box
/// would wait for an answer that never comes.
bool platform_is_headless()
{
    const QString name = QGuiApplication::platformName();
    return name == QStringLiteral("offscreen") || name == QStringLiteral("minimal");
}

QtMessageHandler g_toolkit_handler = nullptr;

/// While the application object is being made: a fatal toolkit message (no display, no usable platform)
/// would abort the process; without a window the message goes to standard error and the status is 1.
void fatal_before_window(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (g_toolkit_handler != nullptr) {
        g_toolkit_handler(type, context, message);
    }
}

} // namespace

int main(int argc, char** argv)
{
    qor::memory::limit_arenas();
    qor::startup::restrict_new_file_modes();
    qor::startup::configure_console_encoding();
    qor::startup::harden_toolkit_environment();
    std::vector<std::string> arguments =
        qor::startup::harden_toolkit_arguments(std::vector<std::string>(argv, argv + argc));
    std::vector<char*> argument_pointers;
    for (std::string& argument : arguments) {
        argument_pointers.push_back(argument.data());
    }
    argument_pointers.push_back(nullptr);
    int toolkit_argc = static_cast<int>(arguments.size());

    bool first_instance = false;
    try {
        // The log comes first, so that a refused second process also opens it.
        (void)qor::logging::configure_local_logging();
        first_instance = qor::acquire_single_instance();
    } catch (const std::exception& error) {
        // No window exists yet: the failure goes to standard error and the process ends.
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }

    g_toolkit_handler = qInstallMessageHandler(fatal_before_window);
    QApplication app(toolkit_argc, argument_pointers.data());
    qInstallMessageHandler(g_toolkit_handler);
    std::setlocale(LC_NUMERIC, "C");
    if (!first_instance) {
        std::fprintf(stderr, "%s\n", ALREADY_OPEN);
        std::fflush(stderr);
        if (!platform_is_headless()) {
            QMessageBox::information(nullptr, QStringLiteral("QOR Rarorive"), QString::fromUtf8(ALREADY_OPEN));
        }
        return 0;
    }
    QGuiApplication::setDesktopFileName(QString::fromLatin1(APP_ID));

    // The window is made before anything touches the data directory: finding the storage file makes the
    // folder, and a folder that cannot be made must end on the fatal screen, not before any window.
    qor::ui::Page page;
    qor::ui::StartupOptions options;
    options.client_storage_file = [] { return qor::preferences::JsonFileClientStorage::default_path(); };
    auto* startup =
        new qor::ui::StartupSequence(page, std::make_shared<qor::ui::LocalStartupServices>(), std::move(options));
    qor::ui::install_test_hooks();
    // A logout, a shutdown or Ctrl+C ends the program as closing its window does.
    try {
        qor::ui::close_on_termination_signals(&app, [] {
            QApplication::closeAllWindows();
            QCoreApplication::quit();
        });
    } catch (const std::exception& error) {
        qor::logging::get_logger("qor_rarorive").warning("Termination signals not watched: %s", error.what());
    }
    page.window()->show();
    startup->start();
    const int status = app.exec();
    // Work still running on the pools (a load, a save, a start-up step) ends before the database is closed;
    // bounded, since a session that ends gives the program only so long (SQLite rolls back what is cut).
    constexpr int WORKER_GRACE_MS = 20000;
    (void)qor::ui::worker_pool().waitForDone(WORKER_GRACE_MS);
    (void)QThreadPool::globalInstance()->waitForDone(WORKER_GRACE_MS);
    return status;
}
