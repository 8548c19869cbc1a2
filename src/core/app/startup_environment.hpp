#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

/// Process preparation before the UI toolkit is loaded: console streams, the toolkit's environment and
/// command line, and read-only resource paths.
namespace qor::startup {

/// Variables through which the toolkit would load plugins from a folder of someone else's choosing or
/// load extra plugins by name; removed at every start.
inline constexpr std::array<std::string_view, 3> UNTRUSTED_TOOLKIT_ENVIRONMENT {
    "QT_PLUGIN_PATH",
    "QT_QPA_PLATFORM_PLUGIN_PATH",
    "QT_QPA_GENERIC_PLUGINS",
};

/// The variable naming the window platform; kept only when it names a local platform.
inline constexpr std::string_view PLATFORM_VARIABLE = "QT_QPA_PLATFORM";

/// Window platforms that draw on this computer's own screen (or nowhere, for headless runs and tests).
inline constexpr std::array<std::string_view, 8> LOCAL_PLATFORMS {
    "xcb",
    "wayland",
    "wayland-egl",
    "offscreen",
    "minimal",
    "eglfs",
    "linuxfb",
    "minimalegl",
};

/// True when every fallback of a platform setting ("wayland;xcb", "offscreen:fontengine=freetype")
/// names a local platform. A remote or web platform (vnc, webgl, ...) or an empty entry gives false.
[[nodiscard]] bool is_local_platform(std::string_view setting);

/// Makes every folder and file this process creates private to its user (umask 077): the data folder
/// holds the shop's customers. Call first thing in `main`, before any file is made.
void restrict_new_file_modes() noexcept;

/// Line-buffers standard output so that start-up messages reach a pipe as they are written. The
/// streams already carry UTF-8 bytes on this platform; a closed stream is tolerated.
void configure_console_encoding();

/// Removes the untrusted variables, and the platform variable when it names anything but a local
/// platform. Call before the toolkit is initialised; nothing it starts sees them afterwards.
void harden_toolkit_environment();

/// The command line without the toolkit options that load plugins from elsewhere ("-platformpluginpath",
/// "-plugin") or choose a non-local platform ("-platform vnc"). The program name stays first.
[[nodiscard]] std::vector<std::string> harden_toolkit_arguments(const std::vector<std::string>& arguments);

/// The full path of a read-only resource given as one relative path with "/" or "\" separators; the
/// parts between separators (empty ones included) go to `config::get_resource_path`.
[[nodiscard]] std::string resource_path(std::string_view relative_path);

} // namespace qor::startup
