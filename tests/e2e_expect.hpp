// Shared expectations of the end-to-end tests: the verbose lines that depend on the host.
#pragma once

#include <bit>
#include <string>

namespace kavro::test {

inline std::string byte_order_lines()
{
    return std::endian::native == std::endian::little
               ? "==> Little-Endian CPU detected: Will byteswap before scaling data!\n"
               : "==> Big-Endian CPU detected: No byteswap needed!\n";
}

// The swap line is printed only where the samples are swapped.
inline std::string swap_line()
{
    return std::endian::native == std::endian::little ? "Performing auto-byteswap...\n" : "";
}

inline const std::string started = "\n\nKAVRO to TIFF conversion: started!\n\n";
inline const std::string determining = "Determining input image/hdr information...\n";
inline const std::string completed = "\n\nKAVRO to TIFF conversion: completed!\n\n";

} // namespace kavro::test
