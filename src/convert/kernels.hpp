// Helpers shared by the block loops and the scalar code that must agree with them exactly.
#pragma once

#include <cstdint>

namespace kavro {

// The level of u as a float holding an integer 0..Top: the integer part of u + 0.5 with the
// sum formed exactly, clamped, and 0 for NaN. Without branches, so that the compiler can run it
// over a whole vector of samples: NaN and u < 0 give 0 (u in [-0.5, 0) truncates to 0 anyway),
// u >= Top - 0.5 gives Top, and otherwise, with i the integer part of u, u - i is exact
// (i <= u < 2i, or i = 0), so "u - i >= 0.5" is exactly the test of whether u + 0.5 reaches
// i + 1. Adding 0.5 in single precision instead would round sums such as 0.49999997 + 0.5 up
// to 1. Top is 255 for 8-bit levels and 65535 for 16-bit ones; both and their halves are
// exact floats, and the clamped value always fits the integer conversion.
template <int Top> [[gnu::always_inline]] inline float level_float(float u)
{
    constexpr float below_top = static_cast<float>(Top) - 0.5f;
    float c = u >= 0.0f ? u : 0.0f;
    c = c < below_top ? c : below_top;
    const auto i = static_cast<float>(static_cast<std::int32_t>(c));
    return c - i >= 0.5f ? i + 1.0f : i;
}

[[gnu::always_inline]] inline float grey_level_float(float u)
{
    return level_float<255>(u);
}

} // namespace kavro
