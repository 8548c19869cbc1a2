#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "core/persistence/database.hpp"
#include "testing/temp_dir.hpp"
#include "ui/page.hpp"

namespace qor::ui {

/// A window page over a fresh shop database in a temporary folder, as the program hands it to its screens.
/// A test that starts screen workers waits for them in its own destructor, before these members go.
class ShopPageTest : public ::testing::Test
{
protected:
    ShopPageTest()
        : page(data.path() / "client_storage.json")
        , database(std::make_shared<persistence::Database>((data.path() / "shop.db").string()))
    {
        std::ostringstream log;
        database->init_db(log);
        page.qor_database = database;
        page.window()->resize(1280, 860);
    }

    testing::TempDataDir data;
    Page page;
    std::shared_ptr<persistence::Database> database;
};

} // namespace qor::ui
