#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace qor::ui {

/// Hears the record kinds each phone push changed; returns what ends the subscription (harmless twice).
using DataChangeSubscription =
    std::function<std::function<void()>(std::function<void(const std::set<std::string>& record_types)>)>;

struct VistrelOptions
{
    /// The repair the workshop opened the viewer for; it stays the selection whenever it is listed.
    std::optional<std::string> initial_equipment_id;
    /// Empty: the viewer has no live refresh and leaves the page's active-view cleanup alone.
    DataChangeSubscription subscribe;
    /// Pause between a phone push and the reload.
    std::chrono::milliseconds refresh_delay { 150 };
};

} // namespace qor::ui
