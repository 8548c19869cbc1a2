#pragma once

// Shared by the snapshot adapter's modules, not part of its interface.

#include <string>
#include <string_view>

#include "core/app/logging_config.hpp"
#include "core/persistence/models/sql_models.hpp"

namespace qor::interop::adapter_detail {

/// The log of both the export and the restore.
logging::Logger& logger();

template <class T> const std::string& table_name()
{
    return persistence::table_of<T>().name;
}

template <class T> const std::string& column(std::string_view attribute)
{
    return persistence::table_of<T>().require(attribute).column;
}

} // namespace qor::interop::adapter_detail
