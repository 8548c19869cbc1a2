// Pictures of the snapshot adapter: archive names on export, staging into the Images folder on restore.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <openssl/evp.h>

#include "core/interop/sql_adapter.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/bytes.hpp"
#include "core/support/random.hpp"
#include "core/support/text.hpp"

namespace qor::interop::adapter_detail {
namespace {

namespace fs = std::filesystem;

/// Archive names stay well under the 255 bytes an archive entry and a file name may have, leaving room
/// for the "<12 hex>_" that staging may put in front.
constexpr std::size_t MAX_ARCHIVE_NAME_BYTES = 240;
/// An extension longer than this is no extension worth keeping when a name is cut.
constexpr std::size_t MAX_KEPT_EXTENSION_BYTES = 16;
constexpr std::size_t DIGEST_PREFIX = 12;
constexpr std::size_t MAX_FILE_NAME_BYTES = 255;

/// The longest prefix of `text` of at most `limit` bytes that ends at a character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
        --end;
    }
    return text.substr(0, end);
}

bool regular_file_at(const fs::path& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool anything_at(const fs::path& path)
{
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    return !error && status.type() != fs::file_type::not_found;
}

/// Writes `bytes` under `destination` through a short temporary name in the same folder: complete or
/// absent, never over an existing file.
void write_new_file(const fs::path& destination, std::string_view bytes)
{
    const fs::path temporary = destination.parent_path() / ("." + hex_encode(random_bytes(8)) + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw os_error(errno, temporary.string());
    }
    const auto fail = [&](int error_number) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw os_error(error_number, destination.string());
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        fail(errno);
    }
    if (::close(fd) != 0) {
        const int error_number = errno;
        ::unlink(temporary.c_str());
        throw os_error(error_number, destination.string());
    }
    // link() refuses an existing destination, so a file that appeared meanwhile is never replaced.
    if (::link(temporary.c_str(), destination.c_str()) != 0) {
        const int error_number = errno;
        ::unlink(temporary.c_str());
        throw os_error(error_number, destination.string());
    }
    ::unlink(temporary.c_str());
}

} // namespace

std::string base_name(std::string_view path)
{
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0])) != 0) {
        text.erase(0, 2);
    }
    std::string last;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = std::min(text.find('/', start), text.size());
        if (slash > start) {
            last = text.substr(start, slash - start);
        }
        start = slash + 1;
    }
    return last;
}

std::string safe_file_name(std::string_view path)
{
    const std::string name = base_name(path);
    std::string out;
    if (!text::is_valid_utf8(name)) {
        for (const char c : name) {
            const auto byte = static_cast<unsigned char>(c);
            out.push_back(std::isalnum(byte) != 0 || c == '.' || c == '-' ? c : '_');
        }
        return out;
    }
    for (const char32_t c : text::to_utf32(name)) {
        if (text::is_alnum(c) || c == U'.' || c == U'_' || c == U'-') {
            text::append_utf8(out, c);
        } else {
            out.push_back('_');
        }
    }
    return out;
}

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw RuntimeError("SHA-256 no disponible");
    }
    return hex_encode(digest, length);
}

std::string archive_image_name(std::string_view prefix, std::string_view digest_hex, std::string_view path)
{
    const std::string short_digest(digest_hex.substr(0, DIGEST_PREFIX));
    std::string safe = safe_file_name(path);
    // A picture restored from an earlier snapshot is named "<prefix>_<digest>_<name>"; the same bytes
    // keep the same digest, so what follows it is the original name.
    const std::string marker = "_" + short_digest + "_";
    if (const auto at = safe.find(marker); at != std::string::npos && at + marker.size() < safe.size()) {
        safe.erase(0, at + marker.size());
    }
    std::string head = std::string(prefix) + "_" + short_digest + "_";
    std::string name = head + safe;
    if (name.size() <= MAX_ARCHIVE_NAME_BYTES) {
        return name;
    }
    std::string_view stem = safe;
    std::string_view extension;
    if (const auto dot = safe.rfind('.');
        dot != std::string::npos && dot > 0 && safe.size() - dot <= MAX_KEPT_EXTENSION_BYTES) {
        stem = std::string_view(safe).substr(0, dot);
        extension = std::string_view(safe).substr(dot);
    }
    if (head.size() + extension.size() >= MAX_ARCHIVE_NAME_BYTES) {
        return std::string(cut_utf8(name, MAX_ARCHIVE_NAME_BYTES));
    }
    const std::size_t room = MAX_ARCHIVE_NAME_BYTES - head.size() - extension.size();
    return head + std::string(cut_utf8(stem, room)) + std::string(extension);
}

