#include "ui/open_url.hpp"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include <mutex>
#include <utility>

namespace qor::ui {

namespace {

std::mutex g_mutex;
UrlOpener g_opener;

bool desktop_open(const std::string& url)
{
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

UrlOpener current_opener()
{
    const std::lock_guard lock(g_mutex);
    return g_opener ? g_opener : UrlOpener(desktop_open);
}

} // namespace

bool open_url(const std::string& url)
{
    return current_opener()(url);
}

bool open_file(const std::filesystem::path& path)
{
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(std::filesystem::absolute(path).string()));
    return open_url(url.toString(QUrl::FullyEncoded).toStdString());
}

UrlOpener install_url_opener(UrlOpener opener)
{
    const std::lock_guard lock(g_mutex);
    return std::exchange(g_opener, std::move(opener));
}

ScopedUrlOpener::ScopedUrlOpener(UrlOpener opener)
    : m_previous(install_url_opener(std::move(opener)))
{
}

ScopedUrlOpener::~ScopedUrlOpener()
{
    (void)install_url_opener(std::move(m_previous));
}

} // namespace qor::ui
