// The streaming passes against the plain whole-image reading of the rules: every kind, plain
// and enhanced, at image sizes around the block size, with non-finite chip samples and samples
// on rounding boundaries, with every set of block loops; and a file that shrinks between passes.
#include "base/fail.hpp"
#include "cli/cli.hpp"
#include "convert/convert.hpp"
#include "e2e_expect.hpp"
#include "input/input.hpp"
#include "kavro_fixture.hpp"
#include "output/output.hpp"
#include "pipeline/batch_file.hpp"
#include "reference_levels.hpp"
#include "run_binary.hpp"
#include "tiff_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace kavro {
namespace {

using test::kernel_sets;
using test::Random;
using test::TempDir;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Speckle-like magnitudes with special values and exact half-levels sprinkled in: with samples
// 0 and 255 present the scale is 1, and k + 0.5 and its neighbours test the final rounding.
std::vector<float> chip_samples(std::size_t count, Random& random)
{
    std::vector<float> samples(count);
    const float specials[] = {inf, -inf, nan, -0.0f, 0.0f, 127.5f, 127.49999f, 254.5f, 0.5f};
    for (float& s : samples) {
        const std::uint64_t r = random.next();
        s = r % 11 == 0 ? specials[(r >> 8) % 9] : static_cast<float>((r >> 40) % 25600) / 100.0f;
    }
    samples[0] = 0.0f;
    samples[count - 1] = 255.0f;
    return samples;
}

std::vector<std::uint16_t> scene_samples(std::size_t count, Random& random)
{
    std::vector<std::uint16_t> samples(count);
    for (std::uint16_t& s : samples) {
        s = static_cast<std::uint16_t>(300 + random.next() % 1701);
    }
    samples[0] = 300;
    return samples;
}

std::vector<std::uint8_t> reference(ImageKind kind, bool enhance, const std::vector<float>& chip,
                                    const std::vector<std::uint16_t>& scene)
{
    std::vector<std::uint8_t> grey =
        kind == ImageKind::TargetChip ? test::reference_chip(chip) : test::reference_scene(scene);
    return enhance ? test::reference_enhance(kind, grey) : grey;
}

std::string file_bytes(const std::vector<float>& chip, const std::vector<std::uint16_t>& scene)
{
    return test::chip_bytes(chip) + test::scene_bytes(scene);
}

const Streams quiet{nullptr, nullptr};

const ImageKind all_kinds[] = {ImageKind::TargetChip, ImageKind::FullsceneTarget,
                               ImageKind::FullsceneClutter};

TEST(Streaming, PassesOverBlocksGiveTheWholeImageLevels)
{
    // Blocks of 64 samples: images just below, at and above one block and several blocks, and
    // counts that leave every remainder of the eight-sample groups.
    constexpr std::size_t block = 64;
    Random random{2026};
    for (const std::size_t count :
         {std::size_t{2}, block - 1, block, block + 1, 3 * block + 7, std::size_t{1000}}) {
        const std::vector<float> chip = chip_samples(count, random);
        const std::vector<std::uint16_t> scene = scene_samples(count, random);
        for (const ImageKind kind : all_kinds) {
            const bool is_chip = kind == ImageKind::TargetChip;
            const std::string bytes = is_chip ? file_bytes(chip, {}) : file_bytes({}, scene);
            const std::span<const unsigned char> data(
                reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
            for (const bool enhance : {false, true}) {
                const std::vector<std::uint8_t> expected = reference(kind, enhance, chip, scene);
                for (const Kernels* loops : kernel_sets()) {
                    // One worker, and three whose partial extremes and histograms are merged.
                    for (const int workers : {1, 3}) {
                        SCOPED_TRACE(testing::Message()
                                     << count << " samples, kind " << static_cast<int>(kind)
                                     << (enhance ? ", -e, " : ", ") << loops->name << ", "
                                     << workers << " workers");
                        EXPECT_EQ(convert_samples(kind, data, enhance, quiet, false, block, *loops,
                                                  workers),
                                  expected);
                    }
                }
            }
        }
    }
}

TEST(Streaming, LargeSceneBlocksGiveTheReferenceLevelsWithEveryLoop)
{
    // Blocks of 2^18 samples, large enough for a scene's levels to come from its table of 65536
    // levels, and a short block after them that is mapped directly: every sample value, from 0
    // to 65535, in a random order, plain and with -e, with every set of loops.
    constexpr std::size_t block = std::size_t{1} << 18;
    Random random{2026};
    std::vector<std::uint16_t> scene(block + 1000);
    for (std::size_t i = 0; i < scene.size(); ++i) {
        scene[i] = static_cast<std::uint16_t>(i < 65536 ? i : random.next() % 65536);
    }
    for (std::size_t i = scene.size() - 1; i > 0; --i) {
        std::swap(scene[i], scene[random.next() % (i + 1)]);
    }
    const std::string bytes = file_bytes({}, scene);
    const std::span<const unsigned char> data(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              bytes.size());
    for (const ImageKind kind : {ImageKind::FullsceneTarget, ImageKind::FullsceneClutter}) {
        for (const bool enhance : {false, true}) {
            const std::vector<std::uint8_t> expected = reference(kind, enhance, {}, scene);
            for (const Kernels* loops : kernel_sets()) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind)
                                                << (enhance ? ", -e, " : ", ") << loops->name);
                EXPECT_EQ(convert_samples(kind, data, enhance, quiet, false, block, *loops, 1),
                          expected);
            }
        }
    }
}

