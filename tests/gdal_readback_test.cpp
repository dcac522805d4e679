// The compressed and tiled outputs as the tools downstream read them: GDAL (its levels,
// reduced images, codec and predictor, and its cloud-optimised GeoTIFF validation) and PIL,
// through Debian's python3-gdal and python3-pil. Skipped where those are not installed.
#include "kavro_fixture.hpp"
#include "run_binary.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kavro::test {
namespace {

// Debian's own interpreter, which has the GDAL bindings (another python3 on PATH may not).
const std::string python = "/usr/bin/python3";
// The script comes from the source tree that KAVRO_SOURCE_DIR names, so that tree must be present
// when the test runs, not just the built binary.
const std::string checker = std::string(KAVRO_SOURCE_DIR) + "/tests/gdal_check.py";

// One interpreter run imports all the modules together, so a single missing one gives a non-zero
// status and the answer is false.
bool have_readers()
{
    return run_command({python, "-c", "import numpy, osgeo.gdal, PIL.Image, osgeo_utils"}).status ==
           0;
}

// Converts one scene to a plain file and to each layout in the table, then hands all of them to
// the checker script in a single run and compares its whole report. The test never looks at pixels
// itself: a wrong level shows up as a changed word in that report.
TEST(GdalReadback, GdalAndPilReadEveryLayoutAndTheTiledOnesAreCloudOptimised)
{
    if (!have_readers()) {
        GTEST_SKIP() << python << " lacks GDAL, numpy or PIL (python3-gdal, python3-pil)";
    }
    TempDir dir;
    // Larger than two tiles each way, so the validation sees reduced images, with odd sizes.
    const std::int32_t columns = 1201;
    // Neither size is a multiple of 256, so the tiles at the right and bottom edges are partly
    // filled: 1201 is 4 * 256 + 177 and 777 is 3 * 256 + 9. Halving 1201 and rounding up gives
    // 601, 301 and 151, the first width within one tile, which agrees with the 3 overviews
    // expected below.
    const std::int32_t rows = 777;
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(columns) * rows);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The product is shifted before the remainder is taken, so values lie between 500 and 4500
        // and fit 16 bits. Sample 0 is 500; for sample 1, 2246822519 >> 7 is 17553300, its
        // remainder is 913 and the value is 1413. The scene is the same on each run.
        samples[i] = static_cast<std::uint16_t>(500 + (i * 2246822519u >> 7) % 4001);
    }
    write_file(dir / "in.kavro", scene_file(columns, rows, 4, samples).bytes());
    ASSERT_EQ(run_kavro2tiff({"-i", dir / "in.kavro", "-o", dir / "plain.tif"}).status, 0);

    struct Output {
        std::string name;
        std::vector<std::string> switches;
    };
    // The order matters, because the expected report lists its lines in the same order. Both
    // spellings of a switch value, separate and after an equals sign, are covered, as are codecs
    // with and without a level.
    const std::vector<Output> outputs = {
        {"deflate.tif", {"--compress", "deflate"}},
        {"zstd.tif", {"--compress", "zstd"}},
        {"lzw.tif", {"--compress", "lzw"}},
        {"tiles.tif", {"--tiles"}},
        {"tiles-deflate.tif", {"--tiles", "--compress", "deflate:9"}},
        {"tiles-zstd.tif", {"--tiles", "--compress", "zstd"}},
        {"tiles-lzw.tif", {"--tiles", "--compress", "lzw"}},
        // The predictor that is not the codec's own.
        {"deflate-none.tif", {"--compress", "deflate", "--predictor", "none"}},
        {"zstd-horizontal.tif", {"--compress", "zstd", "--predictor", "horizontal"}},
        {"lzw-none.tif", {"--compress", "lzw", "--predictor=none"}},
        {"tiles-zstd-horizontal.tif",
         {"--tiles", "--compress", "zstd:4", "--predictor=horizontal"}},
        {"tiles-lzw-none.tif", {"--tiles", "--compress", "lzw", "--predictor", "none"}},
    };
    // The plain file goes first and has no line of its own in the expected report.
    std::vector<std::string> check = {python, checker, dir / "plain.tif"};
    for (const Output& o : outputs) {
        std::vector<std::string> args = {"-i", dir / "in.kavro", "-o", dir / o.name};
        args.insert(args.end(), o.switches.begin(), o.switches.end());
        // Stopping at the first failed conversion keeps the checker from running on a file that
        // was not written.
        ASSERT_EQ(run_kavro2tiff(args).status, 0) << o.name;
        check.push_back(dir / o.name);
    }
    const RunResult r = run_command(check);
    EXPECT_EQ(r.status, 0);
    // GDAL prints its warnings to standard error by default, so a file that reads correctly but
    // draws a warning still fails here.
    EXPECT_EQ(r.err, "");
    // Strips are 54 rows high: 1201 * 54 is 64854 bytes, while a 55th row would pass 65536.
    // Without --predictor, deflate and lzw report predictor 2 and zstd reports 1. Only the tiled
    // lines carry "cog valid".
    EXPECT_EQ(r.out,
              "deflate.tif: Byte 1201x777 levels equal deflate predictor 2 blocks 1201x54 "
              "overviews 0 equal pil equal\n"
              "zstd.tif: Byte 1201x777 levels equal zstd predictor 1 blocks 1201x54 overviews 0 "
              "equal pil equal\n"
              "lzw.tif: Byte 1201x777 levels equal lzw predictor 2 blocks 1201x54 overviews 0 "
              "equal pil equal\n"
              "tiles.tif: Byte 1201x777 levels equal none predictor 1 blocks 256x256 overviews 3 "
              "equal cog valid pil equal\n"
              "tiles-deflate.tif: Byte 1201x777 levels equal deflate predictor 2 blocks 256x256 "
              "overviews 3 equal cog valid pil equal\n"
              "tiles-zstd.tif: Byte 1201x777 levels equal zstd predictor 1 blocks 256x256 "
              "overviews 3 equal cog valid pil equal\n"
              "tiles-lzw.tif: Byte 1201x777 levels equal lzw predictor 2 blocks 256x256 "
              "overviews 3 equal cog valid pil equal\n"
              "deflate-none.tif: Byte 1201x777 levels equal deflate predictor 1 blocks 1201x54 "
              "overviews 0 equal pil equal\n"
              "zstd-horizontal.tif: Byte 1201x777 levels equal zstd predictor 2 blocks 1201x54 "
              "overviews 0 equal pil equal\n"
              "lzw-none.tif: Byte 1201x777 levels equal lzw predictor 1 blocks 1201x54 "
              "overviews 0 equal pil equal\n"
              "tiles-zstd-horizontal.tif: Byte 1201x777 levels equal zstd predictor 2 blocks "
              "256x256 overviews 3 equal cog valid pil equal\n"
              "tiles-lzw-none.tif: Byte 1201x777 levels equal lzw predictor 1 blocks 256x256 "
              "overviews 3 equal cog valid pil equal\n");
}

} // namespace
} // namespace kavro::test

