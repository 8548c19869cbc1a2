#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Where the program finds its read-only resources, keeps its per-user files and its database.
/// Every call reads the environment and the file system afresh; nothing is cached.
namespace qor::config {

inline constexpr std::string_view APP_DATA_DIR_NAME = "QOR Rarorive";
inline constexpr std::string_view DB_NAME = "qor_local.db";
/// Development override of the data directory (ignored by an installed build).
inline constexpr std::string_view DATA_DIR_VARIABLE = "QOR_RARORIVE_DATA_DIR";

/// True for an installed build, false for a development run from the source tree.
[[nodiscard]] bool is_packaged_app();

/// The first existing candidate among: project root + parts, executable folder + parts (installed build
/// only), the parts made absolute against the working directory; else the project-root candidate.
/// Throws ValueError without parts.
[[nodiscard]] std::string get_resource_path(const std::vector<std::string>& parts);

/// The data directory, created with its parents. Installed build: $XDG_DATA_HOME (else
/// ~/.local/share) + "QOR Rarorive". Development run: $QOR_RARORIVE_DATA_DIR ("~" expanded, made
/// absolute), else the project root. Throws OSError when it cannot be created.
[[nodiscard]] std::string get_app_data_dir();

/// The data directory joined with the parts. Creates the folder the path names, or, when the last part
/// has a file extension, the folder it lies in. The file itself is never created.
[[nodiscard]] std::string get_user_data_path(const std::vector<std::string>& parts = {});

/// The database file in the data directory. An installed build that finds nothing there copies the first
/// older database found beside the executable or in its parent folder (through a temporary name, so a
/// failed copy never looks like a database).
[[nodiscard]] std::string get_db_path();

/// "sqlite:///" followed by the database path, unchanged.
[[nodiscard]] std::string get_database_url();

/// True when the last path component has an extension: a dot preceded, within the component, by at
/// least one character other than a dot.
[[nodiscard]] bool has_file_extension(std::string_view path);

/// Joins paths like the platform does: an absolute part replaces everything before it.
[[nodiscard]] std::string join_path(std::string base, const std::vector<std::string>& parts);

/// Folder of the running executable.
[[nodiscard]] std::string executable_dir();
/// Folder that holds the program's own files (source root in development).
[[nodiscard]] std::string project_root();

/// Test seam: force the installed/development decision (nullopt restores the build's marker).
void set_packaged_override(std::optional<bool> packaged);
/// Test seam: replace the executable folder (empty restores the real one).
void set_executable_dir_override(std::string folder);

} // namespace qor::config