StagedImages stage_images(const Images& images, const fs::path& folder)
{
    StagedImages staged;
    try {
        fs::create_directories(folder);
        for (const auto& [archive_name, bytes] : images) {
            const std::string entry = base_name(archive_name);
            const std::string digest = sha256_hex(bytes);
            // The entry name, else "<12 hex>_<entry>", else the full digest with the entry's extension:
            // a name held by other bytes, a folder or anything else is never touched.
            std::vector<std::string> candidates { entry };
            if (DIGEST_PREFIX + 1 + entry.size() <= MAX_FILE_NAME_BYTES) {
                candidates.push_back(digest.substr(0, DIGEST_PREFIX) + "_" + entry);
            }
            const auto dot = entry.rfind('.');
            const bool has_extension =
                dot != std::string::npos && dot > 0 && entry.size() - dot <= MAX_KEPT_EXTENSION_BYTES;
            candidates.push_back(digest + (has_extension ? entry.substr(dot) : std::string()));
            std::optional<std::string> chosen;
            for (const std::string& candidate : candidates) {
                const fs::path destination = folder / candidate;
                if (!anything_at(destination)) {
                    write_new_file(destination, bytes);
                    staged.created.push_back(destination);
                    chosen = candidate;
                    break;
                }
                if (regular_file_at(destination) && sha256_hex(read_file(destination)) == digest) {
                    chosen = candidate;
                    break;
                }
            }
            if (!chosen) {
                throw FileExistsError("No se pudo guardar la imagen " + entry, EEXIST);
            }
            staged.names.insert_or_assign(entry, *chosen);
        }
    } catch (...) {
        for (const auto& path : staged.created) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
        throw;
    }
    return staged;
}

namespace {

/// The name a picture's name stands for in the images folder, and whether stage_images put it there.
std::pair<std::string, bool> staged_name(
    std::string_view name, const std::map<std::string, std::string, std::less<>>& mapping)
{
    std::string base = base_name(name);
    if (const auto found = mapping.find(base); found != mapping.end()) {
        return { found->second, true };
    }
    return { std::move(base), false };
}

std::string resolve(std::string_view name, const std::map<std::string, std::string, std::less<>>& mapping)
{
    return staged_name(name, mapping).first;
}

/// A picture's name as its staged name; a name that stays as it is keeps its text.
void rename_image(json::Value& name, const std::map<std::string, std::string, std::less<>>& mapping)
{
    std::string staged = resolve(name.as_string(), mapping);
    if (staged != name.as_string()) {
        name = json::Value(std::move(staged));
    }
}

} // namespace

void rewrite_image_names(json::Value& value, const std::map<std::string, std::string, std::less<>>& mapping)
{
    // Every member of every record passes here: keys are told apart by their length before their text, and
    // only objects and lists are entered.
    using namespace std::string_view_literals;
    if (value.is_object()) {
        for (auto& [key, child] : value.as_object()) {
            const std::string_view name = key;
            if (name == "imageFilename"sv && child.is_string()) {
                rename_image(child, mapping);
            } else if ((name == "imageFilenames"sv || name == "images"sv) && child.is_array()) {
                for (json::Value& item : child.as_array()) {
                    if (item.is_string()) {
                        rename_image(item, mapping);
                    }
                }
            } else if (child.is_object() || child.is_array()) {
                rewrite_image_names(child, mapping);
            }
        }
    } else if (value.is_array()) {
        for (json::Value& item : value.as_array()) {
            if (item.is_object() || item.is_array()) {
                rewrite_image_names(item, mapping);
            }
        }
    }
}

std::optional<std::string> image_path(const json::Value& record,
    const std::map<std::string, std::string, std::less<>>& mapping,
    const fs::path& folder,
    std::size_t index)
{
    const json::Value* candidates = nullptr;
    for (const std::string_view key : { std::string_view("imageFilenames"), std::string_view("images") }) {
        const json::Value* found = record.find(key);
        if (found != nullptr && found->truthy()) {
            candidates = found;
            break;
        }
    }
    const std::string* given = nullptr;
    if (candidates != nullptr && candidates->is_array() && candidates->size() > index
        && candidates->at(index).is_string()) {
        given = &candidates->at(index).as_string();
    } else if (index == 0) {
        const json::Value* single = record.find("imageFilename");
        if (single != nullptr && single->is_string()) {
            given = &single->as_string();
        }
    }
    if (given == nullptr) {
        return std::nullopt;
    }
    const auto [name, staged] = staged_name(*given, mapping);
    if (name.empty()) {
        return std::nullopt;
    }
    const fs::path path = folder / name;
    // A file this restore staged was written or checked a moment ago: only other names need a look.
    if (!staged && !regular_file_at(path)) {
        return std::nullopt;
    }
    return path.string();
}

} // namespace qor::interop::adapter_detail
