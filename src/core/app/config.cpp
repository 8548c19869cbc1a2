#include "core/app/config.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"

#ifndef QOR_PROJECT_ROOT
#error "QOR_PROJECT_ROOT must name the folder that holds the program's own files"
#endif
#ifndef QOR_PACKAGED_MARKER
#error "QOR_PACKAGED_MARKER must be 0 (development run) or 1 (installed build)"
#endif

namespace qor::config {

namespace {

// -1: no override; 0/1: forced development run / installed build.
std::atomic<int> g_packaged_override { -1 };

std::mutex g_executable_dir_mutex;
std::string g_executable_dir_override;

/// The value of an environment variable; a variable set to the empty text counts as unset.
std::optional<std::string> environment_value(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::string home_folder()
{
    if (auto home = environment_value("HOME")) {
        return *home;
    }
    // A session without $HOME (a service, a stripped environment) still has a password-file entry.
    struct passwd entry
    {
    };
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
        && found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return "/";
}

/// Replaces a leading "~" (alone or before a separator) by the home folder, and "~name" by that user's
/// home folder when the user exists; anything else is returned unchanged.
std::string expand_user(const std::string& path)
{
    if (path.empty() || path.front() != '~') {
        return path;
    }
    const auto slash = path.find('/');
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    std::string home;
    if (user.empty()) {
        home = home_folder();
    } else {
        struct passwd entry
        {
        };
        struct passwd* found = nullptr;
        std::string buffer(16384, '\0');
        if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr
            || found->pw_dir == nullptr) {
            return path;
        }
        home = found->pw_dir;
    }
    while (home.size() > 1 && home.back() == '/') {
        home.pop_back();
    }
    if (home == "/" && !rest.empty()) {
        return rest;
    }
    return home + rest;
}

/// Collapses ".", ".." and repeated separators of an absolute or relative path, like the platform's
/// path normaliser; an empty result is ".".
std::string normalize_path(const std::string& path)
{
    if (path.empty()) {
        return ".";
    }
    const bool absolute = path.front() == '/';
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string segment = path.substr(start, end - start);
        if (segment.empty() || segment == ".") {
            // skipped
        } else if (segment == "..") {
            if (!segments.empty() && segments.back() != "..") {
                segments.pop_back();
            } else if (!absolute) {
                segments.push_back(segment);
            }
        } else {
            segments.push_back(std::move(segment));
        }
        start = end + 1;
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) {
            result += '/';
        }
        result += segments[i];
    }
    return result.empty() ? "." : result;
}

std::string current_directory()
{
    std::string buffer(4096, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            throw_os_error(errno, ".");
        }
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

/// The path made absolute against the working directory, "." and ".." collapsed.
std::string make_absolute(const std::string& path)
{
    if (!path.empty() && path.front() == '/') {
        return normalize_path(path);
    }
    return normalize_path(join_path(current_directory(), { path }));
}

/// The folder part of a path: everything before its last separator, trailing separators removed
/// unless the folder is the root itself.
std::string parent_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    std::string head = path.substr(0, slash + 1);
    if (head.find_first_not_of('/') != std::string::npos) {
        while (!head.empty() && head.back() == '/') {
            head.pop_back();
        }
    }
    return head;
}

/// Creates a folder with every missing parent; an existing folder is no error.
void make_folders(const std::string& folder)
{
    std::string partial;
    std::size_t position = 0;
    while (position <= folder.size()) {
        auto end = folder.find('/', position);
        if (end == std::string::npos) {
            end = folder.size();
        }
        partial = folder.substr(0, end);
        position = end + 1;
        if (partial.empty() || partial.back() == '/') {
            continue;
        }
        struct stat info
        {
        };
        if (::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            continue;
        }
        if (::mkdir(partial.c_str(), 0700) == 0) {
            continue;
        }
        const int error = errno;
        // Made by a concurrent call in the meantime: an existing folder is no error.
        if (error == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            continue;
        }
        // Something that is not a folder stands where one belongs: say that, not "file exists".
        throw_os_error(error == EEXIST ? ENOTDIR : error, partial);
    }
}

bool exists(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0;
}

