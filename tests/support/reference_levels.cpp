#include "reference_levels.hpp"

#include <array>
#include <cmath>

namespace kavro::test {

std::uint8_t reference_level(float u)
{
    const double v = static_cast<double>(u) + 0.5;
    if (!(v >= 0.0)) {
        return 0;
    }
    return v >= 255.0 ? 255 : static_cast<std::uint8_t>(v);
}

std::vector<std::uint8_t> reference_chip(const std::vector<float>& samples)
{
    float maximum = 0.0f;
    float minimum = 100000.0f;
    for (const float s : samples) {
        if (std::isfinite(s)) {
            maximum = s > maximum ? s : maximum;
            minimum = s < minimum ? s : minimum;
        }
    }
    const float scale = 255.0f / (maximum - minimum);
    std::vector<std::uint8_t> grey;
    for (const float s : samples) {
        const float t = s - minimum;
        const float u = t * scale;
        grey.push_back(std::isfinite(s) ? reference_level(u) : 0);
    }
    return grey;
}

std::vector<std::uint8_t> reference_scene(const std::vector<std::uint16_t>& samples)
{
    std::uint16_t maximum = 0;
    std::uint16_t minimum = 65535;
    for (const std::uint16_t s : samples) {
        maximum = maximum < s ? s : maximum;
        minimum = s < minimum ? s : minimum;
    }
    const float scale = 255.0f / static_cast<float>(static_cast<std::uint16_t>(maximum - minimum));
    std::vector<std::uint8_t> grey;
    for (const std::uint16_t s : samples) {
        const float t = static_cast<float>(s - minimum);
        const float u = t * scale;
        grey.push_back(reference_level(u));
    }
    return grey;
}

std::vector<std::uint8_t> reference_enhance(ImageKind kind, const std::vector<std::uint8_t>& grey)
{
    std::array<long long, 256> histogram{};
    for (const std::uint8_t v : grey) {
        ++histogram[v];
    }
    long long highest = 0;
    auto lowest = static_cast<long long>(grey.size());
    for (const long long c : histogram) {
        highest = c > highest ? c : highest;
        lowest = c < lowest ? c : lowest;
    }
    int peak = 0;
    int rare = 255;
    for (int k = 0; k < 256; ++k) {
        if (histogram[static_cast<std::size_t>(k)] == highest) {
            peak = k;
        }
        if (histogram[static_cast<std::size_t>(k)] == lowest && k <= rare) {
            rare = k;
        }
    }
    std::vector<std::uint8_t> out;
    for (const std::uint8_t v : grey) {
        const auto level = static_cast<float>(v);
        float n = 0.0f;
        if (kind == ImageKind::FullsceneTarget) {
            n = level * 20.0f;
        } else if (rare > peak) {
            const auto r = static_cast<float>(rare - peak);
            n = level > r ? 255.0f : level * (255.0f / r);
        } else {
            n = level * 3.0f;
        }
        out.push_back(n > 255.0f ? 255 : static_cast<std::uint8_t>(static_cast<double>(n) + 0.5));
    }
    return out;
}

std::vector<const Kernels*> kernel_sets()
{
    std::vector<const Kernels*> sets{&baseline_kernels()};
    if (avx2_kernels() != nullptr) {
        sets.push_back(avx2_kernels());
    }
    return sets;
}

} // namespace kavro::test
