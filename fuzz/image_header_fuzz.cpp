// The image header readers on arbitrary bytes: format sniffing, the declared size and the structure
// walk of PNG, JPEG, WebP, GIF and BMP. Every refusal must be an ImageError; nothing may read past the
// input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/imaging/image_header.hpp"

using namespace qor::imaging;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const ImageFormat format = sniff_format(bytes);
    try {
        const ImageSize declared = read_dimensions(bytes);
        if (format == ImageFormat::Unknown || declared.width < 0 || declared.height < 0) {
            __builtin_trap();
        }
    } catch (const ImageError&) {
    }
    try {
        verify_structure(bytes);
        if (format == ImageFormat::Unknown) {
            __builtin_trap();
        }
    } catch (const ImageError&) {
    }
    return 0;
}
