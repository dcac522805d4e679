// Contrast enhancement: the peak and rare levels with their tie-breaks, the stretch and the
// fixed gains.
#include "convert/convert.hpp"
#include "kavro_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kavro {
namespace {

// An image of these grey levels, enhanced: the histogram, the rule, and the rule applied to each
// pixel both by the table and by the block loops' arithmetic, which must agree.
std::vector<std::uint8_t> enhanced(ImageKind kind, const std::vector<std::uint8_t>& pixels)
{
    std::array<std::int64_t, 256> histogram{};
    for (const std::uint8_t p : pixels) {
        ++histogram[p];
    }
    const ContrastRule rule =
        contrast_rule(kind, histogram, static_cast<std::int64_t>(pixels.size()));
    const std::array<std::uint8_t, 256> table = contrast_table(rule);

    // Scene samples equal to the levels, with minimum 0 and scale 1, give the levels themselves.
    LevelMap map;
    map.enhance = true;
    map.gain = rule.gain;
    map.limit = rule.limit;
    std::string bytes;
    for (const std::uint8_t p : pixels) {
        bytes += test::be_uint16(p);
    }
    std::vector<std::uint8_t> by_loops(pixels.size());
    make_levels(ImageKind::FullsceneTarget, map,
                reinterpret_cast<const unsigned char*>(bytes.data()), pixels.size(),
                by_loops.data());

    std::vector<std::uint8_t> by_table;
    for (const std::uint8_t p : pixels) {
        by_table.push_back(table[p]);
    }
    EXPECT_EQ(by_loops, by_table);
    return by_table;
}

std::vector<std::uint8_t> every_level_once_and(std::uint8_t extra)
{
    std::vector<std::uint8_t> pixels;
    for (int v = 0; v < 256; ++v) {
        pixels.push_back(static_cast<std::uint8_t>(v));
    }
    pixels.push_back(extra);
    return pixels;
}

TEST(EnhanceContrast, FollowsTheHistogramRule)
{
    struct Case {
        const char* name;
        ImageKind kind;
        std::vector<std::uint8_t> pixels;
        std::vector<std::uint8_t> expected;
    };
    const std::vector<Case> cases = {
        {"stretch when the rare level lies above the peak (P 0, L 2)",
         ImageKind::TargetChip,
         {0, 0, 0, 1},
         {0, 0, 0, 128}},
        {"stretch saturates above r",
         ImageKind::TargetChip,
         {0, 0, 0, 1, 2, 3},
         // P 0, L 4, r 4: 1 x 63.75 = 63.75 -> 64, 2 -> 128 (127.5), 3 -> 191 (191.25)
         {0, 0, 0, 64, 128, 191}},
        {"gain 3 when the rare level lies below the peak",
         ImageKind::TargetChip,
         {200, 200, 0},
         {255, 255, 0}},
        {"peak ties go to the highest level",
         ImageKind::FullsceneClutter,
         {85, 86, 10},
         {255, 255, 30}},
        {"fixed gain 20 for target scenes", ImageKind::FullsceneTarget, {12, 13, 0}, {240, 255, 0}},
        {"target scenes ignore the histogram",
         ImageKind::FullsceneTarget,
         {0, 0, 0, 1},
         {0, 0, 0, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(enhanced(c.kind, c.pixels), c.expected);
    }
}

TEST(EnhanceContrast, LevelsWithoutPixelsTakePartAndRareTiesGoLow)
{
    // Every level once and 5 twice: highest count 2 (P 5), lowest count 1 shared by all other
    // levels, so L is 0 and the gain 3 applies.
    const std::vector<std::uint8_t> out = enhanced(ImageKind::TargetChip, every_level_once_and(5));
    EXPECT_EQ(out[10], 30);
    EXPECT_EQ(out[84], 252);
    EXPECT_EQ(out[85], 255);
    EXPECT_EQ(out[255], 255);
    EXPECT_EQ(out[256], 15);
}

TEST(ContrastTable, StretchQuotientIsRoundedToSinglePrecision)
{
    // r = 7: 255/7 = 36.4285714 rounds to 36.42857 in single precision; level 7 is not above r
    // and gets 7 x 36.42857 = 255.0000, which must not exceed 255.
    std::array<std::int32_t, 256> histogram{};
    histogram.fill(5);
    histogram[0] = 9;
    histogram[7] = 1;
    const auto table = contrast_table(ImageKind::TargetChip, histogram, 5 * 254 + 10);
    EXPECT_EQ(table[1], 36);
    EXPECT_EQ(table[3], 109);
    EXPECT_EQ(table[7], 255);
    EXPECT_EQ(table[8], 255);
}

// Each pixel becomes the contrast table's level for it, wherever it lies in the image: in the
// eight-pixel words and in the remainder.
TEST(EnhanceContrast, MapsEveryPixelThroughTheTable)
{
    std::uint64_t state = 11;
    std::vector<std::uint8_t> base;
    for (int i = 0; i < 600; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        base.push_back(static_cast<std::uint8_t>((state >> 33) % 40)); // leaves levels empty
    }
    for (const ImageKind kind :
         {ImageKind::TargetChip, ImageKind::FullsceneTarget, ImageKind::FullsceneClutter}) {
        for (const std::size_t length : {1u, 7u, 8u, 9u, 15u, 17u, 64u, 599u, 600u}) {
            SCOPED_TRACE(testing::Message()
                         << "kind " << static_cast<int>(kind) << ", " << length << " pixels");
            const std::vector<std::uint8_t> pixels(base.begin(), base.begin() + length);
            std::array<std::int32_t, 256> histogram{};
            for (const std::uint8_t v : pixels) {
                ++histogram[v];
            }
            const auto table =
                contrast_table(kind, histogram, static_cast<std::int32_t>(pixels.size()));
            std::vector<std::uint8_t> expected;
            for (const std::uint8_t v : pixels) {
                expected.push_back(table[v]);
            }
            EXPECT_EQ(enhanced(kind, pixels), expected);
        }
    }
}

} // namespace
} // namespace kavro
