#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/persistence/connection_settings.hpp"
#include "testing/temp_dir.hpp"

namespace qor::persistence::testing {
namespace {

std::int64_t pragma(Connection& connection, const std::string& name)
{
    return std::get<std::int64_t>(connection.rows("PRAGMA " + name).front().front());
}

// A pooled connection goes on to other work: whatever one job changed comes back as it was before the job,
// also when a setting was changed twice and when the job ends by an exception.
TEST(ConnectionSettings, EverySettingComesBackAsItWasBeforeTheJob)
{
    qor::testing::TempDir dir;
    Connection connection((dir.path() / "shop.db").string());
    connection.exec("PRAGMA cache_size = -3000");
    const std::int64_t temp_store = pragma(connection, "temp_store");
    try {
        ConnectionSettings settings(connection, "tras la prueba");
        settings.set("cache_size", "-65536");
        settings.set("temp_store", "MEMORY");
        settings.set("cache_size", "-131072");
        EXPECT_EQ(pragma(connection, "cache_size"), -131072);
        EXPECT_EQ(pragma(connection, "temp_store"), 2);
        throw std::runtime_error("el trabajo falla");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(pragma(connection, "cache_size"), -3000);
    EXPECT_EQ(pragma(connection, "temp_store"), temp_store);

    ConnectionSettings settings(connection, "tras la prueba");
    settings.set("cache_size", "-65536");
    settings.restore();
    connection.exec("PRAGMA cache_size = -4000");
    settings.restore(); // given back once: a later change of the connection's own stays
    EXPECT_EQ(pragma(connection, "cache_size"), -4000);
}

} // namespace
} // namespace qor::persistence::testing
