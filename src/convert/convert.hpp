// Grey-level conversion: linear scaling of the magnitudes to 8 (or 16) bits and the optional
// contrast enhancement, computed in passes over the samples without holding the image.
#pragma once

#include "base/records.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavro {

// The running extremes of the chip search, from their seeds: samples that all lie above
// 100000.0 keep the minimum at 100000.0, samples that all lie below 0.0 keep the maximum at 0.0,
// and part of the grey scale then stays empty.
struct ChipExtremes {
    float maximum = 0.0f;
    float minimum = 100000.0f;
};

struct SceneExtremes {
    std::uint16_t maximum = 0;
    std::uint16_t minimum = 65535;
};

// Everything the last pass needs to turn a sample into its final grey level: the linear map
// (level of u = (s - minimum) x scale, each step rounded to single precision) and, with
// contrast enhancement, the gain applied to that level (n = v x gain, or 255 where v > limit).
// 16-bit levels follow the same steps with 65535 in place of 255, and have no enhancement.
struct DbLevels; // the decibel map's tables, built once per image

struct LevelMap {
    float minimum = 0.0f;
    float scale = 1.0f;
    float maximum = 0.0f;      // MAX, as minimum is MIN (in decibels with `db`)
    bool sixteen_bits = false; // levels 0..65535
    bool enhance = false;
    float gain = 1.0f;
    float limit = 255.0f;
    // "--db": the map applies to 20 log10(s) of each positive sample; other samples become 0.
    std::shared_ptr<const DbLevels> db;
    // No sample took part in the extremes (a chip of non-finite samples only): the map is the
    // seeds', under which every level is 0, and stands for no values.
    bool no_sample = false;
};

// 20 log10(s), computed in double and rounded to single precision.
float decibels(float s);

// The exact percentiles of a set of samples, in two counting passes: the first counts them by
// the top 16 bits of a key that orders the floats as their values do, the second counts, within
// the two bins that hold the wanted ranks, the low 16 bits. The samples that take part are the
// finite ones, and with decibels only the positive ones. Counts from several workers or files
// are added up.
struct RankCounts {
    std::vector<std::uint64_t> coarse = std::vector<std::uint64_t>(65536);
    std::vector<std::uint64_t> fine_low = std::vector<std::uint64_t>(65536);
    std::vector<std::uint64_t> fine_high = std::vector<std::uint64_t>(65536);
    std::uint32_t bin_low = 0;
    std::uint32_t bin_high = 0;
    std::uint64_t rank_low = 0; // of the wanted samples within their bins
    std::uint64_t rank_high = 0;
};
// The first pass counts one file at a time in 32 bits (at most 2^31 - 1 samples, and half the
// cache of 64-bit counters), then adds the counts up.
// One table of 65536 counts, or two side by side (131072), which counts faster.
using CoarseCounts = std::vector<std::uint32_t>;
struct Kernels;
void count_coarse(CoarseCounts& counts, ImageKind kind, bool db, const unsigned char* bytes,
                  std::size_t n, const Kernels& loops);
void add_coarse(RankCounts& into, const CoarseCounts& counts);
// Straight into 64-bit counts, for many files counted in turn.
void count_coarse(RankCounts& counts, ImageKind kind, bool db, const unsigned char* bytes,
                  std::size_t n);
// Adds every count of `from` (both passes) to `into`.
void merge_counts(RankCounts& into, const RankCounts& from);
// Picks the bins of ranks floor(LOW/100 (n - 1)) and ceil(HIGH/100 (n - 1)); false when no
// sample takes part.
bool choose_bins(RankCounts& counts, const ClipPercentiles& clip);
void count_fine(RankCounts& counts, ImageKind kind, bool db, const unsigned char* bytes,
                std::size_t n, const Kernels& loops);
void merge_fine(RankCounts& into, const RankCounts& from);
// The samples at the two ranks, in decibels with `db`.
ValueRange chosen_range(const RankCounts& counts, bool db);

