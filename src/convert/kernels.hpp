// Helpers shared by the block loops and the scalar code that must agree with them exactly.
#pragma once

#include <cstdint>

namespace kavro {

// The grey level of u as a float holding an integer 0..255: the integer part of u + 0.5 with
// the sum formed exactly, clamped, and 0 for NaN. Without branches, so that the compiler can run
// it over a whole vector of samples: NaN and u < 0 give 0 (u in [-0.5, 0) truncates to 0
// anyway), u >= 254.5 gives 255, and otherwise, with i the integer part of u, u - i is exact
// (i <= u < 2i, or i = 0), so "u - i >= 0.5" is exactly the test of whether u + 0.5 reaches
// i + 1. Adding 0.5 in single precision instead would round sums such as 0.49999997 + 0.5 up
// to 1.
[[gnu::always_inline]] inline float grey_level_float(float u)
{
    float c = u >= 0.0f ? u : 0.0f;
    c = c < 254.5f ? c : 254.5f;
    const auto i = static_cast<float>(static_cast<std::int32_t>(c));
    return c - i >= 0.5f ? i + 1.0f : i;
}

} // namespace kavro
