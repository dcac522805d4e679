// The library's calls in-process (include/kavro2tiff/kavro2tiff.hpp, src/library): a file's
// samples and levels against what kavro2tiff writes, and every failure as an Error with the
// converter's message, status and cause. The Python tests (tests/python) go over the same calls
// with many more scalings; these keep the C++ interface honest where Python is not built.
#include "kavro2tiff/kavro2tiff.hpp"
#include "kavro_fixture.hpp"
#include "run_binary.hpp"
#include "tiff_reader.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kavro::test {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Steps of 0.25 are exact in a float, so samples can be compared byte for byte. 37 shares no
// factor with 101, so the values run through all 101 steps from 0 to 25 before they repeat: i = 1
// gives 9.25, i = 2 gives 18.5.
std::vector<float> chip_values(int n)
{
    std::vector<float> values;
    for (int i = 0; i < n; ++i) {
        values.push_back(static_cast<float>((i * 37) % 101) * 0.25f);
    }
    // Needs n of at least 4. The NaN takes the place of 2.5 (111 % 101 = 10) and gives a chip a
    // sample that has no level.
    values[3] = nan;
    return values;
}

// The error a call throws, or a failure of the test when it throws none.
std::optional<Error> error_of(const std::function<void()>& call)
{
    // Only Error is caught here; an exception of another type leaves the function and fails the
    // test by itself.
    try {
        call();
    } catch (const Error& error) {
        // Returned by value, since the caught object does not outlive the handler.
        return error;
    }
    // ADD_FAILURE records the failure and goes on; the ASSERT macros return without a value and
    // would not compile in a function that returns one.
    ADD_FAILURE() << "no Error thrown";
    return std::nullopt;
}

TEST(Library, LevelsAndSamplesAreWhatKavro2tiffWrites)
{
    TempDir dir;
    write_file(dir / "chip.kavro", chip_file(12, 9, chip_values(108)).bytes());
    std::vector<std::uint16_t> scene_values;
    for (int i = 0; i < 70; ++i) {
        // 70 samples for 10 columns by 7 rows, all different and below 4001: i = 5 gives 4985 %
        // 4001 = 984.
        scene_values.push_back(static_cast<std::uint16_t>((i * 997) % 4001));
    }
    write_file(dir / "scene.kavro", scene_file(10, 7, 4, scene_values).bytes());
    // The switches and the options of one case must ask for the same scaling, or the comparison
    // means nothing.
    struct Case {
        std::vector<std::string> switches;
        LevelOptions options;
    };
    // The arguments of level_options stand for -e, --db, --range, --clip and --bits, in that
    // order.
    const std::vector<Case> cases = {
        {{}, {}},
        {{"-e"}, level_options(true, false, std::nullopt, std::nullopt, 8)},
        {{"--clip", "2:98", "--db"}, level_options(false, true, std::nullopt, "2:98", 8)},
        {{"--range", "1:20", "--bits", "16"},
         level_options(false, false, "1:20", std::nullopt, 16)},
    };
    for (const std::string name : {"chip", "scene"}) {
        const kavro::KavroFile file = kavro::KavroFile::open(dir / (name + ".kavro"));
        for (const Case& c : cases) {
            std::vector<std::string> arguments = {"-i", dir / (name + ".kavro"), "-o",
                                                  dir / "out.tif"};
            arguments.insert(arguments.end(), c.switches.begin(), c.switches.end());
            const RunResult run = run_kavro2tiff(arguments);
            // Each case writes the same out.tif, so the test stops here rather than compare with
            // the output of the case before.
            ASSERT_EQ(run.status, 0) << run.err;
            const std::optional<TiffContents> tiff = read_tiff(dir / "out.tif");
            ASSERT_TRUE(tiff);
            const std::size_t count = static_cast<std::size_t>(file.rows() * file.columns());
            // The chip has 12 x 9 = 108 samples, so 108 bytes of levels at 8 bits and 216 at 16.
            const std::size_t bytes = count * (c.options.scaling.sixteen_bits ? 2 : 1);
            std::vector<std::uint16_t> levels(count); // aligned for either width
            // The size passed is that of the levels, not of the vector, which is twice as large at
            // 8 bits.
            file.make_levels(c.options, levels.data(), bytes);
            EXPECT_EQ(std::memcmp(levels.data(), tiff->pixels.data(), bytes), 0)
                << name << " " << c.switches.size();
            // The same samples from memory, in the host's order.
            std::vector<std::uint8_t> samples(count * file.sample_size());
            file.read_rows(0, file.rows(), samples.data(), samples.size());
            std::vector<std::uint16_t> from_memory(count);
            // No file is involved in this call, so the kind has to say how the sample bytes are to
            // be read.
            make_sample_levels(file.kind(), samples.data(), count, c.options, from_memory.data(),
                               bytes);
            EXPECT_EQ(std::memcmp(from_memory.data(), tiff->pixels.data(), bytes), 0) << name;
        }
    }
    const kavro::KavroFile chip = kavro::KavroFile::open(dir / "chip.kavro");
    std::vector<float> band(2 * 12);
    // Rows count from 0: this reads rows 4 and 5, 24 samples.
    chip.read_rows(4, 2, band.data(), band.size() * sizeof(float));
    const std::vector<float> values = chip_values(108);
    // Row 4 starts at sample 4 * 12 = 48, well past the NaN at 3.
    EXPECT_EQ(std::memcmp(band.data(), values.data() + 48, band.size() * sizeof(float)), 0);
    EXPECT_EQ(chip.data_offset(), 512);
    EXPECT_EQ(chip.header().columns, 12);
    EXPECT_EQ(chip.sample_type(), SampleType::Float32);
}

