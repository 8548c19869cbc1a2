// Writes PNG screenshots of the home page, the intake form, the workshop board, the settings, documents,
// finance, cash summary, status board, warranty and customer screens, dark and light, for review:
//     ui_screenshots <output folder>
// The data directory is a temporary folder, so nothing is written beside the sources.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolButton>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/time.hpp"
#include "core/support/uuid.hpp"
#include "ui/activation_view.hpp"
#include "ui/dashboard_view.hpp"
#include "ui/i18n.hpp"
#include "ui/link_access.hpp"
#include "ui/page.hpp"
#include "ui/record_table.hpp"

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

/// A shop with two months of sales and repairs up to today, for the finance and cash summary screens.
std::shared_ptr<qor::persistence::Database> sample_shop(const std::filesystem::path& folder)
{
    auto database = std::make_shared<qor::persistence::Database>((folder / "shop.db").string());
    std::ostringstream log;
    database->init_db(log);
    auto session = database->SessionLocal();
    const qor::DateTime today = qor::midnight(qor::local_now());
    const char* names[] = { "Ana Pérez", "Luis Gómez", "María Rodríguez", "Carlos Díaz", "Sofía Núñez" };
    const char* brands[] = { "Samsung", "Apple", "Xiaomi", "Motorola" };
    const char* models[] = { "Galaxy A54", "iPhone 13", "Redmi Note 12", "Moto G84" };
    unsigned seed = 7;
    const auto next = [&seed](unsigned range) {
        seed = seed * 1103515245U + 12345U;
        return (seed >> 8) % range;
    };
    const char* phones[] = { "809-555-0101", "829-555-0199", "", "849 555 0123", "+1 809 555 0144" };
    const char* addresses[] = { "Calle El Conde 12, Santo Domingo", "", "Av. 27 de Febrero 301", "", "Santiago" };
    for (int i = 0; i < 5; ++i) {
        qor::persistence::ClienteDB cliente;
        cliente.id = "client-" + std::to_string(i);
        cliente.set_nombre(std::string(names[i]));
        cliente.set_telefono(std::string(phones[i]));
        cliente.direccion = addresses[i];
        cliente.createdAt = today - std::chrono::days(30 - i);
        session.add(cliente);
    }
    for (int day = 0; day < 60; ++day) {
        const int sales = 1 + static_cast<int>(next(5));
        for (int i = 0; i < sales; ++i) {
            qor::persistence::VentaDB venta;
            venta.id = "sale-" + std::to_string(day) + "-" + std::to_string(i);
            venta.fecha = today - std::chrono::days(day) + std::chrono::minutes(540 + next(600));
            venta.totalVenta = 800.0 + next(9000);
            venta.totalCosto = *venta.totalVenta * (0.45 + next(30) / 100.0);
            venta.nombreCliente = names[next(5)];
            session.add(venta);
        }
        if (day % 2 == 0) {
            qor::persistence::EquipoDB equipo;
            equipo.id = "repair-" + std::to_string(day);
            const unsigned client = next(5);
            equipo.nombreCliente = names[client];
            equipo.clientId = "client-" + std::to_string(client);
            equipo.serial = "SN" + std::to_string(100200 + day);
            const unsigned model = next(4);
            equipo.marca = brands[model];
            equipo.modelo = models[model];
            equipo.estado = day == 2 ? "En Revisión" : day == 4 ? "Recibido" : day < 6 ? "Reparado" : "Entregado";
            equipo.diasGarantia = day % 3 == 0 ? 30 : 60;
            equipo.precio = 1500.0 + next(6000);
            equipo.abono = *equipo.precio * 0.4;
            equipo.recibimiento = today - std::chrono::days(day) + std::chrono::hours(10);
            if (day >= 6 || day == 0) {
                equipo.estado = "Entregado";
                equipo.fechaEntrega = today - std::chrono::days(day) + std::chrono::hours(17);
            }
            session.add(equipo);
        }
    }
    session.commit();
    return database;
}

