// Contrast enhancement ("-e"): a gain chosen by the image kind and, for chips and clutter
// scenes, by the grey-level histogram. The rule depends only on a pixel's level, so it is
// evaluated once per level into a table and then applied to every pixel.
#include "kavro2tiff/convert.hpp"
#include "kavro2tiff/fail.hpp"

#include <cstdint>
#include <cstring>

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

namespace {

// Four histograms side by side: runs of one level (common in speckle) then update different
// counters instead of waiting on the same one.
std::array<std::int32_t, 256> histogram_of(std::span<const std::uint8_t> pixels)
{
    std::array<std::array<std::int32_t, 256>, 4> partial{};
    const std::size_t n = pixels.size();
    const std::uint8_t* p = pixels.data();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++partial[0][p[i]];
        ++partial[1][p[i + 1]];
        ++partial[2][p[i + 2]];
        ++partial[3][p[i + 3]];
    }
    for (; i < n; ++i) {
        ++partial[0][p[i]];
    }
    std::array<std::int32_t, 256> histogram{};
    for (std::size_t level = 0; level < 256; ++level) {
        histogram[level] =
            partial[0][level] + partial[1][level] + partial[2][level] + partial[3][level];
    }
    return histogram;
}

} // namespace

void enhance_contrast(ImageKind kind, GreyImage& grey_image, bool verbose)
{
    say(verbose, enhancing_text);
    const std::span<std::uint8_t> pixels = grey_image.view();
    // The fixed gain of a target scene does not look at the histogram, so it is not counted.
    const std::array<std::int32_t, 256> histogram =
        kind == ImageKind::FullsceneTarget ? std::array<std::int32_t, 256>{}
                                           : histogram_of(pixels);
    // The image holds at most 2^31 - 1 pixels, so neither a counter nor the count overflows.
    const auto table = contrast_table(kind, histogram, static_cast<std::int32_t>(pixels.size()));

    // Eight pixels per load and store; the lookups themselves are scalar either way.
    std::uint8_t* p = pixels.data();
    const std::size_t n = pixels.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p + i, 8);
        std::uint64_t mapped = 0;
        for (unsigned k = 0; k < 64; k += 8) {
            mapped |= std::uint64_t{table[(word >> k) & 0xff]} << k;
        }
        std::memcpy(p + i, &mapped, 8);
    }
    for (; i < n; ++i) {
        p[i] = table[p[i]];
    }
}

} // namespace kavro
