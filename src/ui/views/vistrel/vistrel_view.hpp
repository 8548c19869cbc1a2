#pragma once

#include <optional>
#include <string>

#include "ui/screen.hpp"
#include "ui/views/vistrel/vistrel_labels.hpp"
#include "ui/views/vistrel/vistrel_options.hpp"

class QWidget;

namespace qor::ui {

class Page;

/// The subscription the page offers the viewer: the link controller's data-change events. Empty while the
/// page has no link controller.
[[nodiscard]] DataChangeSubscription page_data_changes(Page& page);

/// The read-only viewer of the inspections the phone synchronised (route 13, and the workshop's dialog for
/// one repair). Queries and photo decoding run on workers; only the newest load is applied.
[[nodiscard]] QWidget* VistrelView(
    Page& page, const UserData& user_data, const std::optional<std::string>& initial_equipment_id = std::nullopt);
[[nodiscard]] QWidget* VistrelView(Page& page, const UserData& user_data, VistrelOptions options);

} // namespace qor::ui
