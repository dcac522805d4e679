// The statistics --info reports: the extremes and the mean of the samples that take part (the
// finite ones), the count of those that do not, and of those that have no level under --db.
#include "base/decode.hpp"
#include "convert/convert.hpp"

#include <cmath>
#include <limits>

namespace kavro {
namespace {

// Running totals for one worker. The extremes start at the opposite infinities, so the first value
// added replaces both, and merging a worker that saw no finite sample changes nothing.
struct Partial {
    std::int64_t count = 0;
    std::int64_t non_finite = 0;
    std::int64_t unmapped = 0;
    double minimum = std::numeric_limits<double>::infinity();
    double maximum = -std::numeric_limits<double>::infinity();
    double sum =
        0.0; // with Neumaier's compensation, so that the order of the blocks hardly matters
    double compensation = 0.0;

    void add(double v)
    {
        ++count;
        minimum = std::min(minimum, v);
        maximum = std::max(maximum, v);
        const double t = sum + v;
        // Recovers what rounding dropped from t, taking the larger operand first. With sum 1e16
        // and v 1, t stays 1e16 and (sum - t) + v puts the lost 1 here.
        compensation += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
        sum = t;
    }
};

} // namespace

SampleStatistics sample_statistics(ImageKind kind, const SampleBlocks& blocks)
{
    std::vector<Partial> partial(static_cast<std::size_t>(blocks.workers));
    // The worker number indexes `partial`, so it must stay below blocks.workers. Each worker
    // writes only its own entry, which needs no lock; the merge below relies on the pass having
    // ended.
    blocks.pass([&](int worker, const unsigned char* p, std::size_t n) {
        Partial& mine = partial[static_cast<std::size_t>(worker)];
        for (std::size_t i = 0; i < n; ++i) {
            if (kind == ImageKind::TargetChip) {
                const float v = decode_be_float32(p + 4 * i);
                if (std::isfinite(v)) {
                    mine.add(v);
                    // Zero and negative values still count towards the extremes and the mean.
                    mine.unmapped += v > 0.0f ? 0 : 1;
                } else {
                    ++mine.non_finite;
                    // A non-finite sample is in both counts, so the two must not be added
                    // together.
                    ++mine.unmapped;
                }
            } else {
                const std::uint16_t v = decode_be_uint16(p + 2 * i);
                mine.add(static_cast<double>(v));
                mine.unmapped += v != 0 ? 0 : 1;
            }
        }
    });
    Partial all;
    for (const Partial& mine : partial) {
        all.count += mine.count;
        all.non_finite += mine.non_finite;
        all.unmapped += mine.unmapped;
        all.minimum = std::min(all.minimum, mine.minimum);
        all.maximum = std::max(all.maximum, mine.maximum);
        const double t = all.sum + mine.sum;
        // Carries over the worker's own compensation plus the rounding error of joining the two
        // sums.
        all.compensation += mine.compensation + (std::fabs(all.sum) >= std::fabs(mine.sum)
                                                     ? (all.sum - t) + mine.sum
                                                     : (mine.sum - t) + all.sum);
        all.sum = t;
    }
    SampleStatistics stats;
    stats.taking_part = all.count;
    stats.non_finite = all.non_finite;
    stats.unmapped = all.unmapped;
    // Without a finite sample the infinities are not passed on and nothing is divided by zero.
    if (all.count > 0) {
        stats.minimum = all.minimum;
        stats.maximum = all.maximum;
        stats.mean = (all.sum + all.compensation) / static_cast<double>(all.count);
    }
    return stats;
}

} // namespace kavro
