// The conversion rules read plainly, one sample at a time over a whole image held in memory:
// what the streaming passes must give exactly, however they split and vectorise their loops.
#pragma once

#include "kavro2tiff/convert.hpp"
#include "kavro2tiff/records.hpp"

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

// splitmix64 from a fixed seed: every run tests the same values.
struct Random {
    std::uint64_t state = 7;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

} // namespace kavro::test
