// Scratch folders of one benchmark run, under the temporary directory and named after the process, so two
// runs never share one; every folder a run made goes when the program ends.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <unistd.h>

namespace qor::bench {

/// A fresh, empty folder `<prefix>-<pid>-<name>` in the temporary directory.
inline std::filesystem::path run_folder(const std::string& prefix, const std::string& name)
{
    struct Cleanup
    {
        std::set<std::string> starts;
        Cleanup() = default;
        Cleanup(const Cleanup&) = delete;
        Cleanup& operator=(const Cleanup&) = delete;
        ~Cleanup()
        {
            std::error_code ignored;
            for (const auto& entry :
                std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ignored)) {
                const std::string file = entry.path().filename().string();
                for (const auto& start : starts) {
                    if (file.rfind(start, 0) == 0) {
                        std::filesystem::remove_all(entry.path(), ignored);
                        break;
                    }
                }
            }
        }
    };
    static Cleanup cleanup;
    const std::string start = prefix + "-" + std::to_string(::getpid()) + "-";
    cleanup.starts.insert(start);
    auto folder = std::filesystem::temp_directory_path() / (start + name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

} // namespace qor::bench
