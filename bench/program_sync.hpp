// The sync engine as the program starts it before the access screen shows: this computer's device id,
// the seeding of the operation log, then the change capture every later save goes through. Benchmarks
// that time a save or a start build it so that they time what the running program does.
#pragma once

#include <filesystem>
#include <memory>

#include "core/local_link/attachment_store.hpp"
#include "core/local_link/device_store.hpp"
#include "core/local_link/sync_engine.hpp"
#include "core/persistence/database.hpp"

namespace qor::bench {

class ProgramSyncEngine
{
public:
    /// Attachments go under `folder`.
    ProgramSyncEngine(persistence::Database& database, const std::filesystem::path& folder)
    {
        local_link::LinkedDeviceStore devices(database.SessionLocal);
        m_engine = std::make_unique<local_link::SyncEngine>(database.SessionLocal,
            std::make_shared<local_link::AttachmentStore>(folder / "attachments"),
            devices.get_or_create_windows_device_id());
    }

private:
    std::unique_ptr<local_link::SyncEngine> m_engine;
};

} // namespace qor::bench