// The block loops; see baseline_kernels() and kernels() for the sets there are.
struct Kernels {
    const char* name;
    void (*chip_extremes)(const unsigned char* bytes, std::size_t n, ChipExtremes& extremes);
    void (*scene_extremes)(const unsigned char* bytes, std::size_t n, SceneExtremes& extremes);
    // The extremes of the positive finite samples only, from the given values.
    void (*chip_positive_extremes)(const unsigned char* bytes, std::size_t n,
                                   ChipExtremes& extremes);
    void (*chip_levels)(const unsigned char* bytes, std::size_t n, const LevelMap& map,
                        std::uint8_t* levels);
    void (*scene_levels)(const unsigned char* bytes, std::size_t n, const LevelMap& map,
                         std::uint8_t* levels);
    // 16-bit levels, without contrast enhancement.
    void (*chip_wide_levels)(const unsigned char* bytes, std::size_t n, const LevelMap& map,
                             std::uint16_t* levels);
    void (*scene_wide_levels)(const unsigned char* bytes, std::size_t n, const LevelMap& map,
                              std::uint16_t* levels);
    // The decibel map's 8-bit levels of a chip from the entries of its tables, before contrast
    // enhancement.
    void (*chip_db_levels)(const unsigned char* bytes, std::size_t n, const DbLevels& tables,
                           std::uint8_t* levels);
    // The percentile engine's chip loops, on the top 16 bits of the samples' ordered keys (their
    // bins): counts every sample's bin into one of two tables of 65536 side by side, the bins of
    // non-finite samples included; and the index of the first sample whose bin is one of the two
    // given, or n.
    void (*chip_count_bins)(const unsigned char* bytes, std::size_t n, std::uint32_t* counts);
    std::size_t (*chip_find_bins)(const unsigned char* bytes, std::size_t n, std::uint32_t low,
                                  std::uint32_t high);
};

// The loops for the baseline instruction set, always there.
const Kernels& baseline_kernels();
// The AVX2 loops, or null where they were not built or the processor lacks AVX2.
const Kernels* avx2_kernels();
// The AVX-512 loops (with byte, word and double-word lanes), or null as above.
const Kernels* avx512_kernels();
// The widest set this processor runs.
const Kernels& kernels();

// The grey level of u: the integer part of u + 0.5 (the sum formed exactly), clamped to 0..255,
// and 0 for NaN. The 16-bit level: the same, clamped to 0..65535.
std::uint8_t grey_level(float u);
std::uint16_t wide_level(float u);

// A pass over a data section: calls the visitor once for every block, with the block's samples
// as stored in the file (most significant byte first), their count, and the worker (0 ..
// workers - 1) that handles it. A worker sees its blocks in file order; different workers may
// run at the same time, so a pass keeps one partial result per worker and merges them after.
using BlockVisitor = std::function<void(int worker, const unsigned char* bytes, std::size_t n)>;
struct SampleBlocks {
    int workers = 1;
    std::function<void(const BlockVisitor&)> pass;
};

// The passes before the last: the extremes (and, for a clutter scene with contrast
// enhancement, the histogram of the samples; for a chip with contrast enhancement, a pass
// over the levels to count their histogram). Prints the scaling and contrast lines and, for a
// fullscene image, "done scaling". Samples without spread fail with the all-zeros message.
// With a scaling other than the default, MIN and MAX come from it (a given range, percentiles,
// or the extremes of the decibel values) and verbose mode names the mapping.
LevelMap plan_levels(ImageKind kind, bool enhance, const SampleBlocks& blocks, std::int64_t count,
                     const Streams& streams, bool verbose, const Scaling& scaling = {},
                     const Kernels& loops = kernels());

// A range's end as the mapping line shows it: enough digits to give the same float back, so
// that it can be given to --range as it stands. A percentage as --clip takes it.
std::string shown_value(float v);
std::string shown_percent(std::uint64_t billionths);

// The map from a known range: scale = 255 / (MAX - MIN) (65535 / (MAX - MIN) for 16 bits),
// each step in single precision.
LevelMap range_map(const ValueRange& range, bool db, ImageKind kind, std::int64_t count,
                   bool sixteen_bits = false);

// The last pass, one block: the final grey levels of n samples, 8-bit or, under a 16-bit map,
// 16-bit (in the host's byte order).
void make_levels(ImageKind kind, const LevelMap& map, const unsigned char* bytes, std::size_t n,
                 std::uint8_t* levels, const Kernels& loops = kernels());
void make_wide_levels(ImageKind kind, const LevelMap& map, const unsigned char* bytes,
                      std::size_t n, std::uint16_t* levels, const Kernels& loops = kernels());
// Either of the two, as the map says, into a buffer of bytes: one a level, or two (aligned for
// 16-bit levels).
void make_levels_into(ImageKind kind, const LevelMap& map, const unsigned char* bytes,
                      std::size_t n, std::uint8_t* out);

