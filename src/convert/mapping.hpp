// The decibel map's tables (levels.cpp) and the percentiles of a scene (percentiles.cpp), for
// the planning passes.
#pragma once

#include "convert/convert.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kavro {

struct DbLevels {
    float minimum = 0.0f; // in decibels
    float scale = 1.0f;
    bool sixteen_bits = false;
    // Scenes: the level of every sample value (`wide_scene` for 16-bit levels).
    std::vector<std::uint8_t> scene;
    std::vector<std::uint16_t> wide_scene;
    // Chips: one bucket per 2^16 consecutive positive floats (bits >> 16): the level at its
    // start and the first sample of the next level where one boundary falls inside it; where
    // more than one does, each sample is computed. Empty: every sample is computed.
    struct Bucket {
        std::uint32_t threshold = 0xffffffffu;
        std::uint16_t low = 0;
        bool exact = false;
    };
    std::vector<Bucket> buckets;
    // The same buckets for 8-bit levels, one word each, for the block loops: the level at the
    // start in bits 17..24 and, in bits 0..16, the first sample of the next level less the
    // bucket's start (0x10000 where the whole bucket has one level); all ones where each sample
    // is computed. Empty with 16-bit levels or without buckets.
    std::vector<std::uint32_t> entries;
};

// The level of one chip sample, given by its bits, under the decibel tables, before contrast
// enhancement: from the buckets, or computed in full where they do not settle it.
std::uint16_t chip_db_level(const DbLevels& tables, std::uint32_t bits);

// Samples above zero and below infinity (the only ones with decibels): 1 <= bits <= 0x7f7fffff.
bool is_positive_finite(std::uint32_t bits);

// The decibel map's level of one sample, computed in full: 0 where the sample is not positive.
// With `sixteen_bits` the level is clamped to 65535 instead of 255.
std::uint16_t db_level(float s, float minimum, float scale, bool sixteen_bits = false);

std::shared_ptr<const DbLevels> make_db_levels(ImageKind kind, float minimum, float scale,
                                               std::int64_t count, bool sixteen_bits = false);

// The last pass under the decibel map (contrast enhancement included), and its 16-bit form.
void make_db_levels_for(ImageKind kind, const LevelMap& map, const unsigned char* bytes,
                        std::size_t n, std::uint8_t* levels, const Kernels& loops = kernels());
void make_wide_db_levels_for(ImageKind kind, const LevelMap& map, const unsigned char* bytes,
                             std::size_t n, std::uint16_t* levels);

// Percentiles of a scene from the counts of its values.
std::optional<ValueRange> scene_percentiles(const std::array<std::uint32_t, 65536>& values, bool db,
                                            const ClipPercentiles& clip);

} // namespace kavro
