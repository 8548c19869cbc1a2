#include "ui/local_startup.hpp"

#include <iostream>

#include "core/local_link/attachment_store.hpp"
#include "core/local_link/device_store.hpp"
#include "core/local_link/mobile_settings.hpp"
#include "core/local_link/sync_engine.hpp"
#include "core/persistence/database.hpp"
#include "core/support/errors.hpp"
#include "ui/dashboard_figures.hpp"
#include "ui/dashboard_view.hpp"
#include "ui/link_service.hpp"

namespace qor::ui {

LocalStartupServices::LocalStartupServices() = default;
LocalStartupServices::~LocalStartupServices() = default;

void LocalStartupServices::init_db()
{
    std::shared_ptr<persistence::Database> database = persistence::Database::open_default();
    database->init_db(std::cout);
    std::cout.flush();
    m_database = std::move(database);
}

UserData LocalStartupServices::get_or_create_local_user()
{
    if (!m_database) {
        throw RuntimeError("La base de datos no está disponible");
    }
    return m_database->get_or_create_local_user();
}

std::shared_ptr<local_link::LinkedDeviceRegistry> LocalStartupServices::make_device_store()
{
    if (!m_database) {
        throw RuntimeError("La base de datos no está disponible");
    }
    return std::make_shared<local_link::LinkedDeviceStore>(m_database->SessionLocal);
}

std::shared_ptr<LocalLinkControllerApi> LocalStartupServices::make_controller(
    std::shared_ptr<local_link::LinkedDeviceRegistry> device_store,
    std::shared_ptr<preferences::PreferenceStore> preferences,
    std::function<void(std::int64_t seeded)> seed_progress)
{
    if (!m_database) {
        throw RuntimeError("La base de datos no está disponible");
    }
    LinkServiceOptions options;
    options.controller.device_store = device_store;
    options.controller.mobile_settings_applier =
        std::make_shared<local_link::MobileSettingsApplier>(std::move(preferences), m_database->SessionLocal);
    const persistence::SessionFactory sessions = m_database->SessionLocal;
    options.controller.sync_engine_factory = [sessions, device_store, seed_progress = std::move(seed_progress)] {
        // Seeds the operation log and installs the change capture before the access screen shows.
        local_link::SyncEngineOptions engine_options;
        engine_options.seed_progress = seed_progress;
        return local_link::link_sync_engine(std::make_shared<local_link::SyncEngine>(sessions,
            std::make_shared<local_link::AttachmentStore>(),
            device_store->get_or_create_windows_device_id(),
            std::move(engine_options)));
    };
    auto service = std::make_shared<LinkService>(std::move(options));
    m_controller = service;
    return service;
}

QWidget* LocalStartupServices::make_dashboard(Page& page, const UserData& user)
{
    // Screens that find no controller on the page get the application's one back.
    page.make_local_link_controller = [weak = std::weak_ptr<LocalLinkControllerApi>(m_controller)] {
        std::shared_ptr<LinkControl> controller = weak.lock();
        if (!controller) {
            throw RuntimeError("Local Link no está disponible");
        }
        return controller;
    };
    DashboardOptions options;
    page.qor_database = m_database;
    if (m_database) {
        options.figures = std::make_shared<SessionFigureSource>(m_database->SessionLocal);
    }
    return DashboardView(page, user, std::move(options));
}

} // namespace qor::ui
