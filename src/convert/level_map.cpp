// The passes that plan the map from samples to grey levels: the extremes (or the range), the
// contrast tables, the percentiles; the linear map itself scales the magnitudes onto 0..255
// (or 0..65535 for 16-bit levels, with the same steps).
// All intermediate values are single-precision floats, rounded after each subtraction, division
// and multiplication; the final 0.5 is added exactly and the sum truncated. The rounding
// matters: 100 x (255/200) is 127.4999976 in real numbers but 127.5 in single precision, so that
// sample becomes 128.
#include "base/decode.hpp"
#include "base/fail.hpp"
#include "convert/convert.hpp"
#include "convert/kernels.hpp"
#include "convert/mapping.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro {
namespace {

constexpr std::string_view scaling_chip_text = "Scaling KAVRO Chip magnitude data to 8-bit...\n";
constexpr std::string_view scaling_scene_text =
    "Scaling KAVRO fullscene magnitude data to 8-bit...\n";
constexpr std::string_view wide_scaling_chip_text =
    "Scaling KAVRO Chip magnitude data to 16-bit...\n";
constexpr std::string_view wide_scaling_scene_text =
    "Scaling KAVRO fullscene magnitude data to 16-bit...\n";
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
        ++histogram[decode_be_uint16(bytes + 2 * i)];
    }
}

using LevelHistogram = std::array<std::int64_t, 256>;

LevelHistogram chip_level_histogram(const SampleBlocks& blocks, const LevelMap& map,
                                    const Kernels& loops)
{
    // Four histograms side by side per worker: runs of one level (common in speckle) then
    // update different counters instead of waiting on the same one.
    struct Partial {
        std::array<LevelHistogram, 4> counts{};
        std::vector<std::uint8_t> levels;
    };
    std::vector<Partial> partial(static_cast<std::size_t>(blocks.workers));
    blocks.pass([&](int worker, const unsigned char* bytes, std::size_t n) {
        Partial& mine = partial[static_cast<std::size_t>(worker)];
        mine.levels.resize(std::max(mine.levels.size(), n));
        make_levels(ImageKind::TargetChip, map, bytes, n, mine.levels.data(), loops);
        const std::uint8_t* p = mine.levels.data();
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            ++mine.counts[0][p[i]];
            ++mine.counts[1][p[i + 1]];
            ++mine.counts[2][p[i + 2]];
            ++mine.counts[3][p[i + 3]];
        }
        for (; i < n; ++i) {
            ++mine.counts[0][p[i]];
        }
    });
    LevelHistogram histogram{};
    for (const Partial& mine : partial) {
        for (const LevelHistogram& counts : mine.counts) {
            for (std::size_t level = 0; level < 256; ++level) {
                histogram[level] += counts[level];
            }
        }
    }
    return histogram;
}

void apply_rule(LevelMap& map, const ContrastRule& rule)
{
    map.enhance = true;
    map.gain = rule.gain;
    map.limit = rule.limit;
}

void say_mapping(const Streams& streams, bool verbose, const Scaling& scaling,
                 const ValueRange& range)
{
    std::string source = "given range";
    if (scaling.clip) {
        source = "percentiles " + shown_percent(scaling.clip->low) + " to " +
                 shown_percent(scaling.clip->high);
    } else if (!scaling.range) {
        source = "extremes";
    }
    say(streams, verbose,
        std::string("Mapping: ") + (scaling.db ? "decibels" : "linear") + " from " +
            shown_value(range.minimum) + " to " + shown_value(range.maximum) + " (" + source +
            ")\n");
}

