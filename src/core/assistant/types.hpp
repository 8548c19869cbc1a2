#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/assistant/periods.hpp"
#include "core/support/time.hpp"

namespace qor::assistant {

/// One labelled figure of an answer.
struct Metric
{
    std::string label;
    /// Display text: counts as decimals, money already formatted with the currency.
    std::string value;
    bool emphasis = false;
    /// Signed percentage against the previous period; absent when that period had no income.
    std::optional<double> trend;

    friend bool operator==(const Metric&, const Metric&) = default;
};

/// One customer as the assistant sees it.
struct ClientCandidate
{
    std::string client_id;
    std::string name;
    /// As stored, not normalised; may be empty.
    std::string phone;
    /// What the customer owes in major units; never negative.
    double debt = 0.0;
    std::string currency_symbol = "$";

    friend bool operator==(const ClientCandidate&, const ClientCandidate&) = default;
};

/// A reminder waiting for a person to confirm it before the chat service is opened.
struct WhatsAppDraft
{
    std::string draft_id;
    std::string client_id;
    std::string client_name;
    std::string phone;
    std::string message;
    DateTime created_at;
    bool requires_confirmation = true;

    friend bool operator==(const WhatsAppDraft&, const WhatsAppDraft&) = default;
};

/// One answer of the assistant.
struct AssistantResponse
{
    /// "text", "metrics", "comparison", "client", "clients", "disambiguation", "whatsapp_draft" or "report".
    std::string kind;
    std::string title;
    std::string message;
    std::vector<Metric> metrics;
    std::vector<ClientCandidate> candidates;
    std::optional<WhatsAppDraft> draft;
    /// "financial" or "collections" for a report answer.
    std::optional<std::string> report_kind;
    /// The question as typed, trimmed, where a later action needs it.
    std::string context_query;
    /// "calm", "happy", "focused" or "warning".
    std::string emotion = "calm";

    friend bool operator==(const AssistantResponse&, const AssistantResponse&) = default;
};

/// The money figures of one period.
struct FinancialSnapshot
{
    double sales_income = 0.0;
    double sales_cost = 0.0;
    double repair_income = 0.0;
    std::int64_t sales_count = 0;
    std::int64_t repair_count = 0;

    [[nodiscard]] double total_income() const noexcept
    {
        return sales_income + repair_income;
    }
    [[nodiscard]] double profit() const noexcept
    {
        return total_income() - sales_cost;
    }

    friend bool operator==(const FinancialSnapshot&, const FinancialSnapshot&) = default;
};

struct StockSnapshot
{
    std::int64_t product_count;
    std::int64_t phone_count;
    std::int64_t low_stock_count;
    double retail_value;

    friend bool operator==(const StockSnapshot&, const StockSnapshot&) = default;
};

struct WorkshopSnapshot
{
    /// Open jobs, those ready for pickup included.
    std::int64_t in_progress;
    std::int64_t ready;
    double pending_amount;

    friend bool operator==(const WorkshopSnapshot&, const WorkshopSnapshot&) = default;
};

struct WarrantySnapshot
{
    std::int64_t active;
    /// Running warranties that end within the next days; each also counts in `active`.
    std::int64_t expiring_soon;

    friend bool operator==(const WarrantySnapshot&, const WarrantySnapshot&) = default;
};

} // namespace qor::assistant
