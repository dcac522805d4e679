// The map from samples to grey levels: the linear map through the block loops of the kernels,
// and the decibel map through its tables. A decibel level depends on the sample through
// 20 log10(s), rounded to single precision, then the same single-precision steps as the linear
// map; every one of those steps is monotonic, so over the positive floats the level never
// decreases as the sample grows. The tables rest on that: the level boundaries are found once,
// exactly, with the full computation, and each sample then only needs to be placed between them.
#include "base/decode.hpp"
#include "convert/convert.hpp"
#include "convert/kernels.hpp"
#include "convert/keys.hpp"
#include "convert/mapping.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kavro {

using namespace keys;

bool is_positive_finite(std::uint32_t bits)
{
    return bits - 1u < largest_finite_bits;
}

float decibels(float s)
{
    return static_cast<float>(20.0 * std::log10(static_cast<double>(s)));
}

std::uint16_t db_level(float s, float minimum, float scale, bool sixteen_bits)
{
    if (!is_positive_finite(float_bits(s))) {
        return 0;
    }
    const float t = decibels(s) - minimum;
    return sixteen_bits ? wide_level(t * scale) : grey_level(t * scale);
}

std::shared_ptr<const DbLevels> make_db_levels(ImageKind kind, float minimum, float scale,
                                               std::int64_t count, bool sixteen_bits)
{
    auto tables = std::make_shared<DbLevels>();
    tables->minimum = minimum;
    tables->scale = scale;
    tables->sixteen_bits = sixteen_bits;
    if (kind != ImageKind::TargetChip) {
        if (sixteen_bits) {
            tables->wide_scene.resize(65536);
        } else {
            tables->scene.resize(65536);
        }
        for (std::uint32_t s = 0; s < 65536; ++s) {
            const std::uint16_t level =
                db_level(static_cast<float>(s), minimum, scale, sixteen_bits);
            if (sixteen_bits) {
                tables->wide_scene[s] = level;
            } else {
                tables->scene[s] = static_cast<std::uint8_t>(level);
            }
        }
        return tables;
    }
    // A small chip computes each of its samples directly; building the buckets costs about as
    // much as a quarter million samples.
    if (count < (std::int64_t{1} << 18)) {
        return tables;
    }
    // With 16-bit levels most buckets inside MIN..MAX hold several boundaries and are computed
    // sample by sample; the buckets still settle everything below MIN and above MAX.
    const auto level = [&](std::uint32_t bits) {
        return db_level(bits_float(bits), minimum, scale, sixteen_bits);
    };
    tables->buckets.resize((largest_finite_bits >> 16) + 1);
    for (std::uint32_t b = 0; b < tables->buckets.size(); ++b) {
        const std::uint32_t low = std::max(b << 16, 1u);
        const std::uint32_t high = std::min(b << 16 | 0xffffu, largest_finite_bits);
        DbLevels::Bucket& bucket = tables->buckets[b];
        bucket.low = level(low);
        const std::uint16_t top = level(high);
        if (top == bucket.low) {
            continue; // one level for the whole bucket
        }
        if (top != bucket.low + 1) {
            bucket.exact = true; // several boundaries: each sample is computed
            continue;
        }
        // The first sample of the upper level: level(first) > low, level(first - 1) == low.
        std::uint32_t below = low;
        std::uint32_t first = high;
        while (first - below > 1) {
            const std::uint32_t middle = below + (first - below) / 2;
            (level(middle) == bucket.low ? below : first) = middle;
        }
        bucket.threshold = first;
    }
    if (!sixteen_bits) {
        tables->entries.resize(tables->buckets.size());
        for (std::uint32_t b = 0; b < tables->buckets.size(); ++b) {
            const DbLevels::Bucket& bucket = tables->buckets[b];
            const std::uint32_t next =
                bucket.threshold == 0xffffffffu ? 0x10000u : bucket.threshold - (b << 16);
            tables->entries[b] =
                bucket.exact ? 0xffffffffu : std::uint32_t{bucket.low} << 17 | next;
        }
    }
    return tables;
}

std::uint16_t chip_db_level(const DbLevels& tables, std::uint32_t bits)
{
    if (!is_positive_finite(bits)) {
        return 0;
    }
    if (tables.buckets.empty()) {
        return db_level(bits_float(bits), tables.minimum, tables.scale, tables.sixteen_bits);
    }
    const DbLevels::Bucket& bucket = tables.buckets[bits >> 16];
    return bucket.exact
               ? db_level(bits_float(bits), tables.minimum, tables.scale, tables.sixteen_bits)
               : static_cast<std::uint16_t>(bucket.low + (bits >= bucket.threshold ? 1 : 0));
}

void make_wide_db_levels_for(ImageKind kind, const LevelMap& map, const unsigned char* bytes,
                             std::size_t n, std::uint16_t* levels)
{
    const DbLevels& tables = *map.db;
    if (kind != ImageKind::TargetChip) {
        for (std::size_t i = 0; i < n; ++i) {
            levels[i] = tables.wide_scene[decode_be_uint16(bytes + 2 * i)];
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        levels[i] = chip_db_level(tables, sample_bits(kind, bytes + 4 * i));
    }
}

void make_db_levels_for(ImageKind kind, const LevelMap& map, const unsigned char* bytes,
                        std::size_t n, std::uint8_t* levels, const Kernels& loops)
{
    const DbLevels& tables = *map.db;
    const std::array<std::uint8_t, 256> contrast = contrast_table(
        ContrastRule{map.enhance ? map.gain : 1.0f, map.enhance ? map.limit : 256.0f});
    if (kind != ImageKind::TargetChip) {
        for (std::size_t i = 0; i < n; ++i) {
            levels[i] = contrast[tables.scene[decode_be_uint16(bytes + 2 * i)]];
        }
        return;
    }
    if (!tables.entries.empty()) {
        loops.chip_db_levels(bytes, n, tables, levels);
        if (map.enhance) {
            for (std::size_t i = 0; i < n; ++i) {
                levels[i] = contrast[levels[i]];
            }
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        levels[i] = contrast[chip_db_level(tables, sample_bits(kind, bytes + 4 * i)) & 0xffu];
    }
}

void make_levels(ImageKind kind, const LevelMap& map, const unsigned char* bytes, std::size_t n,
                 std::uint8_t* levels, const Kernels& loops)
{
    if (map.db) {
        make_db_levels_for(kind, map, bytes, n, levels, loops);
    } else if (kind == ImageKind::TargetChip) {
        loops.chip_levels(bytes, n, map, levels);
    } else {
        loops.scene_levels(bytes, n, map, levels);
    }
}

void make_wide_levels(ImageKind kind, const LevelMap& map, const unsigned char* bytes,
                      std::size_t n, std::uint16_t* levels, const Kernels& loops)
{
    if (map.db) {
        make_wide_db_levels_for(kind, map, bytes, n, levels);
    } else if (kind == ImageKind::TargetChip) {
        loops.chip_wide_levels(bytes, n, map, levels);
    } else {
        loops.scene_wide_levels(bytes, n, map, levels);
    }
}

void make_levels_into(ImageKind kind, const LevelMap& map, const unsigned char* bytes,
                      std::size_t n, std::uint8_t* out)
{
    if (map.sixteen_bits) {
        make_wide_levels(kind, map, bytes, n, reinterpret_cast<std::uint16_t*>(out));
    } else {
        make_levels(kind, map, bytes, n, out);
    }
}

} // namespace kavro
