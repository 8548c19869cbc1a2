#pragma once

#include <stdexcept>
#include <string>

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

/// A database constraint failed; the message is SQLite's.
class IntegrityError : public Error
{
public:
    using Error::Error;
};

/// Any other database failure; the message is SQLite's.
class DatabaseError : public Error
{
public:
    using Error::Error;
};

/// Builds the OSError subclass that matches `error_number` (ENOENT, EACCES, EEXIST, ...), with the
/// system's text for it after `context`.
[[nodiscard]] OSError os_error(int error_number, const std::string& context);
[[noreturn]] void throw_os_error(int error_number, const std::string& context);

} // namespace qor
