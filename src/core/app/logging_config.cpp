/*
 * Builds log lines and carries them through a process-wide tree of named loggers to a size-limited
 * file. Logger::log filters by the nearest level set on the way up the tree, builds one LogRecord
 * and hands it to the handlers of each logger it passes until propagation stops; a record that
 * meets no handler falls back to standard error. One mutex guards the registry of loggers, while
 * each logger and each file handler guards its own state with its own. configure_local_logging
 * ties these together and can be called again.
 */
#include "core/app/logging_config.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <map>
#include <typeinfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app/config.hpp"
#include "core/support/errors.hpp"

namespace qor::logging {

namespace {

/// Writes the whole buffer, retrying short writes; false when the system refuses.
bool write_all(int fd, std::string_view data) noexcept
{
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor out
// of programs started with exec. A failure returns -1 with errno set.
int open_for_append(const std::filesystem::path& path) noexcept
{
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

/// A record that no handler took: only warnings and worse reach standard error, as bare messages.
void write_last_resort(const LogRecord& record) noexcept
{
    if (record.level < Level::Warning) {
        return;
    }
    std::string text = record.message;
    if (!record.exception.empty()) {
        text += '\n';
        text += record.exception;
    }
    text += '\n';
    static_cast<void>(write_all(STDERR_FILENO, text));
}

// __cxa_demangle returns a buffer from malloc, so the text is copied before the buffer is
// released. If demangling fails, the mangled name is used, and free accepts the null pointer of
// that case.
std::string demangled_type_name(const std::type_info& type)
{
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string result = status == 0 && name != nullptr ? std::string(name) : std::string(type.name());
    std::free(name); // NOLINT(cppcoreguidelines-no-malloc): the demangler allocates with malloc
    return result;
}

// Appends the outermost exception first, then recurses into what it wraps. typeid on the caught
// reference names the most derived class, not the class of the catch clause.
void describe_into(std::string& out, const std::exception_ptr& error, int depth)
{
    try {
        std::rethrow_exception(error);
    } catch (const qor::Error& failure) {
        out += demangled_type_name(typeid(failure)) + ": " + failure.what();
        if (const auto* os = dynamic_cast<const qor::OSError*>(&failure); os != nullptr && os->error_number() != 0) {
            out += " [" + qor::errno_name(os->error_number()) + "]";
        }
        if (!failure.cause().empty()) {
            out += "\n  cause: " + failure.cause();
        }
    } catch (const std::exception& failure) {
        out += demangled_type_name(typeid(failure)) + ": " + failure.what();
    } catch (...) {
        out += "unknown exception";
        return;
    }
    // Follow an exception thrown with std::throw_with_nested back to its origin, a few levels deep.
    try {
        // A second rethrow is needed because the first try has already matched the exception by
        // its own type. An exception without the nested_exception part lands in the catch-all and
        // ends the chain.
        std::rethrow_exception(error);
    } catch (const std::nested_exception& nested) {
        // Depth starts at 0, so recursion stops after eight nested exceptions, nine descriptions
        // in all.
        if (nested.nested_ptr() && depth < 8) {
            out += "\nraised while handling:\n";
            describe_into(out, nested.nested_ptr(), depth + 1);
        }
    } catch (...) {
    }
}

/// Registry of the process-wide loggers. The objects are never destroyed, so references handed out
/// stay valid even while other static objects are torn down at exit.
struct Registry
{
    std::mutex mutex;
    std::map<std::string, Logger*, std::less<>> loggers;
    Logger* root = nullptr;
};

// The static local is built once, on first use, even if several threads arrive together. Root
// starts at Warning, which becomes the level of a logger with no level set on its path.
Registry& registry()
{
    static Registry* instance = [] {
        auto* made = new Registry; // NOLINT(cppcoreguidelines-owning-memory): lives until the process ends
        made->root = new Logger("root", nullptr); // NOLINT(cppcoreguidelines-owning-memory)
        made->root->set_level(Level::Warning);
        return made;
    }();
    return *instance;
}

// The caller holds the registry mutex; the recursion must not lock it again, as std::mutex is not
// recursive. Missing ancestors are made first: "a.b.c" in an empty registry makes "a", then "a.b",
// then "a.b.c".
Logger& logger_locked(Registry& loggers, std::string_view name)
{
    if (name.empty() || name == "root") {
        return *loggers.root;
    }
    if (auto found = loggers.loggers.find(name); found != loggers.loggers.end()) {
        return *found->second;
    }
    const auto dot = name.rfind('.');
    Logger& parent = dot == std::string_view::npos ? *loggers.root : logger_locked(loggers, name.substr(0, dot));
    auto* made = new Logger(std::string(name), &parent); // NOLINT(cppcoreguidelines-owning-memory)
    loggers.loggers.emplace(std::string(name), made);
    return *made;
}

// Tries an exact integer first, so large whole numbers keep their digits instead of passing
// through a double. Otherwise "12.9" becomes "12", as the cast cuts toward zero, and "1e3" becomes
// "1000". Text that is not entirely a number comes back unchanged.
std::string text_as_integer(const std::string& text)
{
    std::int64_t whole = 0;
    const char* end = text.data() + text.size();
    if (auto [at, error] = std::from_chars(text.data(), end, whole); error == std::errc() && at == end) {
        return text;
    }
    double number = 0;
    if (auto [at, error] = std::from_chars(text.data(), end, number); error == std::errc() && at == end) {
        // The bounds lie just inside the int64_t range, where the cast is defined; NaN fails both
        // comparisons and infinity one, so they keep their text.
        if (number >= -9.2e18 && number <= 9.2e18) {
            return std::to_string(static_cast<std::int64_t>(number));
        }
    }
    return text;
}

std::string text_as_fixed(const std::string& text)
{
    double number = 0;
    const char* end = text.data() + text.size();
    if (auto [at, error] = std::from_chars(text.data(), end, number); error == std::errc() && at == end) {
        char buffer[400];
        if (auto [out, failure] = std::to_chars(buffer, buffer + sizeof(buffer), number, std::chars_format::fixed, 6);
            failure == std::errc()) {
            return std::string(buffer, out);
        }
    }
    return text;
}

} // namespace

std::string_view level_name(Level level) noexcept
{
    switch (level) {
    case Level::NotSet:
        return "NOTSET";
    case Level::Debug:
        return "DEBUG";
    case Level::Info:
        return "INFO";
    case Level::Warning:
        return "WARNING";
    case Level::Error:
        return "ERROR";
    case Level::Critical:
        return "CRITICAL";
    }
    return "LEVEL";
}

std::string format_record(const LogRecord& record)
{
    // Division truncates toward zero, so a time before 1970 with a fraction needs one second less:
    // -1 microsecond gives 0 - 1 = -1, not 0.
    const auto seconds =
        static_cast<std::time_t>(record.created_unix_us / 1'000'000 - (record.created_unix_us % 1'000'000 < 0 ? 1 : 0));
    std::tm local {};
    char stamp[32] = "0000-00-00 00:00:00";
    if (::localtime_r(&seconds, &local) != nullptr) {
        std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    }
    std::string line = stamp;
    line += " | ";
    line += level_name(record.level);
    line += " | ";
    line += record.message;
    if (!record.exception.empty()) {
        if (line.back() != '\n') {
            line += '\n';
        }
        std::string_view exception = record.exception;
        if (exception.back() == '\n') {
            exception.remove_suffix(1);
        }
        line += exception;
    }
    return line;
}

// Uses up one argument per known conversion: "%s has %d" with "Ana" and "3.0" gives "Ana has 3".
// Inserted text is not scanned again, so a percent sign inside an argument stays.
std::string percent_format(std::string_view pattern, const std::vector<std::string>& args)
{
    // A message logged without arguments is taken literally: "100%" stays as it is.
    if (args.empty()) {
        return std::string(pattern);
    }
    std::string out;
    out.reserve(pattern.size() + 16 * args.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c != '%' || i + 1 == pattern.size()) {
            out += c;
            continue;
        }
        const char kind = pattern[i + 1];
        if (kind == '%') {
            out += '%';
            ++i;
            continue;
        }
        if ((kind == 's' || kind == 'r' || kind == 'd' || kind == 'i' || kind == 'f') && next < args.size()) {
            const std::string& argument = args[next++];
            if (kind == 'd' || kind == 'i') {
                out += text_as_integer(argument);
            } else if (kind == 'f') {
                out += text_as_fixed(argument);
            } else {
                out += argument;
            }
            ++i;
            continue;
        }
        // An unknown conversion or a missing argument keeps its text, so the record is never lost.
        out += c;
    }
    return out;
}

RotatingFileHandler::RotatingFileHandler(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count)
    : m_path(std::move(path))
    , m_max_bytes(max_bytes)
    , m_backup_count(backup_count)
{
    m_fd = open_for_append(m_path);
    if (m_fd < 0) {
        throw_os_error(errno, m_path.string());
    }
}

RotatingFileHandler::~RotatingFileHandler()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// Runs with m_mutex held by handle. With three backups ".2" moves to ".3", ".1" to ".2" and the
// log to ".1"; going from the highest number down frees each name before it is needed.
void RotatingFileHandler::rotate()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        // Cleared at once, so that neither the destructor nor handle uses the closed descriptor if
        // a later step throws.
        m_fd = -1;
    }
    const std::string base = m_path.string();
    const auto backup = [&base](int index) { return base + "." + std::to_string(index); };
    for (int index = m_backup_count - 1; index >= 1; --index) {
        const std::string source = backup(index);
        if (::access(source.c_str(), F_OK) == 0) {
            static_cast<void>(::rename(source.c_str(), backup(index + 1).c_str()));
        }
    }
    // rename replaces an existing ".1"; a missing log file (deleted meanwhile) simply starts afresh.
    static_cast<void>(::rename(base.c_str(), backup(1).c_str()));
    m_fd = open_for_append(m_path);
}

