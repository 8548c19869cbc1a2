#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/persistence/session.hpp"
#include "core/support/errors.hpp"
#include "core/support/time.hpp"

/// The photos of a repair: up to four validated images per repair, copied into a managed folder and
/// recorded in four numbered slots of `equipo_fotos`, with the repair's primary image kept in step.
namespace qor::business {

/// Live photos allowed per repair; also the number of slots (positions 0 to 3).
inline constexpr int MAX_EQUIPMENT_PHOTOS = 4;

/// The accepted formats by content, with the extension their copies are stored under.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> SUPPORTED_IMAGE_FORMATS { {
    { "JPEG", ".jpg" },
    { "PNG", ".png" },
    { "WEBP", ".webp" },
} };

/// The gallery's refusal; its message is the sentence the screens show unchanged.
class GalleryError : public ValueError
{
public:
    using ValueError::ValueError;
};

/// A repair already holds MAX_EQUIPMENT_PHOTOS live photos.
class GalleryLimitError : public GalleryError
{
public:
    using GalleryError::GalleryError;
};

/// A photo as the gallery hands it out. The legacy entry stands for a repair's primary image set by other
/// means when it has no gallery photo: id "legacy:" + the repair id, position 0.
struct GalleryPhoto
{
    std::string id;
    std::string equipment_id;
    std::string path;
    std::int64_t position = 0;
    bool is_legacy = false;

    bool operator==(const GalleryPhoto&) const = default;
};

/// A photo file above imaging::MAX_IMAGE_FILE_BYTES, refused before it is read.
inline constexpr std::string_view MSG_PHOTO_TOO_LARGE =
    "La foto pesa más de 64 MiB y no se puede agregar. Elija una foto más liviana o redúzcala antes de "
    "agregarla.";

/// Checks a chosen file by its content and returns the stored extension (".jpg", ".png", ".webp").
/// GalleryError "La imagen seleccionada no existe." (not a regular file), MSG_PHOTO_TOO_LARGE (a file
/// above 64 MiB), "El archivo seleccionado no es una imagen válida." (unreadable, unknown or damaged),
/// "Usa una imagen JPEG, PNG o WebP." (another image format).
[[nodiscard]] std::string validate_image(const std::filesystem::path& path);

/// Adds and removes repair photos. Holds only its settings; every call opens its own session and closes
/// it before returning. Stamps it writes itself are the computer's local time.
class EquipmentGalleryService
{
public:
    /// `managed_root` empty: the data directory's "Images/equipment". The folder is made absolute with
    /// links resolved and created at once.
    explicit EquipmentGalleryService(persistence::SessionFactory session_factory,
        const std::filesystem::path& managed_root = {},
        const Clock& clock = SystemClock::instance());

    [[nodiscard]] const std::filesystem::path& managed_root() const noexcept
    {
        return m_root;
    }

    /// The repair's live photos with a path, by position; with none, and `include_legacy`, the legacy
    /// entry when the repair (deleted or not) has a primary image.
    [[nodiscard]] std::vector<GalleryPhoto> list(const std::string& equipment_id, bool include_legacy = true);

    /// Validates the file, copies it (bytes and times) into the repair's folder as "<photo id><ext>" and
    /// records it in the lowest free slot, reviving the deleted row of that slot when there is one. The
    /// repair's folder is its id for a lower-case canonical UUID, else "id-" and the id's SHA-256 in hex,
    /// so any repair id holds photos and none leads out of the managed folder. The first photo of a
    /// repair without primary image becomes it. On a failure after validation nothing stays: the session
    /// is rolled back and the copy deleted. GalleryError "El equipo ya no está disponible." (missing or
    /// deleted repair), GalleryLimitError
    /// "Cada equipo admite un máximo de 4 fotos."; file and database errors pass unchanged.
    GalleryPhoto add(const std::string& equipment_id, const std::filesystem::path& source_path);

    /// `add` for each path in order; the first failure stops and is raised, earlier photos stay.
    std::vector<GalleryPhoto> add_many(
        const std::string& equipment_id, const std::vector<std::filesystem::path>& source_paths);

    /// Soft-deletes a photo, moves the repair's primary image to the lowest remaining live photo (or
    /// clears it) and then deletes the file when it lies inside the managed folder. Unknown or removed
    /// ids: nothing. GalleryError "Importa una foto heredada antes de eliminarla." for a legacy id.
    void remove(const std::string& photo_id);

    /// True when `path`, with links resolved, is the managed folder or lies inside it (by whole path
    /// components, never by text prefix).
    [[nodiscard]] bool is_managed(const std::filesystem::path& path) const;

private:
    persistence::SessionFactory m_sessions;
    std::filesystem::path m_root;
    const Clock* m_clock;
};

} // namespace qor::business
