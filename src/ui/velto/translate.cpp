#include "ui/velto/translate.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qor::ui::velto {

namespace {

// Controls are also made on worker threads, so the translator is read under a shared lock.
std::shared_mutex g_mutex;
std::function<QString(const QString&)> g_translator;

} // namespace

QString translate(const QString& spanish)
{
    if (spanish.isEmpty()) {
        return spanish;
    }
    std::function<QString(const QString&)> translator;
    {
        std::shared_lock lock(g_mutex);
        translator = g_translator;
    }
    return translator ? translator(spanish) : spanish;
}

void set_translator(std::function<QString(const QString& spanish)> translator)
{
    std::unique_lock lock(g_mutex);
    g_translator = std::move(translator);
}

} // namespace qor::ui::velto
