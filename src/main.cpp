#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>
#include <QWidget>

#include <clocale>
#include <exception>

#include "core/logging_config.hpp"
#include "core/single_instance.hpp"
#include "core/version.hpp"

int main(int argc, char** argv)
{
    auto& logger = qor::logging::configure_local_logging();

    bool first_instance = false;
    try {
        first_instance = qor::acquire_single_instance();
    } catch (const std::exception& error) {
        logger.error("Single-instance guard failed: %s", error.what());
        return 1;
    }

    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    if (!first_instance) {
        QMessageBox::information(
            nullptr, QStringLiteral("QOR Rarorive"), QStringLiteral("QOR Rarorive ya está abierto."));
        return 0;
    }

    logger.info("QOR Rarorive %s startup", qor::APP_VERSION);
    QWidget window;
    window.setWindowTitle(QStringLiteral("QOR Rarorive"));
    window.resize(1200, 800);
    window.setMinimumSize(800, 600);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Iniciando sistema..."), &window), 0, Qt::AlignCenter);
    window.show();
    return app.exec();
}
