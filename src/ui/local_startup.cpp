#include "ui/local_startup.hpp"

#include <iostream>

#include "core/local_link/device_store.hpp"
#include "core/persistence/database.hpp"
#include "core/support/errors.hpp"
#include "ui/dashboard_figures.hpp"
#include "ui/dashboard_view.hpp"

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
    std::shared_ptr<local_link::LinkedDeviceRegistry>, std::shared_ptr<preferences::PreferenceStore>)
{
    return std::make_shared<UnavailableLinkController>();
}

QWidget* LocalStartupServices::make_dashboard(Page& page, const UserData& user)
{
    DashboardOptions options;
    page.qor_database = m_database;
    if (m_database) {
        options.figures = std::make_shared<SessionFigureSource>(m_database->SessionLocal);
    }
    return DashboardView(page, user, std::move(options));
}

} // namespace qor::ui