namespace kavro::test {
namespace {

// Reopening the unnamed namespace in the same source file continues the one above, so python and
// have_readers are usable here.
const std::string mask_checker = std::string(KAVRO_SOURCE_DIR) + "/tests/mask_check.py";

// The masks of --mask as GDAL and rasterio read them: the dataset's mask band, in every layout
// and on every reduced image, equals numpy's isfinite of the samples (and > 0 under --db), and
// the tiled outputs stay cloud-optimised.
TEST(GdalReadback, MasksAreTheMaskBandOfGdalAndRasterio)
{
    if (!have_readers()) {
        GTEST_SKIP() << python << " lacks GDAL, numpy or PIL (python3-gdal, python3-pil)";
    }
    // Checked apart from have_readers so that a machine without rasterio skips this test but still
    // runs the one above.
    if (run_command({python, "-c", "import rasterio"}).status != 0) {
        GTEST_SKIP() << python << " lacks rasterio (python3-rasterio)";
    }
    TempDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::int32_t columns = 601;
    const std::int32_t rows = 300;
    std::vector<float> chip(static_cast<std::size_t>(columns) * rows);
    std::vector<std::uint16_t> scene(chip.size());
    for (std::size_t i = 0; i < chip.size(); ++i) {
        // 1009 is prime and does not divide the multiplier, so any 1009 samples in a row take each
        // k from 0 to 1008 once. Of those, 65 are not finite and 55 more are zero or negative, so
        // 65 are masked out plainly and 120 under --db. Sample 1 has k = 939 and the value 313.
        const std::size_t k = (i * 2654435761u) % 1009;
        chip[i] = k < 50    ? nan
                  : k < 60  ? inf
                  : k < 65  ? -inf
                  : k < 90  ? 0.0f
                  : k < 120 ? -1.0f
                            : k / 3.0f;
        // Integer samples cannot be NaN or infinite; the 100 zeros in each 1009 are what --db has
        // to mask.
        scene[i] = static_cast<std::uint16_t>(k < 100 ? 0 : k);
    }
    write_file(dir / "chip.kavro", chip_file(columns, rows, chip).bytes());
    write_file(dir / "scene.kavro", scene_file(columns, rows, 4, scene).bytes());
    const std::vector<std::pair<std::string, std::vector<std::string>>> layouts = {
        {"plain", {}},
        {"deflate", {"--compress", "deflate"}},
        {"zstd", {"--compress", "zstd"}},
        {"lzw", {"--compress", "lzw"}},
        {"wide", {"--bits", "16"}},
        {"tiles", {"--tiles"}},
        {"tiles-deflate", {"--tiles", "--compress", "deflate:9"}},
        {"tiles-zstd", {"--tiles", "--compress", "zstd"}},
        {"tiles-wide-lzw", {"--tiles", "--bits", "16", "--compress", "lzw"}},
    };
    // Each round writes the same output names into the same folder, so its check has to finish
    // before the next round overwrites them.
    for (const auto& [input, db] : std::vector<std::pair<std::string, bool>>{
             {"chip", false}, {"chip", true}, {"scene", true}}) {
        SCOPED_TRACE(input + (db ? " --db" : ""));
        // The checker takes the input file, then "1" or "0" for --db, then the outputs.
        std::vector<std::string> check = {python, mask_checker, dir / (input + ".kavro"),
                                          db ? "1" : "0"};
        std::string expected;
        for (const auto& [name, switches] : layouts) {
            std::vector<std::string> args = {"-i", dir / (input + ".kavro"), "-o",
                                             dir / (name + ".tif"), "--mask"};
            if (db) {
                args.push_back("--db");
            }
            args.insert(args.end(), switches.begin(), switches.end());
            ASSERT_EQ(run_kavro2tiff(args).status, 0) << name;
            check.push_back(dir / (name + ".tif"));
            // The "tiles" prefix of the name decides the expected text, so a new tiled layout must
            // keep it. Width 601 halves to 301 and then 151, hence 2 overviews.
            const bool tiled = name.starts_with("tiles");
            expected += name + ".tif: per-dataset mask equal overviews " + (tiled ? "2" : "0") +
                        " equal " + (tiled ? "cog valid " : "") + "rasterio equal\n";
        }
        const RunResult r = run_command(check);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, expected);
    }
}

} // namespace
} // namespace kavro::test
