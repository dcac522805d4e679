// Contrast enhancement ("-e"): a gain chosen by the image kind and, for chips and clutter
// scenes, by the grey-level histogram. The rule depends only on a pixel's level, so it is
// evaluated once per level into a table and then applied to every pixel.
#include "kavro2tiff/convert.hpp"
#include "kavro2tiff/fail.hpp"

namespace kavro {
namespace {

constexpr std::string_view enhancing_text = "Contrast-Adjusting 8-bit data...\n";

std::uint8_t store(float n)
{
    if (n > 255.0f) {
        return 255;
    }
    return static_cast<std::uint8_t>(static_cast<double>(n) + 0.5);
}

} // namespace

std::array<std::uint8_t, 256> contrast_table(ImageKind kind,
                                             const std::array<std::int32_t, 256>& histogram,
                                             std::int32_t pixel_count)
{
    // Levels without pixels take part: the lowest count is 0 whenever a level is empty.
    std::int32_t highest = 0;
    std::int32_t lowest = pixel_count;
    for (const std::int32_t c : histogram) {
        if (c > highest) {
            highest = c;
        }
        if (c < lowest) {
            lowest = c;
        }
    }
    int peak = 0;  // ties go to the highest such level
    int rare = 255; // ties go to the lowest such level
    for (int k = 0; k < 256; ++k) {
        if (histogram[k] == highest) {
            peak = k;
        }
    }
    for (int k = 255; k >= 0; --k) {
        if (histogram[k] == lowest) {
            rare = k;
        }
    }

    std::array<std::uint8_t, 256> table{};
    for (int v = 0; v < 256; ++v) {
        const auto level = static_cast<float>(v);
        float n = 0.0f;
        if (kind == ImageKind::FullsceneTarget) {
            n = level * 20.0f;
        } else if (rare > peak) {
            // Stretches 0..(L - P) onto 0..255 and saturates above; the peak is not subtracted,
            // so no pixel gets darker.
            const auto r = static_cast<float>(rare - peak);
            n = level > r ? 255.0f : level * (255.0f / r);
        } else {
            n = level * 3.0f;
        }
        table[static_cast<std::size_t>(v)] = store(n);
    }
    return table;
}

void enhance_contrast(ImageKind kind, GreyImage& grey_image, bool verbose)
{
    say(verbose, enhancing_text);
    const std::span<std::uint8_t> pixels = grey_image.view();
    std::array<std::int32_t, 256> histogram{};
    for (const std::uint8_t v : pixels) {
        ++histogram[v];
    }
    // The image holds at most 2^31 - 1 pixels, so neither a counter nor the count overflows.
    const auto table = contrast_table(kind, histogram, static_cast<std::int32_t>(pixels.size()));
    for (std::uint8_t& v : pixels) {
        v = table[v];
    }
}

} // namespace kavro
