// Linear scaling of the magnitudes onto the grey levels 0..255, and the passes that prepare it.
// All intermediate values are single-precision floats, rounded after each subtraction, division
// and multiplication; the final 0.5 is added exactly and the sum truncated. The rounding
// matters: 100 x (255/200) is 127.4999976 in real numbers but 127.5 in single precision, so that
// sample becomes 128.
#include "kavro2tiff/convert.hpp"
#include "kavro2tiff/fail.hpp"
#include "kernels.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kavro {
namespace {

constexpr std::string_view scaling_chip_text = "Scaling KAVRO Chip magnitude data to 8-bit...\n";
constexpr std::string_view scaling_scene_text =
    "Scaling KAVRO fullscene magnitude data to 8-bit...\n";
constexpr std::string_view no_spread_text = "Error - data is all 0s!!\n";
constexpr std::string_view done_scaling_text = "done scaling\n";
constexpr std::string_view enhancing_text = "Contrast-Adjusting 8-bit data...\n";

[[noreturn]] void fail_no_spread()
{
    fail(std::string(no_spread_text), Stream::Out);
}

using SceneHistogram = std::array<std::uint32_t, 65536>;

// The samples of a scene counted by value; at most 2^31 - 1 samples, so no counter overflows.
void count_scene(const unsigned char* bytes, std::size_t n, SceneHistogram& histogram)
{
    for (std::size_t i = 0; i < n; ++i) {
        ++histogram[static_cast<std::size_t>(bytes[2 * i]) << 8 | bytes[2 * i + 1]];
    }
}

std::array<std::int64_t, 256> chip_level_histogram(const SampleBlocks& blocks, const LevelMap& map,
                                                   const Kernels& loops)
{
    // Four histograms side by side: runs of one level (common in speckle) then update different
    // counters instead of waiting on the same one.
    std::array<std::array<std::int64_t, 256>, 4> partial{};
    std::vector<std::uint8_t> levels;
    blocks([&](const unsigned char* bytes, std::size_t n) {
        levels.resize(std::max(levels.size(), n));
        loops.chip_levels(bytes, n, map, levels.data());
        const std::uint8_t* p = levels.data();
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
    });
    std::array<std::int64_t, 256> histogram{};
    for (std::size_t level = 0; level < 256; ++level) {
        histogram[level] =
            partial[0][level] + partial[1][level] + partial[2][level] + partial[3][level];
    }
    return histogram;
}

void apply_rule(LevelMap& map, const ContrastRule& rule)
{
    map.enhance = true;
    map.gain = rule.gain;
    map.limit = rule.limit;
}

LevelMap plan_chip(bool enhance, const SampleBlocks& blocks, std::int64_t count,
                   const Streams& streams, bool verbose, const Kernels& loops)
{
    say(streams, verbose, scaling_chip_text);
    ChipExtremes extremes;
    blocks([&](const unsigned char* bytes, std::size_t n) {
        loops.chip_extremes(bytes, n, extremes);
    });
    const float range = extremes.maximum - extremes.minimum;
    if (range == 0.0f) {
        fail_no_spread();
    }
    LevelMap map;
    map.minimum = extremes.minimum;
    map.scale = 255.0f / range;
    if (enhance) {
        say(streams, verbose, enhancing_text);
        apply_rule(map, contrast_rule(ImageKind::TargetChip,
                                      chip_level_histogram(blocks, map, loops), count));
    }
    return map;
}

LevelMap plan_scene(ImageKind kind, bool enhance, const SampleBlocks& blocks, std::int64_t count,
                    const Streams& streams, bool verbose, const Kernels& loops)
{
    say(streams, verbose, scaling_scene_text);
    // A clutter scene's contrast rule needs the histogram of its grey levels before the first
    // level is written. Each level depends only on the sample's value, so counting the values
    // in the first pass gives it exactly; the extremes follow from the same counts.
    const bool count_values = enhance && kind == ImageKind::FullsceneClutter;
    std::unique_ptr<SceneHistogram> values;
    SceneExtremes extremes;
    if (count_values) {
        values = std::make_unique<SceneHistogram>();
        blocks([&](const unsigned char* bytes, std::size_t n) { count_scene(bytes, n, *values); });
        for (std::size_t s = 0; s < values->size(); ++s) {
            if ((*values)[s] != 0) {
                extremes.minimum = std::min(extremes.minimum, static_cast<std::uint16_t>(s));
                extremes.maximum = std::max(extremes.maximum, static_cast<std::uint16_t>(s));
            }
        }
    } else {
        blocks([&](const unsigned char* bytes, std::size_t n) {
            loops.scene_extremes(bytes, n, extremes);
        });
    }
    // Any image whose samples are all equal has no spread, whatever their value.
    const auto range = static_cast<std::uint16_t>(extremes.maximum - extremes.minimum);
    if (range == 0) {
        fail_no_spread();
    }
    LevelMap map;
    map.minimum = static_cast<float>(extremes.minimum);
    map.scale = 255.0f / static_cast<float>(range);
    // Printed in quiet runs too: scripts wait for this line.
    write_text(streams.out, done_scaling_text);

    if (enhance) {
        say(streams, verbose, enhancing_text);
        // The fixed gain of a target scene does not look at the histogram, so it is not counted.
        std::array<std::int64_t, 256> histogram{};
        if (count_values) {
            for (std::uint32_t s = extremes.minimum; s <= extremes.maximum; ++s) {
                const float t = static_cast<float>(s) - map.minimum;
                histogram[grey_level(t * map.scale)] += (*values)[s];
            }
        }
        apply_rule(map, contrast_rule(kind, histogram, count));
    }
    return map;
}

} // namespace

std::uint8_t grey_level(float u)
{
    return static_cast<std::uint8_t>(static_cast<std::int32_t>(grey_level_float(u)));
}

LevelMap plan_levels(ImageKind kind, bool enhance, const SampleBlocks& blocks,
                     std::int64_t count, const Streams& streams, bool verbose,
                     const Kernels& loops)
{
    return kind == ImageKind::TargetChip
               ? plan_chip(enhance, blocks, count, streams, verbose, loops)
               : plan_scene(kind, enhance, blocks, count, streams, verbose, loops);
}

void make_levels(ImageKind kind, const LevelMap& map, const unsigned char* bytes, std::size_t n,
                 std::uint8_t* levels, const Kernels& loops)
{
    if (kind == ImageKind::TargetChip) {
        loops.chip_levels(bytes, n, map, levels);
    } else {
        loops.scene_levels(bytes, n, map, levels);
    }
}

std::vector<std::uint8_t> convert_samples(ImageKind kind, std::span<const unsigned char> bytes,
                                          bool enhance, const Streams& streams, bool verbose,
                                          std::size_t block_samples, const Kernels& loops)
{
    const std::size_t sample_size = kind == ImageKind::TargetChip ? 4 : 2;
    const std::size_t count = bytes.size() / sample_size;
    block_samples = std::max<std::size_t>(block_samples, 1);
    const SampleBlocks blocks = [&](const BlockVisitor& visit) {
        for (std::size_t first = 0; first < count; first += block_samples) {
            visit(bytes.data() + first * sample_size, std::min(block_samples, count - first));
        }
    };
    const LevelMap map = plan_levels(kind, enhance, blocks, static_cast<std::int64_t>(count),
                                     streams, verbose, loops);
    std::vector<std::uint8_t> levels(count);
    std::size_t done = 0;
    blocks([&](const unsigned char* block, std::size_t n) {
        make_levels(kind, map, block, n, levels.data() + done, loops);
        done += n;
    });
    return levels;
}

} // namespace kavro
