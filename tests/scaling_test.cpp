// The analyst's scalings: a fixed range, decibels and percentile clipping, each checked against
// levels worked out by hand and against the plain whole-image reading of its rule; malformed
// values; and --info.
#include "base/fail.hpp"
#include "cli/cli.hpp"
#include "convert/convert.hpp"
#include "e2e_expect.hpp"
#include "kavro_fixture.hpp"
#include "reference_levels.hpp"
#include "run_binary.hpp"
#include "tiff_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kavro {
namespace {

using test::chip_bytes;
using test::scene_bytes;
using test::TempDir;

// Tests the optional scalings from both sides: in-process, through convert_samples and
// parse_range, and by running the two command-line programs. Small builders make a Scaling, and
// levels_of pushes it through a grid of loops, block sizes and worker counts, giving one Outcome
// to hold against levels written out by hand. The random images are too large for that, so they
// are held against reference_map instead. The tests that run programs use their own temporary
// directory and compare exit status and printed text. Apart from constants the tests share no
// state, so they can run in any order.
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
const Streams quiet{nullptr, nullptr};

// With db set, the two bounds are decibels, not sample values: range(0, 20, true) puts a sample of
// 1 at level 0 and a sample of 10 at level 255. The clip member stays unset, since the two ways of
// choosing the ends exclude each other on the command line.
Scaling range(float minimum, float maximum, bool db = false)
{
    Scaling s;
    s.db = db;
    s.range = ValueRange{minimum, maximum};
    return s;
}

// Percentages are held as whole billionths of a percent, so 0.5 becomes 500000000 and 100 becomes
// 100000000000. Rounding comes before the cast because a product that lands just under a whole
// number would otherwise lose one unit. Both arguments must be non-negative, as the target type is
// unsigned.
Scaling clip(double low, double high, bool db = false)
{
    Scaling s;
    s.db = db;
    s.clip = ClipPercentiles{static_cast<std::uint64_t>(std::llround(low * 1e9)),
                             static_cast<std::uint64_t>(std::llround(high * 1e9))};
    return s;
}

Scaling decibels_only()
{
    Scaling s;
    s.db = true;
    return s;
}

// The levels with every set of loops, blocks of 1, 3 and many samples, one and three workers:
// all must agree; the common result, or the failure, is returned.
struct Outcome {
    // Stays empty when the conversion throws, because the assignment from convert_samples then
    // never takes place.
    std::vector<std::uint8_t> levels;
    std::optional<Failure> failure;
};

// The outcome of the first combination is the yardstick for the later ones. A mismatch is recorded
// without stopping, so the caller still receives that first outcome and can compare it with its
// own expectation.
Outcome levels_of(ImageKind kind, const std::string& bytes, const Scaling& scaling,
                  bool enhance = false)
{
    const std::vector<const Kernels*> sets = test::kernel_sets();
    const std::span<const unsigned char> data(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              bytes.size());
    std::optional<Outcome> first;
    for (const Kernels* loops : sets) {
        // Blocks of 1 and 3 cut even the smallest tables into several pieces, so extremes and
        // ranks have to be gathered across blocks. A block of 2^18 samples takes each of those
        // images whole.
        for (const std::size_t block : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 18}) {
            for (const int workers : {1, 3}) {
                // Made anew for each combination, so a conversion that throws cannot carry levels
                // over from the one before.
                Outcome o;
                try {
                    o.levels = convert_samples(kind, data, enhance, quiet, false, block, *loops,
                                               workers, scaling);
                } catch (const Failure& f) {
                    o.failure = f;
                }
                if (!first) {
                    first = o;
                    continue;
                }
                EXPECT_EQ(o.levels, first->levels)
                    << loops->name << ", blocks of " << block << ", " << workers << " workers";
                // Only the presence of a failure has to agree here. Its text, stream and status
                // are checked by the caller on the returned outcome.
                EXPECT_EQ(o.failure.has_value(), first->failure.has_value());
            }
        }
    }
    // Relies on kernel_sets giving at least one set of loops; with none, there would be no first
    // outcome to return.
    return *first;
}

