#pragma once

#include <filesystem>
#include <optional>
#include <string>

/// The photo a new product or telephone is saved with.
namespace qor::business {

/// Copies the picture at `picked` into `folder` (made when missing) under a new name, the extension kept
/// as picked, and returns the copy's path; nullopt when it is no sound JPEG or PNG picture within the
/// pixel limit or cannot be copied, so the item is saved without a photo. The copy is the file's own
/// bytes, written atomically. Throws nothing. Any thread.
[[nodiscard]] std::optional<std::string> store_stock_photo(
    const std::string& picked, const std::filesystem::path& folder) noexcept;

} // namespace qor::business
