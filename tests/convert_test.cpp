// Whole conversions through the binary: every kind, plain and enhanced, read back with libtiff
// and compared pixel for pixel with levels worked out by hand; the verbose reports; the runs
// that must stop before a TIFF exists.
#include "e2e_expect.hpp"
#include "file_checks.hpp"
#include "kavro_fixture.hpp"
#include "run_binary.hpp"
#include "tiff_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace kavro::test {
namespace {

// One input image with the 8-bit levels that its two runs must give: `plain` without -e,
// `enhanced` with it. Both vectors hold columns * rows values.
struct KindCase {
    const char* name;
    KavroFile file;
    std::int32_t columns;
    std::int32_t rows;
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> enhanced;
};

// A plain level is (sample - minimum) * 255 / range, with halves rounded up: in the target scene
// 101 gives 1.275 -> 1 and 200 gives 127.5 -> 128. The cases cover both forms of -e: a gain that
// multiplies and stops at 255 (64 * 3 = 192, 128 * 3 -> 255), and a stretch that multiplies by 255
// / r.
std::vector<KindCase> kind_cases()
{
    return {
        // scale 12.75: 5 -> 63.75 -> 64, 10 -> 127.5 -> 128, 15 -> 191.25 -> 191. With -e the
        // peak is 255 (two pixels) and the rare level 1, so the gain is 3.
        {"chip, gain 3",
         chip_file(3, 2, {0, 10, 20, 5, 15, 20}),
         3,
         2,
         {0, 128, 255, 64, 191, 255},
         {0, 255, 255, 192, 255, 255}},
        // Peak 0 (four pixels), rare level 2: r = 2, so level 1 becomes 127.5 -> 128.
        {"chip, stretch",
         chip_file(2, 3, {0, 0, 0, 0, 1, 255}),
         2,
         3,
         {0, 0, 0, 0, 1, 255},
         {0, 0, 0, 0, 128, 255}},
        {"target scene, gain 20",
         scene_file(4, 1, 5, {100, 101, 200, 300}),
         4,
         1,
         {0, 1, 128, 255},
         {0, 20, 255, 255}},
        // Every count is 1 or 0: the peak is the highest filled level (255), the rare level 2.
        {"clutter scene, gain 3",
         scene_file(2, 2, 4, {100, 101, 200, 300}),
         2,
         2,
         {0, 1, 128, 255},
         {0, 3, 255, 255}},
    };
}

TEST(Convert, EveryKindQuietPlainAndEnhanced)
{
    TempDir dir;
    for (const KindCase& c : kind_cases()) {
        for (const bool enhance : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (enhance ? " -e" : ""));
            write_file(dir / "in.kavro", c.file.bytes());
            // The runs share one output name, so from the second run on the converter has to
            // replace the TIFF that the run before it left.
            std::vector<std::string> args{"-i", dir / "in.kavro", "-o", dir / "out.tif"};
            if (enhance) {
                args.push_back("-e");
            }
            const RunResult r = run_kavro2tiff(args);
            EXPECT_EQ(r.status, 0);
            // A scene prints this line even without -v while a chip prints nothing, so whether the
            // fixture holds scene samples decides the expected text.
            EXPECT_EQ(r.out, c.file.scene.empty() ? "" : "done scaling\n");
            EXPECT_EQ(r.err, "");
            expect_converter_tiff(dir / "out.tif", static_cast<std::uint32_t>(c.columns),
                                  static_cast<std::uint32_t>(c.rows),
                                  enhance ? c.enhanced : c.plain);
        }
    }
}

