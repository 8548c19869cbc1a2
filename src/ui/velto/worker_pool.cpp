#include "ui/velto/worker_pool.hpp"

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

} // namespace qor::ui
