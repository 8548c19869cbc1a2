#include "ui/startup.hpp"

#include <QCoreApplication>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "core/app/logging_config.hpp"
#include "core/app/startup_environment.hpp"
#include "core/preferences/locales.hpp"
#include "core/support/errors.hpp"
#include "core/version.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/velto/busy_ring.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/icons.hpp"

namespace qor::ui {

namespace {

logging::Logger& app_logger()
{
    return logging::get_logger(logging::LOGGER_NAME);
}

void say(const char* line)
{
    std::puts(line);
    std::fflush(stdout);
}

} // namespace

std::shared_ptr<preferences::PreferenceStore> startup_preferences(Page& page)
{
    (void)page_preferences(page);
    return page._qor_preference_store;
}

StartupSequence::StartupSequence(Page& page, std::shared_ptr<StartupServices> services, StartupOptions options)
    : QObject(&page)
    , m_page(page)
    , m_services(std::move(services))
    , m_options(std::move(options))
{
}

template <typename Work, typename Done> void StartupSequence::run_off_ui(Work work, Done done)
{
    using Result = std::invoke_result_t<Work&>;
    QPointer<StartupSequence> alive(this);
    QThreadPool::globalInstance()->start([alive, work = std::move(work), done = std::move(done)]() mutable {
        auto value = std::make_shared<std::optional<Result>>();
        std::exception_ptr error;
        try {
            value->emplace(work());
        } catch (...) {
            error = std::current_exception();
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, value, error, done = std::move(done)]() mutable {
                if (alive.isNull()) {
                    return; // the window went away while the work ran
                }
                if (error) {
                    alive->fail(error);
                    return;
                }
                try {
                    done(std::move(**value));
                } catch (...) {
                    alive->fail(std::current_exception());
                }
            },
            Qt::QueuedConnection);
    });
}

void StartupSequence::start(std::function<void(bool)> finished)
{
    m_finished = std::move(finished);
    say("Iniciando QOR Rarorive");
    app_logger().info("QOR Rarorive %s startup", APP_VERSION);
    try {
        m_page.set_title(QStringLiteral("QOR Rarorive - Windows"));
        m_page.set_window_size(1200, 800, 800, 600);
        m_page.fit_window_to_screen();
        m_page.set_theme_mode("dark");
        m_page.set_bgcolor(STARTUP_BACKGROUND);
        if (m_options.client_storage_file) {
            m_page.open_client_storage(m_options.client_storage_file());
        }
        m_preferences = startup_preferences(m_page);
        install_localization(m_page);
        const json::Value language = m_preferences->get("language", json::Value("es"));
        m_page.set_title(QString::fromStdString(
            preferences::tr("app.title", language.is_string() ? language.as_string() : std::string("es"))));
        apply_icons();

        auto* screen = new QWidget;
        screen->setObjectName(QStringLiteral("startup_screen"));
        auto* column = new QVBoxLayout(screen);
        column->addStretch(1);
        auto* ring = new velto::BusyRing(36, QColor(QStringLiteral("cyan")), screen);
        ring->setObjectName(QStringLiteral("startup_progress"));
        column->addWidget(ring, 0, Qt::AlignCenter);
        column->addSpacing(10);
        m_status = velto::make_text(QStringLiteral("Iniciando sistema..."), screen);
        m_status->setObjectName(QStringLiteral("startup_status"));
        m_status->setStyleSheet(QStringLiteral("color: cyan; background: transparent;"));
        column->addWidget(m_status, 0, Qt::AlignCenter);
        column->addStretch(1);
        m_page.add(screen);
        m_page.update();
    } catch (...) {
        fail(std::current_exception());
        return;
    }
    // The window paints the start-up screen before any database work begins.
    QTimer::singleShot(m_options.first_status_pause, this, [this] {
        try {
            load_database();
        } catch (...) {
            fail(std::current_exception());
        }
    });
}

void StartupSequence::apply_icons()
{
    const QString window_icon = QString::fromStdString(startup::resource_path("assets/ventana.ico"));
    QIcon icon;
    if (QFileInfo::exists(window_icon)) {
        icon.addFile(window_icon);
    } else {
        say("ventana.ico no encontrado, se usará logo.ico");
        icon.addFile(QString::fromStdString(startup::resource_path("assets/logo.ico")));
    }
    const QString taskbar_icon = QString::fromStdString(startup::resource_path("assets/barra.ico"));
    if (QFileInfo::exists(taskbar_icon)) {
        // The small size is what the taskbar and the title bar show.
        const QIcon small(taskbar_icon);
        if (!small.isNull()) {
            icon.addPixmap(small.pixmap(16, 16));
        }
    } else {
        say("barra.ico no encontrado, se usará ventana.ico");
    }
    m_page.window()->setWindowIcon(icon);
}

void StartupSequence::set_status(const QString& text)
{
    if (!m_status.isNull()) {
        m_status->setText(text);
    }
    m_page.update();
}

