// Linear scaling of the magnitudes onto the grey levels 0..255. All intermediate values are
// single-precision floats, rounded after each subtraction, division and multiplication; the
// final 0.5 is added exactly and the sum truncated. The rounding matters: 100 x (255/200) is
// 127.4999976 in real numbers but 127.5 in single precision, so that sample becomes 128.
#include "kavro2tiff/convert.hpp"
#include "kavro2tiff/fail.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kavro {
namespace {

constexpr std::string_view scaling_chip_text = "Scaling KAVRO Chip magnitude data to 8-bit...\n";
constexpr std::string_view scaling_scene_text =
    "Scaling KAVRO fullscene magnitude data to 8-bit...\n";
constexpr std::string_view no_spread_text = "Error - data is all 0s!!\n";
constexpr std::string_view done_scaling_text = "done scaling\n";

[[noreturn]] void fail_no_spread()
{
    fail(std::string(no_spread_text), Stream::Out);
}

// The grey level of u: the integer part of u + 0.5, with the sum formed exactly (as in double),
// clamped to 0..255, and 0 for NaN, so that no value ever reaches an out-of-range conversion.
// Computed in single precision and without branches, so that the compiler can run it over a
// whole vector of samples: NaN and u < 0 give 0 (u in [-0.5, 0) truncates to 0 anyway),
// u >= 254.5 gives 255, and otherwise, with i the integer part of u, u - i is exact (i <= u < 2i,
// or i = 0), so "u - i >= 0.5" is exactly the test of whether u + 0.5 reaches i + 1. Adding 0.5
// in single precision instead would round sums such as 0.49999997 + 0.5 up to 1.
inline std::uint8_t to_grey(float u)
{
    float c = u >= 0.0f ? u : 0.0f;
    c = c < 254.5f ? c : 254.5f;
    const auto i = static_cast<std::int32_t>(c);
    const std::int32_t up = c - static_cast<float>(i) >= 0.5f ? 1 : 0;
    return static_cast<std::uint8_t>(i + up);
}

// Infinities and NaNs take no part in the chip's extremes.
inline bool is_finite_sample(float s)
{
    return std::fabs(s) <= std::numeric_limits<float>::max();
}

// Independent running extremes, one per lane, so that the search vectorises; lanes start at the
// seeds, and merging them gives the extremes of the sequential search (the two equal zeros, if
// both occur, may differ in sign, which changes no grey level).
constexpr std::size_t lanes = 16;

} // namespace

void scale_chip(std::span<const float> samples, std::span<std::uint8_t> grey)
{
    // The search starts from fixed seeds, not from the first sample: samples that all lie above
    // 100000.0 keep the minimum at 100000.0, samples that all lie below 0.0 keep the maximum at
    // 0.0, and part of the grey scale then stays empty.
    constexpr float seed_maximum = 0.0f;
    constexpr float seed_minimum = 100000.0f;
    float maxima[lanes];
    float minima[lanes];
    for (std::size_t k = 0; k < lanes; ++k) {
        maxima[k] = seed_maximum;
        minima[k] = seed_minimum;
    }
    const std::size_t n = samples.size();
    const float* s = samples.data();
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        for (std::size_t k = 0; k < lanes; ++k) {
            // A non-finite sample is replaced by the seed, which cannot win.
            const float v = s[i + k];
            const float high = is_finite_sample(v) ? v : seed_maximum;
            const float low = is_finite_sample(v) ? v : seed_minimum;
            maxima[k] = high > maxima[k] ? high : maxima[k];
            minima[k] = low < minima[k] ? low : minima[k];
        }
    }
    for (; i < n; ++i) {
        const float v = s[i];
        if (is_finite_sample(v)) {
            maxima[0] = v > maxima[0] ? v : maxima[0];
            minima[0] = v < minima[0] ? v : minima[0];
        }
    }
    float maximum = seed_maximum;
    float minimum = seed_minimum;
    for (std::size_t k = 0; k < lanes; ++k) {
        maximum = maxima[k] > maximum ? maxima[k] : maximum;
        minimum = minima[k] < minimum ? minima[k] : minimum;
    }

    const float range = maximum - minimum;
    if (range == 0.0f) {
        fail_no_spread();
    }
    const float scale = 255.0f / range;
    std::uint8_t* g = grey.data();
    for (std::size_t j = 0; j < n; ++j) {
        const float t = s[j] - minimum;
        const float u = t * scale;
        const std::uint8_t level = to_grey(u);
        g[j] = is_finite_sample(s[j]) ? level : std::uint8_t{0};
    }
}

void scale_scene(std::span<const std::uint16_t> samples, std::span<std::uint8_t> grey)
{
    std::uint16_t maximum = 0;
    std::uint16_t minimum = 65535;
    for (const std::uint16_t s : samples) {
        maximum = maximum < s ? s : maximum;
        minimum = s < minimum ? s : minimum;
    }
    // Any image whose samples are all equal has no spread, whatever their value.
    const auto range = static_cast<std::uint16_t>(maximum - minimum);
    if (range == 0) {
        fail_no_spread();
    }
    // A level depends only on s - minimum, which takes at most 65536 values: each is computed
    // once, and the samples then only look their level up.
    const float scale = 255.0f / static_cast<float>(range);
    std::array<std::uint8_t, 65536> levels;
    for (std::uint32_t d = 0; d <= range; ++d) {
        const float t = static_cast<float>(d);
        const float u = t * scale;
        levels[d] = to_grey(u);
    }
    const std::size_t n = samples.size();
    const std::uint16_t* s = samples.data();
    std::uint8_t* g = grey.data();
    for (std::size_t j = 0; j < n; ++j) {
        g[j] = levels[static_cast<std::uint16_t>(s[j] - minimum)];
    }
}

void scale_to_grey(ImageKind kind, Samples&& samples, GreyImage& grey_image, bool verbose)
{
    Samples owned = std::move(samples); // released when scaling is done
    if (kind == ImageKind::TargetChip) {
        say(verbose, scaling_chip_text);
        scale_chip(owned.chip_view(), grey_image.view());
    } else {
        say(verbose, scaling_scene_text);
        scale_scene(owned.scene_view(), grey_image.view());
        // Printed in quiet runs too: scripts wait for this line.
        print_out(done_scaling_text);
    }
}

} // namespace kavro
