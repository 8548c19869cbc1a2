/*
 * Prepares the process before the window toolkit is loaded: file modes, console buffering, the
 * toolkit's environment and command line, and resource paths. The functions share no state. The
 * environment and the argument filter both judge a window platform through is_local_platform, so
 * the two follow one list.
 */
#include "core/app/startup_environment.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>

#include "core/app/config.hpp"

namespace qor::startup {

namespace {

bool is_local_platform_name(std::string_view name)
{
    return std::find(LOCAL_PLATFORMS.begin(), LOCAL_PLATFORMS.end(), name) != LOCAL_PLATFORMS.end();
}

} // namespace

// Checks the entries between semicolons one by one and gives up at the first that is not listed.
// "wayland;xcb" passes, "xcb;vnc" fails at "vnc", and "xcb;" fails because the text after the last
// semicolon is an empty entry.
bool is_local_platform(std::string_view setting)
{
    if (setting.empty()) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t end = setting.find(';', start);
        std::string_view entry =
            setting.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Options follow the plugin name after a colon; only the name decides where the window goes.
        entry = entry.substr(0, entry.find(':'));
        if (!is_local_platform_name(entry)) {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

void restrict_new_file_modes() noexcept
{
    ::umask(077);
}

void configure_console_encoding()
{
    if (stdout != nullptr) {
        // setvbuf has to come before the first output on the stream; the null buffer leaves the
        // allocation to the library.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    }
}

void harden_toolkit_environment()
{
    for (std::string_view name : UNTRUSTED_TOOLKIT_ENVIRONMENT) {
        ::unsetenv(std::string(name).c_str());
    }
    const std::string platform_name(PLATFORM_VARIABLE);
    if (const char* platform = std::getenv(platform_name.c_str());
        platform != nullptr && !is_local_platform(platform)) {
        ::unsetenv(platform_name.c_str());
    }
}

std::vector<std::string> harden_toolkit_arguments(const std::vector<std::string>& arguments)
{
    std::vector<std::string> kept;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (index == 0) {
            kept.push_back(argument);
            continue;
        }
        // The toolkit accepts its options with one or two dashes.
        std::string_view option(argument);
        if (option.starts_with("--")) {
            option.remove_prefix(1);
        }
        const bool has_value = index + 1 < arguments.size();
        if (option == "-platformpluginpath" || option == "-plugin") {
            // Skips the value along with the option; as the last argument it has none to skip.
            index += has_value ? 1 : 0;
            continue;
        }
        if (option == "-platform") {
            // The pair is kept or dropped whole: "--platform xcb" stays as written, "-platform
            // vnc" loses both words.
            if (has_value && is_local_platform(arguments[index + 1])) {
                kept.push_back(argument);
                kept.push_back(arguments[index + 1]);
            }
            index += has_value ? 1 : 0;
            continue;
        }
        kept.push_back(argument);
    }
    return kept;
}

// "icons\app.png" gives "icons" and "app.png", "a//b" keeps an empty part in the middle, and empty
// input gives one empty part.
std::string resource_path(std::string_view relative_path)
{
    std::string normalised(relative_path);
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = normalised.find('/', start);
        parts.push_back(normalised.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return config::get_resource_path(parts);
}

} // namespace qor::startup
