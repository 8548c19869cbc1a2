#pragma once

#include <memory>
#include <string>

#include "ui/page.hpp"
#include "ui/screen.hpp"

namespace qor::ui {

/// The record a screen keeps for `user`: the page's live user record when `user` is that record, so that
/// later changes to it (a store-settings push) reach the screen, else a copy of `user`.
[[nodiscard]] inline std::shared_ptr<const UserData> shared_user(const Page& page, const UserData& user)
{
    if (page.qor_local_user && page.qor_local_user.get() == &user) {
        return page.qor_local_user;
    }
    return std::make_shared<const UserData>(user);
}

/// What every screen takes from the page it is made on, handed to it as one value: the page, the
/// signed-in user (shared as `shared_user` shares it), the database, the look, the shop's currency and
/// the interface language. A screen keeps the context and reads these from it.
struct ScreenContext
{
    Page* page = nullptr;
    std::shared_ptr<const UserData> user;
    /// Empty when the screen was made without needing one (see `screen_context`).
    std::shared_ptr<persistence::Database> database;
    velto::VeltoPalette palette;
    velto::VeltoMotion motion;
    /// The currency symbol shown beside amounts (`Page::currency_symbol`).
    std::string currency;
    /// The stored interface language, "es" when none is stored.
    std::string language;
};

/// Whether a screen cannot be made without the page's database.
enum class NeedsDatabase
{
    Yes,
    No
};

/// The context of a screen made now on `page` for `user`. With `NeedsDatabase::Yes` a page without a
/// database throws RuntimeError "La base de datos no está disponible." (`Page::database`); with `No`
/// the database is the page's, possibly empty.
[[nodiscard]] ScreenContext screen_context(Page& page, const UserData& user, NeedsDatabase needs = NeedsDatabase::Yes);

} // namespace qor::ui
