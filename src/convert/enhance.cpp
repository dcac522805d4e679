// Contrast enhancement ("-e"): a gain chosen by the image kind and, for chips and clutter
// scenes, by the grey-level histogram. The rule depends only on a pixel's level; the last pass
// applies it as arithmetic on each level, exactly as the table below would.
#include "convert/convert.hpp"

#include <cstdint>

namespace kavro {

ContrastRule contrast_rule(ImageKind kind, const std::array<std::int64_t, 256>& histogram,
                           std::int64_t pixel_count)
{
    // No level reaches this limit: every level is multiplied by the gain.
    constexpr float no_limit = 256.0f;
    if (kind == ImageKind::FullsceneTarget) {
        return {20.0f, no_limit};
    }
    // Levels without pixels take part: the lowest count is 0 whenever a level is empty.
    std::int64_t highest = 0;
    std::int64_t lowest = pixel_count;
    for (const std::int64_t c : histogram) {
        highest = c > highest ? c : highest;
        lowest = c < lowest ? c : lowest;
    }
    int peak = 0;   // ties go to the highest such level
    int rare = 255; // ties go to the lowest such level
    for (int k = 0; k < 256; ++k) {
        if (histogram[static_cast<std::size_t>(k)] == highest) {
            peak = k;
        }
    }
    for (int k = 255; k >= 0; --k) {
        if (histogram[static_cast<std::size_t>(k)] == lowest) {
            rare = k;
        }
    }
    if (rare > peak) {
        // Stretches 0..(L - P) onto 0..255 and saturates above; the peak is not subtracted,
        // so no pixel gets darker.
        const auto r = static_cast<float>(rare - peak);
        return {255.0f / r, r};
    }
    return {3.0f, no_limit};
}

std::array<std::uint8_t, 256> contrast_table(const ContrastRule& rule)
{
    std::array<std::uint8_t, 256> table{};
    for (int v = 0; v < 256; ++v) {
        const auto level = static_cast<float>(v);
        // A new value above 255 saturates; grey_level clamps it there.
        const float n = level > rule.limit ? 255.0f : level * rule.gain;
        table[static_cast<std::size_t>(v)] = grey_level(n);
    }
    return table;
}

std::array<std::uint8_t, 256> contrast_table(ImageKind kind,
                                             const std::array<std::int32_t, 256>& histogram,
                                             std::int32_t pixel_count)
{
    std::array<std::int64_t, 256> wide{};
    for (std::size_t k = 0; k < 256; ++k) {
        wide[k] = histogram[k];
    }
    return contrast_table(contrast_rule(kind, wide, pixel_count));
}

} // namespace kavro
