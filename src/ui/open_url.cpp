#include "ui/open_url.hpp"

#include <QDesktopServices>

#include <utility>

namespace qor::ui {

namespace {

std::function<bool(const QUrl&)>& opener()
{
    static std::function<bool(const QUrl&)> installed;
    return installed;
}

bool open(const QUrl& url)
{
    if (!url.isValid() || url.isRelative()) {
        return false;
    }
    const auto& custom = opener();
    return custom ? custom(url) : QDesktopServices::openUrl(url);
}

} // namespace

bool open_url(const QString& url)
{
    // Strict mode: a chat link's encoded text must reach the browser exactly as it was built.
    return open(QUrl(url, QUrl::StrictMode));
}

bool open_file(const std::filesystem::path& path)
{
    return open(QUrl::fromLocalFile(QString::fromStdString(path.string())));
}

void set_url_opener(std::function<bool(const QUrl& url)> replacement)
{
    opener() = std::move(replacement);
}

} // namespace qor::ui