TEST(Library, FailuresCarryTheMessageStatusAndCause)
{
    TempDir dir;
    // With the samples starting at byte 512, the cut at 560 leaves 48 of their 64 bytes, 12
    // samples of 16.
    write_file(dir / "short.kavro", chip_file(4, 4, chip_values(16)).bytes().substr(0, 560));
    // Four equal samples leave no range to scale, yet the file itself opens; the failure comes
    // only when levels are made.
    write_file(dir / "flat.kavro", chip_file(2, 2, {3, 3, 3, 3}).bytes());
    // Unqualified, KavroFile is the fixture's type, whose header can be replaced; the library's
    // reader is written kavro::KavroFile.
    KavroFile no_rows = chip_file(2, 2, {1, 2, 3, 4});
    no_rows.header = "ValcrinHeaderLength= 512\nnative_header_length= 0\nNumberOfColumns= 2\n";
    write_file(dir / "header.kavro", no_rows.bytes());
    const kavro::KavroFile flat = kavro::KavroFile::open(dir / "flat.kavro");
    // One byte for each level of a 2 x 2 chip at 8 bits, the right size, so that the flat case
    // fails for its samples and not for its buffer.
    std::vector<std::uint8_t> four(4);
    struct Case {
        std::string what;
        std::function<void()> call;
        std::vector<std::string> cli; // kavro2tiff's switches for the same failure
        ErrorCause cause;
    };
    // The calls capture by reference and run in the loop below, while the folder, the open file
    // and the buffer still exist.
    const std::vector<Case> cases = {
        {"missing",
         [&] { (void)kavro::KavroFile::open(dir / "none.kavro"); },
         {"-i", dir / "none.kavro", "-o", dir / "o.tif"},
         ErrorCause::NotFound},
        {"folder",
         [&] { (void)kavro::KavroFile::open(dir.path().string()); },
         {"-i", dir.path().string(), "-o", dir / "o.tif"},
         ErrorCause::IsDirectory},
        {"short",
         [&] { (void)kavro::KavroFile::open(dir / "short.kavro"); },
         {"-i", dir / "short.kavro", "-o", dir / "o.tif"},
         ErrorCause::Damaged},
        {"header",
         [&] { convert_file(dir / "header.kavro", dir / "o.tif"); },
         {"-i", dir / "header.kavro", "-o", dir / "o.tif"},
         ErrorCause::Damaged},
        {"flat",
         [&] { flat.make_levels({}, four.data(), four.size()); },
         {"-i", dir / "flat.kavro", "-o", dir / "o.tif"},
         ErrorCause::Damaged},
        {"flat converted",
         [&] { convert_file(dir / "flat.kavro", dir / "o.tif"); },
         {"-i", dir / "flat.kavro", "-o", dir / "o.tif"},
         ErrorCause::Damaged},
        {"bits",
         [&] { (void)level_options(false, false, std::nullopt, std::nullopt, 7); },
         {"-i", dir / "flat.kavro", "-o", dir / "o.tif", "--bits", "7"},
         ErrorCause::Usage},
        {"range",
         [&] { (void)level_options(false, false, "nan:1", std::nullopt, 8); },
         {"-i", dir / "flat.kavro", "-o", dir / "o.tif", "--range", "nan:1"},
         ErrorCause::Usage},
    };
    for (const Case& c : cases) {
        const std::optional<Error> error = error_of(c.call);
        // Stops the test, because the error is dereferenced below.
        ASSERT_TRUE(error) << c.what;
        const RunResult run = run_kavro2tiff(c.cli);
        // The converter reports flat data on standard output and leaves standard error empty,
        // hence the choice of stream. The whole text must match, line ends included.
        EXPECT_EQ(error->message(), run.err.empty() ? run.out : run.err) << c.what;
        EXPECT_EQ(error->status(), run.status) << c.what;
        EXPECT_EQ(error->cause(), c.cause) << c.what;
        EXPECT_STREQ(error->what(), error->message().c_str());
    }
    // Every case that names an output names this one, so neither the library nor the converter
    // left a file behind after failing.
    EXPECT_FALSE(std::filesystem::exists(dir / "o.tif"));

    // Calls the converter has no switch for: bands outside the file, buffers of the wrong size,
    // a path with a NUL in it.
    const kavro::KavroFile file = kavro::KavroFile::open(dir / "flat.kavro");
    std::vector<float> two(2);
    // A row of this file is 8 bytes and there are two rows. The largest row count would overflow
    // if multiplied by the row size before being checked. The strings with a NUL are given their
    // lengths, as a plain literal would end at the NUL.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { file.read_rows(1, 2, two.data(), 8); },
             [&] { file.read_rows(-1, 1, two.data(), 8); },
             [&] { file.read_rows(0, std::numeric_limits<std::int64_t>::max(), two.data(), 8); },
             [&] { file.read_rows(0, 1, two.data(), 7); },
             [&] { file.make_levels({}, four.data(), 3); },
             [&] { (void)kavro::KavroFile::open(std::string("a\0b", 3)); },
             [&] { convert_file(dir / "flat.kavro", std::string("o\0.tif", 6)); }}) {
        const std::optional<Error> error = error_of(call);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->cause(), ErrorCause::Usage) << error->message();
        EXPECT_EQ(error->status(), 2);
    }
    // The last row can still be read from the same object after the refusals; the buffer began as
    // zeros, so the threes come from a read.
    file.read_rows(1, 1, two.data(), 8);
    EXPECT_EQ(two, (std::vector<float>{3, 3}));
}

} // namespace
} // namespace kavro::test
