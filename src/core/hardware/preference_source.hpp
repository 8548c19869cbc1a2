#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/support/json.hpp"

namespace qor::preferences {
class PreferenceStore;
}

/// Printing: the ESC/POS documents, label profiles, the logo and the raw jobs.
namespace qor::hardware {

/// Where the printing service looks preferences up: the persistent store, a plain snapshot mapping
/// (possibly with unsaved values laid over it) or nothing at all (every lookup gives its default).
class PreferenceSource
{
public:
    /// No source: `get` returns the default, `has` is false.
    PreferenceSource();
    /// The persistent store: holds every known key.
    explicit PreferenceSource(std::shared_ptr<const preferences::PreferenceStore> store);
    /// A key-to-value mapping.
    explicit PreferenceSource(json::Object mapping);

    /// The value under `key`, or `fallback` when the source does not hold it.
    [[nodiscard]] json::Value get(std::string_view key, const json::Value& fallback = nullptr) const;
    /// True when the source holds `key` (even with a null value).
    [[nodiscard]] bool has(std::string_view key) const;

private:
    std::shared_ptr<const preferences::PreferenceStore> m_store;
    std::shared_ptr<const json::Object> m_mapping;
};

} // namespace qor::hardware
