// The conversion rules read plainly, one sample at a time over a whole image held in memory:
// what the streaming passes must give exactly, however they split and vectorise their loops.
#pragma once

#include "base/records.hpp"
#include "convert/convert.hpp"
#include "random/splitmix64.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace kavro::test {

// The grey level of u: the integer part of u + 0.5 formed in double, clamped, 0 for NaN.
std::uint8_t reference_level(float u);

std::vector<std::uint8_t> reference_chip(const std::vector<float>& samples);
std::vector<std::uint8_t> reference_scene(const std::vector<std::uint16_t>& samples);

// Any scaling, 8 or 16 bits, read plainly: MIN and MAX by the seeded search (the default) or by
// sorting the samples that take part (the finite ones, with decibels the positive ones), every
// level computed in full onto 0..255 or 0..65535. Nothing when the samples have no spread.
struct ReferenceMap {
    float minimum = 0.0f; // MIN and MAX, in decibels with decibels
    float maximum = 0.0f;
    std::vector<std::uint32_t> levels;
    // The value each sample stands for under the map (the sample, or its decibels), and
    // whether it takes part at all.
    std::vector<double> values;
    std::vector<bool> taking_part;
};
std::optional<ReferenceMap> reference_map(const std::vector<float>& chip, const Scaling& scaling);
std::optional<ReferenceMap> reference_map(const std::vector<std::uint16_t>& scene,
                                          const Scaling& scaling);

// Contrast enhancement of a whole grey image: its histogram, the peak and rare levels, the gain.
std::vector<std::uint8_t> reference_enhance(ImageKind kind, const std::vector<std::uint8_t>& grey);

// Every set of block loops this processor runs: the baseline, and AVX2 where it is there.
std::vector<const Kernels*> kernel_sets();

// splitmix64 from a fixed seed, 7 unless one is given: every run tests the same values.
struct Random : SplitMix64 {
    constexpr explicit Random(std::uint64_t seed = 7) : SplitMix64{seed} {}
};

} // namespace kavro::test
