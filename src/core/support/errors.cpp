#include "core/support/errors.hpp"

#include <cerrno>
#include <cstring>

namespace qor {

OSError os_error(int error_number, const std::string& context)
{
    const std::string message = "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number)
        + (context.empty() ? std::string() : ": '" + context + "'");
    return OSError(message, error_number);
}

void throw_os_error(int error_number, const std::string& context)
{
    const OSError base = os_error(error_number, context);
    switch (error_number) {
    case ENOENT:
        throw FileNotFoundError(base.what(), error_number);
    case EACCES:
    case EPERM:
        throw PermissionError(base.what(), error_number);
    case EEXIST:
        throw FileExistsError(base.what(), error_number);
    case ETIMEDOUT:
        throw TimeoutError(base.what(), error_number);
    default:
        throw base;
    }
}

} // namespace qor
