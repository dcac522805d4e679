// 16-bit levels and the mapping an output records: the levels of every scaling against the
// plain reading of its rule, whole runs of both programs read back with libtiff, the GDAL
// metadata field with its scale and offset, the outputs that must not carry it, and the
// values that are refused.
#include "convert/convert.hpp"
#include "e2e_expect.hpp"
#include "kavro_fixture.hpp"
#include "pipeline/batch_file.hpp"
#include "reference_levels.hpp"
#include "run_binary.hpp"
#include "tiff_reader.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstdlib>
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

// Non-finite samples for the chips. By the hand-made range case both infinities and the NaN end at
// level 0: an infinite sample is not clamped to the top level as a large finite one is.
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
const Streams quiet{nullptr, nullptr};

// A 16-bit Scaling with the extras that a case needs. Without a range or a clip the ends of the
// map come from the samples' own extremes. A clip on its own still has to spell out the two
// arguments before it: wide(std::nullopt, false, percent(25, 75)).
Scaling wide(std::optional<ValueRange> range = std::nullopt, bool db = false,
             std::optional<ClipPercentiles> clip = std::nullopt)
{
    Scaling s;
    s.sixteen_bits = true;
    s.range = range;
    s.db = db;
    s.clip = clip;
    return s;
}

// ClipPercentiles counts in billionths of a percent, so percent(25, 75) holds 25'000'000'000 and
// 75'000'000'000. The product is formed in 64 bits because the parameters are that wide; 32 bits
// would overflow from 5 percent on. Fractions of a percent cannot go through here and are written
// out, as 500'000'000u for 0.5 percent.
ClipPercentiles percent(std::uint64_t low, std::uint64_t high)
{
    return {low * 1'000'000'000u, high * 1'000'000'000u};
}

// Brings 16-bit levels to the 32-bit type of the reference levels, so that one comparison serves
// 8-bit and 16-bit outputs. The values stay as they are.
std::vector<std::uint32_t> widen(const std::vector<std::uint16_t>& levels)
{
    return {levels.begin(), levels.end()};
}

// The 16-bit levels with every set of loops, blocks of 1, 7 and many samples, one and three
// workers: all must agree. Nothing when the samples have no spread.
std::optional<std::vector<std::uint32_t>> wide_levels_of(ImageKind kind, const std::string& bytes,
                                                         const Scaling& scaling)
{
    // A view of the caller's string, not a copy: `bytes` has to live until the last conversion
    // below is done.
    const std::span<const unsigned char> data(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              bytes.size());
    // The outer optional says whether a run has finished yet, the inner one whether that run gave
    // levels. A first run that fails is thus remembered as a result of its own, and a later run
    // that does give levels counts as a disagreement.
    std::optional<std::optional<std::vector<std::uint32_t>>> first;
    for (const Kernels* loops : test::kernel_sets()) {
        // A block of 1 and a block of 7 force many short pieces with odd remainders, while 1 << 18
        // is 262144 samples, more than the largest image passed here (100000), which therefore
        // fits in one block. With the two worker counts that makes six runs for each set of loops.
        for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 18}) {
            for (const int workers : {1, 3}) {
                std::optional<std::vector<std::uint32_t>> got;
                // The failure for samples without spread leaves `got` empty. A Failure with
                // another text fails the check, and an exception of another type ends the test.
                try {
                    got = widen(convert_wide_samples(kind, data, quiet, false, block, *loops,
                                                     workers, scaling));
                } catch (const Failure& f) {
                    EXPECT_EQ(f.text, "Error - data is all 0s!!\n");
                }
                if (!first) {
                    first = got;
                } else {
                    // The optionals are compared whole, so a run that fails where the first one
                    // gave levels is caught as well as one with a differing level.
                    EXPECT_EQ(got, *first)
                        << loops->name << ", blocks of " << block << ", " << workers << " workers";
                }
            }
        }
    }
    // Needs kernel_sets() to hold at least one set: the loops over blocks and workers cannot be
    // empty, but without any set `first` would still be unset here.
    return *first;
}

