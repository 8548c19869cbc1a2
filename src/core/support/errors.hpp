#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qor {

/// Root of the project's error hierarchy. The message is the final sentence a user or peer reads;
/// `cause` keeps the underlying library's reason for the log (it is never shown as the message).
class Error : public std::runtime_error
{
public:
    explicit Error(const std::string& message, std::string cause = {})
        : std::runtime_error(message)
        , m_cause(std::move(cause))
    {
    }
    [[nodiscard]] const std::string& cause() const noexcept
    {
        return m_cause;
    }

private:
    std::string m_cause;
};

/// A value has the right type but an unacceptable content (invalid-value error).
class ValueError : public Error
{
public:
    using Error::Error;
};

/// A value of a kind the operation cannot take (invalid-type error).
class TypeError : public Error
{
public:
    using Error::Error;
};

/// A key or index that is not there.
class LookupError : public Error
{
public:
    using Error::Error;
};

class KeyError : public LookupError
{
public:
    using LookupError::LookupError;
};

/// Operating-system failure; `error_number` is errno (0 when unknown).
class OSError : public Error
{
public:
    explicit OSError(const std::string& message, int error_number = 0, std::string cause = {})
        : Error(message, std::move(cause))
        , m_errno(error_number)
    {
    }
    [[nodiscard]] int error_number() const noexcept
    {
        return m_errno;
    }

private:
    int m_errno;
};

class FileNotFoundError : public OSError
{
public:
    using OSError::OSError;
};

class FileExistsError : public OSError
{
public:
    using OSError::OSError;
};

/// A named pipe, a device, a socket or a folder where a regular file was to be read: never opened
/// in a way that could block. The message is the system's form ("[Errno N] ...: 'path'").
class NotRegularFileError : public OSError
{
public:
    using OSError::OSError;
};

class PermissionError : public OSError
{
public:
    using OSError::OSError;
};

class TimeoutError : public OSError
{
public:
    using OSError::OSError;
};

class ConnectionError : public OSError
{
public:
    using OSError::OSError;
};

/// The peer closed a stream in the middle of a read: the stream's own end-of-stream error.
class EndOfStreamError : public ConnectionError
{
public:
    using ConnectionError::ConnectionError;
};

class RuntimeError : public Error
{
public:
    using Error::Error;
};

class NotImplementedError : public RuntimeError
{
public:
    using RuntimeError::RuntimeError;
};

class OverflowError : public Error
{
public:
    using Error::Error;
};

/// A database failure. Raised by the SQLite layer, the message is SQLite's and `result_code` its extended
/// result code; raised by our own code, the message is a final sentence and the code 0.
class DatabaseError : public Error
{
public:
    explicit DatabaseError(const std::string& message, std::string cause = {}, int result_code = 0)
        : Error(message, std::move(cause))
        , m_result_code(result_code)
    {
    }
    [[nodiscard]] int result_code() const noexcept
    {
        return m_result_code;
    }

private:
    int m_result_code;
};

/// A database constraint failed; the message is SQLite's. (Not a DatabaseError: callers that retry on a
/// database failure must not retry a refused value.)
class IntegrityError : public Error
{
public:
    using Error::Error;
};

/// The database could not grow: the disk, or the file's size limit, is full. The message is SQLite's.
class DiskFullError : public DatabaseError
{
public:
    using DatabaseError::DatabaseError;
};

/// The sentence every screen shows when a write failed for lack of disk space.
inline constexpr std::string_view MSG_DISK_FULL =
    "No queda espacio en el disco. Libere espacio (borre archivos que no use o vacíe la papelera) y vuelva a "
    "guardar.";
/// What a screen shows for a failure whose text is a library's, not ours.
inline constexpr std::string_view MSG_DATA_ALREADY_USED =
    "No se pudo guardar: otro registro ya usa uno de estos datos. Cambie el dato repetido y vuelva a guardar.";
inline constexpr std::string_view MSG_DATABASE_FAILED =
    "No se pudo leer o guardar en la base de datos. Vuelva a intentarlo; si se repite, reinicie el programa.";
inline constexpr std::string_view MSG_FILE_FAILED =
    "No se pudo leer o escribir un archivo. Revise que exista y que el programa pueda usarlo.";
inline constexpr std::string_view MSG_UNEXPECTED_FAILURE = "Ocurrió un error inesperado. Vuelva a intentarlo.";

/// The sentence the owner reads for `failure`. A module's own sentence is kept as it is; a failure whose
/// text is a library's (SQLite, the system, the standard library) becomes the sentence of its real cause:
/// MSG_DISK_FULL (SQLite full, ENOSPC, EDQUOT), MSG_DATA_ALREADY_USED (a constraint), MSG_DATABASE_FAILED,
/// "No se pudo usar el archivo o la carpeta «<path>». Revise que exista y que el programa pueda usarlo."
/// (a system error on a known path) or MSG_FILE_FAILED, else MSG_UNEXPECTED_FAILURE. Any thread.
[[nodiscard]] std::string owner_message(const std::exception& failure);

/// One line for the log naming what really failed: the message, the library's cause and its codes by
/// name ("SQLITE_FULL", "ENOSPC"). Any thread.
[[nodiscard]] std::string failure_details(const std::exception& failure);

/// The symbolic name of an errno value ("ENOSPC"), or its number as text when it has none.
[[nodiscard]] std::string errno_name(int error_number);

/// Builds the OSError subclass that matches `error_number` (ENOENT, EACCES, EEXIST, ...), with the
/// system's text for it after `context`, in the form "[Errno N] text: 'context'" (`owner_message` knows
/// that form as the system's, not a sentence of ours); `context` is also the error's cause.
[[nodiscard]] OSError os_error(int error_number, const std::string& context);
[[noreturn]] void throw_os_error(int error_number, const std::string& context);

} // namespace qor
