#pragma once

#include <string_view>

namespace qor {

/// The program's version, three numbers joined by dots.
inline constexpr std::string_view APP_VERSION = "26.4.11";
/// The four-part version of the executable.
inline constexpr std::string_view FILE_VERSION = "26.4.11.0";
inline constexpr std::string_view PRODUCT_NAME = "QOR Rarorive";
inline constexpr std::string_view FILE_DESCRIPTION = "QOR Rarorive - Companion local para Windows";

} // namespace qor
