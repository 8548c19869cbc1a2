#pragma once

// The one shop a fuzz run works on: a data folder of its own, the shop database in it and the attachment
// store, made once and kept for the whole run as the program keeps them, so that what one input leaves
// behind is what the next one meets.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>

#include "core/app/config.hpp"
#include "core/local_link/attachment_store.hpp"
#include "core/local_link/codec.hpp"
#include "core/local_link/crypto.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/errors.hpp"

namespace qor::fuzzing {

inline constexpr const char* PHONE = "0f0e0d0c-0b0a-4908-8706-050403020100";
inline constexpr const char* DESKTOP = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

/// The JSON object a phone's decrypted frame carries, as the server reads it; nullopt for an input the server
/// refuses before any handler sees it.
inline std::optional<json::Value> phone_message(const std::uint8_t* data, std::size_t size)
{
    try {
        return local_link::decode_json_object(
            std::string_view(reinterpret_cast<const char*>(data), size), local_link::MAX_ENCRYPTED_FRAME_BYTES);
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

class FuzzShop
{
public:
    FuzzShop()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qor-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        m_root = pattern;
        // Every default data path (pictures, preferences, logo) lands in the run's folder.
        ::setenv(std::string(config::DATA_DIR_VARIABLE).c_str(), m_root.c_str(), 1);
        config::set_packaged_override(false);
        database = std::make_unique<persistence::Database>(
            (m_root / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>());
        std::ostringstream ignored;
        database->init_db(ignored);
        attachments = std::make_shared<local_link::AttachmentStore>(m_root / "LocalLink" / "attachments");
    }
    ~FuzzShop()
    {
        attachments.reset();
        database.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    FuzzShop(const FuzzShop&) = delete;
    FuzzShop& operator=(const FuzzShop&) = delete;

    [[nodiscard]] const std::filesystem::path& root() const noexcept
    {
        return m_root;
    }

private:
    std::filesystem::path m_root;

public:
    std::unique_ptr<persistence::Database> database;
    std::shared_ptr<local_link::AttachmentStore> attachments;
};

} // namespace qor::fuzzing
