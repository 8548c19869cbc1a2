#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "core/support/atomic_file.hpp"
#include "testing/temp_dir.hpp"

namespace qor::preferences {

/// A fresh data directory and the preference file's place in it.
class SettingsFileTest : public ::testing::Test
{
protected:
    [[nodiscard]] std::filesystem::path settings_path() const
    {
        return m_data.path() / "preferences" / "settings.json";
    }

    void write_settings(std::string_view text) const
    {
        std::filesystem::create_directories(settings_path().parent_path());
        atomic_write(settings_path(), text);
    }

    testing::TempDataDir m_data;
};

} // namespace qor::preferences