// MIN and MAX of a chip under a scaling that is not the default.
ValueRange chip_range(const Scaling& scaling, const SampleBlocks& blocks, const Kernels& loops)
{
    if (scaling.range) {
        return *scaling.range;
    }
    const auto workers = static_cast<std::size_t>(blocks.workers);
    if (scaling.clip) {
        // Each worker makes its own counts at its first block, so that their pages (megabytes
        // with many workers) are cleared side by side rather than on this thread beforehand.
        RankCounts counts;
        {
            std::vector<CoarseCounts> coarse(workers);
            blocks.pass([&](int worker, const unsigned char* bytes, std::size_t n) {
                CoarseCounts& mine = coarse[static_cast<std::size_t>(worker)];
                if (mine.empty()) {
                    mine.assign(2 * 65536, 0);
                }
                count_coarse(mine, ImageKind::TargetChip, scaling.db, bytes, n, loops);
            });
            for (const CoarseCounts& c : coarse) {
                if (!c.empty()) {
                    add_coarse(counts, c);
                }
            }
        }
        if (!choose_bins(counts, *scaling.clip)) {
            fail_no_spread();
        }
        std::vector<std::unique_ptr<RankCounts>> partial(workers);
        blocks.pass([&](int worker, const unsigned char* bytes, std::size_t n) {
            std::unique_ptr<RankCounts>& mine = partial[static_cast<std::size_t>(worker)];
            if (!mine) {
                mine = std::make_unique<RankCounts>();
                mine->bin_low = counts.bin_low;
                mine->bin_high = counts.bin_high;
            }
            count_fine(*mine, ImageKind::TargetChip, scaling.db, bytes, n, loops);
        });
        for (const std::unique_ptr<RankCounts>& p : partial) {
            if (p) {
                merge_fine(counts, *p);
            }
        }
        return chosen_range(counts, scaling.db);
    }
    // Decibels from the true extremes: the logarithm keeps the order, so they are the decibels
    // of the smallest positive and the largest finite sample.
    // From 0 and the largest float: any positive finite sample moves the maximum.
    const ChipExtremes seeds{0.0f, std::numeric_limits<float>::max()};
    std::vector<ChipExtremes> partial(workers, seeds);
    blocks.pass([&](int worker, const unsigned char* bytes, std::size_t n) {
        loops.chip_positive_extremes(bytes, n, partial[static_cast<std::size_t>(worker)]);
    });
    ChipExtremes extremes = seeds;
    for (const ChipExtremes& e : partial) {
        extremes.maximum = std::max(extremes.maximum, e.maximum);
        extremes.minimum = std::min(extremes.minimum, e.minimum);
    }
    if (extremes.maximum == 0.0f) {
        fail_no_spread(); // no positive sample
    }
    return {decibels(extremes.minimum), decibels(extremes.maximum)};
}

LevelMap plan_chip(bool enhance, const SampleBlocks& blocks, std::int64_t count,
                   const Streams& streams, bool verbose, const Scaling& scaling,
                   const Kernels& loops)
{
    say(streams, verbose, scaling.sixteen_bits ? wide_scaling_chip_text : scaling_chip_text);
    LevelMap map;
    if (scaling.is_default()) {
        // Each worker searches from the seeds; merging gives the extremes of one sequential
        // search.
        std::vector<ChipExtremes> partial(static_cast<std::size_t>(blocks.workers));
        blocks.pass([&](int worker, const unsigned char* bytes, std::size_t n) {
            loops.chip_extremes(bytes, n, partial[static_cast<std::size_t>(worker)]);
        });
        ChipExtremes extremes;
        for (const ChipExtremes& e : partial) {
            extremes.maximum = e.maximum > extremes.maximum ? e.maximum : extremes.maximum;
            extremes.minimum = e.minimum < extremes.minimum ? e.minimum : extremes.minimum;
        }
        const float range = extremes.maximum - extremes.minimum;
        if (range == 0.0f) {
            fail_no_spread();
        }
        map.minimum = extremes.minimum;
        map.maximum = extremes.maximum;
        map.scale = scaling.top() / range;
        map.sixteen_bits = scaling.sixteen_bits;
        // Any sample that took part lies between the extremes; only the seeds are crossed.
        map.no_sample = extremes.minimum > extremes.maximum;
    } else {
        const ValueRange range = chip_range(scaling, blocks, loops);
        if (!scaling.range && !(range.maximum > range.minimum)) {
            fail_no_spread();
        }
        say_mapping(streams, verbose, scaling, range);
        map = range_map(range, scaling.db, ImageKind::TargetChip, count, scaling.sixteen_bits);
    }
    if (enhance) {
        say(streams, verbose, enhancing_text);
        apply_rule(map, contrast_rule(ImageKind::TargetChip,
                                      chip_level_histogram(blocks, map, loops), count));
    }
    return map;
}

// The level a scene sample value gets under the map, before contrast enhancement.
std::uint8_t scene_level(std::uint32_t s, const LevelMap& map)
{
    if (map.db) {
        return map.db->scene[s];
    }
    const float t = static_cast<float>(s) - map.minimum;
    return grey_level(t * map.scale);
}