void StartupSequence::load_database()
{
    set_status(QStringLiteral("Conectando base de datos..."));
    auto services = m_services;
    run_off_ui(
        [services] {
            services->init_db();
            return true;
        },
        [this](bool) { load_local_user(); });
}

void StartupSequence::load_local_user()
{
    set_status(QStringLiteral("Cargando datos locales..."));
    auto services = m_services;
    run_off_ui([services] { return services->get_or_create_local_user(); },
        [this](UserData user) {
            m_local_user = std::make_shared<UserData>(std::move(user));
            for (const char* key : OBSOLETE_CLIENT_STORAGE_KEYS) {
                try {
                    m_page.client_storage().remove(key);
                } catch (...) {
                    // Each key is tried on its own; a leftover key harms nothing.
                }
            }
            build_link_objects();
        });
}

void StartupSequence::build_link_objects()
{
    auto services = m_services;
    auto preferences = m_preferences;
    using Objects =
        std::pair<std::shared_ptr<local_link::LinkedDeviceRegistry>, std::shared_ptr<LocalLinkControllerApi>>;
    // A large backlog of records to seed is committed in steps; each step's count reaches the status line.
    QPointer<StartupSequence> alive(this);
    auto seed_progress = [alive](std::int64_t seeded) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, seeded] {
                if (!alive.isNull()) {
                    alive->set_status(QStringLiteral("Preparando la sincronización: %1 registros...")
                                          .arg(QString::fromStdString(std::to_string(seeded))));
                }
            },
            Qt::QueuedConnection);
    };
    run_off_ui(
        [services, preferences, seed_progress]() -> Objects {
            auto device_store = services->make_device_store();
            auto controller = services->make_controller(device_store, preferences, seed_progress);
            return { device_store, controller };
        },
        [this](Objects objects) { open_gate(std::move(objects.first), std::move(objects.second)); });
}

void StartupSequence::open_gate(
    std::shared_ptr<local_link::LinkedDeviceRegistry> device_store, std::shared_ptr<LocalLinkControllerApi> controller)
{
    m_page.clear();
    m_page.qor_local_link_controller = controller;
    AccessGateSetup setup;
    setup.local_user = m_local_user;
    setup.device_store = std::move(device_store);
    setup.preferences = m_preferences;
    auto services = m_services;
    setup.reload_local_user = [services] { return services->get_or_create_local_user(); };
    setup.make_dashboard = [services](
                               Page& page, const UserData& user) { return services->make_dashboard(page, user); };
    setup.monitor_period = m_options.gate_monitor_period;
    setup.screen_timings = m_options.screen_timings;
    setup.now_unix = m_options.now_unix;
    m_gate = std::make_shared<AccessGate>(m_page, std::move(setup));
    std::weak_ptr<AccessGate> weak = m_gate;
    controller->set_mobile_settings_handler([weak](const local_link::MobileProfileUpdate& update) {
        if (auto gate = weak.lock()) {
            gate->apply_mobile_profile(update);
        }
    });
    m_page.qor_lock_dashboard = [weak] {
        if (auto gate = weak.lock()) {
            gate->show_activation();
        }
    };
    m_gate->show_activation();
    say("Modo local cargado correctamente");
    app_logger().info("Application UI loaded");
    finish(true);
}

void StartupSequence::fail(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        app_logger().exception("Fatal startup failure");
        // The log may be the very thing that could not be made: the cause also goes to standard error.
        std::fprintf(stderr, "Fatal startup failure: %s\n", failure.what());
        std::fflush(stderr);
    } catch (...) {
        app_logger().exception("Fatal startup failure");
    }
    say("No se pudo iniciar QOR Rarorive");
    m_page.clear();
    m_page.set_bgcolor(FATAL_BACKGROUND);
    auto* screen = new QWidget;
    screen->setObjectName(QStringLiteral("fatal_screen"));
    auto* column = new QVBoxLayout(screen);
    column->addStretch(1);
    column->addWidget(
        velto::make_icon_label("ERROR_ROUNDED", QColor(QStringLiteral("red")), 60, screen), 0, Qt::AlignCenter);
    QLabel* title = velto::make_text(QStringLiteral("Error crítico"), screen);
    title->setObjectName(QStringLiteral("fatal_title"));
    title->setStyleSheet(QStringLiteral("color: white; font-size: 22px; font-weight: 700; background: transparent;"));
    column->addWidget(title, 0, Qt::AlignCenter);
    QLabel* message =
        velto::make_text(QStringLiteral("No se pudo iniciar QOR Rarorive. Reinicia la aplicación. Si el problema "
                                        "continúa, contacta al soporte técnico."),
            screen);
    message->setObjectName(QStringLiteral("fatal_message"));
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    message->setStyleSheet(QStringLiteral("color: white; font-size: 13px; background: transparent;"));
    column->addWidget(message);
    column->addStretch(1);
    m_page.add(screen);
    m_page.update();
    finish(false);
}

void StartupSequence::finish(bool ok)
{
    if (m_done) {
        return;
    }
    m_done = true;
    if (m_finished) {
        m_finished(ok);
    }
}

} // namespace qor::ui
