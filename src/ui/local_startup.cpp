#include "ui/local_startup.hpp"

#include <iostream>

#include "core/persistence/database.hpp"
#include "core/support/errors.hpp"
#include "ui/dashboard_view.hpp"

namespace qor::ui {

UserData to_user_data(const persistence::User& record)
{
    UserData user;
    user.id = record.id.value_or(1);
    user.username = record.username.value_or(std::string());
    user.store_name = record.store_name.value_or(std::string());
    user.store_address = record.store_address.value_or(std::string());
    user.store_phone = record.store_phone.value_or(std::string());
    return user;
}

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
    return to_user_data(m_database->get_or_create_local_user());
}

std::shared_ptr<local_link::LinkedDeviceRegistry> LocalStartupServices::make_device_store()
{
    return std::make_shared<local_link::EmptyDeviceRegistry>();
}

std::shared_ptr<LocalLinkControllerApi> LocalStartupServices::make_controller(
    std::shared_ptr<local_link::LinkedDeviceRegistry>, std::shared_ptr<preferences::PreferenceStore>)
{
    return std::make_shared<UnavailableLinkController>();
}

QWidget* LocalStartupServices::make_dashboard(Page& page, const UserData& user)
{
    return DashboardView(page, user);
}

} // namespace qor::ui
