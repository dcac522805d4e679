// The compressed and tiled outputs as the tools downstream read them: GDAL (its levels,
// reduced images, codec and predictor, and its cloud-optimised GeoTIFF validation) and PIL,
// through Debian's python3-gdal and python3-pil. Skipped where those are not installed.
#include "kavro_fixture.hpp"
#include "run_binary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavro::test {
namespace {

// Debian's own interpreter, which has the GDAL bindings (another python3 on PATH may not).
const std::string python = "/usr/bin/python3";
const std::string checker = std::string(KAVRO_SOURCE_DIR) + "/tests/gdal_check.py";

bool have_readers()
{
    return run_command({python, "-c", "import numpy, osgeo.gdal, PIL.Image, osgeo_utils"}).status ==
           0;
}

TEST(GdalReadback, GdalAndPilReadEveryLayoutAndTheTiledOnesAreCloudOptimised)
{
    if (!have_readers()) {
        GTEST_SKIP() << python << " lacks GDAL, numpy or PIL (python3-gdal, python3-pil)";
    }
    TempDir dir;
    // Larger than two tiles each way, so the validation sees reduced images, with odd sizes.
    const std::int32_t columns = 1201;
    const std::int32_t rows = 777;
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(columns) * rows);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::uint16_t>(500 + (i * 2246822519u >> 7) % 4001);
    }
    write_file(dir / "in.kavro", scene_file(columns, rows, 4, samples).bytes());
    ASSERT_EQ(run_kavro2tiff({"-i", dir / "in.kavro", "-o", dir / "plain.tif"}).status, 0);

    struct Output {
        std::string name;
        std::vector<std::string> switches;
    };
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
    std::vector<std::string> check = {python, checker, dir / "plain.tif"};
    for (const Output& o : outputs) {
        std::vector<std::string> args = {"-i", dir / "in.kavro", "-o", dir / o.name};
        args.insert(args.end(), o.switches.begin(), o.switches.end());
        ASSERT_EQ(run_kavro2tiff(args).status, 0) << o.name;
        check.push_back(dir / o.name);
    }
    const RunResult r = run_command(check);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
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
