// The one percentile engine: mergeable counts of ordered sample keys, the top 16 bits first and
// then the low 16 bits within the two bins that hold the wanted ranks, for one file or for a
// whole data set alike; and the percentiles of a scene from the counts of its values.
#include "base/decode.hpp"
#include "convert/convert.hpp"
#include "convert/keys.hpp"
#include "convert/mapping.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace kavro {

using namespace keys;

namespace {

template <bool Chip, bool Db, typename Count>
void count_coarse_loop(Count* __restrict coarse, const unsigned char* bytes, std::size_t n,
                       std::size_t tables, const Kernels& loops)
{
    // With two tables side by side, neighbouring samples of one bin (common in speckle) update
    // different counters instead of waiting on the same one.
    constexpr ImageKind kind = Chip ? ImageKind::TargetChip : ImageKind::FullsceneTarget;
    constexpr std::size_t size = Chip ? 4 : 2;
    std::size_t i = 0;
    if constexpr (Chip && !Db && std::is_same_v<Count, std::uint32_t>) {
        if (tables == 2) {
            // Every finite chip sample takes part, and the non-finite ones have bins of their
            // own (exponent all ones: the bins below 0x0080 and from 0xff80 on), which no finite
            // sample shares. So every sample is counted, by the block loop, and those bins are
            // cleared after the block.
            loops.chip_count_bins(bytes, n, coarse);
            for (Count* table : {coarse, coarse + 65536}) {
                std::fill(table, table + 0x80, Count{0});
                std::fill(table + 0xff80, table + 0x10000, Count{0});
            }
            return;
        }
    }
    if (tables == 2) {
        Count* const second = coarse + 65536;
        for (; i + 2 <= n; i += 2) {
            const std::uint32_t a = sample_bits(kind, bytes + size * i);
            const std::uint32_t b = sample_bits(kind, bytes + size * (i + 1));
            coarse[sortable_key(a) >> 16] += takes_part(a, Db) ? 1 : 0;
            second[sortable_key(b) >> 16] += takes_part(b, Db) ? 1 : 0;
        }
    }
    for (; i < n; ++i) {
        const std::uint32_t bits = sample_bits(kind, bytes + size * i);
        coarse[sortable_key(bits) >> 16] += takes_part(bits, Db) ? 1 : 0;
    }
}

template <bool Chip, bool Db>
void count_fine_loop(RankCounts& counts, const unsigned char* bytes, std::size_t n,
                     const Kernels& loops)
{
    // Few samples fall into the two bins, and which ones is random. A chip's block loop finds
    // the next sample in either bin, a register of samples at a time; each is then counted.
    const std::uint32_t bin_low = counts.bin_low;
    const std::uint32_t bin_high = counts.bin_high;
    const auto count_one = [&](std::size_t i) {
        const std::uint32_t bits = sample_bits(
            Chip ? ImageKind::TargetChip : ImageKind::FullsceneTarget, bytes + (Chip ? 4 : 2) * i);
        if (!takes_part(bits, Db)) {
            return;
        }
        const std::uint32_t key = sortable_key(bits);
        if (key >> 16 == bin_low) {
            ++counts.fine_low[key & 0xffffu];
        }
        if (key >> 16 == bin_high) {
            ++counts.fine_high[key & 0xffffu];
        }
    };
    std::size_t i = 0;
    if constexpr (Chip) {
        while (i < n) {
            i += loops.chip_find_bins(bytes + 4 * i, n - i, bin_low, bin_high);
            if (i < n) {
                count_one(i++);
            }
        }
        return;
    }
    for (; i < n; ++i) {
        count_one(i);
    }
}

} // namespace

namespace {

template <typename Count>
void count_coarse_into(Count* coarse, ImageKind kind, bool db, const unsigned char* bytes,
                       std::size_t n, std::size_t tables, const Kernels& loops)
{
    if (kind == ImageKind::TargetChip) {
        db ? count_coarse_loop<true, true>(coarse, bytes, n, tables, loops)
           : count_coarse_loop<true, false>(coarse, bytes, n, tables, loops);
    } else {
        db ? count_coarse_loop<false, true>(coarse, bytes, n, tables, loops)
           : count_coarse_loop<false, false>(coarse, bytes, n, tables, loops);
    }
}

} // namespace