// One row of the hand-worked table. Empty levels stand for an expected failure, so a row that
// should convert needs at least one sample.
struct ChipCase {
    const char* name;
    Scaling scaling;
    std::vector<float> samples;
    std::vector<std::uint8_t> levels; // empty: no spread
};

TEST(Scalings, ChipLevelsByHand)
{
    // In range(10, 20) the scale is 25.5: 5 gives -127.5 and clamps to 0, 15 gives 127.5 and
    // rounds to 128, 25 gives 382.5 and clamps to 255. Infinity still becomes 0, so it is not
    // treated as a very large sample. For "both ranks in a tie", rank ceil(0.5 x 3) = 2 of 7, 7,
    // 7, 9 is again 7, which leaves no spread. For "clip in decibels", 1, 10 and 1000 are 0, 20
    // and 60 dB, the scale is 4.25 and 10 lands on 85.
    const std::vector<ChipCase> cases = {
        // 255 / 1000 = 0.255 in single precision; 500 x 0.255 = 127.5 rounds up.
        {"range", range(0, 1000), {0, 500, 1000}, {0, 128, 255}},
        {"range clamps at both ends",
         range(10, 20),
         {5, 15, 25, -inf, inf, nan},
         {0, 128, 255, 0, 0, 0}},
        {"range ignores the seeds", range(-4, -2), {-4, -3, -2}, {0, 128, 255}},
        // 20 log10 of 1, 10, 100 is 0, 20, 40: the extremes, scale 6.375.
        {"decibels from their extremes", decibels_only(), {1, 10, 100}, {0, 128, 255}},
        {"decibels: samples not above 0 become 0 and take no part",
         decibels_only(),
         {0, -5, 1, nan, 10, -0.0f, 100, inf},
         {0, 0, 0, 0, 128, 0, 255, 0}},
        {"decibels in a given range", range(0, 20, true), {1, 10, 100, 0.1f}, {0, 255, 255, 0}},
        {"decibels without spread", decibels_only(), {5, 5, -1}, {}},
        {"decibels without a positive sample", decibels_only(), {0, -1, nan}, {}},
        // Ranks floor(0.25 x 4) = 1 and ceil(0.75 x 4) = 3 of 1..5: 2 and 4.
        {"clip 25:75", clip(25, 75), {5, 1, 4, 2, 3}, {255, 0, 255, 0, 128}},
        {"clip 0:100 is the true extremes, no seeds", clip(0, 100), {200000, 300000}, {0, 255}},
        {"clip skips non-finite samples", clip(0, 100), {nan, 1, inf, 2, -inf}, {0, 0, 0, 255, 0}},
        {"clip on ties", clip(0, 100), {7, 7, 7, 9}, {0, 0, 0, 255}},
        {"clip: both ranks in a tie", clip(0, 50), {7, 7, 7, 9}, {}},
        {"clip of one sample", clip(0, 100), {3}, {}},
        {"clip in decibels", clip(0, 100, true), {1, 0, 1000, 10}, {0, 0, 255, 85}},
    };
    for (const ChipCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = levels_of(ImageKind::TargetChip, chip_bytes(c.samples), c.scaling);
        if (c.levels.empty()) {
            // This must be an ASSERT: the next lines dereference the failure, which is empty if
            // the conversion went through.
            ASSERT_TRUE(o.failure.has_value());
            EXPECT_EQ(o.failure->text, "Error - data is all 0s!!\n");
            EXPECT_EQ(o.failure->stream, Stream::Out);
            EXPECT_EQ(o.failure->status, 1);
        } else {
            // The streamed text is evaluated only when the assertion fails, which is just when
            // there is a failure to read it from.
            ASSERT_FALSE(o.failure.has_value()) << o.failure->text;
            EXPECT_EQ(o.levels, c.levels);
        }
    }
}

