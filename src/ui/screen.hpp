#pragma once

#include <cstdint>
#include <functional>
#include <string>

class QWidget;

namespace qor::ui {

class Page;

/// The signed-in local user as the screens receive it (the `users` record's fields they read).
struct UserData
{
    std::int64_t id = 1;
    std::string username;
    std::string store_name;
    std::string store_address;
    std::string store_phone;
};

/// A screen factory: builds a new root widget of the screen for the page and the signed-in user. It may
/// throw; the caller decides what the user sees.
using ScreenFactory = std::function<QWidget*(Page& page, const UserData& user_data)>;

} // namespace qor::ui
