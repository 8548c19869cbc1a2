#pragma once

#include "big_shop.hpp"

#include <filesystem>
#include <memory>
#include <sstream>

#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "ui/page.hpp"

namespace qor::ui {

/// A shop of `size` generated in `folder` (its last day fixed, so tests see the same dates every day), opened
/// as the program opens it and handed to `page`, whose window is shown at `width` x `height`.
inline std::shared_ptr<persistence::Database> open_generated_shop(
    const std::filesystem::path& folder, const big_shop::ShopSize& size, Page& page, int width, int height)
{
    big_shop::ShopOptions options;
    options.size = size;
    options.last_day = "2026-03-31";
    auto protector = std::make_shared<platform::MemorySecretProtector>();
    options.protector = protector;
    const big_shop::ShopFacts facts = big_shop::generate_shop(folder, options);
    auto database = std::make_shared<persistence::Database>(facts.database.string(), protector);
    std::ostringstream log;
    database->init_db(log);
    page.qor_database = database;
    page.window()->resize(width, height);
    page.window()->show();
    return database;
}

} // namespace qor::ui
