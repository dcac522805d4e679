// The mask of the samples without a level (--mask), and what an output records when no sample
// has one, through the built programs: the mask subfiles read back with libtiff, beside levels
// that are those of the output without a mask; the all-non-finite chip in every layout; the
// verbose count; --info's count and the switches it refuses; a recorded range given back.
#include "convert/convert.hpp"
#include "file_checks.hpp"
#include "kavro2tiff/kavro2tiff.hpp"
#include "kavro_fixture.hpp"
#include "run_binary.hpp"
#include "tiff_reader.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kavro::test {
namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& w : words) {
        text += (text.empty() ? "" : " ") + w;
    }
    return text;
}

std::optional<std::string> item(const std::string& xml, const std::string& name)
{
    const std::string start = "<Item name=\"" + name + "\"";
    const std::size_t at = xml.find(start);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t value = xml.find('>', at) + 1;
    return xml.substr(value, xml.find("</Item>", value) - value);
}

// Every layout, at 8 and 16 bits.
const std::vector<std::vector<std::string>> layouts = {
    {},
    {"--compress", "deflate"},
    {"--compress", "zstd"},
    {"--compress", "lzw"},
    {"--tiles"},
    {"--tiles", "--compress", "deflate:9"},
    {"--tiles", "--compress", "zstd"},
    {"--bits", "16"},
    {"--bits", "16", "--compress", "lzw"},
    {"--bits", "16", "--tiles", "--compress", "deflate"},
};

bool is_mask(const TiffImage& image)
{
    return (image.subfile_type & FILETYPE_MASK) != 0;
}

// The next reduced mask: 1 where all of the (up to) 2 x 2 it stands for are 1.
std::vector<std::uint8_t> halve_mask(const std::vector<std::uint8_t>& bits, std::uint32_t width,
                                     std::uint32_t length)
{
    const std::uint32_t w = (width + 1) / 2;
    const std::uint32_t h = (length + 1) / 2;
    std::vector<std::uint8_t> out(std::size_t{w} * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            unsigned all = 1;
            for (std::uint32_t dy = 0; dy < 2; ++dy) {
                for (std::uint32_t dx = 0; dx < 2; ++dx) {
                    const std::uint32_t sx = std::min(2 * x + dx, width - 1);
                    const std::uint32_t sy = std::min(2 * y + dy, length - 1);
                    all &= bits[std::size_t{sy} * width + sx];
                }
            }
            out[std::size_t{y} * w + x] = static_cast<std::uint8_t>(all);
        }
    }
    return out;
}

// Checks an output made with --mask against the same output made without: the images of levels
// are the same, in the same order, and after them come their masks, each the one before halved,
// the first `expected`.
void expect_masked(const std::string& masked, const std::string& unmasked,
                   const std::vector<std::uint8_t>& expected, bool compressed)
{
    const std::optional<std::vector<TiffImage>> with = read_images(masked);
    const std::optional<std::vector<TiffImage>> without = read_images(unmasked);
    ASSERT_TRUE(with && without);
    ASSERT_EQ(with->size(), 2 * without->size());
    std::vector<std::uint8_t> bits = expected;
    for (std::size_t i = 0; i < without->size(); ++i) {
        const TiffImage& levels = (*with)[i];
        const TiffImage& mask = (*with)[without->size() + i];
        SCOPED_TRACE("image " + std::to_string(i));
        EXPECT_FALSE(is_mask(levels));
        EXPECT_EQ(levels.levels, (*without)[i].levels);
        EXPECT_EQ(levels.subfile_type, (*without)[i].subfile_type);
        EXPECT_EQ(mask.subfile_type, i == 0 ? std::uint32_t{FILETYPE_MASK}
                                            : std::uint32_t{FILETYPE_MASK | FILETYPE_REDUCEDIMAGE});
        EXPECT_EQ(mask.photometric, PHOTOMETRIC_MASK);
        EXPECT_EQ(mask.bits, 1);
        EXPECT_EQ(mask.compression, compressed ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE);
        EXPECT_EQ(mask.predictor, 0);
        EXPECT_EQ(mask.tiled, levels.tiled);
        EXPECT_EQ(mask.width, levels.width);
        EXPECT_EQ(mask.length, levels.length);
        if (i > 0) {
            bits = halve_mask(bits, (*with)[without->size() + i - 1].width,
                              (*with)[without->size() + i - 1].length);
        }
        EXPECT_EQ(mask.levels, bits);
    }
}

