#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/support/errors.hpp"

namespace qor {
namespace {

/// Runs `raise` and returns the sentence and the log line of what it threw.
std::pair<std::string, std::string> shown_and_logged(const std::function<void()>& raise)
{
    try {
        raise();
    } catch (const std::exception& failure) {
        return { owner_message(failure), failure_details(failure) };
    }
    return {};
}

TEST(OwnerMessage, LibraryTextsBecomeTheSentenceOfTheirCauseAndOurSentencesStay)
{
    struct Case
    {
        const char* name;
        std::function<void()> raise;
        std::string shown;
        std::string logged_part;
    };
    const std::vector<Case> cases {
        { "SqliteFull",
            [] { throw DiskFullError("database or disk is full", "INSERT; SQLITE_FULL 13; errno ENOSPC", 13); },
            std::string(MSG_DISK_FULL),
            "errno ENOSPC" },
        { "NoSpaceOnAWrite", [] { throw_os_error(ENOSPC, "/datos/shop.db"); }, std::string(MSG_DISK_FULL), "[ENOSPC]" },
        { "QuotaExceeded", [] { throw_os_error(EDQUOT, "/datos"); }, std::string(MSG_DISK_FULL), "[EDQUOT]" },
        { "LibraryCopyOnAFullDisk",
            [] {
                throw std::filesystem::filesystem_error(
                    "cannot copy file", std::make_error_code(std::errc::no_space_on_device));
            },
            std::string(MSG_DISK_FULL),
            "[ENOSPC]" },
        { "Constraint",
            [] { throw IntegrityError("UNIQUE constraint failed: productos.codigoBarras", "SQLITE_CONSTRAINT 2067"); },
            std::string(MSG_DATA_ALREADY_USED),
            "UNIQUE constraint failed" },
        { "OtherSqliteFailure",
            [] { throw DatabaseError("disk I/O error", "SQLITE_IOERR 266", 266); },
            std::string(MSG_DATABASE_FAILED),
            "SQLITE_IOERR" },
        { "SystemErrorOnAPath",
            [] { throw_os_error(ENOTDIR, "/datos/preferences"); },
            "No se pudo usar el archivo o la carpeta «/datos/preferences». Revise que exista y que el programa pueda "
            "usarlo.",
            "[ENOTDIR]" },
        { "OurDatabaseSentence",
            [] { throw DatabaseError("El saldo de un cliente excede el límite del libro mayor."); },
            "El saldo de un cliente excede el límite del libro mayor.",
            "libro mayor" },
        { "OurFileSentence",
            [] { throw OSError("No se pudo eliminar la foto: /x.png", EACCES); },
            "No se pudo eliminar la foto: /x.png",
            "[EACCES]" },
        { "OurValueSentence", [] { throw ValueError("Costo: número no válido"); }, "Costo: número no válido", "Costo" },
        { "ForeignText",
            [] { throw std::runtime_error("basic_string::_M_create"); },
            std::string(MSG_UNEXPECTED_FAILURE),
            "_M_create" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [shown, logged] = shown_and_logged(c.raise);
        EXPECT_EQ(shown, c.shown);
        EXPECT_NE(logged.find(c.logged_part), std::string::npos) << logged;
    }
}

} // namespace
} // namespace qor
