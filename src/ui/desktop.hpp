#pragma once

#include <filesystem>
#include <functional>

namespace qor::ui {

/// Opens a file with the desktop's default application for its kind. False when it could not be
/// opened (no association, no desktop session). UI thread.
[[nodiscard]] bool open_with_default_app(const std::filesystem::path& path);

/// Test seam: the opener used by `open_with_default_app`; an empty function restores the desktop's.
void set_file_opener(std::function<bool(const std::filesystem::path&)> opener);

} // namespace qor::ui
