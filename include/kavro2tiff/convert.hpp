// Grey-level conversion: linear scaling of the magnitudes to 8 bits and the optional contrast
// enhancement.
#pragma once

#include "kavro2tiff/input.hpp"
#include "kavro2tiff/records.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace kavro {

// Chip variant: seeded min/max search over the finite samples, then the single-precision map.
void scale_chip(std::span<const float> samples, std::span<std::uint8_t> grey);

// Fullscene variant (both fullscene kinds).
void scale_scene(std::span<const std::uint16_t> samples, std::span<std::uint8_t> grey);

// Fills the grey image from the samples by kind, prints the stage's lines and releases the
// samples. Samples without spread end the run with the all-zeros message on standard output.
void scale_to_grey(ImageKind kind, Samples&& samples, GreyImage& grey_image, bool verbose);

// The new grey level of every level 0..255 for an image with this histogram.
std::array<std::uint8_t, 256> contrast_table(ImageKind kind,
                                             const std::array<std::int32_t, 256>& histogram,
                                             std::int32_t pixel_count);

// Brightens the grey image in place.
void enhance_contrast(ImageKind kind, GreyImage& grey_image, bool verbose);

} // namespace kavro
