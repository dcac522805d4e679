// Grey-level conversion: linear scaling of the magnitudes to 8 bits and the optional contrast
// enhancement, computed in passes over the samples without holding the image.
#pragma once

#include "kavro2tiff/records.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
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
struct LevelMap {
    float minimum = 0.0f;
    float scale = 1.0f;
    bool enhance = false;
    float gain = 1.0f;
    float limit = 255.0f;
};

// The block loops; see baseline_kernels() and kernels() for the sets there are.
struct Kernels {
    const char* name;
    void (*chip_extremes)(const unsigned char* bytes, std::size_t n, ChipExtremes& extremes);
    void (*scene_extremes)(const unsigned char* bytes, std::size_t n, SceneExtremes& extremes);
    void (*chip_levels)(const unsigned char* bytes, std::size_t n, const LevelMap& map,
                        std::uint8_t* levels);
    void (*scene_levels)(const unsigned char* bytes, std::size_t n, const LevelMap& map,
                         std::uint8_t* levels);
};

// The loops for the baseline instruction set, always there.
const Kernels& baseline_kernels();
// The AVX2 loops, or null where they were not built or the processor lacks AVX2.
const Kernels* avx2_kernels();
// The widest set this processor runs.
const Kernels& kernels();

// The grey level of u: the integer part of u + 0.5 (the sum formed exactly), clamped to 0..255,
// and 0 for NaN.
std::uint8_t grey_level(float u);

// Calls its argument once for every block of a data section, in order, with the block's
// samples as stored in the file (most significant byte first) and their count.
using BlockVisitor = std::function<void(const unsigned char* bytes, std::size_t n)>;
using SampleBlocks = std::function<void(const BlockVisitor&)>;

// The passes before the last: the extremes (and, for a clutter scene with contrast
// enhancement, the histogram of the samples; for a chip with contrast enhancement, a pass
// over the levels to count their histogram). Prints the scaling and contrast lines and, for a
// fullscene image, "done scaling". Samples without spread fail with the all-zeros message.
LevelMap plan_levels(ImageKind kind, bool enhance, const SampleBlocks& blocks,
                     std::int64_t count, const Streams& streams, bool verbose,
                     const Kernels& loops = kernels());

// The last pass, one block: the final grey levels of n samples.
void make_levels(ImageKind kind, const LevelMap& map, const unsigned char* bytes, std::size_t n,
                 std::uint8_t* levels, const Kernels& loops = kernels());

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

// A whole data section held in memory, converted in blocks of `block_samples` samples: the
// grey levels the TIFF would hold. For tests and tools; the converter streams from the file.
std::vector<std::uint8_t> convert_samples(ImageKind kind, std::span<const unsigned char> bytes,
                                          bool enhance, const Streams& streams, bool verbose,
                                          std::size_t block_samples,
                                          const Kernels& loops = kernels());

} // namespace kavro
