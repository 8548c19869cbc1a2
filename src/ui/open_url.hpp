#pragma once

#include <filesystem>
#include <functional>
#include <string>

/// Opening addresses and files with the desktop's default handlers, behind one seam that tests replace.
namespace qor::ui {

/// What actually opens an address; returns false when the desktop refused it.
using UrlOpener = std::function<bool(const std::string& url)>;

/// Opens an address ("https://...", "mailto:...", "file://...") with its default handler, a web page in
/// the default browser (a new tab where the browser is already open). Does not wait for the handler.
/// Returns false when the desktop refused the request. UI thread.
bool open_url(const std::string& url);

/// Opens a local file with its default handler (an HTML page in the browser); the path is made absolute.
bool open_file(const std::filesystem::path& path);

/// Replaces the process-wide opener (an empty one restores the desktop's) and returns the previous one.
UrlOpener install_url_opener(UrlOpener opener);

/// Installs an opener for the life of the object and restores the previous one after.
class ScopedUrlOpener
{
public:
    explicit ScopedUrlOpener(UrlOpener opener);
    ~ScopedUrlOpener();
    ScopedUrlOpener(const ScopedUrlOpener&) = delete;
    ScopedUrlOpener& operator=(const ScopedUrlOpener&) = delete;

private:
    UrlOpener m_previous;
};

} // namespace qor::ui
