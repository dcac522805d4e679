// Scaling to 8 bits: the single-precision arithmetic, the seeded extremes and the cases
// without spread.
#include "base/fail.hpp"
#include "convert/convert.hpp"
#include "kavro_fixture.hpp"
#include "reference_levels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace kavro {
namespace {

using test::Random;
using test::reference_chip;
using test::reference_scene;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

const Streams quiet{nullptr, nullptr};

// The levels of a data section, converted in blocks of several sizes with every set of loops
// this processor runs: all must agree, and the common result is returned.
std::vector<std::uint8_t> levels_everywhere(ImageKind kind, const std::string& bytes)
{
    const std::vector<const Kernels*> sets = test::kernel_sets();
    const std::span<const unsigned char> data(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              bytes.size());
    const std::vector<std::uint8_t> first =
        convert_samples(kind, data, false, quiet, false, 1 << 18, *sets[0]);
    for (const Kernels* loops : sets) {
        for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
            EXPECT_EQ(convert_samples(kind, data, false, quiet, false, block, *loops), first)
                << loops->name << ", blocks of " << block;
        }
    }
    return first;
}

std::vector<std::uint8_t> chip(const std::vector<float>& samples)
{
    return levels_everywhere(ImageKind::TargetChip, test::chip_bytes(samples));
}

std::vector<std::uint8_t> scene(const std::vector<std::uint16_t>& samples)
{
    return levels_everywhere(ImageKind::FullsceneTarget, test::scene_bytes(samples));
}

template <typename Call> void expect_no_spread(Call call)
{
    try {
        call();
        ADD_FAILURE() << "no failure";
    } catch (const Failure& f) {
        EXPECT_EQ(f.text, "Error - data is all 0s!!\n");
        EXPECT_EQ(f.stream, Stream::Out);
        EXPECT_EQ(f.status, 1);
    }
}

TEST(ScaleChip, MapsTheSeededRangeOntoTheGreyLevels)
{
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::vector<std::uint8_t> grey;
    };
    const std::vector<Case> cases = {
        {"127.5 rounds up", {0.0f, 10.0f, 20.0f}, {0, 128, 255}},
        {"minimum stays at its seed", {150000.0f, 200000.0f}, {128, 255}},
        {"maximum stays at its seed", {-4.0f, -2.0f}, {0, 128}},
        {"all above the seed", {200000.0f, 200000.0f}, {255, 255}},
        {"all below zero", {-5.0f, -5.0f, -5.0f}, {0, 0, 0}},
        // 0.5 - 2^-25 is the largest float below 0.5; adding 0.5 in single precision would
        // round the sum to 1.0 and the level to 1.
        {"0.5 added exactly", {0.0f, 0.49999997f * 20.0f / 255.0f, 20.0f}, {0, 0, 255}},
        {"non-finite samples become 0 and do not widen the range",
         {nan, 0.0f, inf, 10.0f, -inf, 20.0f},
         {0, 0, 0, 128, 0, 255}},
        // Nothing finite: the seeds alone make the range, as for samples all below zero.
        {"only non-finite samples", {nan, inf}, {0, 0}},
        // The range overflows to infinity and the scale to 0; nothing may be undefined.
        {"extreme spread", {-3.0e38f, 3.0e38f}, {0, 0}},
        // A denormal range makes the scale infinite.
        {"tiny spread", {0.0f, 1.0e-45f}, {0, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chip(c.samples), c.grey);
    }
}

TEST(ScaleChip, StopsWhenTheSamplesHaveNoSpread)
{
    for (const std::vector<float>& samples :
         {std::vector<float>{0.0f, 0.0f}, {5.0f, 5.0f, 5.0f}, {100000.0f}, {nan, 7.0f, nan}}) {
        SCOPED_TRACE(samples.size());
        expect_no_spread([&] { (void)chip(samples); });
    }
}

