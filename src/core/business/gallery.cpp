#include "core/business/gallery.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "core/app/config.hpp"
#include "core/imaging/image_header.hpp"
#include "core/interop/sql_adapter.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::business {

namespace fs = std::filesystem;
using persistence::col;
using persistence::EquipoDB;
using persistence::EquipoFotoDB;
using persistence::Session;

namespace {

constexpr std::string_view LEGACY_PREFIX = "legacy:";

/// "~" and "~/..." become the home folder, as a shell would expand them.
fs::path expand_user(const fs::path& path)
{
    const std::string text = path.string();
    if (text == "~" || text.starts_with("~/")) {
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
            return fs::path(home) / text.substr(text.size() > 1 ? 2 : 1);
        }
    }
    return path;
}

/// Absolute, with every link of the existing part of the path resolved.
fs::path resolved(const fs::path& path)
{
    std::error_code error;
    fs::path absolute = fs::absolute(expand_user(path), error);
    if (error) {
        return path.lexically_normal();
    }
    fs::path real = fs::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal() : real;
}

/// Photo ids become file names only in canonical UUID form: nothing that came from a phone can then
/// point the copy anywhere else.
bool is_canonical_uuid(const std::string& id)
{
    const auto canonical = uuid::normalize(id);
    return canonical && *canonical == id;
}

/// The repair's folder name. Lower-case canonical UUIDs keep the folder their photos already live in;
/// any other id a phone may send ("rep-0001", upper case, "../x") becomes "id-" and the SHA-256 of its
/// bytes in hex: one fixed length, no separator, never "." or "..", and never the shape of a UUID.
std::string folder_name(const std::string& equipment_id)
{
    if (is_canonical_uuid(equipment_id)) {
        return equipment_id;
    }
    return "id-" + interop::adapter_detail::sha256_hex(equipment_id);
}

std::string_view extension_of(std::string_view format_name)
{
    for (const auto& [name, extension] : SUPPORTED_IMAGE_FORMATS) {
        if (name == format_name) {
            return extension;
        }
    }
    return {};
}

std::string_view format_name(imaging::ImageFormat format)
{
    switch (format) {
    case imaging::ImageFormat::Jpeg:
        return "JPEG";
    case imaging::ImageFormat::Png:
        return "PNG";
    case imaging::ImageFormat::WebP:
        return "WEBP";
    case imaging::ImageFormat::Gif:
        return "GIF";
    case imaging::ImageFormat::Bmp:
        return "BMP";
    case imaging::ImageFormat::Unknown:
        break;
    }
    return {};
}

/// Copies bytes, permissions and modification time; a file of that name is replaced.
void copy_with_metadata(const fs::path& source, const fs::path& destination)
{
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing);
    fs::last_write_time(destination, fs::last_write_time(source));
    fs::permissions(destination, fs::status(source).permissions());
}

void remove_quietly(const fs::path& path) noexcept
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

} // namespace

std::string validate_image(const fs::path& path)
{
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        throw GalleryError("La imagen seleccionada no existe.");
    }
    std::string name;
    try {
        const std::string bytes = imaging::read_image_file(path);
        const imaging::ImageFormat format = imaging::sniff_format(bytes);
        if (format == imaging::ImageFormat::Unknown) {
            throw imaging::ImageError(std::string(imaging::MSG_IMAGE_UNKNOWN));
        }
        imaging::verify_structure(bytes);
        name = std::string(format_name(format));
    } catch (const imaging::ImageTooLargeError& failure) {
        throw GalleryError(std::string(MSG_PHOTO_TOO_LARGE), failure.cause());
    } catch (const Error& failure) {
        throw GalleryError("El archivo seleccionado no es una imagen válida.", failure.what());
    } catch (const std::exception& failure) {
        throw GalleryError("El archivo seleccionado no es una imagen válida.", failure.what());
    }
    const std::string_view extension = extension_of(name);
    if (extension.empty()) {
        throw GalleryError("Usa una imagen JPEG, PNG o WebP.");
    }
    return std::string(extension);
}

EquipmentGalleryService::EquipmentGalleryService(
    persistence::SessionFactory session_factory, const fs::path& managed_root, const Clock& clock)
    : m_sessions(std::move(session_factory))
    , m_clock(&clock)
{
    const fs::path root =
        managed_root.empty() ? fs::path(config::get_user_data_path({ "Images", "equipment" })) : managed_root;
    fs::create_directories(expand_user(root));
    m_root = resolved(root);
}

std::vector<GalleryPhoto> EquipmentGalleryService::list(const std::string& equipment_id, bool include_legacy)
{
    Session session = m_sessions();
    const auto rows = session.query<EquipoFotoDB>()
                          .where(col("equipoId") == equipment_id)
                          .where(col("isDeleted") == false)
                          .order_by(col("position"))
                          .all();
    std::vector<GalleryPhoto> photos;
    for (const auto& row : rows) {
        if (!row->localPath.value_or("").empty()) {
            photos.push_back(GalleryPhoto { row->id, equipment_id, *row->localPath, row->position.value_or(0), false });
        }
    }
    if (include_legacy && photos.empty()) {
        const auto repair = session.get<EquipoDB>(equipment_id);
        if (repair && !repair->localImagePath.value_or("").empty()) {
            photos.push_back(GalleryPhoto {
                std::string(LEGACY_PREFIX) + equipment_id, equipment_id, *repair->localImagePath, 0, true });
        }
    }
    session.close();
    return photos;
}