TEST(Streaming, ConverterGivesTheReferenceAroundItsOwnBlockSize)
{
    // The converter reads 2^18 samples per block: square images at it, images just above it,
    // one row wider than a block and one column taller than one.
    struct Shape {
        std::int32_t columns;
        std::int32_t rows;
    };
    const Shape shapes[] = {{512, 512}, {513, 512}, {262145, 1}, {1, 262145}};
    Random random{2026};
    TempDir dir;
    for (const Shape& shape : shapes) {
        const auto count = static_cast<std::size_t>(shape.columns) * shape.rows;
        for (const ImageKind kind : all_kinds) {
            const bool is_chip = kind == ImageKind::TargetChip;
            const std::vector<float> chip =
                is_chip ? chip_samples(count, random) : std::vector<float>{};
            const std::vector<std::uint16_t> scene =
                is_chip ? std::vector<std::uint16_t>{} : scene_samples(count, random);
            test::KavroFile file =
                is_chip ? test::chip_file(shape.columns, shape.rows, chip)
                        : test::scene_file(shape.columns, shape.rows,
                                           kind == ImageKind::FullsceneClutter ? 4 : 1, scene);
            test::write_file(dir / "in.kavro", file.bytes());
            for (const bool enhance : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << shape.columns << " x " << shape.rows << ", kind "
                             << static_cast<int>(kind) << (enhance ? ", -e" : ""));
                std::vector<std::string> args{"-i", dir / "in.kavro", "-o", dir / "out.tif"};
                if (enhance) {
                    args.push_back("-e");
                }
                const test::RunResult r = test::run_kavro2tiff(args);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                test::expect_converter_tiff(
                    dir / "out.tif", static_cast<std::uint32_t>(shape.columns),
                    static_cast<std::uint32_t>(shape.rows), reference(kind, enhance, chip, scene));
            }
        }
    }
}

TEST(Streaming, WorkerThreadsGiveTheSameTiff)
{
    // Four workers over a mapped 2048 x 1100 image, nine blocks: the first passes split the
    // blocks into runs, the last makes rounds of four blocks side by side (the last round short
    // of workers).
    Random random{2026};
    TempDir dir;
    const std::int32_t columns = 2048;
    const std::int32_t rows = 1100;
    const auto count = static_cast<std::size_t>(columns) * rows;
    for (const ImageKind kind : all_kinds) {
        const bool is_chip = kind == ImageKind::TargetChip;
        const std::vector<float> chip =
            is_chip ? chip_samples(count, random) : std::vector<float>{};
        const std::vector<std::uint16_t> scene =
            is_chip ? std::vector<std::uint16_t>{} : scene_samples(count, random);
        test::write_file(
            dir / "in.kavro",
            (is_chip ? test::chip_file(columns, rows, chip)
                     : test::scene_file(columns, rows, kind == ImageKind::FullsceneClutter ? 4 : 1,
                                        scene))
                .bytes());
        for (const bool enhance : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "kind " << static_cast<int>(kind) << (enhance ? ", -e" : ""));
            RunOptions options;
            BatchFile file;
            options.input_path = dir / "in.kavro";
            options.output_path = dir / "out.tif";
            options.enhance = enhance;
            file.threads = 4;
            convert(options, file, quiet);
            test::expect_converter_tiff(dir / "out.tif", columns, rows,
                                        reference(kind, enhance, chip, scene));
        }
    }
}

TEST(Streaming, AFileThatShrinksBetweenPassesLeavesNoTiff)
{
    // The size is checked before the first pass; a file cut while the converter works must
    // still end in the short-data message, whether its samples are read or mapped (where the
    // cut turns into SIGBUS), and the TIFF being written must go.
    for (const SampleAccess access : {SampleAccess::Read, SampleAccess::Map}) {
        SCOPED_TRACE(access == SampleAccess::Read ? "read" : "mapped");
#ifdef KAVRO_UNDER_EMULATOR
        if (access == SampleAccess::Map) {
            continue; // the emulator ends the process on the bus error itself
        }
#endif
        TempDir dir;
        const std::string in = dir / "in.kavro";
        const std::string out = dir / "out.tif";
        Random random{2026};
        const std::vector<float> chip = chip_samples(1000 * 100, random);
        test::write_file(in, test::chip_file(1000, 100, chip).bytes());

        InputFile input = open_input(in);
        const HeaderInfo info = probe_header(input, quiet, false);
        SampleReader reader = open_samples(input, info, quiet, false, 1000, access);
        ASSERT_EQ(reader.mapping() != nullptr, access == SampleAccess::Map);
        SampleBlocks blocks;
        blocks.pass = [&](const BlockVisitor& visit) {
            for_each_block(reader, [&](const unsigned char* bytes, std::int64_t, std::size_t n) {
                visit(0, bytes, n);
            });
        };
        const LevelMap map = plan_levels(info.kind, false, blocks, reader.count, quiet, false);
        // Cut to 50000 samples and a half: a whole page of the mapping lies beyond the new end.
        ASSERT_EQ(truncate(in.c_str(), 512 + 4 * 50000 + 2), 0);
        try {
            TiffWriter writer = open_tiff(named_path(out), info, quiet, false);
            for_each_block(reader, [&](const unsigned char* bytes, std::int64_t, std::size_t n) {
                make_levels(info.kind, map, bytes, n, reader.levels.get());
                append_levels(writer, {reader.levels.get(), n});
            });
            finish_tiff(writer);
            ADD_FAILURE() << "no failure";
        } catch (const Failure& f) {
            EXPECT_EQ(f.text, "Error: KAVRO data in [" + in +
                                  "] is too short: 100000 samples expected, 50000 available!\n");
            EXPECT_EQ(f.status, 1);
        }
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                                std::filesystem::directory_iterator()),
                  1)
            << "something besides the input is left in the folder";
    }
}

} // namespace
} // namespace kavro
