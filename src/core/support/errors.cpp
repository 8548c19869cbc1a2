#include "core/support/errors.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qor {

namespace {

constexpr std::string_view SYSTEM_TEXT_PREFIX = "[Errno ";

bool is_disk_full_errno(int error_number)
{
    return error_number == ENOSPC || error_number == EDQUOT;
}

} // namespace

OSError os_error(int error_number, const std::string& context)
{
    const std::string message = std::string(SYSTEM_TEXT_PREFIX) + std::to_string(error_number) + "] "
        + std::strerror(error_number) + (context.empty() ? std::string() : ": '" + context + "'");
    return OSError(message, error_number, context);
}

void throw_os_error(int error_number, const std::string& context)
{
    const OSError base = os_error(error_number, context);
    switch (error_number) {
    case ENOENT:
        throw FileNotFoundError(base.what(), error_number, base.cause());
    case EACCES:
    case EPERM:
        throw PermissionError(base.what(), error_number, base.cause());
    case EEXIST:
        throw FileExistsError(base.what(), error_number, base.cause());
    case ETIMEDOUT:
        throw TimeoutError(base.what(), error_number, base.cause());
    default:
        throw base;
    }
}

std::string errno_name(int error_number)
{
    if (const char* name = strerrorname_np(error_number); name != nullptr) {
        return name;
    }
    return std::to_string(error_number);
}

std::string owner_message(const std::exception& failure)
{
    if (dynamic_cast<const DiskFullError*>(&failure) != nullptr) {
        return std::string(MSG_DISK_FULL);
    }
    if (const auto* os = dynamic_cast<const OSError*>(&failure)) {
        if (is_disk_full_errno(os->error_number())) {
            return std::string(MSG_DISK_FULL);
        }
        const std::string_view message(os->what());
        if (!message.starts_with(SYSTEM_TEXT_PREFIX)) {
            return std::string(message);
        }
        // The system's text names the file it failed on: the owner is told which one.
        return os->cause().empty() ? std::string(MSG_FILE_FAILED)
                                   : "No se pudo usar el archivo o la carpeta «" + os->cause()
                + "». Revise que exista y que el programa pueda usarlo.";
    }
    if (dynamic_cast<const IntegrityError*>(&failure) != nullptr) {
        return std::string(MSG_DATA_ALREADY_USED);
    }
    if (const auto* database = dynamic_cast<const DatabaseError*>(&failure)) {
        return database->result_code() != 0 ? std::string(MSG_DATABASE_FAILED) : std::string(database->what());
    }
    if (dynamic_cast<const Error*>(&failure) != nullptr) {
        return failure.what();
    }
    if (const auto* filesystem = dynamic_cast<const std::filesystem::filesystem_error*>(&failure)) {
        return is_disk_full_errno(filesystem->code().value()) ? std::string(MSG_DISK_FULL)
                                                              : std::string(MSG_FILE_FAILED);
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
        const std::error_category& category = system->code().category();
        if (category == std::generic_category() || category == std::system_category()) {
            return is_disk_full_errno(system->code().value()) ? std::string(MSG_DISK_FULL)
                                                              : std::string(MSG_FILE_FAILED);
        }
    }
    return std::string(MSG_UNEXPECTED_FAILURE);
}

std::string failure_details(const std::exception& failure)
{
    std::string line = failure.what();
    if (const auto* error = dynamic_cast<const Error*>(&failure); error != nullptr && !error->cause().empty()) {
        line += " (" + error->cause() + ")";
    }
    if (const auto* os = dynamic_cast<const OSError*>(&failure); os != nullptr && os->error_number() != 0) {
        line += " [" + errno_name(os->error_number()) + "]";
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
        const std::error_category& category = system->code().category();
        if (category == std::generic_category() || category == std::system_category()) {
            line += " [" + errno_name(system->code().value()) + "]";
        }
    }
    return line;
}

} // namespace qor