LevelMap plan_scene(ImageKind kind, bool enhance, const SampleBlocks& blocks, std::int64_t count,
                    const Streams& streams, bool verbose, const Scaling& scaling,
                    const Kernels& loops)
{
    say(streams, verbose, scaling.sixteen_bits ? wide_scaling_scene_text : scaling_scene_text);
    // A clutter scene's contrast rule needs the histogram of its grey levels before the first
    // level is written. Each level depends only on the sample's value, so counting the values
    // in the first pass gives it exactly; the extremes and percentiles follow from the same
    // counts.
    const bool count_values =
        (enhance && kind == ImageKind::FullsceneClutter) || scaling.db || scaling.clip;
    const bool need_pass = count_values || !scaling.range;
    const auto workers = static_cast<std::size_t>(blocks.workers);
    std::unique_ptr<SceneHistogram> values;
    SceneExtremes extremes;
    if (count_values) {
        std::vector<std::unique_ptr<SceneHistogram>> partial(workers);
        for (auto& p : partial) {
            p = std::make_unique<SceneHistogram>();
        }
        blocks.pass([&](int worker, const unsigned char* bytes, std::size_t n) {
            count_scene(bytes, n, *partial[static_cast<std::size_t>(worker)]);
        });
        values = std::move(partial[0]);
        for (std::size_t w = 1; w < workers; ++w) {
            for (std::size_t s = 0; s < values->size(); ++s) {
                (*values)[s] += (*partial[w])[s];
            }
        }
        for (std::size_t s = 0; s < values->size(); ++s) {
            if ((*values)[s] != 0) {
                extremes.minimum = std::min(extremes.minimum, static_cast<std::uint16_t>(s));
                extremes.maximum = std::max(extremes.maximum, static_cast<std::uint16_t>(s));
            }
        }
    } else if (need_pass) {
        std::vector<SceneExtremes> partial(workers);
        blocks.pass([&](int worker, const unsigned char* bytes, std::size_t n) {
            loops.scene_extremes(bytes, n, partial[static_cast<std::size_t>(worker)]);
        });
        for (const SceneExtremes& e : partial) {
            extremes.maximum = std::max(extremes.maximum, e.maximum);
            extremes.minimum = std::min(extremes.minimum, e.minimum);
        }
    }

    LevelMap map;
    if (scaling.is_default()) {
        // Any image whose samples are all equal has no spread, whatever their value.
        const auto range = static_cast<std::uint16_t>(extremes.maximum - extremes.minimum);
        if (range == 0) {
            fail_no_spread();
        }
        map.minimum = static_cast<float>(extremes.minimum);
        map.maximum = static_cast<float>(extremes.maximum);
        map.scale = scaling.top() / static_cast<float>(range);
        map.sixteen_bits = scaling.sixteen_bits;
    } else {
        std::optional<ValueRange> range = scaling.range;
        if (!range && scaling.clip) {
            range = scene_percentiles(*values, scaling.db, *scaling.clip);
        } else if (!range) {
            // Decibels from the true extremes: of the smallest positive and the largest sample.
            std::uint32_t smallest = 1;
            while (smallest < 65536 && (*values)[smallest] == 0) {
                ++smallest;
            }
            if (smallest < 65536) {
                range = ValueRange{decibels(static_cast<float>(smallest)),
                                   decibels(static_cast<float>(extremes.maximum))};
            }
        }
        if (!range || (!scaling.range && !(range->maximum > range->minimum))) {
            fail_no_spread();
        }
        say_mapping(streams, verbose, scaling, *range);
        map = range_map(*range, scaling.db, kind, count, scaling.sixteen_bits);
    }
    // Printed in quiet runs too: scripts wait for this line.
    write_text(streams.out, done_scaling_text);

    if (enhance) {
        say(streams, verbose, enhancing_text);
        // The fixed gain of a target scene does not look at the histogram, so it is not counted.
        std::array<std::int64_t, 256> histogram{};
        if (kind == ImageKind::FullsceneClutter) {
            for (std::uint32_t s = 0; s < 65536; ++s) {
                if ((*values)[s] != 0) {
                    histogram[scene_level(s, map)] += (*values)[s];
                }
            }
        }
        apply_rule(map, contrast_rule(kind, histogram, count));
    }
    return map;
}

} // namespace

// A number as the mapping line shows it: enough digits to give the same float back, so that it
// can be given to --range as it stands.
std::string shown_value(float v)
{
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
    return text;
}