void settle(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

/// A few sales and repair orders for the documents centre.
void add_sample_documents(qor::persistence::Database& database)
{
    (void)database.get_or_create_local_user();
    auto session = database.SessionLocal();
    const char* customers[] = { "María Fernanda Núñez", "", "Luis Gómez", "Carmen Rosario", "Pedro Almonte" };
    for (int i = 0; i < 5; ++i) {
        qor::persistence::VentaDB venta;
        venta.id = "5A1E" + std::to_string(1000 + i) + "-7c1e-4f2a-9b3d-0c1d2e3f4a5b";
        venta.fecha = qor::make_datetime(2026, 12, 17 - i, 10 + i, 15);
        venta.nombreCliente = customers[i];
        venta.totalVenta = 1250.5 * (i + 1);
        session.add(venta);
        qor::persistence::EquipoDB equipo;
        equipo.id = "7E9A" + std::to_string(2000 + i) + "-1b2c-4d5e-8f90-a1b2c3d4e5f6";
        equipo.user_id = 1;
        equipo.recibimiento = qor::make_datetime(2026, 12, 16 - i, 9, 30);
        equipo.nombreCliente = customers[(i + 2) % 5];
        equipo.marca = i % 2 == 0 ? "Samsung" : "Apple";
        equipo.modelo = i % 2 == 0 ? "Galaxy A52" : "iPhone 13";
        equipo.estado = i % 2 == 0 ? "En Revisión" : "Reparado";
        equipo.condicion = "Bueno";
        equipo.falla = "Pantalla";
        equipo.precio = 3500;
        session.add(equipo);
    }
    session.commit();
}

bool save(QWidget* window, const QString& path)
{
    const bool saved = window->grab().save(path);
    std::printf("%s %s\n", saved ? "wrote" : "FAILED", path.toUtf8().constData());
    return saved;
}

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

    const auto shop = sample_shop(std::filesystem::path(data.path().toStdString()));
    // A database for the screens that store data, and two pictures to attach on the intake form.
    auto database =
        std::make_shared<qor::persistence::Database>((data.path() + QStringLiteral("/qor_local.db")).toStdString());
    std::ostringstream init_log;
    database->init_db(init_log);
    add_sample_documents(*database);
    QStringList pictures;
    for (const auto& [name, colour] :
        { std::pair { "front.png", QColor(0x28, 0x63, 0xB8) }, std::pair { "back.png", QColor(0xE0, 0x8A, 0x1E) } }) {
        QImage picture(320, 240, QImage::Format_RGB32);
        picture.fill(colour);
        pictures << data.path() + QStringLiteral("/") + QString::fromLatin1(name);
        picture.save(pictures.back());
    }

    // Repairs for the workshop board: every status, a photo and an inspection in progress.
    {
        auto session = database->SessionLocal();
        const char* statuses[] = { "Recibido", "En Revisión", "Reparado", "Sin Reparación", "Entregado", "Reparado" };
        const char* names[] = { "Ana Martínez", "Luis Gómez", "Carmen Rosario", "Pedro Almonte", "Julia Castillo", "" };
        const char* devices[][2] = { { "Samsung", "Galaxy A54" },
            { "Apple", "iPhone 12" },
            { "Xiaomi", "Redmi Note 11" },
            { "Motorola", "Moto G32" },
            { "Huawei", "P30 Lite" },
            { "Apple", "iPad Air" } };
        for (int i = 0; i < 6; ++i) {
            qor::persistence::EquipoDB repair;
            repair.id = qor::uuid::uuid4();
            repair.nombreCliente = names[i];
            repair.telefonoCliente = i == 5 ? "" : "809-555-01" + std::to_string(10 + i);
            repair.marca = devices[i][0];
            repair.modelo = devices[i][1];
            repair.serial = i % 2 ? "" : "SN" + std::to_string(4521870 + i);
            repair.falla = i == 1 ? "No carga, el puerto está flojo y se calienta" : "Pantalla rota";
            repair.estado = statuses[i];
            repair.precio = 1850.0 + 1250.5 * i;
            repair.recibimiento = qor::make_datetime(2026, 3, 10 - i, 9, 30, 0);
            if (i == 0) {
                repair.localImagePath = pictures.front().toStdString();
            }
            if (i == 2) {
                qor::persistence::VisualInspectionDB inspection;
                inspection.id = qor::uuid::uuid4();
                inspection.equipmentId = repair.id;
                inspection.type = "CHECK_IN";
                inspection.status = "DRAFT";
                qor::persistence::VisualCaptureDB capture;
                capture.id = qor::uuid::uuid4();
                capture.inspectionId = inspection.id;
                capture.angle = "FRONT";
                capture.localPath = pictures.back().toStdString();
                session.add(std::move(repair));
                session.add(std::move(inspection));
                session.add(std::move(capture));
                continue;
            }
            session.add(std::move(repair));
        }
        session.commit();
    }

    bool ok = true;
    struct Shot
    {
        const char* theme;
        const char* language;
        int width = 1280;
        int height = 860;
    };
    // The access screen, as start-up shows it while the link service is not part of the program.
    for (const Shot shot : { Shot { "light", "es", 1920, 1080 }, Shot { "light", "fr", 800, 600 } }) {
        qor::ui::Page page(std::filesystem::path(data.path().toStdString()) / "client_storage.json");
        auto& preferences = qor::ui::page_preferences(page);
        preferences.update({ { "language", shot.language } });
        qor::ui::install_localization(page);
        page.set_window_size(shot.width, shot.height, 800, 600);
        page.qor_local_link_controller = std::make_shared<qor::ui::UnavailableLinkController>();
        qor::ui::AccessScreenContext context;
        context.preferences = page._qor_preference_store;
        page.add(qor::ui::ActivationView(
            page, std::make_shared<qor::local_link::EmptyDeviceRegistry>(), [] {}, context));
        page.window()->show();
        settle(700);
        ok = save(page.window(),
                 out + QStringLiteral("/access_%1_%2.png").arg(QString::fromLatin1(shot.language)).arg(shot.width))
            && ok;
        page.window()->hide();
    }

    for (const Shot shot : { Shot { "dark", "es" },
             Shot { "light", "es" },
             Shot { "dark", "en" },
             Shot { "light", "fr", 800, 600 },
             Shot { "dark", "pt-BR", 800, 600 },
             Shot { "dark", "pt-BR", 1920, 1080 } }) {
        qor::ui::Page page(std::filesystem::path(data.path().toStdString()) / "client_storage.json");
        auto& preferences = qor::ui::page_preferences(page);
        preferences.update({ { "theme_mode", shot.theme },
            { "language", shot.language },
            { "store_name",
                shot.width == 800 ? "Servicio Técnico Integral de Reparaciones y Accesorios Móviles Hermanos Rodríguez"
                                  : "Rarorive Tech Center" },
            { "currency_symbol", "RD$" } });
        qor::ui::install_localization(page);
        page.qor_database = shop;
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
        page.qor_database = database;
        dashboard->change_view(1);
        settle(300);
        ok = save(page.window(), out + QStringLiteral("/intake_%1.png").arg(suffix)) && ok;
        if (auto* name = dashboard->findChild<QLineEdit*>(QStringLiteral("txt_cliente"))) {
            name->setText(QStringLiteral("María Pérez"));
            dashboard->findChild<QLineEdit*>(QStringLiteral("txt_telefono"))->setText(QStringLiteral("809-555-0101"));
            dashboard->findChild<QLineEdit*>(QStringLiteral("txt_marca"))->setText(QStringLiteral("Samsung"));
            dashboard->findChild<QLineEdit*>(QStringLiteral("txt_modelo"))->setText(QStringLiteral("Galaxy A10"));
            dashboard->findChild<QLineEdit*>(QStringLiteral("txt_precio"))->setText(QStringLiteral("2500"));
            dashboard->findChild<QPlainTextEdit*>(QStringLiteral("txt_falla"))
                ->setPlainText(QStringLiteral("Pantalla rota, no enciende."));
            for (const char* point : { "pattern_point_1", "pattern_point_5", "pattern_point_9", "pattern_point_6" }) {
                dashboard->findChild<QPushButton*>(QString::fromLatin1(point))->click();
            }
            page.set_next_file_answer(pictures);
            dashboard->findChild<QToolButton*>(QStringLiteral("gallery_add"))->click();
            settle(500);
            ok = save(page.window(), out + QStringLiteral("/intake_filled_%1.png").arg(suffix)) && ok;
        }
        dashboard->change_view(2);
        settle(600);
        ok = save(page.window(), out + QStringLiteral("/workshop_%1.png").arg(suffix)) && ok;
        if (auto* table = dashboard->findChild<QTableView*>(QStringLiteral("record_table"))) {
            Q_EMIT qor::ui::record_table_delegate(table)->action_triggered(0, 5, 3); // the edit dialog
            settle(400);
            ok = save(page.window(), out + QStringLiteral("/workshop_edit_%1.png").arg(suffix)) && ok;
            page.clear_overlay();
            settle(50);
            for (const auto& [action, name] : { std::pair { 0, "gallery" }, std::pair { 2, "qr" } }) {
                Q_EMIT qor::ui::record_table_delegate(table)->action_triggered(0, 5, action);
                settle(500);
                ok = save(page.window(),
                         out + QStringLiteral("/workshop_%1_%2.png").arg(QString::fromLatin1(name), suffix))
                    && ok;
                page.clear_overlay();
                settle(50);
            }
        }
        dashboard->change_view(5);
        settle(400);
        ok = save(page.window(), out + QStringLiteral("/settings_%1.png").arg(suffix)) && ok;
        dashboard->change_view(9);
        settle(600);
        ok = save(page.window(), out + QStringLiteral("/documents_%1.png").arg(suffix)) && ok;
        if (auto* config = dashboard->findChild<QToolButton*>(QStringLiteral("btn_config"))) {
            config->click();
            settle(400);
            ok = save(page.window(), out + QStringLiteral("/documents_settings_%1.png").arg(suffix)) && ok;
            if (auto* tabs = page.window()->findChild<QTabWidget*>(QStringLiteral("config_tabs"))) {
                for (const auto& [index, name] :
                    { std::pair { 1, "design" }, std::pair { 2, "labels" }, std::pair { 3, "hardware" } }) {
                    tabs->setCurrentIndex(index);
                    settle(200);
                    ok = save(page.window(),
                             out + QStringLiteral("/documents_%1_%2.png").arg(QString::fromLatin1(name), suffix))
                        && ok;
                }
            }
            page.clear_overlay();
            settle(50);
        }
        page.qor_database = shop;
        dashboard->change_view(10);
        settle(900);
        ok = save(page.window(), out + QStringLiteral("/finance_%1.png").arg(suffix)) && ok;
        dashboard->change_view(12);
        settle(700);
        ok = save(page.window(), out + QStringLiteral("/cuadres_%1.png").arg(suffix)) && ok;
        dashboard->change_view(6);
        settle(700);
        ok = save(page.window(), out + QStringLiteral("/estados_%1.png").arg(suffix)) && ok;
        dashboard->change_view(7);
        settle(700);
        ok = save(page.window(), out + QStringLiteral("/garantias_%1.png").arg(suffix)) && ok;
        dashboard->change_view(8);
        settle(900);
        ok = save(page.window(), out + QStringLiteral("/clientes_%1.png").arg(suffix)) && ok;
        if (auto* table = dashboard->findChild<QWidget*>(QStringLiteral("clientes_view"))->findChild<QTableView*>()) {
            Q_EMIT qor::ui::record_table_delegate(table)->action_triggered(0, 4, 0);
            settle(500);
            ok = save(page.window(), out + QStringLiteral("/clientes_ledger_%1.png").arg(suffix)) && ok;
            page.clear_overlay();
        }
        dashboard->change_view(0);
        settle(100);
        page.window()->hide();
    }
    return ok ? 0 : 1;
}