// Scene samples are unsigned 16-bit integers, so there are no negative or non-finite rows here.
// Zero is the one value that decibels have to leave out.
TEST(Scalings, SceneLevelsByHand)
{
    struct SceneCase {
        const char* name;
        Scaling scaling;
        std::vector<std::uint16_t> samples;
        std::vector<std::uint8_t> levels;
    };
    // With 101 samples the highest rank is 100, so percentage p falls exactly on rank p, and each
    // sample's value equals its rank.
    std::vector<std::uint16_t> hundred_and_one;
    for (std::uint16_t s = 0; s <= 100; ++s) {
        hundred_and_one.push_back(s);
    }
    // Ranks 2 and 98 of 0..100 exactly: 2/100 x 100 is not 2 in binary floating point, and a
    // rank computed that way would take 99 for the ceiling.
    std::vector<std::uint8_t> clipped;
    for (std::uint16_t s = 0; s <= 100; ++s) {
        // 96 is 98 - 2, the distance between the two clipped ends, and the quotient 2.65625 is
        // exact in single precision. Sample 50 gives 48 x 2.65625 = 127.5, a rounding boundary. If
        // 99 were taken as the upper end, the divisor would be 97 and that product would fall
        // below the boundary.
        const float scale = 255.0f / 96.0f;
        clipped.push_back(test::reference_level((static_cast<float>(s) - 2.0f) * scale));
    }
    const std::vector<SceneCase> cases = {
        {"range, samples below it",
         range(100, 300),
         {100, 200, 300, 50, 400},
         {0, 128, 255, 0, 255}},
        {"decibels, 0 takes no part", decibels_only(), {1, 10, 100, 0}, {0, 128, 255, 0}},
        {"clip 25:75", clip(25, 75), {50, 10, 40, 20, 30}, {255, 0, 255, 0, 128}},
        {"clip 2:98 exactly", clip(2, 98), hundred_and_one, clipped},
        {"clip at the ends", clip(0, 100), {65535, 0, 1}, {255, 0, 0}},
    };
    for (const SceneCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both kinds of scene are held to the same levels: the kind must not influence the mapping
        // while enhancement is off.
        for (const ImageKind kind : {ImageKind::FullsceneTarget, ImageKind::FullsceneClutter}) {
            const Outcome o = levels_of(kind, scene_bytes(c.samples), c.scaling);
            ASSERT_FALSE(o.failure.has_value()) << o.failure->text;
            EXPECT_EQ(o.levels, c.levels);
        }
    }
}