bool compressed(const std::vector<std::string>& layout)
{
    for (const std::string& word : layout) {
        if (word == "--compress") {
            return true;
        }
    }
    return false;
}

// A chip of every kind of sample, 3 tiles across and 2 down with short ones at the edges:
// NaN, both infinities, zeros of both signs, negative and positive ones.
std::vector<float> mixed_samples(std::size_t n)
{
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = (i * 2654435761u) % 997;
        samples[i] = k < 40    ? nan
                     : k < 60  ? inf
                     : k < 70  ? -inf
                     : k < 80  ? 0.0f
                     : k < 85  ? -0.0f
                     : k < 150 ? -static_cast<float>(k)
                               : static_cast<float>(k) / 7.0f;
    }
    return samples;
}

TEST(Mask, MarksTheSamplesWithoutALevelInEveryLayout)
{
    TempDir dir;
    const std::uint32_t columns = 601;
    const std::uint32_t rows = 300;
    const std::vector<float> samples = mixed_samples(std::size_t{columns} * rows);
    write_file(dir / "chip.kavro", chip_file(columns, rows, samples).bytes());
    std::vector<std::uint16_t> scene(std::size_t{columns} * rows);
    for (std::size_t i = 0; i < scene.size(); ++i) {
        scene[i] = static_cast<std::uint16_t>(i % 11 == 0 ? 0 : 1 + (i * 7919) % 5000);
    }
    write_file(dir / "scene.kavro", scene_file(columns, rows, 4, scene).bytes());

    struct Scaling {
        std::string input;
        std::vector<std::string> switches;
        bool db;
    };
    const std::vector<Scaling> scalings = {
        {"chip.kavro", {}, false},
        {"chip.kavro", {"--db"}, true},
        {"chip.kavro", {"--clip", "2:98", "--db"}, true},
        {"chip.kavro", {"--range", "-50:100"}, false},
        {"scene.kavro", {}, false},
        {"scene.kavro", {"--db"}, true},
    };
    for (const Scaling& scaling : scalings) {
        std::vector<std::uint8_t> expected(std::size_t{columns} * rows);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const bool levelled = scaling.input == "chip.kavro"
                                      ? std::isfinite(samples[i]) && (!scaling.db || samples[i] > 0)
                                      : !scaling.db || scene[i] > 0;
            expected[i] = levelled ? 1 : 0;
        }
        for (const std::vector<std::string>& layout : layouts) {
            std::vector<std::string> args = {"-i", dir / scaling.input};
            args.insert(args.end(), scaling.switches.begin(), scaling.switches.end());
            args.insert(args.end(), layout.begin(), layout.end());
            SCOPED_TRACE(joined(args));
            std::vector<std::string> plain = args;
            plain.insert(plain.end(), {"-o", dir / "plain.tif"});
            ASSERT_EQ(run_kavro2tiff(plain).status, 0);
            args.insert(args.end(), {"-o", dir / "masked.tif", "--mask"});
            const RunResult r = run_kavro2tiff(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            expect_masked(dir / "masked.tif", dir / "plain.tif", expected, compressed(layout));
        }
    }
}

