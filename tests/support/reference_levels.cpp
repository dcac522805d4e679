/*
 * Computes grey levels in two plain passes: one over the whole image for its extremes or
 * histogram, and one that maps each sample on its own. The chip and scene functions cover the
 * default 8-bit scaling, while map_samples handles a given range, clipping, decibels and 16 bits
 * for both reference_map overloads. Enhancement works on the finished grey levels, so it comes
 * after one of the others.
 */
#include "reference_levels.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kavro::test {

std::uint8_t reference_level(float u)
{
    // In float, adding the half to the largest value below 0.5 would round up to 1 and give level
    // 1; in double the sum stays below 1 and gives 0.
    const double v = static_cast<double>(u) + 0.5;
    // The negated comparison also catches NaN, whose conversion to an integer is undefined.
    if (!(v >= 0.0)) {
        return 0;
    }
    return v >= 255.0 ? 255 : static_cast<std::uint8_t>(v);
}

std::vector<std::uint8_t> reference_chip(const std::vector<float>& samples)
{
    // The seeds count as candidates: a chip with only negative samples keeps 0 as its maximum.
    // Samples 10 and 20 replace both seeds, the scale is 25.5, and a sample of 15 becomes 127.5
    // and then level 128.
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
        // Infinities of either sign and NaN become 0, so +inf does not turn into white.
        grey.push_back(std::isfinite(s) ? reference_level(u) : 0);
    }
    return grey;
}

std::vector<std::uint8_t> reference_scene(const std::vector<std::uint16_t>& samples)
{
    // These seeds are the ends of the 16-bit range, so they cannot beat a sample. With extremes
    // 300 and 2000 the scale is 0.15, and a sample of 1300 gets level 150.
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

namespace {

// Clip bounds count in parts of 10^11, so a bound times the sample count can pass 64 bits from
// about 184 million samples on.
__extension__ using uint128 = unsigned __int128;

std::uint32_t reference_level(float u, std::uint32_t top)
{
    const double v = static_cast<double>(u) + 0.5;
    if (!(v >= 0.0)) {
        return 0;
    }
    return v >= static_cast<double>(top) ? top : static_cast<std::uint32_t>(v);
}

// Samples as floats, with the seeds of the default search: the chip's, or for a scene none
// that could win (its seeds are the ends of the 16-bit range).
std::optional<ReferenceMap> map_samples(const std::vector<float>& samples, const Scaling& scaling,
                                        bool chip)
{
    const auto value = [&](float s) { return scaling.db ? decibels(s) : s; };
    // Zero and negative samples have no finite decibel value, so with decibels they are left out
    // of the extremes and get level 0.
    const auto takes_part = [&](float s) { return std::isfinite(s) && (!scaling.db || s > 0.0f); };
    std::vector<float> part;
    for (const float s : samples) {
        if (takes_part(s)) {
            part.push_back(s);
        }
    }
    // The raw samples are sorted, which also puts their decibels in order because the logarithm
    // rises with its argument.
    std::sort(part.begin(), part.end());
    ReferenceMap map;
    // A given range comes first and needs no samples that take part.
    if (scaling.range) {
        map.minimum = scaling.range->minimum;
        map.maximum = scaling.range->maximum;
    } else if (scaling.is_default()) {
        map.maximum = 0.0f;
        map.minimum = chip ? 100000.0f : 65535.0f;
        for (const float s : part) {
            map.maximum = s > map.maximum ? s : map.maximum;
            map.minimum = s < map.minimum ? s : map.minimum;
        }
        if (map.maximum - map.minimum == 0.0f) {
            return std::nullopt;
        }
    } else if (part.empty()) {
        return std::nullopt;
    } else if (scaling.clip) {
        const auto n1 = static_cast<uint128>(part.size() - 1);
        const uint128 hundred = 100'000'000'000ull;
        // The low position rounds down and the high one up, so clipping keeps at least the share
        // asked for. With 11 samples and bounds of a quarter and three quarters, 2.5 becomes index
        // 2 and 7.5 becomes index 8.
        const auto low = static_cast<std::size_t>(scaling.clip->low * n1 / hundred);
        const auto high =
            static_cast<std::size_t>((scaling.clip->high * n1 + hundred - 1) / hundred);
        map.minimum = value(part[low]);
        map.maximum = value(part[high]);
    } else {
        map.minimum = value(part.front());
        map.maximum = value(part.back());
    }
    // Besides equal extremes this catches a default search in which no sample took part, where the
    // minimum seed still lies above the maximum seed.
    if (!scaling.range && !(map.maximum > map.minimum)) {
        return std::nullopt;
    }
    const std::uint32_t top = scaling.sixteen_bits ? 65535 : 255;
    const float scale = static_cast<float>(top) / (map.maximum - map.minimum);
    for (const float s : samples) {
        const float t = value(s) - map.minimum;
        // Samples left out still get an entry in all three vectors, so that an index means the
        // same sample in each.
        map.levels.push_back(takes_part(s) ? reference_level(t * scale, top) : 0);
        map.values.push_back(static_cast<double>(value(s)));
        map.taking_part.push_back(takes_part(s));
    }
    return map;
}

} // namespace

std::optional<ReferenceMap> reference_map(const std::vector<float>& chip, const Scaling& scaling)
{
    return map_samples(chip, scaling, true);
}

std::optional<ReferenceMap> reference_map(const std::vector<std::uint16_t>& scene,
                                          const Scaling& scaling)
{
    std::vector<float> samples;
    for (const std::uint16_t s : scene) {
        // A float holds every 16-bit integer exactly, so the shared code loses nothing.
        samples.push_back(static_cast<float>(s));
    }
    return map_samples(samples, scaling, false);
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
        // On a tie the peak is the highest such level, while rare is the lowest one. A level that
        // does not occur counts 0 and can be the rare one.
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
        // This kind takes a fixed gain and ignores the histogram: level 12 becomes 240, and 13 is
        // already capped at 255.
        if (kind == ImageKind::FullsceneTarget) {
            n = level * 20.0f;
        } else if (rare > peak) {
            // With the peak at 100 and the rare level at 200, r is 100: level 40 becomes 102 and
            // levels above 100 become 255. The branch condition makes r at least 1.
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
    // A null pointer leaves that set out, so callers that loop over the list test just the sets
    // present here.
    if (avx2_kernels() != nullptr) {
        sets.push_back(avx2_kernels());
    }
    if (avx512_kernels() != nullptr) {
        sets.push_back(avx512_kernels());
    }
    return sets;
}

} // namespace kavro::test