TEST(Scalings, RandomImagesGiveTheReferenceLevels)
{
    // Magnitudes spread over many decades, so that decibels matter, with non-positive and
    // non-finite samples mixed in. 300000 samples: enough for the decibel map's bucket table.
    std::uint64_t state = 99;
    // A linear congruential generator with a fixed start, so each run sees the same image. The
    // multiplication wraps modulo 2^64, which is defined for unsigned types. The low 11 bits are
    // dropped because the low bits of such a generator repeat after short periods.
    const auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 11;
    };
    std::vector<float> samples(300000);
    for (float& s : samples) {
        const std::uint64_t r = next();
        // The exponent runs from -6 to just under 14, so magnitudes go from about 0.0025 to about
        // 1.2 million, or roughly -52 to 122 dB. The decibel ranges of -20 to 60 and 0 to 1
        // therefore clamp samples at both ends.
        const double magnitude =
            std::exp((static_cast<double>(r % 1000000) / 1000000.0 - 0.3) * 20.0);
        // The conditions are tried in order and the first match wins: a number divisible by both
        // 97 and 89 gives NaN, not -1. Each special value turns up in roughly one sample out of a
        // hundred.
        s = r % 97 == 0   ? nan
            : r % 89 == 0 ? -1.0f
            : r % 83 == 0 ? 0.0f
            : r % 79 == 0 ? inf
            : r % 73 == 0 ? -inf
                          : static_cast<float>(magnitude);
    }
    // A decibel range of 1 dB puts several levels into most buckets it covers: those samples
    // are computed one by one, and the groups of samples around them too.
    const std::vector<Scaling> scalings = {
        range(0.5f, 900.0f), decibels_only(),       range(-20, 60, true), range(0, 1, true),
        clip(2, 98),         clip(0.5, 99.5, true), clip(0, 100, true)};
    const std::string bytes = chip_bytes(samples);
    for (const Scaling& scaling : scalings) {
        SCOPED_TRACE(testing::Message()
                     << (scaling.db ? "db " : "") << (scaling.range ? "range" : "")
                     << (scaling.clip ? "clip" : ""));
        // The reference depends only on the samples and the scaling, so it is worked out once,
        // outside the loops over kernels and workers. Each scaling in the list must find a spread
        // in these samples, or the test stops here.
        const std::optional<test::ReferenceMap> map = test::reference_map(samples, scaling);
        ASSERT_TRUE(map);
        const std::vector<std::uint8_t> expected(map->levels.begin(), map->levels.end());
        const std::span<const unsigned char> data(
            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        for (const Kernels* loops : test::kernel_sets()) {
            SCOPED_TRACE(loops->name);
            for (const int workers : {1, 4}) {
                // Blocks of 2^16 samples split the 300000 into four full ones and a shorter fifth,
                // so four workers have more blocks than workers and the last block is uneven.
                const std::vector<std::uint8_t> got =
                    convert_samples(ImageKind::TargetChip, data, false, quiet, false, 1 << 16,
                                    *loops, workers, scaling);
                // Must stop on a difference, since the loop below indexes expected with positions
                // taken from got.
                ASSERT_EQ(got.size(), expected.size());
                std::size_t differing = 0;
                for (std::size_t i = 0; i < got.size(); ++i) {
                    // The counter rises only for a sample that differs, because && skips its right
                    // side otherwise. The first five differences are described one by one; later
                    // ones are still counted for the check after the loop.
                    if (got[i] != expected[i] && differing++ < 5) {
                        ADD_FAILURE() << "sample " << i << " (" << samples[i] << "): level "
                                      << int(got[i]) << ", reference " << int(expected[i]);
                    }
                }
                EXPECT_EQ(differing, 0u) << workers << " workers";
                // Contrast enhancement applies to the result as it does by default.
                EXPECT_EQ(convert_samples(ImageKind::TargetChip, data, true, quiet, false, 1 << 16,
                                          *loops, workers, scaling),
                          test::reference_enhance(ImageKind::TargetChip, expected));
            }
        }
    }
}