void count_coarse(CoarseCounts& counts, ImageKind kind, bool db, const unsigned char* bytes,
                  std::size_t n, const Kernels& loops)
{
    count_coarse_into(counts.data(), kind, db, bytes, n, counts.size() / 65536, loops);
}

void count_coarse(RankCounts& counts, ImageKind kind, bool db, const unsigned char* bytes,
                  std::size_t n)
{
    count_coarse_into(counts.coarse.data(), kind, db, bytes, n, 1, kernels());
}

void merge_counts(RankCounts& into, const RankCounts& from)
{
    for (std::size_t i = 0; i < into.coarse.size(); ++i) {
        into.coarse[i] += from.coarse[i];
        into.fine_low[i] += from.fine_low[i];
        into.fine_high[i] += from.fine_high[i];
    }
}

void add_coarse(RankCounts& into, const CoarseCounts& counts)
{
    for (std::size_t i = 0; i < counts.size(); ++i) {
        into.coarse[i % 65536] += counts[i];
    }
}

bool choose_bins(RankCounts& counts, const ClipPercentiles& clip)
{
    std::uint64_t total = 0;
    for (const std::uint64_t c : counts.coarse) {
        total += c;
    }
    if (total == 0) {
        return false;
    }
    counts.rank_low = rank_at(total, clip.low, false);
    counts.rank_high = rank_at(total, clip.high, true);
    counts.bin_low = locate(counts.coarse, counts.rank_low);
    counts.bin_high = locate(counts.coarse, counts.rank_high);
    return true;
}

void count_fine(RankCounts& counts, ImageKind kind, bool db, const unsigned char* bytes,
                std::size_t n, const Kernels& loops)
{
    if (kind == ImageKind::TargetChip) {
        db ? count_fine_loop<true, true>(counts, bytes, n, loops)
           : count_fine_loop<true, false>(counts, bytes, n, loops);
    } else {
        db ? count_fine_loop<false, true>(counts, bytes, n, loops)
           : count_fine_loop<false, false>(counts, bytes, n, loops);
    }
}

void merge_fine(RankCounts& into, const RankCounts& from)
{
    for (std::size_t i = 0; i < into.fine_low.size(); ++i) {
        into.fine_low[i] += from.fine_low[i];
        into.fine_high[i] += from.fine_high[i];
    }
}

ValueRange chosen_range(const RankCounts& counts, bool db)
{
    std::uint64_t low_rank = counts.rank_low;
    std::uint64_t high_rank = counts.rank_high;
    const float low =
        bits_float(key_bits(counts.bin_low << 16 | locate(counts.fine_low, low_rank)));
    const float high =
        bits_float(key_bits(counts.bin_high << 16 | locate(counts.fine_high, high_rank)));
    return db ? ValueRange{decibels(low), decibels(high)} : ValueRange{low, high};
}

std::optional<ValueRange> scene_percentiles(const std::array<std::uint32_t, 65536>& values, bool db,
                                            const ClipPercentiles& clip)
{
    std::vector<std::uint64_t> counts(values.begin(), values.end());
    if (db) {
        counts[0] = 0; // only positive samples take part
    }
    std::uint64_t total = 0;
    for (const std::uint64_t c : counts) {
        total += c;
    }
    if (total == 0) {
        return std::nullopt;
    }
    std::uint64_t low_rank = rank_at(total, clip.low, false);
    std::uint64_t high_rank = rank_at(total, clip.high, true);
    const auto low = static_cast<float>(locate(counts, low_rank));
    const auto high = static_cast<float>(locate(counts, high_rank));
    return db ? ValueRange{decibels(low), decibels(high)} : ValueRange{low, high};
}

} // namespace kavro
