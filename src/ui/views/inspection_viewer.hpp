#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ui/screen.hpp"

class QWidget;

namespace qor::ui {

class Page;

/// Builds the read-only inspection viewer for a repair, as the workshop embeds it in a dialog. The
/// viewer may subscribe to data changes and leave its cleanup in `page._qor_active_view_cleanup`; the
/// dialog that shows it runs that cleanup when it closes. May throw; nothing is shown then.
using InspectionViewerFactory =
    std::function<QWidget*(Page& page, const UserData& user_data, const std::optional<std::string>& equipment_id)>;

/// The factory in use: the one set with `set_inspection_viewer_factory`, else a stand-in that says the
/// viewer is not available yet. UI thread.
[[nodiscard]] QWidget* make_inspection_viewer(
    Page& page, const UserData& user_data, const std::optional<std::string>& equipment_id);

/// Replaces the factory (the viewer's own screen, tests); an empty one restores the stand-in.
void set_inspection_viewer_factory(InspectionViewerFactory factory);

} // namespace qor::ui