TEST(Scalings, MalformedValuesStopBeforeAnyFile)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string range_error = "Error: --range wants MIN:MAX, two finite decimal numbers with "
                                    "MIN < MAX, not [";
    const std::string clip_error = "Error: --clip wants LOW:HIGH, two percentages with 0 <= LOW < "
                                   "HIGH <= 100, not [";
    // The rows cover different grounds for refusal. 1e39 is finite as a double but beyond the
    // largest float, about 3.4e38. 0.0000000001 has ten decimals, one more than billionths of a
    // percent can hold. A trailing point, as in "2.", is refused for --clip although --range
    // accepts "5.". The last two rows concern the options themselves and so carry other messages.
    const std::vector<Case> cases = {
        {{"--range", "10"}, range_error + "10]!\n"},
        {{"--range", "5:1"}, range_error + "5:1]!\n"},
        {{"--range", "1:1"}, range_error + "1:1]!\n"},
        {{"--range", "nan:1"}, range_error + "nan:1]!\n"},
        {{"--range", "0:inf"}, range_error + "0:inf]!\n"},
        {{"--range", "1e39:2e39"}, range_error + "1e39:2e39]!\n"},
        {{"--range", "0x10:20"}, range_error + "0x10:20]!\n"},
        {{"--range", "1:2:3"}, range_error + "1:2:3]!\n"},
        {{"--clip", "5:200"}, clip_error + "5:200]!\n"},
        {{"--clip", "10:5"}, clip_error + "10:5]!\n"},
        {{"--clip", "-1:5"}, clip_error + "-1:5]!\n"},
        {{"--clip", "2.:98"}, clip_error + "2.:98]!\n"},
        {{"--clip", "0.0000000001:1"}, clip_error + "0.0000000001:1]!\n"},
        {{"--range", "0:1", "--clip", "2:98"},
         "Error: --range and --clip cannot be used together!\n"},
        {{"--range"}, "read_switch: Missing argument after \"--range\"\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // Labels the row with its first value. The modulo covers the row that has only the option:
        // 1 % 1 is 0, so the label is "--range" itself.
        SCOPED_TRACE(c.args[1 % c.args.size()]);
        // The input does not exist: the value is refused before it is looked for.
        std::vector<std::string> args{"-i", dir / "missing.kavro", "-o", dir / "out.tif"};
        // The row's arguments go last, so that a bare --range really is the end of the command
        // line and has no following word to take as its value.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const test::RunResult r = test::run_kavro2tiff(args);
        // Status 2 marks a refused command line; a file that cannot be opened or converted ends
        // with 1, as the later tests show.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(dir / "out.tif"));
    }
}

