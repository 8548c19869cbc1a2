#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>
#include <QWidget>

#include <clocale>
#include <cstdio>
#include <exception>

#include "core/logging_config.hpp"
#include "core/single_instance.hpp"
#include "core/version.hpp"

int main(int argc, char** argv)
{
    qor::logging::Logger* logger = nullptr;
    bool first_instance = false;
    try {
        // The log comes first, so that a refused second process also opens it.
        logger = &qor::logging::configure_local_logging();
        first_instance = qor::acquire_single_instance();
    } catch (const std::exception& error) {
        // No window exists yet: the failure goes to standard error and the process ends.
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }

    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    if (!first_instance) {
        QMessageBox::information(
            nullptr, QStringLiteral("QOR Rarorive"), QStringLiteral("QOR Rarorive ya está abierto."));
        return 0;
    }

    std::puts("Iniciando QOR Rarorive");
    std::fflush(stdout);
    logger->info("QOR Rarorive %s startup", qor::APP_VERSION);
    QWidget window;
    window.setWindowTitle(QStringLiteral("QOR Rarorive - Windows"));
    window.resize(1200, 800);
    window.setMinimumSize(800, 600);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Iniciando sistema..."), &window), 0, Qt::AlignCenter);
    window.show();
    return app.exec();
}
