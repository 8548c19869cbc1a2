/*
 * Answers preference lookups from a store, a fixed mapping or nothing, trying them in that order;
 * the mapping is held as shared const data, so copies of a source see the same values.
 */
#include "core/hardware/preference_source.hpp"

#include "core/preferences/store.hpp"

namespace qor::hardware {

PreferenceSource::PreferenceSource() = default;

PreferenceSource::PreferenceSource(std::shared_ptr<const preferences::PreferenceStore> store)
    : m_store(std::move(store))
{
}

PreferenceSource::PreferenceSource(json::Object mapping)
    : m_mapping(std::make_shared<const json::Object>(std::move(mapping)))
{
}

json::Value PreferenceSource::get(std::string_view key, const json::Value& fallback) const
{
    if (m_store) {
        return m_store->get(key, fallback);
    }
    if (m_mapping) {
        const auto found = m_mapping->find(key);
        return found != m_mapping->end() ? found->second : fallback;
    }
    return fallback;
}

bool PreferenceSource::has(std::string_view key) const
{
    if (m_store) {
        // Asks whether the key is a known preference, not whether a value was saved for it, since
        // the store answers for known keys.
        return preferences::find_preference(key) != nullptr;
    }
    return m_mapping && m_mapping->find(key) != m_mapping->end();
}

} // namespace qor::hardware
