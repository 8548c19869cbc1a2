#pragma once

#include "ui/screen.hpp"

class QWidget;

namespace qor::ui {

class Page;

/// The settings screen (route 5): the interface language, the computer's own look and assistant
/// options, the phone link's status with a button to start it, and the business data that comes from
/// the phone (read-only). Built anew at every visit; subscribes to nothing and leaves no cleanup. A
/// language or look change rebuilds the screen's content at once. UI thread.
[[nodiscard]] QWidget* SettingsView(Page& page, const UserData& user_data);

} // namespace qor::ui