// An output beyond 1 MiB is written to its file as it is made rather than put together in
// memory; its mask's directory is linked to the image's all the same, in every layout.
TEST(Mask, ALargeOutputHasItsMaskInEveryLayout)
{
    TempDir dir;
    const std::uint32_t columns = 1100;
    const std::uint32_t rows = 1000;
    const std::vector<float> samples = mixed_samples(std::size_t{columns} * rows);
    write_file(dir / "chip.kavro", chip_file(columns, rows, samples).bytes());
    std::vector<std::uint8_t> expected(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        expected[i] = std::isfinite(samples[i]) ? 1 : 0;
    }
    for (const std::vector<std::string>& layout : layouts) {
        std::vector<std::string> args = {"-i", dir / "chip.kavro"};
        args.insert(args.end(), layout.begin(), layout.end());
        SCOPED_TRACE(joined(args));
        std::vector<std::string> plain = args;
        plain.insert(plain.end(), {"-o", dir / "plain.tif"});
        ASSERT_EQ(run_kavro2tiff(plain).status, 0);
        args.insert(args.end(), {"-o", dir / "masked.tif", "--mask"});
        const RunResult r = run_kavro2tiff(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expect_masked(dir / "masked.tif", dir / "plain.tif", expected, compressed(layout));
    }
}

// A plain conversion with --mask keeps its thirteen fields and its one strip, and records its
// mapping as every output beyond the plain one does; -e with it records the enhancement.
TEST(Mask, APlainOutputWithAMaskRecordsItsMapping)
{
    TempDir dir;
    write_file(dir / "in.kavro", chip_file(3, 1, {1.0f, nan, 3.0f}).bytes());
    ASSERT_EQ(run_kavro2tiff({"-i", dir / "in.kavro", "-o", dir / "out.tif", "--mask"}).status, 0);
    const std::optional<TiffContents> tiff = read_tiff(dir / "out.tif");
    ASSERT_TRUE(tiff);
    EXPECT_EQ(tiff->pixels, (std::vector<std::uint8_t>{0, 0, 255}));
    EXPECT_EQ(tiff->strips, 1u);
    ASSERT_TRUE(tiff->has_gdal_metadata);
    EXPECT_EQ(item(tiff->gdal_metadata, "KAVRO_MAPPING"), "linear");
    EXPECT_EQ(item(tiff->gdal_metadata, "KAVRO_MIN"), "1");
    EXPECT_EQ(item(tiff->gdal_metadata, "SCALE"), "0.0078431372549019607");
    const std::optional<std::vector<TiffImage>> images = read_images(dir / "out.tif");
    ASSERT_TRUE(images);
    ASSERT_EQ(images->size(), 2u);
    EXPECT_EQ(images->back().levels, (std::vector<std::uint8_t>{1, 0, 1}));

    ASSERT_EQ(run_kavro2tiff({"-i", dir / "in.kavro", "-o", dir / "e.tif", "--mask", "-e"}).status,
              0);
    const std::optional<TiffContents> enhanced = read_tiff(dir / "e.tif");
    ASSERT_TRUE(enhanced && enhanced->has_gdal_metadata);
    EXPECT_EQ(item(enhanced->gdal_metadata, "KAVRO_ENHANCED"), "contrast");
    EXPECT_FALSE(item(enhanced->gdal_metadata, "SCALE"));
}

// A chip without a single finite sample: every level 0 in every layout, with or without a
// mask, and the record says there is no mapping, with neither range nor scale and offset. The
// plain conversion records nothing, as always.
TEST(Mask, AChipWithoutAFiniteSampleHasNoMappingInEveryLayout)
{
    TempDir dir;
    const std::vector<std::pair<std::string, KavroFile>> chips = {
        {"two NaN", chip_file(2, 1, {nan, nan})},
        {"1 x 1 infinity", chip_file(1, 1, {inf})},
        {"every non-finite, past a tile", chip_file(300, 2, std::vector<float>(600, -inf))},
    };
    for (const auto& [name, file] : chips) {
        write_file(dir / "in.kavro", file.bytes());
        const std::size_t count = file.chip.size();
        for (const bool mask : {false, true}) {
            for (const std::vector<std::string>& layout : layouts) {
                std::vector<std::string> args = {"-i", dir / "in.kavro", "-o", dir / "out.tif"};
                args.insert(args.end(), layout.begin(), layout.end());
                if (mask) {
                    args.push_back("--mask");
                }
                SCOPED_TRACE(name + ": " + joined(args));
                const RunResult r = run_kavro2tiff(args);
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err, "");
                const std::optional<std::vector<TiffImage>> images = read_images(dir / "out.tif");
                ASSERT_TRUE(images);
                for (std::size_t i = 0; i < images->size(); ++i) {
                    const TiffImage& image = (*images)[i];
                    const std::size_t samples = std::size_t{image.width} * image.length;
                    EXPECT_EQ(image.levels, std::vector<std::uint8_t>(
                                                image.bits == 16 ? 2 * samples : samples, 0));
                    EXPECT_EQ(is_mask(image), mask && i >= images->size() / 2);
                }
                EXPECT_EQ(images->front().levels.size(),
                          count * (layout.size() > 1 && layout[1] == "16" ? 2 : 1));
                const std::optional<TiffContents> tiff = read_tiff(dir / "out.tif");
                ASSERT_TRUE(tiff);
                if (layout.empty() && !mask) {
                    EXPECT_FALSE(tiff->has_gdal_metadata);
                    continue;
                }
                ASSERT_TRUE(tiff->has_gdal_metadata);
                const std::string& xml = tiff->gdal_metadata;
                EXPECT_EQ(item(xml, "KAVRO_MAPPING"), "none");
                for (const char* absent :
                     {"KAVRO_MIN", "KAVRO_MAX", "KAVRO_RANGE_FROM", "SCALE", "OFFSET"}) {
                    EXPECT_FALSE(item(xml, absent)) << absent;
                }
                EXPECT_TRUE(item(xml, "KAVRO_TOP_LEVEL"));
                EXPECT_EQ(item(xml, "NumberOfColumns"), std::to_string(images->front().width));
            }
        }
    }
}

