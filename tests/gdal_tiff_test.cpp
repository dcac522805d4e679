// The outputs as analysis tools read them: GDAL (its Python bindings and gdalinfo) and PIL open
// each TIFF, find the levels the reference gives, and GDAL applies the recorded scale and
// offset to bring every level back to within half a step of the values the map sent to it.
// Skipped where the system's Python has no GDAL, numpy or PIL.
#include "convert/convert.hpp"
#include "kavro_fixture.hpp"
#include "reference_levels.hpp"
#include "run_binary.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace kavro::test {
namespace {

// Converts one chip and one scene under several scalings and checks each TIFF against an
// independently computed reference map. The reference's levels, values and a mask go to disk as
// plain arrays, which a Python script compares with what it reads from the TIFF. The script's
// report must then equal a text assembled here from the same reference. Each case overwrites the
// files of the one before, so a case has to finish its checks before the next starts.
const std::string python = "/usr/bin/python3";
const std::string read_back = std::string(KAVRO_SOURCE_DIR) + "/tests/gdal_read_back.py";

// An empty result means that the readers are there; otherwise the text becomes the skip message.
// The paths are checked first so that the interpreter is run only if it exists.
std::optional<std::string> why_no_readers()
{
    if (!std::filesystem::exists(python) || !std::filesystem::exists("/usr/bin/gdalinfo")) {
        return "no /usr/bin/python3 or gdalinfo";
    }
    const RunResult r = run_command({python, "-c", "import osgeo.gdal, numpy, PIL"});
    if (r.status != 0) {
        return "the system's Python lacks GDAL, numpy or PIL: " + r.err;
    }
    return std::nullopt;
}

// Least significant byte first, whatever the host: on an emulated big-endian host the test runs
// as s390x and the reader as the machine's own Python.
template <typename T> void write_array(const std::string& path, const std::vector<T>& values)
{
    std::string bytes;
    for (const T v : values) {
        std::uint64_t bits = 0;
        if constexpr (std::is_floating_point_v<T>) {
            // Takes the bit pattern of the double, so the shifts below work on floating-point and
            // integer values alike.
            bits = std::bit_cast<std::uint64_t>(static_cast<double>(v));
        } else {
            bits = v;
        }
        // Writes as many bytes as the element type has, lowest first: a 16-bit 300, which is
        // 0x012c, becomes 2c 01.
        for (std::size_t k = 0; k < sizeof(T); ++k) {
            bytes += static_cast<char>(bits >> (8 * k) & 0xffu);
        }
    }
    write_file(path, bytes);
}

std::vector<float> chip_samples(std::size_t n)
{
    Random random(17);
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double u = random.uniform();
        // The exponent spreads the samples over several orders of magnitude: u = 0 gives e^-3,
        // about 0.05, and u = 1 would give e^9, about 8103. Every 53rd sample, starting with the
        // first, is zero, which has no logarithm and so tests the decibel cases. The random number
        // is drawn even then, so the zeros do not shift the values that follow.
        samples[i] = i % 53 == 0 ? 0.0f : static_cast<float>(std::exp(u * 12.0 - 3.0));
    }
    return samples;
}

std::vector<std::uint16_t> scene_samples(std::size_t n)
{
    Random random(19);
    std::vector<std::uint16_t> samples(n);
    for (std::uint16_t& s : samples) {
        // Keeps samples at 39999 or below, so a 16-bit map from the extremes has to stretch them
        // rather than pass them through unchanged.
        s = static_cast<std::uint16_t>(random.next() % 40000);
    }
    return samples;
}

// The switches and the scaling state the same request twice, once for the program and once for the
// reference. They must be changed together, or the comparison fails.
struct Case {
    const char* name;
    bool chip;
    std::vector<std::string> switches;
    Scaling scaling;
    const char* range_from; // "none": the format's own conversion, which records nothing
};

Scaling scaling_of(bool sixteen_bits, bool db, std::optional<ValueRange> range = std::nullopt,
                   std::optional<ClipPercentiles> clip = std::nullopt)
{
    Scaling s;
    s.sixteen_bits = sixteen_bits;
    s.db = db;
    s.range = range;
    s.clip = clip;
    return s;
}

