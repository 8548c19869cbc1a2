#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qor::logging {

/// Name of the application logger; the link modules log on children of it.
inline constexpr std::string_view LOGGER_NAME = "qor_rarorive";

enum class Level
{
    NotSet = 0,
    Debug = 10,
    Info = 20,
    Warning = 30,
    Error = 40,
    Critical = 50
};

[[nodiscard]] std::string_view level_name(Level level) noexcept;

struct LogRecord
{
    std::string logger_name;
    Level level = Level::Info;
    std::string message; // placeholders already merged
    std::string exception; // description of the exception being handled, or empty
    std::int64_t created_unix_us = 0;
};

/// Receives the records that reach a logger. Implementations are thread-safe.
class Handler
{
public:
    virtual ~Handler() = default;
    virtual void handle(const LogRecord& record) = 0;
};

/// Accepts and discards every record.
class NullHandler final : public Handler
{
public:
    void handle(const LogRecord&) override
    {
    }
};

/// Size-limited rotating UTF-8 file: before a record would bring the file to `max_bytes` or more, the
/// file moves to ".1" (".1" to ".2", ... the oldest dropped) and a fresh one is started. Lines read
/// "YYYY-MM-DD HH:MM:SS | LEVEL | message" in local time. A failure to write one record loses that
/// record only. The constructor opens the file for appending and throws OSError when it cannot.
class RotatingFileHandler final : public Handler
{
public:
    RotatingFileHandler(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count);
    ~RotatingFileHandler() override;
    void handle(const LogRecord& record) override;
    [[nodiscard]] const std::filesystem::path& path() const noexcept
    {
        return m_path;
    }

private:
    void rotate();
    std::filesystem::path m_path;
    std::uintmax_t m_max_bytes;
    int m_backup_count;
    std::mutex m_mutex;
    int m_fd = -1;
};

/// Formats one record as its log line, without the line end.
[[nodiscard]] std::string format_record(const LogRecord& record);

/// Merges arguments into "%s"-style placeholders (%s, %d, %i, %r, %f take the next argument; "%%" is "%").
/// %d and %i write a numeric argument as a whole number, %f with six decimals. Without arguments the
/// pattern is taken literally ("100%" stays). A missing argument or an unknown conversion keeps its text.
[[nodiscard]] std::string percent_format(std::string_view pattern, const std::vector<std::string>& args);

template <typename T> std::string to_log_text(const T& value)
{
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(value));
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "True" : "False";
    } else if constexpr (std::is_arithmetic_v<T>) {
        std::ostringstream out;
        out << value;
        return out.str();
    } else {
        std::ostringstream out;
        out << value;
        return out.str();
    }
}

/// A named logger of the process-wide tree. Dotted names form the tree ("qor_rarorive.local_link.server"
/// is a child of "qor_rarorive"). A logger without a level takes its parent's; records go to the
/// logger's handlers and, while propagation is on, to its parents'. A record that reaches no handler at
/// all is written to standard error when it is a warning or worse.
class Logger
{
public:
    explicit Logger(std::string name, Logger* parent);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    [[nodiscard]] const std::string& name() const noexcept
    {
        return m_name;
    }
    void set_level(Level level);
    [[nodiscard]] Level effective_level() const;
    void set_propagate(bool propagate);
    void add_handler(std::shared_ptr<Handler> handler);
    [[nodiscard]] std::vector<std::shared_ptr<Handler>> handlers() const;
    void clear_handlers();

    void log(Level level, std::string message, std::string exception = {});

    template <typename... Args> void debug(std::string_view pattern, const Args&... args)
    {
        emit(Level::Debug, pattern, {}, args...);
    }
    template <typename... Args> void info(std::string_view pattern, const Args&... args)
    {
        emit(Level::Info, pattern, {}, args...);
    }
    template <typename... Args> void warning(std::string_view pattern, const Args&... args)
    {
        emit(Level::Warning, pattern, {}, args...);
    }
    template <typename... Args> void error(std::string_view pattern, const Args&... args)
    {
        emit(Level::Error, pattern, {}, args...);
    }
    template <typename... Args> void critical(std::string_view pattern, const Args&... args)
    {
        emit(Level::Critical, pattern, {}, args...);
    }
    /// Error-level record carrying the exception being handled (call from a catch block).
    template <typename... Args> void exception(std::string_view pattern, const Args&... args)
    {
        emit(Level::Error, pattern, describe_current_exception(), args...);
    }

    [[nodiscard]] static std::string describe_current_exception();

private:
    template <typename... Args>
    void emit(Level level, std::string_view pattern, std::string exception, const Args&... args)
    {
        if (!enabled_for(level)) {
            return;
        }
        log(level, percent_format(pattern, { to_log_text(args)... }), std::move(exception));
    }
    [[nodiscard]] bool enabled_for(Level level) const;

    std::string m_name;
    Logger* m_parent;
    mutable std::mutex m_mutex;
    Level m_level = Level::NotSet;
    bool m_propagate = true;
    std::vector<std::shared_ptr<Handler>> m_handlers;
};

/// The process-wide logger of that name, made on first use (one object per name).
[[nodiscard]] Logger& get_logger(std::string_view name);

/// Sets up the application logger: level INFO, no propagation, and exactly one handler, the rotating
/// file "logs/qor-rarorive.log" of the data directory (1,000,000 bytes, 3 backups), or a null handler
/// when the file cannot be set up. Later calls return the same logger without adding a handler.
Logger& configure_local_logging();

inline constexpr std::uintmax_t LOG_MAX_BYTES = 1'000'000;
inline constexpr int LOG_BACKUP_COUNT = 3;

} // namespace qor::logging
