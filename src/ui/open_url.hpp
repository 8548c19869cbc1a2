#pragma once

#include <QString>
#include <QUrl>

#include <filesystem>
#include <functional>

/// Opening addresses and files outside the program: the browser for web addresses and chat links, the
/// system's default application for saved documents. Every screen goes through here, so tests can see
/// what would have opened without starting a browser.
namespace qor::ui {

/// Opens `url` (an absolute address) with the system; false when the system could not or the text is
/// not an absolute address. UI thread.
bool open_url(const QString& url);

/// Opens a local file with its default application; false when it could not. UI thread.
bool open_file(const std::filesystem::path& path);

/// Test seam: every later `open_url` and `open_file` hands its address (files as "file:" addresses) to
/// `opener` instead of the system. An empty function restores the system's opener.
void set_url_opener(std::function<bool(const QUrl& url)> opener);

} // namespace qor::ui
