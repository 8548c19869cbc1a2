/*
 * Finds the mapping that holds an address by scanning the kernel's smaps text line by line, then
 * reads that mapping's flags.
 */
#include "testing/core_dump_probe.hpp"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace qor::testing {

bool left_out_of_core_dumps(const void* address)
{
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream range(line);
        // Only a mapping header parses as hex, dash, hex; `end` is exclusive.
        if (range >> std::hex >> start >> dash >> end && dash == '-') {
            inside = target >= start && target < end;
        } else if (inside && line.starts_with("VmFlags:")) {
            // The added space lets a final "dd" match as a whole word.
            return (line + " ").find(" dd ") != std::string::npos;
        }
    }
    return false;
}

} // namespace qor::testing
