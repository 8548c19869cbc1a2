#include "ui/screen_state.hpp"

namespace qor::ui {

ScreenContext screen_context(Page& page, const UserData& user, NeedsDatabase needs)
{
    ScreenContext context;
    context.page = &page;
    context.user = shared_user(page, user);
    context.database = needs == NeedsDatabase::Yes ? page.database() : page.qor_database;
    context.palette = page.palette();
    context.motion = page.motion();
    context.currency = page.currency_symbol();
    context.language = page.storage_text("cfg_language", "es");
    if (context.language.empty()) {
        context.language = "es";
    }
    return context;
}

} // namespace qor::ui