TEST(ScaleScene, RoundsEveryStepToSinglePrecision)
{
    struct Case {
        const char* name;
        std::vector<std::uint16_t> samples;
        std::vector<std::uint8_t> grey;
    };
    const std::vector<Case> cases = {
        // 255/200 is 1.27499998 in single precision and 100 x that rounds to 127.5.
        {"product rounded to float", {100, 200, 300}, {0, 128, 255}},
        {"two neighbours", {1000, 1001}, {0, 255}},
        {"full range", {0, 65535, 32768}, {0, 255, 128}},
        {"order of samples kept", {7, 9, 8, 7}, {0, 255, 128, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scene(c.samples), c.grey);
    }
}

TEST(ScaleScene, StopsWhenAllSamplesAreEqual)
{
    for (const std::uint16_t value : {std::uint16_t{0}, std::uint16_t{7}, std::uint16_t{65535}}) {
        SCOPED_TRACE(value);
        expect_no_spread([&] { (void)scene({value, value, value}); });
    }
}

TEST(ScaleScene, PrintsDoneScalingInQuietRunsToo)
{
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    const std::string bytes = test::be_uint16(1) + test::be_uint16(2);
    const std::vector<std::uint8_t> levels =
        convert_samples(ImageKind::FullsceneClutter,
                        {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, false,
                        Streams{out, nullptr}, false, 1 << 18);
    ASSERT_EQ(std::fclose(out), 0);
    EXPECT_EQ(std::string(text, size), "done scaling\n");
    std::free(text);
    EXPECT_EQ(levels, (std::vector<std::uint8_t>{0, 255}));
}

// Every float from `from` upwards, `count` of them: the neighbours of a rounding boundary.
std::vector<float> floats_from(float from, int count)
{
    std::vector<float> values;
    for (float v = from; count-- > 0; v = std::nextafter(v, inf)) {
        values.push_back(v);
    }
    return values;
}

TEST(ScaleChip, GivesTheSequentialLevelsAtEveryPositionAndBoundary)
{
    // With samples 0 and 255 present the scale is exactly 1, so a sample is its own u: the
    // floats just below and above each k + 0.5 test the rounding of the final 0.5 at every
    // level, and the first values test the region where u + 0.5 is not exact in single precision.
    std::vector<float> boundary = {0.0f, 255.0f, -0.0f, 0.49999997f, 0.5f, 254.49998f, 254.5f};
    for (int k = 0; k < 255; ++k) {
        for (const float v : floats_from(std::nextafter(k + 0.5f, -inf), 3)) {
            boundary.push_back(v);
        }
    }
    for (const float v : floats_from(1.0e-45f, 20)) {
        boundary.push_back(v);
    }

    // Random magnitudes with special values sprinkled in, cut at every length up to a few vector
    // widths, so that each special value lands in the vector body and in the tail.
    Random random;
    std::vector<float> mixed;
    const float specials[] = {inf, -inf, nan, -0.0f, 0.0f, 3.0e38f, -3.0e38f, 150000.0f, -7.0f};
    for (int i = 0; i < 300; ++i) {
        const std::uint64_t r = random.next();
        mixed.push_back(r % 7 == 0 ? specials[(r >> 8) % 9]
                                   : static_cast<float>(r >> 40) / 65536.0f);
    }

    struct Case {
        const char* name;
        std::vector<float> samples;
    };
    std::vector<Case> cases = {{"rounding boundaries", boundary}};
    for (std::size_t length = 2; length <= 70; ++length) {
        cases.push_back({"prefix of the mixed samples", {mixed.begin(), mixed.begin() + length}});
    }
    cases.push_back({"all mixed samples", mixed});
    std::vector<float> seeds_win(mixed);
    for (float& v : seeds_win) {
        v = std::isfinite(v) ? std::fabs(v) + 200000.0f : v; // the minimum stays at its seed
    }
    cases.push_back({"all above the minimum's seed", seeds_win});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << c.samples.size() << " samples");
        const std::vector<std::uint8_t> expected = reference_chip(c.samples);
        EXPECT_EQ(chip(c.samples), expected);
    }
}

TEST(ScaleScene, GivesTheSequentialLevelsForEveryRange)
{
    Random random;
    struct Case {
        std::uint16_t low;
        std::uint16_t high;
    };
    // Ranges of 1 (two levels), odd and even spreads, and the full 16 bits.
    const std::vector<Case> cases = {{0, 1},     {1000, 1001}, {100, 300},     {7, 200},
                                     {3, 65535}, {0, 65535},   {40000, 40255}, {12, 777}};
    for (const Case& c : cases) {
        std::vector<std::uint16_t> samples = {c.low, c.high};
        for (int i = 0; i < 5000; ++i) {
            samples.push_back(
                static_cast<std::uint16_t>(c.low + random.next() % (c.high - c.low + 1u)));
        }
        SCOPED_TRACE(testing::Message() << c.low << ".." << c.high);
        EXPECT_EQ(scene(samples), reference_scene(samples));
    }
}

} // namespace
} // namespace kavro