TEST(Scalings, RangeNumbersAreDecimalsAsAnalystsWriteThem)
{
    // Each spelling as MIN of "MIN:1e30": the value it stands for, or nothing when refused.
    struct Case {
        std::string_view text;
        std::optional<double> value;
    };
    const std::vector<Case> cases = {
        {"0", 0.0},
        {"12", 12.0},
        {"+12", 12.0},
        {"-12", -12.0},
        {"1.5", 1.5},
        {".5", 0.5},
        {"5.", 5.0},
        {"-.5", -0.5},
        {"+.5", 0.5},
        {"1e3", 1000.0},
        {"1E3", 1000.0},
        {"1e+3", 1000.0},
        {"2.5e-1", 0.25},
        {".5e1", 5.0},
        {"5.e1", 50.0},
        {"007", 7.0},
        {"-0", 0.0},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {".", std::nullopt},
        {"-.", std::nullopt},
        {"e3", std::nullopt},
        {".e3", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"1e-", std::nullopt},
        {"1e3.5", std::nullopt},
        {"1.2.3", std::nullopt},
        {"++1", std::nullopt},
        {"+-1", std::nullopt},
        {"-+1", std::nullopt},
        {"--1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1_000", std::nullopt},
        {"1,5", std::nullopt},
        {"0x10", std::nullopt},
        {"0X1p3", std::nullopt},
        {"inf", std::nullopt},
        {"-inf", std::nullopt},
        {"+inf", std::nullopt},
        {"infinity", std::nullopt},
        {"nan", std::nullopt},
        {"-nan", std::nullopt},
        {"NAN", std::nullopt},
        {"nan(1)", std::nullopt},
        {"1e400", std::nullopt},
        {"-1e400", std::nullopt},
        {"1d3", std::nullopt},
        {"1f", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        // 1e30 lies above each accepted value in the table, so the MIN < MAX rule cannot cause a
        // refusal, and a missing result is due to the spelling alone.
        const std::optional<ValueRange> range = parse_range(std::string(c.text) + ":1e30");
        ASSERT_EQ(range.has_value(), c.value.has_value());
        if (range) {
            // The bounds are stored in single precision, so the expected double is narrowed before
            // comparing. For "-0" the sign does not matter, as -0 and 0 compare equal.
            EXPECT_EQ(range->minimum, static_cast<float>(*c.value));
            EXPECT_EQ(range->maximum, 1e30f);
        }
        // The same spelling as MAX.
        const std::optional<ValueRange> below = parse_range("-1e30:" + std::string(c.text));
        // Here -1e30 lies below each accepted value, for the same reason. Only acceptance is
        // compared, because the value was checked above.
        EXPECT_EQ(below.has_value(), c.value.has_value());
    }
}

TEST(Scalings, BothProgramsRefuseAValueInTheSameWords)
{
    // One validator: each program frames the same words in its own way, kavro2tiff as
    // "Error: ...!", the batch with its name, then its usage.
    struct Case {
        std::vector<std::string> args;
        std::string words;
    };
    const std::vector<Case> cases = {
        {{"--range", "5:1"},
         "--range wants MIN:MAX, two finite decimal numbers with MIN < MAX, not [5:1]"},
        {{"--range="}, "--range wants MIN:MAX, two finite decimal numbers with MIN < MAX, not []"},
        {{"--clip", "2:101"},
         "--clip wants LOW:HIGH, two percentages with 0 <= LOW < HIGH <= 100, not [2:101]"},
        {{"--bits", "12"}, "--bits wants 8 or 16, not [12]"},
        {{"--compress", "gzip"},
         "--compress wants deflate, zstd, lzw or none, deflate:1..9 or "
         "zstd:1..19, not [gzip]"},
        {{"--compress", "lzw", "--predictor", "2"},
         "--predictor wants none or horizontal, not [2]"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        // As the input is missing, status 2 with these words also shows that the option was
        // checked before the file was opened.
        std::vector<std::string> single{"-i", dir / "missing.kavro", "-o", dir / "out.tif"};
        single.insert(single.end(), c.args.begin(), c.args.end());
        const test::RunResult one = test::run_kavro2tiff(single);
        EXPECT_EQ(one.status, 2);
        EXPECT_EQ(one.err, "Error: " + c.words + "!\n");

        std::vector<std::string> batch = c.args;
        // The batch program takes its two directories as plain arguments after the options, where
        // kavro2tiff has -i and -o.
        batch.push_back(dir / "in");
        batch.push_back(dir / "out");
        const test::RunResult many = test::run_command(test::batch_command(batch));
        EXPECT_EQ(many.status, 2);
        // Only the first line is compared, because the usage text follows it. Without a line
        // break, find returns npos and substr takes the whole text.
        EXPECT_EQ(many.err.substr(0, many.err.find('\n')), "kavro2tiff-batch: " + c.words);
    }
}

TEST(Scalings, VerboseRunNamesTheMappingAfterTheScalingLine)
{
    TempDir dir;
    test::write_file(dir / "in", test::chip_file(3, 1, {1, 10, 100}).bytes());
    const test::RunResult r =
        test::run_kavro2tiff({"-v", "--db", "-i", dir / "in", "-o", dir / "out.tif"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The whole output is compared at once, which fixes the order of the lines as well as their
    // wording. A new or moved progress line in a verbose run has to be reflected here.
    EXPECT_EQ(r.out, test::started + test::determining +
                         "==> KAVRO target chip image detected...\n" + test::byte_order_lines() +
                         "Reading KAVRO Chip magnitude data...\n" + test::swap_line() +
                         "Scaling KAVRO Chip magnitude data to 8-bit...\n"
                         "Mapping: decibels from 0 to 40 (extremes)\n"
                         "Setting up TIFF parameters....\n"
                         "Writing data to TIFF file: [" +
                         (dir / "out.tif") + "]\n" + test::completed);
    test::expect_converter_tiff(dir / "out.tif", 3, 1, {0, 128, 255});

    // The clip value is valid, so this run gets past the option checks and stops only at the
    // missing input, hence status 1 and not 2.
    const test::RunResult quiet_scene =
        test::run_kavro2tiff({"--clip", "0:100", "-i", dir / "scene", "-o", dir / "scene.tif"});
    EXPECT_EQ(quiet_scene.status, 1); // no such file: the usual message
    EXPECT_EQ(quiet_scene.err,
              "\n\nError: Unable to open [" + (dir / "scene") + "] for reading!\n\n");
}

TEST(Info, DescribesEveryKindAndConvertsNothing)
{
    struct Case {
        const char* name;
        test::KavroFile file;
        std::string tail; // after the header values
    };
    // Minimum, maximum and mean cover finite samples only: in the first row the mean is (1.5 - 2)
    // / 2 = -0.25. The unmapped count takes in the samples that decibels cannot place, there NaN,
    // infinity and -2, which makes 3. File sizes follow from the offset: 512 + 4 x 4 = 528 for
    // floats, 768 + 3 x 2 = 774 for 16-bit samples. Equal samples are no error here, although
    // converting them by default would fail.
    const std::vector<Case> cases = {
        {"chip", test::chip_file(2, 2, {1.5f, nan, -2.0f, inf}),
         "kind: target chip\ndata_offset: 512\nsamples: 4\nfile_size: 528\nminimum: -2\n"
         "maximum: 1.5\nmean: -0.25\nnon_finite: 2\nunmapped: 3\n"},
        {"target scene", test::scene_file(3, 1, 1, {7, 1, 10}),
         "kind: fullscene target\ndata_offset: 768\nsamples: 3\nfile_size: 774\nminimum: 1\n"
         "maximum: 10\nmean: 6\nnon_finite: 0\nunmapped: 0\n"},
        {"target scene with zeros, which --db leaves without a level",
         test::scene_file(3, 1, 1, {0, 4, 0}),
         "kind: fullscene target\ndata_offset: 768\nsamples: 3\nfile_size: 774\nminimum: 0\n"
         "maximum: 4\nmean: 1.33333333\nnon_finite: 0\nunmapped: 2\n"},
        {"clutter scene, all equal", test::scene_file(1, 2, 4, {5, 5}),
         "kind: fullscene clutter\ndata_offset: 768\nsamples: 2\nfile_size: 772\nminimum: 5\n"
         "maximum: 5\nmean: 5\nnon_finite: 0\nunmapped: 0\n"},
        {"only non-finite", test::chip_file(1, 1, {nan}),
         "kind: target chip\ndata_offset: 512\nsamples: 1\nfile_size: 516\nminimum: none\n"
         "maximum: none\nmean: none\nnon_finite: 1\nunmapped: 1\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(dir / "in", c.file.bytes());
        const test::RunResult r = test::run_kavro2tiff({"--info", "-i", dir / "in"});
        // The fixture header's own values, then the rest.
        const std::string lines = c.file.header;
        std::string head;
        // The order of the keys is the order in which --info must print them, since the joined
        // text is compared as a whole.
        for (const char* key : {"ValcrinHeaderLength", "native_header_length", "NumberOfColumns",
                                "NumberOfRows", "RadarMode"}) {
            const std::size_t at = lines.find(std::string(key) + "= ");
            // The 2 skips the "= " that was part of the search text. The value then runs up to the
            // end of its line, so each key must be present in the fixture header.
            const std::size_t value = at + std::string(key).size() + 2;
            head += std::string(key) + ": " + lines.substr(value, lines.find('\n', value) - value) +
                    "\n";
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, head + c.tail);
        EXPECT_FALSE(std::filesystem::exists(dir / "in.hdr")) << "--info writes no file";
    }

    // A broken file gets the message a conversion would get.
    test::KavroFile short_chip = test::chip_file(2, 2, {1, 2, 3});
    test::write_file(dir / "short", short_chip.bytes());
    const test::RunResult r = test::run_kavro2tiff({"--info", "-i", dir / "short"});
    EXPECT_EQ(r.status, 1);
    // Nothing may reach standard output: the length has to be checked before the first line of the
    // description is printed.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: KAVRO data in [" + (dir / "short") +
                         "] is too short: 4 samples expected, 3 available!\n");
}

} // namespace
} // namespace kavro
