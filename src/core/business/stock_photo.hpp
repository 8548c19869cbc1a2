#pragma once

#include <filesystem>
#include <optional>
#include <string>

/// The photo a new product or telephone is saved with.
namespace qor::business {

/// Checks a picked photo before the dialog keeps it: the repair gallery's rules (`validate_image`: a
/// regular file of at most 64 MiB holding a sound JPEG, PNG or WebP, whatever its name says), and a size
/// that can be shown: screens decode a photo already shrunk to the size shown, which a JPEG decoder does
/// down to an eighth of each side and the others do not, so the picture decoded must stay within
/// imaging::MAX_IMAGE_PIXELS. A 48-megapixel camera JPEG passes. Throws GalleryError with the sentence
/// the owner reads. Any thread.
void check_stock_photo(const std::filesystem::path& picked);

/// Copies the picked file into `folder` (made when missing) under a new name, the extension kept as
/// picked, and returns the copy's path: the file's own bytes, written atomically, whatever its size or
/// format (the dialog checked it when it was picked). nullopt when it cannot be copied (it has gone
/// since), so the item is saved without a photo. Throws nothing. Any thread.
[[nodiscard]] std::optional<std::string> store_stock_photo(
    const std::string& picked, const std::filesystem::path& folder) noexcept;

} // namespace qor::business
