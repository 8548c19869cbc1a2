#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assistant/periods.hpp"
#include "core/assistant/types.hpp"
#include "core/support/json.hpp"
#include "core/support/time.hpp"

namespace qor::preferences {
class PreferenceStore;
}

namespace qor::assistant {

class SqlBusinessRepository;

/// What the assistant reads of the shop. `SqlBusinessRepository` is the real one; tests give fixed
/// figures. Every call may run on several threads at once.
class BusinessFigures
{
public:
    virtual ~BusinessFigures() = default;

    /// False for a source that cannot leave repairs out of its figures: the engine then asks it with
    /// repairs included (its own default) instead of retrying after an error.
    [[nodiscard]] virtual bool takes_include_repairs() const
    {
        return true;
    }
    [[nodiscard]] virtual FinancialSnapshot financial(const PeriodWindow& period, bool include_repairs) const = 0;
    [[nodiscard]] virtual StockSnapshot stock() const = 0;
    [[nodiscard]] virtual WorkshopSnapshot workshop() const = 0;
    [[nodiscard]] virtual WarrantySnapshot warranties(std::chrono::sys_days today) const = 0;
    [[nodiscard]] virtual std::vector<ClientCandidate> find_clients(
        std::string_view query, const std::string& currency_symbol, bool include_repairs) const = 0;
    [[nodiscard]] virtual std::vector<ClientCandidate> debtors(
        const std::string& currency_symbol, bool include_repairs) const = 0;
    [[nodiscard]] virtual std::optional<ClientCandidate> client(
        const std::string& client_id, const std::string& currency_symbol, bool include_repairs) const = 0;
};

/// Where the engine reads its settings: the page's preference store, a plain mapping (tests, reports
/// without a store), or nothing (built-in fallbacks, every module shown).
class AssistantPreferences
{
public:
    AssistantPreferences() = default;
    /// The store must outlive the engine.
    AssistantPreferences(const preferences::PreferenceStore* store); // NOLINT(google-explicit-constructor)
    AssistantPreferences(json::Object mapping); // NOLINT(google-explicit-constructor)

    /// The held value, or `fallback` when there is no source or it lacks the key.
    [[nodiscard]] json::Value get(std::string_view key, const json::Value& fallback) const;
    /// Every current value: the store's snapshot, the mapping itself, or an empty mapping.
    [[nodiscard]] json::Object values() const;

private:
    const preferences::PreferenceStore* m_store = nullptr;
    std::optional<json::Object> m_mapping;
};

/// The offline assistant: answers one typed question with the shop's own figures, in the language of
/// the preferences. Reads only; keeps nothing between questions, so one engine serves several worker
/// threads at once. Errors of the figures source and the preferences reach the caller.
class LocalAssistantEngine
{
public:
    using NowProvider = std::function<DateTime()>;

    /// No `now_provider`: the local clock.
    explicit LocalAssistantEngine(std::shared_ptr<const BusinessFigures> repository,
        AssistantPreferences preferences = {},
        NowProvider now_provider = {});

    /// Always an answer. `selected_client_id` (not empty) asks about that customer, the question then only
    /// choosing between the account and a reminder draft.
    [[nodiscard]] AssistantResponse respond(
        std::string_view query, const std::optional<std::string>& selected_client_id = std::nullopt) const;

    /// The hidden-module notice in a language; the short Spanish sentence for an unknown code.
    [[nodiscard]] static std::string adaptive_notice(std::string_view language);
    /// The customer name found in a folded question, or "".
    [[nodiscard]] static std::string client_name(std::string_view folded);

private:
    std::shared_ptr<const BusinessFigures> m_repository;
    AssistantPreferences m_preferences;
    NowProvider m_now;
};

/// Figures of the real shop database through the repository's session factory.
[[nodiscard]] std::shared_ptr<const BusinessFigures> sql_business_figures(
    std::shared_ptr<const SqlBusinessRepository> repository);

} // namespace qor::assistant
