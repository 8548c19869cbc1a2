#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "testing/temp_dir.hpp"

namespace qor::persistence::testing {

/// A fresh database file brought to the current schema, with the test protector for protected fields.
class DbTest : public ::testing::Test
{
protected:
    DbTest()
        : db(std::make_unique<Database>(
            (dir.path() / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>()))
    {
        std::ostringstream out;
        db->init_db(out);
    }

    Session session()
    {
        return db->SessionLocal();
    }

    /// One value read with raw SQL, bypassing the layer.
    Value raw(const std::string& sql, const std::vector<Value>& params = {})
    {
        Connection c(db->path());
        auto rows = c.rows(sql, params);
        return rows.empty() ? Value() : rows.front().front();
    }

    qor::testing::TempDir dir;
    std::unique_ptr<Database> db;
};

inline std::string text(const Value& v)
{
    return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::string("<not text>");
}

} // namespace qor::persistence::testing
