#pragma once

#include <functional>

#include "core/persistence/models/sql_models.hpp"

class QWidget;

namespace qor::ui {

class Page;

/// The signed-in local user as every screen receives it: the `users` record, detached from any session.
using UserData = persistence::User;

/// A screen factory: builds a new root widget of the screen for the page and the signed-in user. It may
/// throw; the caller decides what the user sees.
using ScreenFactory = std::function<QWidget*(Page& page, const UserData& user_data)>;

} // namespace qor::ui
