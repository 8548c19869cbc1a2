#include "ui/worker.hpp"

#include "core/app/logging_config.hpp"
#include "core/support/errors.hpp"

namespace qor::ui {

QThreadPool& worker_pool()
{
    static QThreadPool* pool = [] {
        auto* created = new QThreadPool;
        created->setMaxThreadCount(4);
        return created;
    }();
    return *pool;
}

std::string owner_failure(std::string_view where, const std::exception& failure)
{
    logging::get_logger("ui.failure").error("%s failed: %s", std::string(where), failure_details(failure));
    return owner_message(failure);
}

} // namespace qor::ui