GalleryPhoto EquipmentGalleryService::add(const std::string& equipment_id, const fs::path& source_path)
{
    const fs::path source = resolved(source_path);
    const std::string extension = validate_image(source);

    Session session = m_sessions();
    std::optional<fs::path> destination;
    try {
        const auto repair = session.get<EquipoDB>(equipment_id);
        if (!repair || repair->isDeleted.value_or(false)) {
            throw GalleryError("El equipo ya no está disponible.");
        }
        const auto live = session.query<EquipoFotoDB>()
                              .where(col("equipoId") == equipment_id)
                              .where(col("isDeleted") == false)
                              .order_by(col("position"))
                              .all();
        if (live.size() >= static_cast<std::size_t>(MAX_EQUIPMENT_PHOTOS)) {
            throw GalleryLimitError("Cada equipo admite un máximo de 4 fotos.");
        }
        std::int64_t slot = 0;
        while (std::any_of(live.begin(), live.end(), [slot](const auto& row) { return row->position == slot; })) {
            ++slot;
        }
        auto row = session.query<EquipoFotoDB>()
                       .where(col("equipoId") == equipment_id)
                       .where(col("position") == slot)
                       .where(col("isDeleted") == true)
                       .first();
        const std::string photo_id = row ? row->id : uuid::uuid4();
        // A revived row whose id is no canonical UUID keeps its id; only its file gets a name of ours.
        const std::string file_stem = is_canonical_uuid(photo_id) ? photo_id : uuid::uuid4();

        const fs::path folder = m_root / folder_name(repair->id);
        fs::create_directories(folder);
        destination = folder / (file_stem + extension);
        copy_with_metadata(source, *destination);

        const DateTime now = m_clock->local_now();
        if (!row) {
            EquipoFotoDB fresh;
            fresh.id = photo_id;
            fresh.equipoId = equipment_id;
            fresh.position = slot;
            fresh.createdAt = now;
            fresh.revision = 1;
            row = session.add(std::move(fresh));
        }
        row->localPath = destination->string();
        row->updatedAt = now;
        row->deletedAt.reset();
        row->isDeleted = false;
        if (repair->localImagePath.value_or("").empty()) {
            repair->localImagePath = destination->string();
        }
        session.commit();
        session.close();
        return GalleryPhoto { photo_id, equipment_id, destination->string(), slot, false };
    } catch (...) {
        session.rollback();
        session.close();
        if (destination) {
            remove_quietly(*destination);
        }
        throw;
    }
}

std::vector<GalleryPhoto> EquipmentGalleryService::add_many(
    const std::string& equipment_id, const std::vector<fs::path>& source_paths)
{
    std::vector<GalleryPhoto> added;
    added.reserve(source_paths.size());
    for (const auto& path : source_paths) {
        added.push_back(add(equipment_id, path));
    }
    return added;
}

void EquipmentGalleryService::remove(const std::string& photo_id)
{
    if (photo_id.starts_with(LEGACY_PREFIX)) {
        throw GalleryError("Importa una foto heredada antes de eliminarla.");
    }
    fs::path file;
    {
        Session session = m_sessions();
        try {
            const auto row = session.get<EquipoFotoDB>(photo_id);
            if (!row || row->isDeleted.value_or(false)) {
                session.close();
                return;
            }
            const std::string stored_path = row->localPath.value_or("");
            file = stored_path.empty() ? fs::path() : resolved(stored_path);
            const auto repair = session.get<EquipoDB>(row->equipoId.value_or(""));
            row->isDeleted = true;
            row->deletedAt = m_clock->local_now();
            if (repair && repair->localImagePath && *repair->localImagePath == stored_path) {
                const auto replacement = session.query<EquipoFotoDB>()
                                             .where(col("equipoId") == repair->id)
                                             .where(col("isDeleted") == false)
                                             .where(col("id") != photo_id)
                                             .order_by(col("position"))
                                             .first();
                if (replacement) {
                    repair->localImagePath = replacement->localPath;
                } else {
                    repair->localImagePath.reset();
                }
            }
            session.commit();
            session.close();
        } catch (...) {
            session.rollback();
            session.close();
            throw;
        }
    }
    if (!file.empty() && is_managed(file)) {
        std::error_code error;
        fs::remove(file, error);
        if (error && error != std::errc::no_such_file_or_directory) {
            throw OSError("No se pudo eliminar la foto: " + file.string(), error.value(), error.message());
        }
    }
}

bool EquipmentGalleryService::is_managed(const fs::path& path) const
{
    const fs::path candidate = resolved(path);
    auto root_part = m_root.begin();
    auto part = candidate.begin();
    for (; root_part != m_root.end(); ++root_part, ++part) {
        if (root_part->empty() && std::next(root_part) == m_root.end()) {
            return true; // a trailing separator of the root
        }
        if (part == candidate.end() || *part != *root_part) {
            return false;
        }
    }
    return true;
}

} // namespace qor::business