void RotatingFileHandler::handle(const LogRecord& record)
{
    std::string text;
    try {
        text = format_record(record);
        text += '\n';
    } catch (...) {
        return; // out of memory: this record is lost, logging goes on
    }
    std::lock_guard lock(m_mutex);
    if (m_fd < 0) {
        m_fd = open_for_append(m_path);
        if (m_fd < 0) {
            return;
        }
    }
    if (m_max_bytes > 0 && m_backup_count > 0) {
        struct stat info
        {
        };
        // The size comes from the open file, so bytes from earlier runs count too. With a limit of
        // 1,000,000, a file of 999,950 bytes rotates before a 50-byte line.
        if (::fstat(m_fd, &info) == 0 && static_cast<std::uintmax_t>(info.st_size) + text.size() >= m_max_bytes) {
            rotate();
            if (m_fd < 0) {
                return;
            }
        }
    }
    static_cast<void>(write_all(m_fd, text));
}

Logger::Logger(std::string name, Logger* parent)
    : m_name(std::move(name))
    , m_parent(parent)
{
}

void Logger::set_level(Level level)
{
    std::lock_guard lock(m_mutex);
    m_level = level;
}

// Walks up the tree, locking one logger at a time, and takes the first level that is set. If even
// root has none, NotSet is returned and, being 0, lets every named level through.
Level Logger::effective_level() const
{
    for (const Logger* logger = this; logger != nullptr; logger = logger->m_parent) {
        std::lock_guard lock(logger->m_mutex);
        if (logger->m_level != Level::NotSet) {
            return logger->m_level;
        }
    }
    return Level::NotSet;
}

