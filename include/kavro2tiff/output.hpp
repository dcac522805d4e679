// TIFF output: one uncompressed 8-bit greyscale image in a single strip.
#pragma once

#include "kavro2tiff/records.hpp"

#include <optional>
#include <string>

namespace kavro {

inline constexpr const char* tiff_description = "8-Bit TIFF image from KAVRO Magnitude data..";

void write_tiff(const std::optional<std::string>& output_path, const HeaderInfo& header_info,
                const GreyImage& grey_image, bool verbose);

} // namespace kavro