// Verbose mode counts the samples without a level when no mask marks them, on one line before
// the TIFF is set up; with a mask, or with none to count, the run says what it always said.
TEST(Mask, VerboseModeCountsTheSamplesWithoutALevel)
{
    TempDir dir;
    struct Case {
        const char* name;
        KavroFile file;
        std::vector<std::string> switches;
        std::string line; // empty: none
    };
    const std::vector<Case> cases = {
        {"NaN and infinities",
         chip_file(5, 1, {nan, 1.0f, inf, -inf, 2.0f}),
         {},
         "==> 3 samples have no level (non-finite, or <= 0 with --db): --mask marks them\n"},
        {"one NaN, compressed",
         chip_file(3, 1, {nan, 2.0f, 5.0f}),
         {"--compress", "zstd"},
         "==> 1 sample has no level (non-finite, or <= 0 with --db): --mask marks it\n"},
        {"a zero under --db",
         chip_file(4, 1, {0.0f, -1.0f, 10.0f, 100.0f}),
         {"--db", "--tiles"},
         "==> 2 samples have no level (non-finite, or <= 0 with --db): --mask marks them\n"},
        {"a zero without --db", chip_file(3, 1, {0.0f, -1.0f, 10.0f}), {}, ""},
        {"scene zeros under --db",
         scene_file(3, 1, 1, {0, 7, 9}),
         {"--db"},
         "==> 1 sample has no level (non-finite, or <= 0 with --db): --mask marks it\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "in.kavro", c.file.bytes());
        std::vector<std::string> args = {"-v", "-i", dir / "in.kavro", "-o", dir / "out.tif"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        const RunResult counted = run_kavro2tiff(args);
        args.push_back("--mask");
        const RunResult masked = run_kavro2tiff(args);
        ASSERT_EQ(counted.status, 0) << counted.err;
        ASSERT_EQ(masked.status, 0) << masked.err;
        std::string expected = masked.out;
        const std::size_t setting_up = expected.find("Setting up TIFF parameters....\n");
        ASSERT_NE(setting_up, std::string::npos) << expected;
        expected.insert(setting_up, c.line);
        EXPECT_EQ(counted.out, expected);
        EXPECT_EQ(masked.out.find("==> 1 sample"), std::string::npos);
        EXPECT_EQ(masked.out.find("samples have no level"), std::string::npos);
        // Quiet, nothing is said.
        args.erase(args.begin());
        args.pop_back();
        const RunResult quiet = run_kavro2tiff(args);
        EXPECT_EQ(quiet.out, c.file.chip.empty() ? "done scaling\n" : "");
    }
}

// --info counts the samples that have no level under --db (the non-finite ones, and those not
// above 0), in the table and in the JSON object, after non_finite.
TEST(Mask, InfoCountsTheUnmappedSamples)
{
    TempDir dir;
    write_file(dir / "in.kavro", chip_file(3, 2, {nan, -0.0f, 2.0f, inf, -3.0f, 1e-45f}).bytes());
    const RunResult table = run_kavro2tiff({"--info", "-i", dir / "in.kavro"});
    EXPECT_EQ(table.status, 0);
    EXPECT_TRUE(table.out.ends_with("non_finite: 2\nunmapped: 4\n")) << table.out;
    const RunResult json = run_kavro2tiff({"--info", "--json", "-i", dir / "in.kavro"});
    EXPECT_EQ(json.status, 0);
    EXPECT_TRUE(json.out.ends_with("\"non_finite\": 2, \"unmapped\": 4}\n")) << json.out;
}

// --info converts nothing and writes nothing: every switch that would shape a conversion or
// name an output is refused, with the words of kavro2tiff-batch --info and status 2, before
// the file is looked at. -e, -h and -o count only where the format's reading of them finds
// them.
TEST(Mask, InfoRefusesWhatCannotApply)
{
    TempDir dir;
    write_file(dir / "in.kavro", chip_file(2, 1, {1.0f, 2.0f}).bytes());
    struct Case {
        std::vector<std::string> switches;
        std::string name; // as the message names it
    };
    const std::vector<Case> cases = {
        {{"-e"}, "-e"},
        {{"-h"}, "-h"},
        {{"-o", dir / "out.tif"}, "-o"},
        {{"--range", "0:1"}, "--range"},
        {{"--range=5:1"}, "--range"}, // refused before its value is read
        {{"--clip", "2:98"}, "--clip"},
        {{"--db"}, "--db"},
        {{"--bits", "16"}, "--bits"},
        {{"--bits", "8"}, "--bits"},
        {{"--compress", "deflate"}, "--compress"},
        {{"--compress", "none"}, "--compress"},
        {{"--tiles"}, "--tiles"},
        {{"--mask"}, "--mask"},
        {{"--json", "--mask", "-e"}, "-e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.switches));
        std::vector<std::string> args = {"--info", "-i", dir / "in.kavro"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        const RunResult r = run_kavro2tiff(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "Error: " + c.name + " does not apply to --info, which converts nothing!\n");
        if (c.name.starts_with("--") && c.switches.front() != "--range=5:1") {
            // The batch refuses the same switch in the same words, in its own form (it reads
            // every value first).
            std::vector<std::string> batch = {"--info", dir.path().string()};
            batch.insert(batch.begin(), c.switches.begin(), c.switches.end());
            const RunResult b = run_command(batch_command(batch));
            EXPECT_EQ(b.status, 2);
            EXPECT_TRUE(b.err.starts_with("kavro2tiff-batch: " + c.name +
                                          " does not apply to --info, which converts nothing\n"))
                << b.err;
        }
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"in.kavro"});
    // A path after -i that looks like -o is the input's, and --info describes it.
    write_file(dir / "-o", chip_file(2, 1, {1.0f, 2.0f}).bytes());
    const RunResult named =
        run_kavro2tiff({"--info", "-i", "-o"}, {.working_directory = dir.path().string()});
    EXPECT_EQ(named.status, 0) << named.err;
    // --vrt refuses --mask as it refuses every conversion switch.
    const RunResult vrt =
        run_kavro2tiff({"--vrt", "-i", dir / "in.kavro", "-o", dir / "in.vrt", "--mask"});
    EXPECT_EQ(vrt.status, 2);
    EXPECT_EQ(vrt.err, "Error: --mask does not apply to --vrt, which converts nothing!\n");
    const RunResult batch_vrt =
        run_command(batch_command({"--vrt", "--mask", dir.path().string(), dir / "vrts"}));
    EXPECT_EQ(batch_vrt.status, 2);
    EXPECT_TRUE(batch_vrt.err.starts_with(
        "kavro2tiff-batch: --mask does not apply to --vrt, which converts nothing\n"))
        << batch_vrt.err;
}

// The range an output records, given back to --range (with --db in decibels), makes the same
// levels: for chips whose extremes are seeds, whose range overflows, at 8 and 16 bits.
TEST(Mask, ARecordedRangeGivesTheSameLevelsBack)
{
    TempDir dir;
    const float top = std::numeric_limits<float>::max();
    const std::vector<std::pair<std::string, KavroFile>> chips = {
        {"mixed", chip_file(601, 3, mixed_samples(1803))},
        {"all above the seed minimum", chip_file(3, 1, {150000.0f, 2e5f, 1e6f})},
        {"all below zero", chip_file(3, 1, {-5.0f, -0.5f, -7.25f})},
        {"one finite among NaN and a seed", chip_file(3, 1, {nan, 100000.0f, 3.0f})},
        {"the widest range", chip_file(3, 1, {-top, 0.0f, top})},
        {"subnormals", chip_file(3, 1, {1e-45f, 3e-45f, 1e-40f})},
        {"one sample apart", chip_file(2, 1, {1.0f, std::nextafter(1.0f, 2.0f)})},
    };
    const std::vector<std::vector<std::string>> scalings = {
        {}, {"--bits", "16"}, {"--db"}, {"--db", "--bits", "16"}, {"--clip", "1:99"}};
    for (const auto& [name, file] : chips) {
        write_file(dir / "in.kavro", file.bytes());
        for (const std::vector<std::string>& scaling : scalings) {
            std::vector<std::string> args = {
                "-i", dir / "in.kavro", "-o", dir / "first.tif", "--compress", "lzw"};
            args.insert(args.end(), scaling.begin(), scaling.end());
            SCOPED_TRACE(name + ": " + joined(args));
            const RunResult first = run_kavro2tiff(args);
            if (first.status != 0) {
                // No range to give back: the samples have none (the all-zeros message).
                EXPECT_EQ(first.out, "Error - data is all 0s!!\n");
                continue;
            }
            const std::optional<TiffContents> recorded = read_tiff(dir / "first.tif");
            ASSERT_TRUE(recorded && recorded->has_gdal_metadata);
            const std::optional<std::string> low = item(recorded->gdal_metadata, "KAVRO_MIN");
            const std::optional<std::string> high = item(recorded->gdal_metadata, "KAVRO_MAX");
            ASSERT_TRUE(low && high);
            std::vector<std::string> again = {
                "-i",      dir / "in.kavro",  "-o", dir / "again.tif", "--compress", "lzw",
                "--range", *low + ":" + *high};
            for (const std::string& word : scaling) {
                if (word != "--clip" && word != "1:99") {
                    again.push_back(word);
                }
            }
            const RunResult second = run_kavro2tiff(again);
            ASSERT_EQ(second.status, 0) << second.err;
            const std::optional<std::vector<TiffImage>> a = read_images(dir / "first.tif");
            const std::optional<std::vector<TiffImage>> b = read_images(dir / "again.tif");
            ASSERT_TRUE(a && b);
            EXPECT_EQ(a->front().levels, b->front().levels);
        }
    }
}

// The batch passes --mask on to every file, and counts it among the settings: an update with
// another setting converts again, and a plan carries it to its runs.
TEST(Mask, TheBatchPassesTheMaskOn)
{
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "in");
    write_file(dir / "in/a.kavro", chip_file(300, 260, mixed_samples(78000)).bytes());
    ASSERT_EQ(run_kavro2tiff(
                  {"-i", dir / "in/a.kavro", "-o", dir / "single.tif", "--tiles", "--mask", "--db"})
                  .status,
              0);
    const RunResult r = run_command(
        batch_command({"--tiles", "--mask", "--db", "--no-progress", dir / "in", dir / "out"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "out/a.tif"), read_file(dir / "single.tif"));
    const RunResult same = run_command(batch_command(
        {"-u", "--mask", "--tiles", "--db", "--no-progress", dir / "in", dir / "out"}));
    EXPECT_EQ(same.status, 0);
    EXPECT_NE(same.err.find("1 skipped"), std::string::npos) << same.err;
    const RunResult unmasked = run_command(
        batch_command({"-u", "--tiles", "--db", "--no-progress", dir / "in", dir / "out"}));
    EXPECT_EQ(unmasked.status, 0);
    EXPECT_NE(unmasked.err.find("settings changed"), std::string::npos) << unmasked.err;
    const std::optional<std::vector<TiffImage>> images = read_images(dir / "out/a.tif");
    ASSERT_TRUE(images);
    for (const TiffImage& image : *images) {
        EXPECT_FALSE(is_mask(image));
    }
    const RunResult masked = run_command(batch_command(
        {"-u", "--tiles", "--db", "--mask", "--no-progress", dir / "in", dir / "out"}));
    EXPECT_NE(masked.err.find("settings changed"), std::string::npos) << masked.err;
    EXPECT_EQ(read_file(dir / "out/a.tif"), read_file(dir / "single.tif"));

    ASSERT_EQ(run_command(batch_command({"--plan", dir / "plan", "--tiles", "--db", "--mask",
                                         dir / "in", dir / "planned"}))
                  .status,
              0);
    EXPECT_NE(read_file(dir / "plan").find("# settings --db --tiles --mask\n"), std::string::npos)
        << read_file(dir / "plan");
    const RunResult planned =
        run_command(batch_command({"--from-plan", dir / "plan", "--no-progress"}));
    EXPECT_EQ(planned.status, 0) << planned.err;
    EXPECT_EQ(read_file(dir / "planned/a.tif"), read_file(dir / "single.tif"));
}

} // namespace
} // namespace kavro::test

namespace kavro::test {
namespace {

bool bit_of(const std::vector<std::uint8_t>& bits, std::size_t i)
{
    return ((bits[i / 8] >> (7 - i % 8)) & 1u) != 0;
}

// The mask's bits eight at a time agree with one sample at a time: from every position in a
// byte, over runs that end anywhere, leaving the bits around them as they were.
TEST(MaskBits, MarkedAsOneSampleAtATime)
{
    std::vector<float> samples;
    for (std::size_t i = 0; i < 40; ++i) {
        samples.push_back(mixed_samples(400)[i * 9]);
    }
    const std::string be = chip_bytes(samples);
    const auto* bytes = reinterpret_cast<const unsigned char*>(be.data());
    for (const bool db : {false, true}) {
        for (std::uint64_t first = 0; first < 16; ++first) {
            for (std::size_t n = 0; n <= samples.size(); ++n) {
                std::vector<std::uint8_t> bits(8, 0xa5);
                const std::int64_t without =
                    mark_levelled(ImageKind::TargetChip, db, bytes, n, bits.data(), first);
                std::int64_t expected_without = 0;
                const std::vector<std::uint8_t> before(8, 0xa5);
                for (std::size_t i = 0; i < 64; ++i) {
                    bool expected = bit_of(before, i);
                    if (i >= first && i < first + n) {
                        const float v = samples[i - first];
                        expected = std::isfinite(v) && (!db || v > 0.0f);
                        expected_without += expected ? 0 : 1;
                    }
                    ASSERT_EQ(bit_of(bits, i), expected)
                        << "db " << db << " first " << first << " n " << n << " bit " << i;
                }
                EXPECT_EQ(without, expected_without);
                EXPECT_EQ(count_unmapped(ImageKind::TargetChip, db, bytes, n), expected_without);
            }
        }
    }
    // Scene samples: only 0 has no level, and only under --db.
    const std::string scene = scene_bytes({0, 1, 65535, 0, 7});
    std::vector<std::uint8_t> bits(1, 0);
    const auto* scene_samples = reinterpret_cast<const unsigned char*>(scene.data());
    EXPECT_EQ(mark_levelled(ImageKind::FullsceneClutter, true, scene_samples, 5, bits.data(), 0),
              2);
    EXPECT_EQ(bits[0], 0x68);
    EXPECT_EQ(mark_levelled(ImageKind::FullsceneTarget, false, scene_samples, 5, bits.data(), 0),
              0);
    EXPECT_EQ(bits[0], 0xf8);
}

// A reduced mask's row, two bytes at a time, agrees with the one-bit rule: 1 where all of the
// (up to) 2 x 2 are 1, the last column repeated at an odd width, padding bits 0.
TEST(MaskBits, ReducedRowsAsOneBitAtATime)
{
    std::uint64_t state = 12345;
    const auto next = [&] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::uint8_t>(state >> 56);
    };
    for (std::size_t columns = 1; columns <= 70; ++columns) {
        const std::size_t row_bytes = (columns + 7) / 8;
        std::vector<std::uint8_t> top(row_bytes);
        std::vector<std::uint8_t> bottom(row_bytes);
        for (std::size_t k = 0; k < row_bytes; ++k) {
            // Mostly ones, so that whole pairs survive.
            top[k] = static_cast<std::uint8_t>(next() | next());
            bottom[k] = static_cast<std::uint8_t>(next() | next());
        }
        for (const bool two_rows : {false, true}) {
            const std::size_t reduced = (columns + 1) / 2;
            std::vector<std::uint8_t> out((reduced + 7) / 8, 0xff);
            reduce_mask_row(top.data(), two_rows ? bottom.data() : nullptr, columns, out.data());
            for (std::size_t j = 0; j < 8 * out.size(); ++j) {
                bool expected = false;
                if (j < reduced) {
                    const std::size_t left = 2 * j;
                    const std::size_t right = std::min(left + 1, columns - 1);
                    expected = bit_of(top, left) && bit_of(top, right) &&
                               (!two_rows || (bit_of(bottom, left) && bit_of(bottom, right)));
                }
                ASSERT_EQ(bit_of(out, j), expected)
                    << "columns " << columns << " rows " << (two_rows ? 2 : 1) << " bit " << j;
            }
        }
    }
}

} // namespace
} // namespace kavro::test
