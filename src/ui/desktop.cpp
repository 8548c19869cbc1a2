#include "ui/desktop.hpp"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace qor::ui {

namespace {

std::function<bool(const std::filesystem::path&)>& opener()
{
    static std::function<bool(const std::filesystem::path&)> instance;
    return instance;
}

} // namespace

bool open_with_default_app(const std::filesystem::path& path)
{
    if (opener()) {
        return opener()(path);
    }
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path.string())));
}

void set_file_opener(std::function<bool(const std::filesystem::path&)> replacement)
{
    opener() = std::move(replacement);
}

} // namespace qor::ui
