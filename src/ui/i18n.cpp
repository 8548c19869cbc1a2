#include "ui/i18n.hpp"

#include <mutex>
#include <shared_mutex>

#include "core/preferences/locales.hpp"
#include "ui/velto/translate.hpp"

namespace qor::ui {

namespace {

// Controls are also made on worker threads, so the source is read under a shared lock.
std::shared_mutex g_mutex;
std::function<std::string()> g_language;
std::function<std::string(std::string_view, std::string_view)> g_translate;

} // namespace

void set_translation_source(
    std::function<std::string()> language, std::function<std::string(std::string_view, std::string_view)> translate)
{
    {
        std::unique_lock lock(g_mutex);
        g_language = std::move(language);
        g_translate = std::move(translate);
    }
    // The kit's controls translate through this source too.
    velto::set_translator([](const QString& spanish) { return source_text(spanish); });
}

std::string current_language()
{
    std::shared_lock lock(g_mutex);
    if (!g_language) {
        return "es";
    }
    std::string language = g_language();
    return language.empty() ? std::string("es") : language;
}

QString source_text(std::string_view spanish)
{
    std::function<std::string(std::string_view, std::string_view)> translate;
    {
        std::shared_lock lock(g_mutex);
        translate = g_translate;
    }
    if (!translate || spanish.empty()) {
        return QString::fromUtf8(spanish.data(), static_cast<qsizetype>(spanish.size()));
    }
    const std::string language = current_language();
    if (language == "es") {
        return QString::fromUtf8(spanish.data(), static_cast<qsizetype>(spanish.size()));
    }
    return QString::fromStdString(translate(spanish, language));
}

QString source_text(const QString& spanish)
{
    const QByteArray bytes = spanish.toUtf8();
    return source_text(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

} // namespace qor::ui
