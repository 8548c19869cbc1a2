#pragma once

#include "ui/page.hpp"
#include "ui/screen.hpp"

namespace qor::ui {

/// Gives a new screen's state what every screen takes from the page it is made on: the page, the signed-in
/// user, the database, the look and the shop's currency. A state keeps only the members it needs; those it
/// does not declare are skipped.
template <typename State> void take_page_basics(State& state, Page& page, const UserData& user)
{
    state.page = &page;
    if constexpr (requires { state.user; }) {
        state.user = user;
    }
    if constexpr (requires { state.database; }) {
        state.database = page.database();
    }
    if constexpr (requires { state.palette; }) {
        state.palette = page.palette();
    }
    if constexpr (requires { state.motion; }) {
        state.motion = page.motion();
    }
    if constexpr (requires { state.currency; }) {
        state.currency = page.currency_symbol();
    }
}

} // namespace qor::ui