std::string shown_percent(std::uint64_t billionths)
{
    std::string text = std::to_string(billionths / 1'000'000'000u);
    std::string fraction = std::to_string(1'000'000'000u + billionths % 1'000'000'000u).substr(1);
    while (!fraction.empty() && fraction.back() == '0') {
        fraction.pop_back();
    }
    return fraction.empty() ? text : text + "." + fraction;
}

std::uint8_t grey_level(float u)
{
    return static_cast<std::uint8_t>(static_cast<std::int32_t>(grey_level_float(u)));
}

std::uint16_t wide_level(float u)
{
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(level_float<65535>(u)));
}

LevelMap plan_levels(ImageKind kind, bool enhance, const SampleBlocks& blocks, std::int64_t count,
                     const Streams& streams, bool verbose, const Scaling& scaling,
                     const Kernels& loops)
{
    if (enhance && scaling.sixteen_bits) {
        // The contrast rule is defined on the 256 levels of 8 bits; the programs refuse the
        // pair before any file is opened.
        fail("Error: -e cannot be used with --bits 16!\n", Stream::Err, 2);
    }
    return kind == ImageKind::TargetChip
               ? plan_chip(enhance, blocks, count, streams, verbose, scaling, loops)
               : plan_scene(kind, enhance, blocks, count, streams, verbose, scaling, loops);
}

LevelMap range_map(const ValueRange& range, bool db, ImageKind kind, std::int64_t count,
                   bool sixteen_bits)
{
    LevelMap map;
    map.minimum = range.minimum;
    map.maximum = range.maximum;
    map.sixteen_bits = sixteen_bits;
    map.scale = (sixteen_bits ? 65535.0f : 255.0f) / (range.maximum - range.minimum);
    if (db) {
        map.db = make_db_levels(kind, map.minimum, map.scale, count, sixteen_bits);
    }
    return map;
}

namespace {

template <typename Level>
std::vector<Level> levels_of_samples(ImageKind kind, std::span<const unsigned char> bytes,
                                     bool enhance, const Streams& streams, bool verbose,
                                     std::size_t block_samples, const Kernels& loops, int workers,
                                     const Scaling& scaling)
{
    const std::size_t sample_size = kind == ImageKind::TargetChip ? 4 : 2;
    const std::size_t count = bytes.size() / sample_size;
    block_samples = std::max<std::size_t>(block_samples, 1);
    SampleBlocks blocks;
    blocks.workers = std::max(workers, 1);
    blocks.pass = [&](const BlockVisitor& visit) {
        int worker = 0;
        for (std::size_t first = 0; first < count; first += block_samples) {
            visit(worker, bytes.data() + first * sample_size,
                  std::min(block_samples, count - first));
            worker = (worker + 1) % blocks.workers;
        }
    };
    const LevelMap map = plan_levels(kind, enhance, blocks, static_cast<std::int64_t>(count),
                                     streams, verbose, scaling, loops);
    std::vector<Level> levels(count);
    for (std::size_t first = 0; first < count; first += block_samples) {
        if constexpr (sizeof(Level) == 1) {
            make_levels(kind, map, bytes.data() + first * sample_size,
                        std::min(block_samples, count - first), levels.data() + first, loops);
        } else {
            make_wide_levels(kind, map, bytes.data() + first * sample_size,
                             std::min(block_samples, count - first), levels.data() + first, loops);
        }
    }
    return levels;
}

} // namespace

std::vector<std::uint8_t> convert_samples(ImageKind kind, std::span<const unsigned char> bytes,
                                          bool enhance, const Streams& streams, bool verbose,
                                          std::size_t block_samples, const Kernels& loops,
                                          int workers, const Scaling& scaling)
{
    Scaling eight_bits = scaling;
    eight_bits.sixteen_bits = false;
    return levels_of_samples<std::uint8_t>(kind, bytes, enhance, streams, verbose, block_samples,
                                           loops, workers, eight_bits);
}

std::vector<std::uint16_t> convert_wide_samples(ImageKind kind,
                                                std::span<const unsigned char> bytes,
                                                const Streams& streams, bool verbose,
                                                std::size_t block_samples, const Kernels& loops,
                                                int workers, Scaling scaling)
{
    scaling.sixteen_bits = true;
    return levels_of_samples<std::uint16_t>(kind, bytes, false, streams, verbose, block_samples,
                                            loops, workers, scaling);
}

} // namespace kavro