// The contrast rule of an image with this grey-level histogram, as the gain and limit of a
// LevelMap.
struct ContrastRule {
    float gain = 1.0f;
    float limit = 255.0f;
};
ContrastRule contrast_rule(ImageKind kind, const std::array<std::int64_t, 256>& histogram,
                           std::int64_t pixel_count);

// The new grey level of every level 0..255 under a rule.
std::array<std::uint8_t, 256> contrast_table(const ContrastRule& rule);

// Both steps at once, for an image with this histogram.
std::array<std::uint8_t, 256> contrast_table(ImageKind kind,
                                             const std::array<std::int32_t, 256>& histogram,
                                             std::int32_t pixel_count);

// What --info tells of the samples: the count of those that take part (the finite ones), their
// extremes and mean (meaningful only when some take part), and the count of the others.
struct SampleStatistics {
    std::int64_t taking_part = 0;
    std::int64_t non_finite = 0;
    // The samples that have no level under --db: the non-finite ones and those not above 0.
    std::int64_t unmapped = 0;
    double minimum = 0.0;
    double maximum = 0.0;
    double mean = 0.0;
};
SampleStatistics sample_statistics(ImageKind kind, const SampleBlocks& blocks);

// A whole data section held in memory, converted in blocks of `block_samples` samples dealt to
// `workers` partial results in turn: the grey levels the TIFF would hold. For tests and tools;
// the converter streams from the file.
std::vector<std::uint8_t> convert_samples(ImageKind kind, std::span<const unsigned char> bytes,
                                          bool enhance, const Streams& streams, bool verbose,
                                          std::size_t block_samples,
                                          const Kernels& loops = kernels(), int workers = 1,
                                          const Scaling& scaling = {});
// The same with 16-bit levels (the scaling's `sixteen_bits` is taken as set).
std::vector<std::uint16_t>
convert_wide_samples(ImageKind kind, std::span<const unsigned char> bytes, const Streams& streams,
                     bool verbose, std::size_t block_samples, const Kernels& loops = kernels(),
                     int workers = 1, Scaling scaling = {});

// One row of the next reduced image: each level the mean of the 2 x 2 levels it stands for,
// rounded half up. `top` and `bottom` are rows of `columns` levels of `bytes` (1 or 2, host
// order) each; at the last row of an odd height `bottom` is null, and at an odd width the last
// level of the row stands for the one or two levels there are. `out` takes (columns + 1) / 2.
void reduce_row(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t columns,
                std::size_t bytes, std::uint8_t* out);

// The mask of the samples without a level, one bit a sample, 1 where the sample has a level
// and 0 where it has none (it is not finite, or with `db` not above 0): sets the bits of n
// samples from bit `first_bit` of `bits` on, the first sample in a byte's highest bit, and
// returns how many have none. The bits of other samples stay as they are.
std::int64_t mark_levelled(ImageKind kind, bool db, const unsigned char* bytes, std::size_t n,
                           std::uint8_t* bits, std::uint64_t first_bit);
// The samples without a level among n, as mark_levelled counts them.
std::int64_t count_unmapped(ImageKind kind, bool db, const unsigned char* bytes, std::size_t n);
// One row of the next reduced mask: a bit is 1 where every bit of the (up to) 2 x 2 it stands
// for is 1, since a reduced level that takes in a sample without a level stands for no value.
// `top` and `bottom` are rows of `columns` bits (`bottom` null at the last row of an odd
// height); `out` takes (columns + 1) / 2 bits, its padding bits 0.
void reduce_mask_row(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t columns,
                     std::uint8_t* out);

// The values of --range MIN:MAX (finite decimal numbers, MIN < MAX once both are floats) and
// --clip LOW:HIGH (percentages, 0 <= LOW < HIGH <= 100, at most nine decimals); nothing when
// the text is not such a value.
std::optional<ValueRange> parse_range(std::string_view text);
std::optional<ClipPercentiles> parse_clip(std::string_view text);

// The validators of the scaling's switches, one for both programs: --range, --clip and --bits
// (8 or 16; the value is whether the levels are 16 bits).
Checked<ValueRange> check_range(std::string_view text);
Checked<ClipPercentiles> check_clip(std::string_view text);
Checked<bool> check_bits(std::string_view text);

} // namespace kavro