TEST(ReadByGdalAndPil, LevelsScaleAndOffset)
{
    if (const std::optional<std::string> why = why_no_readers()) {
        GTEST_SKIP() << *why;
    }
    // The percentiles are counted in billionths of a percent, so these two numbers match the
    // switch "1:99".
    const ClipPercentiles clip{1'000'000'000u, 99'000'000'000u};
    // With neither a range nor a clip, the 16-bit cases expect "extremes" as the origin of the
    // range. The two plain 8-bit cases expect nothing to be recorded.
    const std::vector<Case> cases = {
        {"chip, plain", true, {}, scaling_of(false, false), "none"},
        {"chip, 16 bits", true, {"--bits", "16"}, scaling_of(true, false), "extremes"},
        {"chip, 16 bits, decibels",
         true,
         {"--bits", "16", "--db"},
         scaling_of(true, true),
         "extremes"},
        {"chip, 16 bits, range",
         true,
         {"--bits", "16", "--range", "1:500"},
         scaling_of(true, false, ValueRange{1, 500}),
         "range"},
        {"chip, 8 bits, decibels, clip",
         true,
         {"--db", "--clip", "1:99"},
         scaling_of(false, true, std::nullopt, clip),
         "clip"},
        {"scene, plain", false, {}, scaling_of(false, false), "none"},
        {"scene, 16 bits", false, {"--bits", "16"}, scaling_of(true, false), "extremes"},
        {"scene, 16 bits, clip",
         false,
         {"--bits", "16", "--clip", "1:99"},
         scaling_of(true, false, std::nullopt, clip),
         "clip"},
        {"scene, 8 bits, decibels in a range",
         false,
         {"--db", "--range", "40:90"},
         scaling_of(false, true, ValueRange{40, 90}),
         "range"},
    };
    // Odd sizes: rows of an odd number of bytes in 8 bits.
    const std::int32_t columns = 61;
    const std::int32_t rows = 37;
    // 61 * 37 gives 2257 samples, shared by both files.
    const auto count = static_cast<std::size_t>(columns * rows);
    const std::vector<float> chip = chip_samples(count);
    const std::vector<std::uint16_t> scene = scene_samples(count);
    TempDir dir;
    write_file(dir / "chip.kavro", chip_file(columns, rows, chip).bytes());
    write_file(dir / "scene.kavro", scene_file(columns, rows, 4, scene).bytes());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<ReferenceMap> reference =
            c.chip ? reference_map(chip, c.scaling) : reference_map(scene, c.scaling);
        // The reference is dereferenced from here on, so a case without one must stop the test.
        ASSERT_TRUE(reference.has_value());
        std::vector<std::string> args{"-i", dir / (c.chip ? "chip.kavro" : "scene.kavro"), "-o",
                                      dir / "out.tif"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        const RunResult converted = run_kavro2tiff(args);
        ASSERT_EQ(converted.status, 0) << converted.err;

        std::vector<std::uint8_t> part;
        // Marks the values that the scale and offset can be expected to restore. A value outside
        // the mapped range cannot be recovered from its level: with the range 1:500 a sample of
        // 600 gets 0, as does any sample that takes no part in the map.
        for (std::size_t i = 0; i < count; ++i) {
            const double v = reference->values[i];
            part.push_back(reference->taking_part[i] && v >= reference->minimum &&
                                   v <= reference->maximum
                               ? 1
                               : 0);
        }
        write_array(dir / "levels", reference->levels);
        write_array(dir / "values", reference->values);
        write_array(dir / "part", part);
        const RunResult r =
            run_command({python, read_back, dir / "out.tif", dir / "levels", dir / "values",
                         dir / "part", c.scaling.sixteen_bits ? "16" : "8"});
        ASSERT_EQ(r.status, 0) << r.err;

        // Building a string compares the text; comparing the two char pointers would not.
        const bool recorded = std::string(c.range_from) != "none";
        // The scale is the width of the range divided by the top level. For 1:500 in 16 bits that
        // is 499 / 65535, about 0.007614, with offset 1, so level 65535 leads back to 500.
        const double top = c.scaling.sixteen_bits ? 65535.0 : 255.0;
        // With 17 significant digits a double survives the trip through text, and its longest
        // form, 24 characters, fits easily.
        char scale[40];
        char offset[40];
        (void)std::snprintf(
            scale, sizeof scale, "%.17g",
            (static_cast<double>(reference->maximum) - static_cast<double>(reference->minimum)) /
                top);
        (void)std::snprintf(offset, sizeof offset, "%.17g",
                            static_cast<double>(reference->minimum));
        std::size_t within = 0;
        for (const std::uint8_t p : part) {
            within += p;
        }
        // The whole report is compared, so the order and wording here must follow the script's
        // output exactly. Where nothing is recorded, the mapping fields read "none" and the last
        // line is absent.
        const std::string expected =
            "size " + std::to_string(columns) + " " + std::to_string(rows) + "\n" + "type " +
            (c.scaling.sixteen_bits ? "UInt16" : "Byte") + "\ngdal levels same\npil levels same\n" +
            "scale " + (recorded ? scale : "none") + "\noffset " + (recorded ? offset : "none") +
            "\nunit " + (c.scaling.db ? "dB" : "none") + "\nKAVRO_MAPPING " +
            (recorded ? (c.scaling.db ? "decibels" : "linear") : "none") + "\nKAVRO_MIN " +
            (recorded ? shown_value(reference->minimum) : "none") + "\nKAVRO_MAX " +
            (recorded ? shown_value(reference->maximum) : "none") + "\nKAVRO_RANGE_FROM " +
            c.range_from + "\nKAVRO_TOP_LEVEL " +
            (recorded ? (c.scaling.sixteen_bits ? "65535" : "255") : "none") +
            "\nNumberOfColumns " + (recorded ? std::to_string(columns) : "none") + "\nRadarMode " +
            (recorded ? (c.chip ? "2" : "4") : "none") + "\n" +
            (recorded ? "unscaled within half a step of " + std::to_string(within) + " values\n"
                      : "");
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
        if (recorded) {
            // Guards against a hollow pass: more than 564 of the 2257 values must really have been
            // compared.
            EXPECT_GT(within, count / 4);
        }

        // gdalinfo lists the mapping among the dataset's metadata and the band's scale.
        const RunResult info = run_command({"/usr/bin/gdalinfo", dir / "out.tif"});
        ASSERT_EQ(info.status, 0) << info.err;
        // Comparing with the flag checks both directions: the entry must be present when a mapping
        // is recorded and absent when not.
        EXPECT_EQ(info.out.find("  KAVRO_RANGE_FROM=") != std::string::npos, recorded) << info.out;
        EXPECT_EQ(info.out.find("Offset: ") != std::string::npos, recorded) << info.out;
    }
}

} // namespace
} // namespace kavro::test