bool is_regular_file(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const noexcept
    {
        return m_fd;
    }
    /// Closes now, reporting the error a close can carry (a delayed write failure).
    int close_checked() noexcept
    {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int m_fd;
};

void write_all(int fd, const char* data, std::size_t size, const std::string& context)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_os_error(errno, context);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

/// Copies an older database to `target` through a temporary file of the target's folder, so that an
/// interrupted copy never leaves a file where the database layer would take it for the database. The
/// copy keeps the source's times, is writable by its owner, and reaches the disk before it gets its name.
/// A file that appears at the target in the meantime is kept and the copy discarded.
void copy_database(const std::string& source, const std::string& target)
{
    FileDescriptor in(open_regular_file(source).release());
    struct stat source_info
    {
    };
    if (::fstat(in.get(), &source_info) != 0) {
        throw_os_error(errno, source);
    }

    const std::string folder = parent_of(target);
    const std::string name = target.substr(target.rfind('/') + 1);
    std::string temporary = (folder.empty() ? std::string() : folder + "/") + "." + name + ".copy-XXXXXX";
    FileDescriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (out.get() < 0) {
        throw_os_error(errno, temporary);
    }

    bool renamed = false;
    struct RemoveUnlessRenamed
    {
        const std::string& path;
        const bool& renamed;
        ~RemoveUnlessRenamed()
        {
            if (!renamed) {
                ::unlink(path.c_str());
            }
        }
    } cleanup { temporary, renamed };

    std::string buffer(1 << 16, '\0');
    for (;;) {
        const ssize_t count = ::read(in.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_os_error(errno, source);
        }
        if (count == 0) {
            break;
        }
        write_all(out.get(), buffer.data(), static_cast<std::size_t>(count), temporary);
    }

    // The older file may be read-only (an installation folder); the live database must be writable.
    if (::fchmod(out.get(), (source_info.st_mode & 0777) | S_IRUSR | S_IWUSR) != 0) {
        throw_os_error(errno, temporary);
    }
    const struct timespec times[2] = { source_info.st_atim, source_info.st_mtim };
    if (::futimens(out.get(), times) != 0) {
        throw_os_error(errno, temporary);
    }
    if (::fsync(out.get()) != 0) {
        throw_os_error(errno, temporary);
    }
    if (const int error = out.close_checked(); error != 0) {
        throw_os_error(error, temporary);
    }

    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        renamed = true;
    } else if (errno == EEXIST) {
        return;
    } else if (errno == EINVAL || errno == ENOSYS) {
        // A file system without the no-replace rename: the single-instance guard keeps other
        // processes away, so a plain rename is safe enough there.
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            throw_os_error(errno, target);
        }
        renamed = true;
    } else {
        throw_os_error(errno, target);
    }

    FileDescriptor directory(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) {
        ::fsync(directory.get());
    }
}

} // namespace

bool is_packaged_app()
{
    const int forced = g_packaged_override.load();
    if (forced >= 0) {
        return forced == 1;
    }
    return QOR_PACKAGED_MARKER != 0;
}

std::string project_root()
{
    return QOR_PROJECT_ROOT;
}

std::string executable_dir()
{
    {
        std::lock_guard lock(g_executable_dir_mutex);
        if (!g_executable_dir_override.empty()) {
            return g_executable_dir_override;
        }
    }
    std::string buffer(4096, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            // Without /proc the working directory is the best guess; the caller only probes it.
            return current_directory();
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    return parent_of(buffer);
}

void set_packaged_override(std::optional<bool> packaged)
{
    g_packaged_override.store(packaged ? (*packaged ? 1 : 0) : -1);
}

void set_executable_dir_override(std::string folder)
{
    std::lock_guard lock(g_executable_dir_mutex);
    g_executable_dir_override = std::move(folder);
}

std::string join_path(std::string base, const std::vector<std::string>& parts)
{
    for (const auto& part : parts) {
        if (!part.empty() && part.front() == '/') {
            base = part;
        } else if (base.empty() || base.back() == '/') {
            base += part;
        } else {
            base += '/';
            base += part;
        }
    }
    return base;
}

bool has_file_extension(std::string_view path)
{
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto last_dot = name.rfind('.');
    if (last_dot == std::string_view::npos) {
        return false;
    }
    return name.substr(0, last_dot).find_first_not_of('.') != std::string_view::npos;
}

std::string get_resource_path(const std::vector<std::string>& parts)
{
    if (parts.empty()) {
        throw ValueError("get_resource_path needs at least one path part");
    }
    std::vector<std::string> candidates;
    candidates.push_back(join_path(project_root(), parts));
    if (is_packaged_app()) {
        candidates.push_back(join_path(executable_dir(), parts));
    }
    const std::vector<std::string> rest(parts.begin() + 1, parts.end());
    candidates.push_back(make_absolute(join_path(parts.front(), rest)));
    for (const auto& candidate : candidates) {
        if (exists(candidate)) {
            return candidate;
        }
    }
    return candidates.front();
}

std::string get_app_data_dir()
{
    std::string folder;
    const auto variable = environment_value(std::string(DATA_DIR_VARIABLE).c_str());
    if (variable && !is_packaged_app()) {
        folder = make_absolute(expand_user(*variable));
    } else if (is_packaged_app()) {
        auto base = environment_value("XDG_DATA_HOME");
        // Relative values are invalid for the base-directory variables and are ignored.
        if (!base || base->front() != '/') {
            base = join_path(home_folder(), { ".local", "share" });
        }
        folder = join_path(*base, { std::string(APP_DATA_DIR_NAME) });
    } else {
        folder = project_root();
    }
    make_folders(folder);
    return folder;
}

std::string get_user_data_path(const std::vector<std::string>& parts)
{
    const std::string path = join_path(get_app_data_dir(), parts);
    const std::string folder = parts.empty() || !has_file_extension(path) ? path : parent_of(path);
    if (!folder.empty()) {
        make_folders(folder);
    }
    return path;
}

std::string get_db_path()
{
    const std::string target = join_path(get_app_data_dir(), { std::string(DB_NAME) });
    if (!is_packaged_app() || exists(target)) {
        return target;
    }
    const std::string program_folder = executable_dir();
    const std::vector<std::string> candidates {
        join_path(program_folder, { std::string(DB_NAME) }),
        join_path(parent_of(program_folder), { std::string(DB_NAME) }),
    };
    for (const auto& candidate : candidates) {
        if (candidate != target && is_regular_file(candidate)) {
            copy_database(candidate, target);
            break;
        }
    }
    return target;
}

std::string get_database_url()
{
    return "sqlite:///" + get_db_path();
}

} // namespace qor::config
