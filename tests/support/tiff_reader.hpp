// Reads a TIFF file back through libtiff: every field the converter sets, and strip 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavro::test {

struct TiffContents {
    std::uint32_t width = 0;
    std::uint32_t length = 0;
    std::uint16_t compression = 0;
    std::string description;
    std::uint16_t planar_config = 0;
    std::uint16_t orientation = 0;
    std::uint32_t rows_per_strip = 0;
    std::uint16_t resolution_unit = 0;
    float x_resolution = 0;
    float y_resolution = 0;
    std::uint16_t samples_per_pixel = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t photometric = 0;
    std::uint32_t strips = 0;
    std::uint64_t strip_bytes = 0;    // the stored size of strip 0
    std::vector<std::uint8_t> pixels; // strip 0 as libtiff decodes it (host byte order)
    bool has_gdal_metadata = false;
    std::string gdal_metadata; // the GDAL_METADATA field (tag 42112)

    // The pixels of a 16-bit image.
    std::vector<std::uint16_t> wide_pixels() const;
};

// Nothing when the file cannot be opened as a TIFF.
std::optional<TiffContents> read_tiff(const std::string& path);

// One image (directory) of a TIFF of any layout, its levels decoded by libtiff: strips or
// tiles, compressed or not, 8 or 16 bits.
struct TiffImage {
    std::uint32_t width = 0;
    std::uint32_t length = 0;
    std::uint16_t compression = 0;
    std::uint16_t predictor = 0;
    std::uint32_t subfile_type = 0;
    bool tiled = false;
    std::uint32_t tile_width = 0;
    std::uint32_t tile_length = 0;
    std::uint32_t rows_per_strip = 0;
    std::uint32_t pieces = 0;                 // strips or tiles
    std::vector<std::uint64_t> piece_offsets; // where each strip or tile lies in the file
    std::vector<std::uint8_t> levels;         // width x length, row by row; 16-bit ones as bytes
    std::uint16_t bits = 0;                   // bits a level; a mask's 1-bit ones come as 0 or 1
    std::uint16_t photometric = 0;
};

// Every image of the file, in the order of its directories; nothing when the file cannot be
// read whole.
std::optional<std::vector<TiffImage>> read_images(const std::string& path);

// Checks every field against what the converter writes for a columns x rows image and
// compares the strip with `pixels`; reports each difference through GoogleTest.
void expect_converter_tiff(const std::string& path, std::uint32_t columns, std::uint32_t rows,
                           const std::vector<std::uint8_t>& pixels);

} // namespace kavro::test
