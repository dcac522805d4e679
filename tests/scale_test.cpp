// Scaling to 8 bits: the single-precision arithmetic, the seeded extremes and the cases
// without spread.
#include "kavro2tiff/convert.hpp"
#include "kavro2tiff/fail.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kavro {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

std::vector<std::uint8_t> chip(const std::vector<float>& samples)
{
    std::vector<std::uint8_t> grey(samples.size(), 77);
    scale_chip(samples, grey);
    return grey;
}

std::vector<std::uint8_t> scene(const std::vector<std::uint16_t>& samples)
{
    std::vector<std::uint8_t> grey(samples.size(), 77);
    scale_scene(samples, grey);
    return grey;
}

template <typename Call>
void expect_no_spread(Call call)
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

TEST(ScaleToGrey, ReleasesTheSamples)
{
    Samples samples;
    samples.count = 2;
    samples.scene.reset(new std::uint16_t[2]{1, 2});
    GreyImage grey{2, 1, std::make_unique<std::uint8_t[]>(2)};
    testing::internal::CaptureStdout();
    scale_to_grey(ImageKind::FullsceneClutter, std::move(samples), grey, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "done scaling\n");
    EXPECT_EQ(samples.scene, nullptr);
    EXPECT_EQ(grey.pixels[0], 0);
    EXPECT_EQ(grey.pixels[1], 255);
}

} // namespace
} // namespace kavro
