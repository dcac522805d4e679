// The conversion rules read plainly, one sample at a time over a whole image held in memory:
// what the streaming passes must give exactly, however they split and vectorise their loops.
#pragma once

#include "base/records.hpp"
#include "convert/convert.hpp"
#include "splitmix64.hpp"

#include <cstdint>
#include <vector>

namespace kavro::test {

// The grey level of u: the integer part of u + 0.5 formed in double, clamped, 0 for NaN.
std::uint8_t reference_level(float u);

std::vector<std::uint8_t> reference_chip(const std::vector<float>& samples);
std::vector<std::uint8_t> reference_scene(const std::vector<std::uint16_t>& samples);

// Contrast enhancement of a whole grey image: its histogram, the peak and rare levels, the gain.
std::vector<std::uint8_t> reference_enhance(ImageKind kind, const std::vector<std::uint8_t>& grey);

// Every set of block loops this processor runs: the baseline, and AVX2 where it is there.
std::vector<const Kernels*> kernel_sets();

// splitmix64 from a fixed seed, 7 unless one is given: every run tests the same values.
struct Random : SplitMix64 {
    constexpr explicit Random(std::uint64_t seed = 7) : SplitMix64{seed} {}
};

} // namespace kavro::test
