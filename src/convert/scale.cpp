// Linear scaling of the magnitudes onto the grey levels 0..255. All intermediate values are
// single-precision floats, rounded after each subtraction, division and multiplication; the
// final 0.5 is added exactly and the sum truncated. The rounding matters: 100 x (255/200) is
// 127.4999976 in real numbers but 127.5 in single precision, so that sample becomes 128.
#include "kavro2tiff/convert.hpp"
#include "kavro2tiff/fail.hpp"

#include <cmath>
#include <cstdint>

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

// The integer part of u + 0.5, clamped so that no value (an infinity or NaN from an extreme
// spread) ever reaches an out-of-range conversion. The sum is formed in double, where adding
// 0.5 to a float is exact for every u that does not truncate to 0 anyway.
std::uint8_t to_grey(float u)
{
    const double v = static_cast<double>(u) + 0.5;
    if (!(v >= 0.0)) {
        return 0;
    }
    if (v >= 255.0) {
        return 255;
    }
    return static_cast<std::uint8_t>(v);
}

} // namespace

void scale_chip(std::span<const float> samples, std::span<std::uint8_t> grey)
{
    // The search starts from fixed seeds, not from the first sample: samples that all lie above
    // 100000.0 keep the minimum at 100000.0, samples that all lie below 0.0 keep the maximum at
    // 0.0, and part of the grey scale then stays empty. Non-finite samples take no part.
    float maximum = 0.0f;
    float minimum = 100000.0f;
    for (const float s : samples) {
        if (!std::isfinite(s)) {
            continue;
        }
        if (s > maximum) {
            maximum = s;
        }
        if (s < minimum) {
            minimum = s;
        }
    }
    const float range = maximum - minimum;
    if (range == 0.0f) {
        fail_no_spread();
    }
    const float scale = 255.0f / range;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float s = samples[i];
        if (!std::isfinite(s)) {
            grey[i] = 0;
            continue;
        }
        const float t = s - minimum;
        const float u = t * scale;
        grey[i] = to_grey(u);
    }
}

void scale_scene(std::span<const std::uint16_t> samples, std::span<std::uint8_t> grey)
{
    std::uint16_t maximum = 0;
    std::uint16_t minimum = 65535;
    for (const std::uint16_t s : samples) {
        if (maximum < s) {
            maximum = s;
        }
        if (s < minimum) {
            minimum = s;
        }
    }
    // Any image whose samples are all equal has no spread, whatever their value.
    const auto range = static_cast<std::uint16_t>(maximum - minimum);
    if (range == 0) {
        fail_no_spread();
    }
    const float scale = 255.0f / static_cast<float>(range);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float t = static_cast<float>(samples[i] - minimum);
        const float u = t * scale;
        grey[i] = to_grey(u);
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
