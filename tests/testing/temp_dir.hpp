#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qor::testing {

/// A fresh folder removed with everything in it when the object goes.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const noexcept
    {
        return m_path;
    }

private:
    std::filesystem::path m_path;
};

/// Sets (or unsets, with nullopt) an environment variable for the life of the object.
class ScopedEnv
{
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

/// A temporary data directory that the program's data paths point to for the life of the object
/// (development mode, QOR_RARORIVE_DATA_DIR set).
class TempDataDir
{
public:
    TempDataDir();
    ~TempDataDir();
    [[nodiscard]] const std::filesystem::path& path() const noexcept
    {
        return m_dir.path();
    }

private:
    TempDir m_dir;
    ScopedEnv m_env;
};

} // namespace qor::testing