bool Logger::enabled_for(Level level) const
{
    return level >= effective_level();
}

void Logger::set_propagate(bool propagate)
{
    std::lock_guard lock(m_mutex);
    m_propagate = propagate;
}

void Logger::add_handler(std::shared_ptr<Handler> handler)
{
    std::lock_guard lock(m_mutex);
    m_handlers.push_back(std::move(handler));
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const
{
    std::lock_guard lock(m_mutex);
    return m_handlers;
}

void Logger::clear_handlers()
{
    std::lock_guard lock(m_mutex);
    m_handlers.clear();
}

void Logger::log(Level level, std::string message, std::string exception)
{
    // Only the level of the logger called is tested; ancestors receive the record whatever their
    // own level.
    if (!enabled_for(level)) {
        return;
    }
    LogRecord record;
    record.logger_name = m_name;
    record.level = level;
    record.message = std::move(message);
    record.exception = std::move(exception);
    record.created_unix_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();

    std::size_t reached = 0;
    for (const Logger* logger = this; logger != nullptr;) {
        std::vector<std::shared_ptr<Handler>> targets;
        bool propagate = false;
        {
            // Handlers run outside the lock on a copied list, so a handler may itself use this
            // logger, and the shared pointers keep a handler alive if clear_handlers runs
            // meanwhile.
            std::lock_guard lock(logger->m_mutex);
            targets = logger->m_handlers;
            propagate = logger->m_propagate;
        }
        for (const auto& handler : targets) {
            ++reached;
            try {
                handler->handle(record);
            } catch (...) {
                // A failing handler never reaches the code that logged.
            }
        }
        if (!propagate) {
            break;
        }
        logger = logger->m_parent;
    }
    if (reached == 0) {
        write_last_resort(record);
    }
}

std::string Logger::describe_current_exception()
{
    const std::exception_ptr current = std::current_exception();
    if (!current) {
        return {};
    }
    std::string out;
    describe_into(out, current, 0);
    return out;
}

Logger& get_logger(std::string_view name)
{
    Registry& loggers = registry();
    std::lock_guard lock(loggers.mutex);
    return logger_locked(loggers, name);
}

Logger& configure_local_logging()
{
    // Makes the empty check and the add_handler call one step; without it two threads could each
    // find no handler and add one. Level and propagation are set again on each call.
    static std::mutex configure_mutex;
    std::lock_guard lock(configure_mutex);

    Logger& logger = get_logger(LOGGER_NAME);
    logger.set_level(Level::Info);
    logger.set_propagate(false);
    if (!logger.handlers().empty()) {
        return logger;
    }
    std::shared_ptr<Handler> handler;
    try {
        const std::string path = config::get_user_data_path({ "logs", "qor-rarorive.log" });
        handler = std::make_shared<RotatingFileHandler>(path, LOG_MAX_BYTES, LOG_BACKUP_COUNT);
    } catch (const OSError&) {
        // An unusable log location leaves the program without a log rather than without a start.
        handler = std::make_shared<NullHandler>();
    }
    // A NullHandler also counts as reached, so without a file the warnings of this logger do not
    // go to standard error.
    logger.add_handler(std::move(handler));
    return logger;
}

} // namespace qor::logging
