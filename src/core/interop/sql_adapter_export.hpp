#pragma once

// What the export writes that the count before it relies on.

#include <cstdint>

namespace qor::interop::adapter_detail {

/// Keys each export section writes into every record besides "id" and the change metadata: the count made
/// before the export (`counted_export`) relies on them.
constexpr std::int64_t CLIENT_KEYS = 4;
constexpr std::int64_t PRODUCT_KEYS = 11;
constexpr std::int64_t PHONE_KEYS = 15;
constexpr std::int64_t REPAIR_KEYS = 20;
constexpr std::int64_t RESELLER_KEYS = 10;
constexpr std::int64_t SALE_KEYS = 8;
constexpr std::int64_t SALE_ITEM_KEYS = 8;
constexpr std::int64_t INVOICE_KEYS = 12;
constexpr std::int64_t ACCOUNT_MOVEMENT_KEYS = 7;
constexpr std::int64_t CASH_CLOSURE_KEYS = 19;
constexpr std::int64_t CASH_CLOSURE_MOVEMENT_KEYS = 8;
constexpr std::int64_t INSPECTION_KEYS = 8;
constexpr std::int64_t CAPTURE_KEYS = 13;
constexpr std::int64_t MARKER_KEYS = 8;

} // namespace qor::interop::adapter_detail