// The whole output is compared as one string, which fixes the order of the stages too. The header
// copy of -h comes once the kind is known and before the samples are read, and lands beside the
// input as chip.dat.hdr. The contrast step follows the scaling because it works on the 8-bit
// levels.
TEST(Convert, VerboseChipReportsEveryStep)
{
    TempDir dir;
    write_file(dir / "chip.dat", chip_file(3, 1, {0, 10, 20}).bytes());
    const std::string tif = dir / "chip.tif";
    const RunResult r = run_kavro2tiff({"-i", dir / "chip.dat", "-o", tif, "-h", "-e", "-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, started + determining + "==> KAVRO target chip image detected...\n" +
                         "Valcrin header written to [" + (dir / "chip.dat.hdr") + "]...\n" +
                         byte_order_lines() + "Reading KAVRO Chip magnitude data...\n" +
                         swap_line() + "Scaling KAVRO Chip magnitude data to 8-bit...\n" +
                         "Contrast-Adjusting 8-bit data...\n" + "Setting up TIFF parameters....\n" +
                         "Writing data to TIFF file: [" + tif + "]\n" + completed);
}

// Without -e and -h neither the contrast line nor the header line may appear, and the switches
// come in another order than in the chip test. A scene adds "done scaling" between the scaling and
// the TIFF stage.
TEST(Convert, VerboseSceneReportsEveryStep)
{
    TempDir dir;
    write_file(dir / "scene.dat", scene_file(3, 1, 4, {100, 200, 300}).bytes());
    const std::string tif = dir / "scene.tif";
    const RunResult r = run_kavro2tiff({"-v", "-o", tif, "-i", dir / "scene.dat"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, started + determining + "==> KAVRO fullscene clutter image detected...\n" +
                         byte_order_lines() + "Reading KAVRO fullscene magnitude data...\n" +
                         swap_line() + "Scaling KAVRO fullscene magnitude data to 8-bit...\n" +
                         "done scaling\n" + "Setting up TIFF parameters....\n" +
                         "Writing data to TIFF file: [" + tif + "]\n" + completed);
    // The range is 200, so the middle sample gives 100 * 255 / 200 = 127.5 -> 128.
    expect_converter_tiff(tif, 3, 1, {0, 128, 255});
}

TEST(Convert, SamplesStartAfterBothHeaders)
{
    // The native header and anything after the samples are never read as samples.
    TempDir dir;
    // Two samples that differ by 1 have a range of 1, so they must come out as exactly 0 and 255.
    // A read from a wrong offset or a wrong extreme value shows at once.
    KavroFile file = scene_file(2, 1, 7, {1000, 1001});
    file.native_header = std::string(256, '\xff');
    // Two 0xff bytes read as one sample give 65535. If the tail counted towards the maximum, 1001
    // would scale to 255 / 64535 and become level 0 instead of 255.
    std::string bytes = file.bytes() + std::string(64, '\xff');
    write_file(dir / "in", bytes);
    const RunResult r = run_kavro2tiff({"-i", dir / "in", "-o", dir / "out.tif"});
    EXPECT_EQ(r.status, 0);
    expect_converter_tiff(dir / "out.tif", 2, 1, {0, 255});
}

TEST(Convert, ReplacesAnExistingOutput)
{
    TempDir dir;
    write_file(dir / "in", chip_file(2, 1, {1.0f, 3.0f}).bytes());
    // The old content is no TIFF and far longer than a two-pixel one, so reading the output back
    // works only if the run wrote the file anew from its start.
    write_file(dir / "out.tif", std::string(100000, 'x'));
    const RunResult r = run_kavro2tiff({"-i", dir / "in", "-o", dir / "out.tif"});
    EXPECT_EQ(r.status, 0);
    // The chip minimum is the seed-limited 1.0: 1 -> 0, 3 -> 255.
    expect_converter_tiff(dir / "out.tif", 2, 1, {0, 255});
}

TEST(Convert, TheBundledSample)
{
    TempDir dir;
    // Standard output is left unchecked here because the two flags make it differ; the image has
    // to have the same size and reach the top level either way.
    for (const char* flag : {"-v", "-e"}) {
        SCOPED_TRACE(flag);
        const RunResult r =
            run_kavro2tiff({"-i", std::string(KAVRO_SOURCE_DIR) + "/examples/sample_chip.kavro",
                            "-o", dir / "sample.tif", flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const std::optional<TiffContents> tiff = read_tiff(dir / "sample.tif");
        ASSERT_TRUE(tiff.has_value());
        EXPECT_EQ(tiff->width, 128u);
        EXPECT_EQ(tiff->length, 128u);
        // This has to stop the test on a mismatch: with no pixels, max_element would return the
        // end iterator, which must not be dereferenced.
        ASSERT_EQ(tiff->pixels.size(), 128u * 128u);
        EXPECT_EQ(*std::max_element(tiff->pixels.begin(), tiff->pixels.end()), 255);
    }
}

// One input that ends the run with status 1. `extra_args` follow the -i and -o pairs; `out` and
// `err` are the complete texts of the two streams.
struct StopCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> extra_args;
    std::string out;
    std::string err; // with IN standing for the input path
};

TEST(Convert, RunsThatStopBeforeAnyTiff)
{
    TempDir dir;
    KavroFile short_chip = chip_file(2, 2, {1, 2, 3});
    KavroFile short_scene = scene_file(3, 3, 1, {1, 2, 3, 4, 5, 6, 7, 8});
    const std::string size_error = "Error: unsupported KAVRO image size [";
    const std::string size_tail =
        "]: both must be positive and the data at most 2147483647 bytes!\n";
    // The spread cases reach the scaling stage and report on standard output; a range of 0 leaves
    // nothing to divide 255 by, whatever the sample value. The others fail earlier, on standard
    // error. Available samples are whole ones: 8 scene samples and an odd byte are 17 bytes, which
    // count as 8. On the limits, 46341 * 46341 = 2147488281 is beyond 2147483647, while 23171 *
    // 23171 = 536895241 samples pass although they take 2147580964 bytes.
    const std::vector<StopCase> cases = {
        {"chip without spread",
         chip_file(2, 2, {5, 5, 5, 5}).bytes(),
         {},
         "Error - data is all 0s!!\n",
         ""},
        {"chip all at the seed",
         chip_file(1, 2, {100000, 100000}).bytes(),
         {},
         "Error - data is all 0s!!\n",
         ""},
        {"scene without spread",
         scene_file(2, 1, 1, {7, 7}).bytes(),
         {"-e"},
         "Error - data is all 0s!!\n",
         ""},
        {"short chip",
         short_chip.bytes(),
         {},
         "",
         "Error: KAVRO data in [IN] is too short: 4 samples expected, 3 available!\n"},
        {"short scene, odd byte",
         short_scene.bytes() + "x",
         {},
         "",
         "Error: KAVRO data in [IN] is too short: 9 samples expected, 8 available!\n"},
        {"header longer than the file",
         header_text(4096, 0, 1, 1, 2),
         {},
         "",
         "Error: KAVRO data in [IN] is too short: 1 samples expected, 0 available!\n"},
        {"zero columns", header_text(512, 0, 0, 5, 2), {}, "", size_error + "0 x 5" + size_tail},
        {"negative rows", header_text(512, 0, 5, -1, 2), {}, "", size_error + "5 x -1" + size_tail},
        {"count beyond 32 bits",
         header_text(512, 0, 46341, 46341, 2),
         {},
         "",
         size_error + "46341 x 46341" + size_tail},
        // Only the sample count must fit in 32 bits; such images are checked against the file.
        {"chip bytes beyond 32 bits",
         header_text(512, 0, 23171, 23171, 2),
         {},
         "",
         "Error: KAVRO data in [IN] is too short: 536895241 samples expected, 0 available!\n"},
        {"scene bytes beyond 32 bits",
         header_text(512, 8, 32768, 32768, 1),
         {},
         "",
         "Error: KAVRO data in [IN] is too short: 1073741824 samples expected, 0 available!\n"},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "in", c.bytes);
        std::vector<std::string> args{"-i", dir / "in", "-o", dir / "out.tif"};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        const RunResult r = run_kavro2tiff(args);
        std::string err = c.err;
        // The temporary folder is known only at run time, so the path is put in here. Messages
        // without IN, such as the size errors, stay as they are.
        if (const std::size_t at = err.find("IN"); at != std::string::npos) {
            err.replace(at, 2, dir / "in");
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, err);
        // No case may create out.tif, so the shared folder cannot hold one from an earlier case
        // and the check stays meaningful.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.tif"));
    }
}

TEST(Convert, SceneWithTwoGibibytesOfSamplesIsAccepted)
{
    // 32768 x 32768 uint16 samples: 2 GiB, beyond 32 bits of bytes but not of samples. A sparse
    // file of zeros with one 1 in it has spread; the run must pass both passes over all of it and
    // fail only where the file-size limit stops the TIFF, which keeps the test small.
    if (converter_command().size() > 1) {
        GTEST_SKIP() << "two passes over 2 GiB take too long under an emulator";
    }
    TempDir dir;
    const std::string in = dir / "in";
    KavroFile file = scene_file(32768, 32768, 1, {});
    write_file(in, file.bytes());
    // The product is 2147483648, one more than a 32-bit int holds, so it is computed in 64 bits.
    const std::int64_t data_bytes = std::int64_t{32768} * 32768 * 2;
    // The fixture supplies just the headers. Growing the file fills the rest with zeros, which a
    // file system with sparse files does not store.
    std::filesystem::resize_file(in, file.bytes().size() + static_cast<std::size_t>(data_bytes));
    {
        // "r+b" keeps the content and the size; a "w" mode would cut the file to nothing.
        std::FILE* f = std::fopen(in.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        // The last byte is the low byte of the last big-endian sample, so that sample becomes 1
        // and the range 0 to 1.
        ASSERT_EQ(std::fseek(f, static_cast<long>(file.bytes().size() + data_bytes - 1), SEEK_SET),
                  0);
        ASSERT_EQ(std::fputc(1, f), 1);
        // Closing flushes the byte, which must be in the file before the converter reads it.
        ASSERT_EQ(std::fclose(f), 0);
    }
    ProcessOptions limits;
    // The TIFF would need 32768 * 32768 bytes, 1 GiB of 8-bit pixels, so a limit of 1 MiB stops it
    // early.
    limits.file_size_limit = 1 << 20;
    const RunResult r = run_kavro2tiff({"-i", in, "-o", dir / "out.tif"}, limits);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "done scaling\n");
    // Only the end is compared, since other diagnostics may come before the converter's own
    // message.
    expect_ends_with(r.err, "Error: unable to write TIFF file [" + (dir / "out.tif") + "]!\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.tif"));
}

TEST(Convert, OutputThatCannotBeCreated)
{
    TempDir dir;
    write_file(dir / "in", chip_file(2, 1, {1.0f, 2.0f}).bytes());
    // No "-o": the TIFF stage's own message, and no path handed to the library.
    RunResult r = run_kavro2tiff({"-i", dir / "in"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: unable to open [] for writing\n\n");

    // The library reports its own diagnostic first.
    const std::string missing = dir / "no/such/folder.tif";
    r = run_kavro2tiff({"-i", dir / "in", "-o", missing});
    EXPECT_EQ(r.status, 1);
    const std::string ours = "Error: unable to open [" + missing + "] for writing\n\n";
    // Without this stop a shorter text would make the subtraction below wrap around and substr
    // throw.
    ASSERT_GE(r.err.size(), ours.size());
    EXPECT_EQ(r.err.substr(r.err.size() - ours.size()), ours);
}

} // namespace
} // namespace kavro::test
