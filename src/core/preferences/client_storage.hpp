#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/json.hpp"
#include "core/support/time.hpp"

namespace qor::preferences {

/// The window's per-user key-value storage. Values keep their type (a boolean stays a boolean). The
/// window implements it; implementations are thread-safe.
class ClientStorage
{
public:
    virtual ~ClientStorage() = default;
    /// The value written under `key`, or nullopt when the key was never written (or removed).
    [[nodiscard]] virtual std::optional<json::Value> get(std::string_view key) const = 0;
    /// Stores the value. Throws OSError when it cannot be kept.
    virtual void set(std::string_view key, const json::Value& value) = 0;
    /// Stores several values at once; by default one `set` each, in order. Throws OSError when they
    /// cannot be kept.
    virtual void set_many(const std::vector<std::pair<std::string, json::Value>>& values);
    /// Forgets the key (nothing when absent). Throws OSError when it cannot be kept.
    virtual void remove(std::string_view key) = 0;
};

/// Sets aside a file that exists but could not be used, so the owner's data is never destroyed silently:
/// renames it "<name>.bad-<UTC time>" ("-1", "-2", ... after it when that name is taken) and logs a
/// warning naming the kept file. Returns the kept path, or nullopt when the file is gone. Throws OSError
/// when it cannot be renamed.
std::optional<std::filesystem::path> keep_unusable_file(const std::filesystem::path& file, const Clock& clock);

/// Client storage kept in one JSON object file, rewritten atomically on each change (`set_many`: one
/// write for all). A missing file starts empty; an unreadable or malformed one also starts empty, is
/// logged, and is kept by `keep_unusable_file` just before the first change replaces it. What is read
/// can always be written again: a lone surrogate escape reads as U+FFFD, and a non-finite number (NaN,
/// Infinity) counts as missing: a top-level key holding one is absent, a nested one reads as null.
class JsonFileClientStorage final : public ClientStorage
{
public:
    /// The file "client_storage.json" of the data directory.
    JsonFileClientStorage();
    explicit JsonFileClientStorage(std::filesystem::path file, const Clock& clock = SystemClock::instance());

    [[nodiscard]] static std::filesystem::path default_path();

    [[nodiscard]] std::optional<json::Value> get(std::string_view key) const override;
    void set(std::string_view key, const json::Value& value) override;
    void set_many(const std::vector<std::pair<std::string, json::Value>>& values) override;
    void remove(std::string_view key) override;

private:
    void write_locked() const;

    std::filesystem::path m_path;
    const Clock* m_clock;
    mutable std::mutex m_mutex;
    json::Object m_values;
    mutable bool m_file_unusable = false; // the file exists but could not be read: keep it before replacing it
};

} // namespace qor::preferences