// Expected levels worked out by hand, apart from the reference map that the random images use. A
// level is (v - MIN) x 65535 / (MAX - MIN), with halves rounded up.
TEST(SixteenBits, LevelsByHand)
{
    struct Case {
        const char* name;
        Scaling scaling;
        std::vector<float> chip;
        std::vector<std::uint32_t> levels;
    };
    // The seeds by number: for -4 and -2 the maximum stays at 0, so -2 gives 2 x 16383.75 =
    // 32767.5, level 32768. For 150000 and 200000 the minimum stays at 100000, so 150000 is again
    // the middle. In decibels 1, 10 and 100 are evenly spaced, and 0, which has no logarithm, gets
    // level 0. Clip 25:75 of 1 to 5 sets the ends at 2 and 4: 1 and 2 give 0, 3 gives 32768, 4 and
    // 5 give 65535.
    const std::vector<Case> cases = {
        // 65535 / 20 = 3276.75 exactly; 10 x 3276.75 = 32767.5 rounds up.
        {"extremes", wide(), {0, 10, 20}, {0, 32768, 65535}},
        // The seeds stay in force: the maximum stays at 0.0.
        {"seeded maximum", wide(), {-4, -2}, {0, 32768}},
        {"seeded minimum", wide(), {150000, 200000}, {32768, 65535}},
        {"range clamps at both ends",
         wide(ValueRange{10, 20}),
         {5, 15, 25, -inf, inf, nan},
         {0, 32768, 65535, 0, 0, 0}},
        {"decibels from their extremes",
         wide(std::nullopt, true),
         {1, 10, 100, 0},
         {0, 32768, 65535, 0}},
        {"clip 25:75",
         wide(std::nullopt, false, percent(25, 75)),
         {5, 1, 4, 2, 3},
         {65535, 0, 65535, 0, 32768}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty optional never equals a vector, so a conversion that fails where levels are due
        // fails this check too.
        EXPECT_EQ(wide_levels_of(ImageKind::TargetChip, chip_bytes(c.chip), c.scaling), c.levels);
    }
    // Scenes: 0 and 65535 are the ends; without spread the usual failure.
    EXPECT_EQ(wide_levels_of(ImageKind::FullsceneTarget, scene_bytes({0, 65535, 32768}), wide()),
              (std::vector<std::uint32_t>{0, 65535, 32768}));
    EXPECT_EQ(wide_levels_of(ImageKind::FullsceneClutter, scene_bytes({7, 7}), wide()),
              std::nullopt);
}

// The generator starts from the same seed at each call, so equal sizes give equal samples, and a
// small chip is the beginning of a larger one. Tests can therefore build a file and its reference
// from separate calls.
std::vector<float> random_chip(std::size_t n)
{
    // Magnitudes over many decades, with non-positive and non-finite samples mixed in; enough of
    // them for the decibel map's bucket table.
    test::Random random(41);
    std::vector<float> samples(n);
    for (float& s : samples) {
        const std::uint64_t r = random.next();
        // The exponent runs from -6 to just under 14, which gives magnitudes from about 0.0025 to
        // about 1.2 million.
        const double magnitude = std::exp((static_cast<double>(r % 1000000) / 1e6 - 0.3) * 20.0);
        // The first divisor that fits decides: a draw divisible by both 97 and 89 becomes NaN.
        // Together the four special values take about one sample in 22, few enough to leave the
        // spread of the magnitudes to the ordinary ones.
        s = r % 97 == 0   ? nan
            : r % 89 == 0 ? -1.0f
            : r % 83 == 0 ? 0.0f
            : r % 79 == 0 ? inf
                          : static_cast<float>(magnitude);
    }
    return samples;
}

// As with random_chip, a fixed seed makes the samples the same in each call of the same size.
std::vector<std::uint16_t> random_scene(std::size_t n)
{
    test::Random random(43);
    std::vector<std::uint16_t> samples(n);
    for (std::uint16_t& s : samples) {
        // Speckle-like: most samples small, a few up to the top of the range.
        const std::uint64_t r = random.next();
        // One draw both picks the branch and gives the value. Since 7 and 65536 have no common
        // factor, the multiples of 7 still reach all values from 0 to 65535.
        s = static_cast<std::uint16_t>(r % 7 == 0 ? r % 65536 : r % 3000);
    }
    return samples;
}

// The three sources of the map's ends (extremes, range, clip), each with linear and with decibel
// levels. In decibels the range is given in decibels too, hence its negative lower end. The list
// is built at the first call and kept until the program ends, so the reference stays valid for the
// loops that use it.
const std::vector<std::pair<const char*, Scaling>>& scalings()
{
    static const std::vector<std::pair<const char*, Scaling>> all = {
        {"extremes", wide()},
        {"range", wide(ValueRange{0.5f, 900.0f})},
        {"clip", wide(std::nullopt, false, ClipPercentiles{2'000'000'000u, 98'000'000'000u})},
        {"decibels", wide(std::nullopt, true)},
        {"decibels in a range", wide(ValueRange{-20.0f, 60.0f}, true)},
        {"decibels, clip",
         wide(std::nullopt, true, ClipPercentiles{500'000'000u, 99'500'000'000u})},
    };
    return all;
}

// Compares level by level and describes the first five differences, then gives the full count, so
// that a wrong map over 300000 samples does not flood the log. A size mismatch leaves this
// function, not the test that called it.
void expect_same_levels(const std::vector<std::uint32_t>& got,
                        const std::vector<std::uint32_t>& expected)
{
    ASSERT_EQ(got.size(), expected.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The counter moves just for differing samples, because && stops before it on equal ones.
        // It is read before it is raised: differences one to five see 0 to 4 and are printed, the
        // sixth sees 5 and is counted silently.
        if (got[i] != expected[i] && differing++ < 5) {
            ADD_FAILURE() << "sample " << i << ": level " << got[i] << ", reference "
                          << expected[i];
        }
    }
    EXPECT_EQ(differing, 0u);
}

// Chips are converted with the default loops in blocks of 65536, so 300000 samples make five
// blocks, the last one partial, for four workers to share. Scenes go through wide_levels_of and so
// through all sets of loops and block sizes.
TEST(SixteenBits, RandomImagesGiveTheReferenceLevels)
{
    const std::vector<float> chip = random_chip(300000);
    const std::vector<std::uint16_t> scene = random_scene(100000);
    const std::string chip_data = chip_bytes(chip);
    const std::string scene_data = scene_bytes(scene);
    for (const auto& [name, scaling] : scalings()) {
        SCOPED_TRACE(name);
        // The reference is made from the sample values, not from the file's bytes, so a mistake in
        // reading the bytes shows up as differing levels.
        const std::optional<test::ReferenceMap> chip_map = test::reference_map(chip, scaling);
        ASSERT_TRUE(chip_map.has_value());
        const std::span<const unsigned char> chip_span(
            reinterpret_cast<const unsigned char*>(chip_data.data()), chip_data.size());
        for (const int workers : {1, 4}) {
            SCOPED_TRACE(testing::Message() << "chip, " << workers << " workers");
            expect_same_levels(
                widen(convert_wide_samples(ImageKind::TargetChip, chip_span, quiet, false, 1 << 16,
                                           kernels(), workers, scaling)),
                chip_map->levels);
        }
        const std::optional<test::ReferenceMap> scene_map = test::reference_map(scene, scaling);
        ASSERT_TRUE(scene_map.has_value());
        // Both kinds of scene hold the same samples here, so one reference serves both.
        for (const ImageKind kind : {ImageKind::FullsceneTarget, ImageKind::FullsceneClutter}) {
            SCOPED_TRACE("scene");
            const std::optional<std::vector<std::uint32_t>> got =
                wide_levels_of(kind, scene_data, scaling);
            ASSERT_TRUE(got.has_value());
            expect_same_levels(*got, scene_map->levels);
        }
    }
}

// The items of a GDAL metadata text, by name: the value of the first item with that name.
std::optional<std::string> item(const std::string& xml, const std::string& name)
{
    // The closing quote belongs to the search, so a name does not match a longer one that begins
    // with it. The tag may go on with attributes after it, as SCALE and OFFSET do.
    const std::string start = "<Item name=\"" + name + "\"";
    const std::size_t at = xml.find(start);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // The value starts after the end of the opening tag, past any attributes, and runs to the next
    // closing tag. It comes back as written, with no XML escapes resolved.
    const std::size_t value = xml.find('>', at) + 1;
    return xml.substr(value, xml.find("</Item>", value) - value);
}

// What a run with these switches writes for this file, checked against the reference: the
// TIFF's fields, its levels, and the mapping it records.
struct RunCase {
    const char* name;
    test::KavroFile file;
    // The switches and `scaling` state the same settings twice: the program gets the first, the
    // reference map the second. A change to one needs the same change to the other.
    std::vector<std::string> switches;
    Scaling scaling;
    // The expected KAVRO_RANGE_FROM: "extremes", "range" or "clip", by what set the ends of the
    // map.
    const char* range_from;
};

// Checks the recorded items in three steps: the map's own fields, the fields copied from the
// input's header, and then whether SCALE and OFFSET really lead from the levels in the file back
// to the sample values. A failed ASSERT leaves this function, while the caller goes on.
void expect_recorded_mapping(const test::TiffContents& tiff, const test::ReferenceMap& reference,
                             const Scaling& scaling, const test::KavroFile& file,
                             const char* range_from)
{
    ASSERT_TRUE(tiff.has_gdal_metadata);
    const std::string& xml = tiff.gdal_metadata;
    EXPECT_TRUE(xml.starts_with("<GDALMetadata>\n")) << xml;
    EXPECT_TRUE(xml.ends_with("</GDALMetadata>\n")) << xml;
    EXPECT_EQ(item(xml, "KAVRO_MAPPING"), scaling.db ? "decibels" : "linear");
    EXPECT_EQ(item(xml, "KAVRO_MIN"), shown_value(reference.minimum));
    EXPECT_EQ(item(xml, "KAVRO_MAX"), shown_value(reference.maximum));
    EXPECT_EQ(item(xml, "KAVRO_RANGE_FROM"), range_from);
    EXPECT_EQ(item(xml, "KAVRO_TOP_LEVEL"), scaling.sixteen_bits ? "65535" : "255");
    // The unit is recorded for decibels and must be absent for linear levels.
    EXPECT_EQ(item(xml, "UNITTYPE").has_value(), scaling.db);
    for (const char* key : {"ValcrinHeaderLength", "native_header_length", "NumberOfColumns",
                            "NumberOfRows", "RadarMode"}) {
        const std::size_t at = file.header.find(std::string(key) + "= ");
        ASSERT_NE(at, std::string::npos);
        // Skips the key and the "= " after it: for "NumberOfColumns= 37" the value begins 17
        // characters on and ends before the newline. The item must repeat the header's text
        // character for character.
        const std::size_t value = at + std::string(key).size() + 2;
        EXPECT_EQ(item(xml, key), file.header.substr(value, file.header.find('\n', value) - value));
    }
    // Level k stands for k x scale + offset: within half a step of every value the map sends
    // to k (the ends, where the map clamps, aside). The map's own single-precision steps move
    // a boundary by a few units in the last place of u = (v - MIN) x scale: a thousandth of a
    // step at 16 bits, where u reaches 65535, and far less at 8.
    const double slack = scaling.sixteen_bits ? 0.01 : 1e-4;
    const std::optional<std::string> scale_text = item(xml, "SCALE");
    const std::optional<std::string> offset_text = item(xml, "OFFSET");
    ASSERT_TRUE(scale_text && offset_text);
    const double scale = std::strtod(scale_text->c_str(), nullptr);
    const double offset = std::strtod(offset_text->c_str(), nullptr);
    const std::vector<std::uint32_t> levels =
        scaling.sixteen_bits ? widen(tiff.wide_pixels())
                             : std::vector<std::uint32_t>(tiff.pixels.begin(), tiff.pixels.end());
    ASSERT_EQ(levels.size(), reference.values.size());
    std::size_t checked = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const double v = reference.values[i];
        // Samples outside the ends were clamped, and those that take no part, such as NaN, got a
        // level that does not stand for their value. Neither can be led back, so they are passed
        // over.
        if (!reference.taking_part[i] || v < reference.minimum || v > reference.maximum) {
            continue;
        }
        ++checked;
        const double back = static_cast<double>(levels[i]) * scale + offset;
        // With ends 0 and 20 the step is 20/65535, about 0.000305. Sample 10 has level 32768,
        // which stands for about 10.000153: half a step off, right at the bound, which is why the
        // slack is needed.
        EXPECT_LE(std::fabs(back - v), scale * (0.5 + slack))
            << "sample " << i << ": level " << levels[i] << " stands for " << back << ", not " << v;
    }
    // Keeps the loop from passing by skipping nearly everything: of the 851 samples of a 37 x 23
    // chip at least 213 must have been compared.
    EXPECT_GT(checked, levels.size() / 4);
}

// The cases cover chips and both kinds of scene, 8 and 16 bits, and both spellings, "--bits 16"
// and "--bits=16". The image sizes are repeated in the converter test, which has to follow a
// change here.
std::vector<RunCase> run_cases()
{
    const std::vector<float> chip = random_chip(37 * 23);
    const std::vector<std::uint16_t> scene = random_scene(41 * 19);
    const ClipPercentiles clip = ClipPercentiles{2'000'000'000u, 98'000'000'000u};
    return {
        {"chip", test::chip_file(37, 23, chip), {"--bits", "16"}, wide(), "extremes"},
        {"chip, range",
         test::chip_file(37, 23, chip),
         {"--bits=16", "--range", "0.5:900"},
         wide(ValueRange{0.5f, 900.0f}),
         "range"},
        {"chip, decibels, clip",
         test::chip_file(37, 23, chip),
         {"--clip", "2:98", "--db", "--bits", "16"},
         wide(std::nullopt, true, clip),
         "clip"},
        {"chip, 8 bits, decibels",
         test::chip_file(37, 23, chip),
         {"--db"},
         [] {
             // wide() turns 16-bit levels on in all cases, so the 8-bit ones start from a default
             // Scaling instead.
             Scaling s;
             s.db = true;
             return s;
         }(),
         "extremes"},
        {"target scene", test::scene_file(41, 19, 1, scene), {"--bits", "16"}, wide(), "extremes"},
        {"clutter scene, decibels in a range",
         test::scene_file(41, 19, 4, scene),
         {"--bits", "16", "--db", "--range", "10:90"},
         wide(ValueRange{10.0f, 90.0f}, true),
         "range"},
        {"clutter scene, 8 bits, clip",
         test::scene_file(41, 19, 4, scene),
         {"--clip", "2:98"},
         [&] {
             Scaling s;
             s.clip = clip;
             return s;
         }(),
         "clip"},
    };
}

// A test file fills either its chip samples or its scene samples; the one that is filled selects
// the reference map for floats or for 16-bit integers.
std::optional<test::ReferenceMap> reference_of(const test::KavroFile& file, const Scaling& scaling)
{
    return file.chip.empty() ? test::reference_map(file.scene, scaling)
                             : test::reference_map(file.chip, scaling);
}

// Runs the converter for each case, reads the TIFF back and holds it against the reference in
// turn: the fields, then the levels, then the recorded mapping. All cases use the same two paths,
// so each run also has to replace the output of the one before.
TEST(SixteenBits, ConverterWritesTheLevelsAndRecordsTheMapping)
{
    TempDir dir;
    for (const RunCase& c : run_cases()) {
        SCOPED_TRACE(c.name);
        test::write_file(dir / "in.kavro", c.file.bytes());
        std::vector<std::string> args{"-i", dir / "in.kavro", "-o", dir / "out.tif"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        const test::RunResult r = test::run_kavro2tiff(args);
        EXPECT_EQ(r.status, 0);
        // Scenes print this line even without -v; chips print nothing.
        EXPECT_EQ(r.out, c.file.scene.empty() ? "" : "done scaling\n");
        EXPECT_EQ(r.err, "");

        const std::optional<test::ReferenceMap> reference = reference_of(c.file, c.scaling);
        ASSERT_TRUE(reference.has_value());
        const std::optional<test::TiffContents> tiff = test::read_tiff(dir / "out.tif");
        ASSERT_TRUE(tiff.has_value());
        // These are the sizes set in run_cases(): 37 x 23 for chips, 41 x 19 for scenes.
        const auto columns = static_cast<std::uint32_t>(c.file.chip.empty() ? 41 : 37);
        const auto rows = static_cast<std::uint32_t>(c.file.chip.empty() ? 19 : 23);
        const std::uint32_t level_bytes = c.scaling.sixteen_bits ? 2 : 1;
        EXPECT_EQ(tiff->width, columns);
        EXPECT_EQ(tiff->length, rows);
        EXPECT_EQ(tiff->bits_per_sample, 8 * level_bytes);
        EXPECT_EQ(tiff->description, c.scaling.sixteen_bits
                                         ? "16-Bit TIFF image from KAVRO Magnitude data.."
                                         : "8-Bit TIFF image from KAVRO Magnitude data..");
        EXPECT_EQ(tiff->compression, COMPRESSION_NONE);
        EXPECT_EQ(tiff->photometric, PHOTOMETRIC_MINISBLACK);
        EXPECT_EQ(tiff->samples_per_pixel, 1);
        // Without a layout switch the whole image is one strip: for the 16-bit chip 37 x 23 x 2 =
        // 1702 bytes.
        EXPECT_EQ(tiff->rows_per_strip, rows);
        EXPECT_EQ(tiff->strips, 1u);
        EXPECT_EQ(tiff->strip_bytes, std::uint64_t{columns} * rows * level_bytes);
        if (c.scaling.sixteen_bits) {
            expect_same_levels(widen(tiff->wide_pixels()), reference->levels);
        } else {
            expect_same_levels(std::vector<std::uint32_t>(tiff->pixels.begin(), tiff->pixels.end()),
                               reference->levels);
        }
        expect_recorded_mapping(*tiff, *reference, c.scaling, c.file, c.range_from);
    }
}

TEST(SixteenBits, TheMetadataFieldInFull)
{
    TempDir dir;
    // 65535 / 20 is 3276.75; a level back is level x 20/65535.
    test::write_file(dir / "in.kavro", test::chip_file(3, 1, {0, 10, 20}).bytes());
    // A clip of 0:100 cuts nothing off, so the ends are still 0 and 20 and the levels those of the
    // extremes, but the record must name the clip as their source and give its two percentages.
    const test::RunResult r = test::run_kavro2tiff(
        {"-i", dir / "in.kavro", "-o", dir / "out.tif", "--bits", "16", "--clip", "0:100"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::optional<test::TiffContents> tiff = test::read_tiff(dir / "out.tif");
    ASSERT_TRUE(tiff.has_value());
    EXPECT_EQ(tiff->wide_pixels(), (std::vector<std::uint16_t>{0, 32768, 65535}));
    // Pins the exact text, with the order, the indentation and the digits of the numbers. An item
    // that is added, moved or formatted in another way has to be changed here too.
    EXPECT_EQ(tiff->gdal_metadata, "<GDALMetadata>\n"
                                   "  <Item name=\"KAVRO_MAPPING\">linear</Item>\n"
                                   "  <Item name=\"KAVRO_MIN\">0</Item>\n"
                                   "  <Item name=\"KAVRO_MAX\">20</Item>\n"
                                   "  <Item name=\"KAVRO_RANGE_FROM\">clip</Item>\n"
                                   "  <Item name=\"KAVRO_CLIP_LOW\">0</Item>\n"
                                   "  <Item name=\"KAVRO_CLIP_HIGH\">100</Item>\n"
                                   "  <Item name=\"KAVRO_TOP_LEVEL\">65535</Item>\n"
                                   "  <Item name=\"ValcrinHeaderLength\">512</Item>\n"
                                   "  <Item name=\"native_header_length\">0</Item>\n"
                                   "  <Item name=\"NumberOfColumns\">3</Item>\n"
                                   "  <Item name=\"NumberOfRows\">1</Item>\n"
                                   "  <Item name=\"RadarMode\">2</Item>\n"
                                   "  <Item name=\"OFFSET\" sample=\"0\" role=\"offset\">0</Item>\n"
                                   "  <Item name=\"SCALE\" sample=\"0\" "
                                   "role=\"scale\">0.00030518043793392844</Item>\n"
                                   "</GDALMetadata>\n");
}

// A plain 8-bit conversion, with or without -e, must carry no metadata field, for a chip as for a
// scene. The switches that bring the field in are covered by the other tests.
TEST(MappingRecord, TheFormatsOwnConversionsCarryNone)
{
    TempDir dir;
    for (const test::KavroFile& file : {test::chip_file(4, 2, {0, 1, 2, 3, 4, 5, 6, 70}),
                                        test::scene_file(3, 2, 4, {1, 9, 3, 4, 5, 6})}) {
        test::write_file(dir / "in.kavro", file.bytes());
        for (const bool enhance : {false, true}) {
            SCOPED_TRACE(std::string(file.chip.empty() ? "scene" : "chip") +
                         (enhance ? " -e" : ""));
            std::vector<std::string> args{"-i", dir / "in.kavro", "-o", dir / "plain.tif"};
            if (enhance) {
                args.push_back("-e");
            }
            ASSERT_EQ(test::run_kavro2tiff(args).status, 0);
            const std::optional<test::TiffContents> tiff = test::read_tiff(dir / "plain.tif");
            ASSERT_TRUE(tiff.has_value());
            EXPECT_FALSE(tiff->has_gdal_metadata);
            // --bits 8 is the default said out loud: the same file, byte for byte.
            args[3] = dir / "eight.tif";
            // Appended behind a possible -e: 8 bits go together with the enhancement, while 16
            // bits with it are refused as a usage error.
            args.push_back("--bits");
            args.push_back("8");
            const test::RunResult r = test::run_kavro2tiff(args);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, file.chip.empty() ? "done scaling\n" : "");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(test::read_file(dir / "eight.tif"), test::read_file(dir / "plain.tif"));
        }
    }
}

// Enhanced levels follow the contrast tables, not the map: with a switch beyond -e the output
// records its mapping and that it was enhanced, and no scale or offset that would turn its
// levels back into wrong values.
TEST(MappingRecord, EnhancedOutputsRecordNoScaleOrOffset)
{
    TempDir dir;
    test::write_file(dir / "in.kavro", test::chip_file(4, 2, {1, 2, 3, 4, 5, 6, 7, 70}).bytes());
    // One switch at a time beside -e. Even those that leave the levels' map alone, such as
    // --tiles, are enough for the metadata to appear, though -e by itself writes none.
    const std::vector<std::vector<std::string>> cases{
        {"--db"}, {"--range", "1:10"}, {"--compress", "zstd"}, {"--tiles"}};
    for (const std::vector<std::string>& switches : cases) {
        SCOPED_TRACE(switches.front());
        std::vector<std::string> args{"-e", "-i", dir / "in.kavro", "-o", dir / "out.tif"};
        args.insert(args.end(), switches.begin(), switches.end());
        const test::RunResult r = test::run_kavro2tiff(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::optional<test::TiffContents> tiff = test::read_tiff(dir / "out.tif");
        ASSERT_TRUE(tiff.has_value());
        ASSERT_TRUE(tiff->has_gdal_metadata);
        EXPECT_EQ(item(tiff->gdal_metadata, "KAVRO_ENHANCED"), "contrast");
        EXPECT_EQ(item(tiff->gdal_metadata, "KAVRO_MAPPING"),
                  switches.front() == "--db" ? "decibels" : "linear");
        // UNITTYPE has to be missing for --db as well, unlike in an output that is not enhanced:
        // the levels are no longer decibels on a straight line.
        for (const char* name : {"SCALE", "OFFSET", "UNITTYPE"}) {
            EXPECT_FALSE(item(tiff->gdal_metadata, name).has_value()) << name;
        }
    }
}

// The verbose text must say 16-bit in its scaling line. The lines before and after it are the same
// for both kinds and are added at the comparison; "done scaling" comes with scenes alone and so
// stands in the case.
TEST(SixteenBits, VerboseRunsNameTheLevels)
{
    TempDir dir;
    struct Case {
        test::KavroFile file;
        std::string lines; // from the kind's line to the scaling line
    };
    const std::vector<Case> cases = {
        {test::chip_file(3, 1, {0, 10, 20}),
         "==> KAVRO target chip image detected...\n" + test::byte_order_lines() +
             "Reading KAVRO Chip magnitude data...\n" + test::swap_line() +
             "Scaling KAVRO Chip magnitude data to 16-bit...\n"},
        {test::scene_file(3, 1, 1, {0, 10, 20}),
         "==> KAVRO fullscene target image detected...\n" + test::byte_order_lines() +
             "Reading KAVRO fullscene magnitude data...\n" + test::swap_line() +
             "Scaling KAVRO fullscene magnitude data to 16-bit...\ndone scaling\n"},
    };
    for (const Case& c : cases) {
        test::write_file(dir / "in.kavro", c.file.bytes());
        const test::RunResult r = test::run_kavro2tiff(
            {"-v", "--bits", "16", "-i", dir / "in.kavro", "-o", dir / "o.tif"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, test::started + test::determining + c.lines +
                             "Setting up TIFF parameters....\n"
                             "Writing data to TIFF file: [" +
                             (dir / "o.tif") + "]\n" + test::completed);
    }
}

TEST(SixteenBits, ThreadCountsWriteTheSameFile)
{
    // Five and a bit blocks: the levels go through the rounds of the pool and the appender with
    // several threads, and straight to the writer with one.
    TempDir dir;
    // 1024 x 1300 makes 1331200 samples. The size is chosen for the block count named above; with
    // a much smaller image several threads might have nothing to share.
    const std::int32_t columns = 1024;
    const std::int32_t rows = 1300;
    const std::vector<float> chip = random_chip(static_cast<std::size_t>(columns) * rows);
    test::write_file(dir / "in.kavro", test::chip_file(columns, rows, chip).bytes());
    const std::optional<test::ReferenceMap> reference = test::reference_map(chip, wide());
    ASSERT_TRUE(reference.has_value());
    std::optional<std::string> first;
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        RunOptions options;
        BatchFile file;
        options.input_path = dir / "in.kavro";
        options.output_path = dir / "out.tif";
        options.scaling.sixteen_bits = true;
        // The thread count travels in the BatchFile, apart from the RunOptions, so the settings of
        // the conversion are identical in both rounds.
        file.threads = threads;
        convert(options, file, quiet);
        const std::optional<test::TiffContents> tiff = test::read_tiff(dir / "out.tif");
        ASSERT_TRUE(tiff.has_value());
        expect_same_levels(widen(tiff->wide_pixels()), reference->levels);
        const std::string bytes = test::read_file(dir / "out.tif");
        if (first) {
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files on a failure,
            // more than 2.6 MB of binary data each.
            EXPECT_TRUE(bytes == *first);
        }
        first = bytes;
    }
}

// The same settings taken three ways, by a batch over folders, by single runs and by a plan, must
// give identical files. The batch keeps the folders below the input: in/sub/b.kavro becomes
// out/sub/b.tif.
TEST(SixteenBits, BatchPassesItThrough)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "in/sub");
    const test::KavroFile chip = test::chip_file(5, 3, random_chip(15));
    const test::KavroFile scene = test::scene_file(4, 4, 4, random_scene(16));
    test::write_file(dir / "in/a.kavro", chip.bytes());
    test::write_file(dir / "in/sub/b.kavro", scene.bytes());
    const test::RunResult r =
        test::run_command(test::batch_command({"--bits", "16", "--db", dir / "in", dir / "out"}));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"a", "sub/b"}) {
        SCOPED_TRACE(name);
        const std::string input = dir / ("in/" + std::string(name) + ".kavro");
        // The single run gives its switches in another order than the batch, which must make no
        // difference to the bytes.
        ASSERT_EQ(
            test::run_kavro2tiff({"-i", input, "-o", dir / "single.tif", "--db", "--bits", "16"})
                .status,
            0);
        const std::string batch_output =
            test::read_file(dir / ("out/" + std::string(name) + ".tif"));
        EXPECT_TRUE(batch_output == test::read_file(dir / "single.tif"));
        const std::optional<test::TiffContents> tiff =
            test::read_tiff(dir / ("out/" + std::string(name) + ".tif"));
        ASSERT_TRUE(tiff.has_value());
        EXPECT_EQ(tiff->bits_per_sample, 16);
    }

    // A plan holds the setting, and every run of it converts alike.
    const test::RunResult planned = test::run_command(test::batch_command(
        {"--plan", dir / "plan", "--bits", "16", "--db", dir / "in", dir / "planned"}));
    ASSERT_EQ(planned.status, 0) << planned.err;
    // A run of a plan is given no folders and no settings, so both --bits 16 and --db have to come
    // from the plan.
    const test::RunResult run =
        test::run_command(test::batch_command({"--from-plan", dir / "plan", "--no-progress"}));
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* name : {"a", "sub/b"}) {
        SCOPED_TRACE(name);
        // The batch outputs were matched with single runs above, so equality with them ties the
        // plan to the single converter too.
        EXPECT_TRUE(test::read_file(dir / ("planned/" + std::string(name) + ".tif")) ==
                    test::read_file(dir / ("out/" + std::string(name) + ".tif")));
    }
}

// Values that are not accepted and switches that do not go together, for both programs. All must
// end with status 2, print nothing to standard output and leave no output behind.
TEST(SixteenBits, MalformedValuesAndConflictsAreUsageErrors)
{
    TempDir dir;
    test::write_file(dir / "in.kavro", test::chip_file(2, 1, {1, 2}).bytes());
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string wants = "Error: --bits wants 8 or 16, not [";
    // The value is held to the exact text 8 or 16: "016" and "16 " would pass as numbers but are
    // refused. An empty value after "=" is a malformed value, while a bare --bits at the end is a
    // missing argument with a message of its own. The conflict with -e must be found in either
    // order.
    const std::vector<Case> cases = {
        {{"--bits", "12"}, wants + "12]!\n"},
        {{"--bits", "016"}, wants + "016]!\n"},
        {{"--bits", "16 "}, wants + "16 ]!\n"},
        {{"--bits="}, wants + "]!\n"},
        {{"--bits=sixteen"}, wants + "sixteen]!\n"},
        {{"--bits"}, "read_switch: Missing argument after \"--bits\"\n"},
        {{"--bits", "16", "-e"}, "Error: -e cannot be used with --bits 16!\n"},
        {{"-e", "--bits=16"}, "Error: -e cannot be used with --bits 16!\n"},
        {{"--bits", "16", "--bits", "8"},
         "Error: --bits given twice with different values [16] and [8]!\n"},
        {{"--vrt", "--bits", "16"},
         "Error: --bits does not apply to --vrt, which converts nothing!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.args.back());
        std::vector<std::string> args{"-i", dir / "in.kavro", "-o", dir / "out.tif"};
        // The case's switches go last, so that a bare --bits has nothing behind it that could be
        // taken for its value.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const test::RunResult r = test::run_kavro2tiff(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(dir / "out.tif"));
    }

    // The batch program words its messages without "Error:" and the final mark; its name and the
    // synopsis are added at the comparison.
    const std::vector<Case> batch_cases = {
        {{"--bits", "12"}, "--bits wants 8 or 16, not [12]"},
        {{"--bits="}, "--bits wants 8 or 16, not []"},
        {{"-e", "--bits", "16"}, "-e cannot be used with --bits 16"},
        {{"--bits=16", "-e"}, "-e cannot be used with --bits 16"},
        {{"--info", "--bits", "16"}, "--bits does not apply to --info, which converts nothing"},
        {{"--vrt", "--bits", "16"}, "--bits does not apply to --vrt, which converts nothing"},
        {{"--from-plan", dir / "plan", "--bits", "16"},
         "--bits does not apply to --from-plan: the plan holds the settings"},
        {{"--bits"}, "--bits needs a value"},
    };
    const test::RunResult help = test::run_command(test::batch_command({"--help"}));
    // The synopsis is the help text up to its first blank line. The + 1 keeps the newline that
    // ends its last line, which the error output has too.
    const std::string synopsis = help.out.substr(0, help.out.find("\n\n") + 1);
    for (const Case& c : batch_cases) {
        SCOPED_TRACE(c.err);
        // The folders, but for a run of a plan, which has its own, and --info, which takes one.
        std::vector<std::string> args = c.args;
        if (c.args.front() != "--from-plan") {
            args.push_back(dir / "in");
        }
        if (c.args.front() != "--from-plan" && c.args.front() != "--info") {
            args.push_back(dir / "out");
        }
        // With the folders behind it, a bare --bits would take the first one as its value and give
        // a different message. The arguments are therefore rebuilt with the folders in front.
        if (c.args.back() == "--bits") {
            args = {dir / "in", dir / "out", "--bits"};
        }
        // Neither the input folder nor the plan exists in this test, so the usage error has to be
        // reported before either is looked for.
        const test::RunResult r = test::run_command(test::batch_command(args));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kavro2tiff-batch: " + c.err + "\n" + synopsis);
        EXPECT_FALSE(std::filesystem::exists(dir / "out"));
    }
}

} // namespace
} // namespace kavro
