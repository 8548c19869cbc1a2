/*
 * Checks what startup does to Qt's settings before the toolkit can read them, and how resource
 * paths are formed. One platform rule is tested directly, then through its effects on environment
 * variables and on command-line arguments: local display platforms stay, while remote ones and
 * plugin settings are removed. The environment tests change real process variables, so they set up
 * their values before calling the hardening function and read them back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/app/config.hpp"
#include "core/app/startup_environment.hpp"
#include "testing/temp_dir.hpp"

namespace {

using qor::startup::harden_toolkit_arguments;
using qor::startup::is_local_platform;
using qor::testing::ScopedEnv;

// Tells an unset variable (nullopt) from one set to empty text, and copies the value so that later
// changes to the environment cannot affect it.
std::optional<std::string> env(const char* name)
{
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

TEST(ToolkitEnvironment, KeepsLocalPlatformsOnly)
{
    struct Row
    {
        const char* setting;
        bool local;
    };
    // A semicolon separates fallback platforms, and one remote or empty entry rejects the whole
    // list: "xcb;vnc" and "xcb;" both fail. Text after a colon is options and does not affect the
    // answer. Matching is case-sensitive.
    for (const Row& row : { Row { "xcb", true },
             Row { "wayland", true },
             Row { "offscreen", true },
             Row { "wayland;xcb", true },
             Row { "offscreen:fontengine=freetype", true },
             Row { "vnc", false },
             Row { "vnc:size=800x600", false },
             Row { "webgl:port=8080", false },
             Row { "xcb;vnc", false },
             Row { "", false },
             Row { "xcb;", false },
             Row { "XCB", false } }) {
        EXPECT_EQ(is_local_platform(row.setting), row.local) << row.setting;
    }
}

TEST(ToolkitEnvironment, RemovesPluginPathsAndRemotePlatforms)
{
    struct Row
    {
        const char* name;
        const char* platform;
        bool platform_kept;
    };
    for (const Row& row :
        { Row { "Local", "offscreen", true }, Row { "Remote", "vnc", false }, Row { "Web", "webgl", false } }) {
        SCOPED_TRACE(row.name);
        // Declared inside the loop so that the variables are set afresh for each row; a previous
        // pass has already removed some of them.
        ScopedEnv plugins("QT_PLUGIN_PATH", "/tmp/elsewhere");
        ScopedEnv platform_plugins("QT_QPA_PLATFORM_PLUGIN_PATH", "/tmp/elsewhere/platforms");
        ScopedEnv generic("QT_QPA_GENERIC_PLUGINS", "evdevmouse");
        ScopedEnv platform("QT_QPA_PLATFORM", row.platform);
        // A control: hardening must leave variables that are not Qt's alone.
        ScopedEnv unrelated("QOR_RARORIVE_DATA_DIR", "/tmp/data");
        qor::startup::harden_toolkit_environment();
        EXPECT_EQ(env("QT_PLUGIN_PATH"), std::nullopt);
        EXPECT_EQ(env("QT_QPA_PLATFORM_PLUGIN_PATH"), std::nullopt);
        EXPECT_EQ(env("QT_QPA_GENERIC_PLUGINS"), std::nullopt);
        // A refused platform must end up unset, not set to empty text.
        EXPECT_EQ(env("QT_QPA_PLATFORM"), row.platform_kept ? std::optional<std::string>(row.platform) : std::nullopt);
        EXPECT_EQ(env("QOR_RARORIVE_DATA_DIR"), "/tmp/data");
    }
    // Nothing set: nothing to do, no error.
    ScopedEnv plugins("QT_PLUGIN_PATH", std::nullopt);
    EXPECT_NO_THROW(qor::startup::harden_toolkit_environment());
}

TEST(ToolkitArguments, DropsPluginOptionsAndRemotePlatforms)
{
    struct Row
    {
        const char* name;
        std::vector<std::string> given;
        std::vector<std::string> kept;
    };
    // A dropped option takes its value with it, so "-platform vnc x" leaves "x", and one or two
    // dashes count the same. An option at the end without a value is dropped too. The first
    // argument is the program name and is kept even when it reads "-plugin", along with the "a"
    // after it.
    const std::vector<Row> rows {
        { "Plain", { "qor", "--flag" }, { "qor", "--flag" } },
        { "LocalPlatform", { "qor", "-platform", "xcb" }, { "qor", "-platform", "xcb" } },
        { "RemotePlatform", { "qor", "-platform", "vnc", "x" }, { "qor", "x" } },
        { "DoubleDashRemotePlatform", { "qor", "--platform", "webgl:port=1" }, { "qor" } },
        { "PluginPath", { "qor", "-platformpluginpath", "/tmp/p", "y" }, { "qor", "y" } },
        { "Plugin", { "qor", "-plugin", "evdevtouch" }, { "qor" } },
        { "DanglingOption", { "qor", "-platform" }, { "qor" } },
        { "ProgramNameLooksLikeAnOption", { "-plugin", "a" }, { "-plugin", "a" } },
    };
    for (const Row& row : rows) {
        EXPECT_EQ(harden_toolkit_arguments(row.given), row.kept) << row.name;
    }
}

TEST(ResourcePath, EitherSeparatorGivesTheSamePath)
{
    EXPECT_EQ(qor::startup::resource_path("assets\\ventana.ico"), qor::startup::resource_path("assets/ventana.ico"));
    EXPECT_EQ(
        qor::startup::resource_path("assets/ventana.ico"), qor::config::get_resource_path({ "assets", "ventana.ico" }));
    // Both separators may be mixed in one path; the three parts must come out the same as when
    // given as a list.
    EXPECT_EQ(qor::startup::resource_path("assets\\i18n/es.json"),
        qor::config::get_resource_path({ "assets", "i18n", "es.json" }));
}

} // namespace
