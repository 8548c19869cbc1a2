#pragma once

#include <memory>

#include "ui/startup.hpp"

namespace qor::persistence {
class Database;
}

namespace qor::ui {

/// The program's own start-up work: the database file of the data directory, its local user, the
/// linked-phone registry over that database, the link service with its sync engine, and the dashboard.
class LocalStartupServices final : public StartupServices
{
public:
    LocalStartupServices();
    ~LocalStartupServices() override;

    void init_db() override;
    [[nodiscard]] UserData get_or_create_local_user() override;
    [[nodiscard]] std::shared_ptr<local_link::LinkedDeviceRegistry> make_device_store() override;
    [[nodiscard]] std::shared_ptr<LocalLinkControllerApi> make_controller(
        std::shared_ptr<local_link::LinkedDeviceRegistry> device_store,
        std::shared_ptr<preferences::PreferenceStore> preferences,
        std::function<void(std::int64_t seeded)> seed_progress) override;
    [[nodiscard]] QWidget* make_dashboard(Page& page, const UserData& user) override;

private:
    // Made by `init_db` on the start-up worker; every later call happens after it.
    std::shared_ptr<persistence::Database> m_database;
    std::weak_ptr<LocalLinkControllerApi> m_controller;
};

} // namespace qor::ui
