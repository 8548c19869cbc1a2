/*
 * Maps the text name of a top-level record kind to its database class at compile time, so that
 * generic code can work on the right row type. The callable receives a typed null pointer that
 * serves only to carry the type and must not be dereferenced. Child kinds such as "saleItem" have
 * no entry here and end in the exception.
 */
#pragma once

#include <string>
#include <string_view>

#include "core/local_link/record_mapper.hpp"
#include "core/persistence/models/sql_models.hpp"

/// What the record mapper's files share.
namespace qor::local_link::record_mapper_internal {

/// Calls `f` with a null pointer to the record class of a top-level kind. Throws RecordMappingError for any
/// other kind.
template <class F> decltype(auto) with_kind(std::string_view kind, F&& f)
{
    // Every branch must return the same type from `f`, because `decltype(auto)` deduces a single
    // return type for the whole function. A lambda with mixed returns therefore has to spell out
    // its own.
    if (kind == "client") {
        return f(static_cast<persistence::ClienteDB*>(nullptr));
    }
    if (kind == "product") {
        return f(static_cast<persistence::ProductoDB*>(nullptr));
    }
    if (kind == "phone") {
        return f(static_cast<persistence::TelefonoDB*>(nullptr));
    }
    if (kind == "repair") {
        return f(static_cast<persistence::EquipoDB*>(nullptr));
    }
    if (kind == "reseller") {
        return f(static_cast<persistence::RevendedorDB*>(nullptr));
    }
    if (kind == "invoice") {
        return f(static_cast<persistence::FacturaDB*>(nullptr));
    }
    if (kind == "sale") {
        return f(static_cast<persistence::VentaDB*>(nullptr));
    }
    if (kind == "clientAccountMovement") {
        return f(static_cast<persistence::ClientAccountMovementDB*>(nullptr));
    }
    if (kind == "cashClosure") {
        return f(static_cast<persistence::CuadreDB*>(nullptr));
    }
    if (kind == "visualInspection") {
        return f(static_cast<persistence::VisualInspectionDB*>(nullptr));
    }
    throw RecordMappingError("Tipo de registro no compatible: " + std::string(kind));
}

} // namespace qor::local_link::record_mapper_internal
