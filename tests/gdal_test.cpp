// The VRTs as GDAL reads them: through its Python bindings, every kind of KAVRO file gives back
// exactly the samples the fixture wrote, the source is found relative or absolute, and gdalinfo
// computes statistics from it. Labelled "gdal" in CTest; skipped where GDAL is not installed.
#include "kavro_fixture.hpp"
#include "run_binary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

// Builds small KAVRO files in memory, converts them with the real binary and compares a one-line
// summary printed by a Python script using GDAL with the same line computed in C++. The fixture
// file supplies both the bytes written to disk and the expected text, so the expectation does not
// depend on the converter. Each test works in its own temporary folder, and the converter must
// succeed before GDAL is asked to open its VRT. The source file has to stay in place while GDAL
// reads, because the VRT only points to it.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Newer GDAL releases open a raw source only in or below the VRT's folder unless told otherwise.
const ProcessOptions any_source{.environment = {"GDAL_VRT_RAWRASTERBAND_ALLOWED_SOURCE=ALL"}};

// What GDAL makes of a VRT: its size, the band's type, the samples as big-endian bytes in hex
// and the metadata, sorted by key.
const std::string gdal_view = R"(
import sys
from osgeo import gdal
gdal.UseExceptions()
dataset = gdal.Open(sys.argv[1])
band = dataset.GetRasterBand(1)
kind = gdal.GetDataTypeName(band.DataType)
samples = band.ReadAsArray().astype('>f4' if kind == 'Float32' else '>u2').tobytes().hex()
metadata = ';'.join('%s=%s' % item for item in sorted(dataset.GetMetadata().items()))
print('%dx%d %s %s %s' % (dataset.RasterXSize, dataset.RasterYSize, kind, samples, metadata))
)";

// Gives two lowercase digits per byte with the high half first, matching Python's bytes.hex(), so
// the texts can be compared directly.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xff would be negative and index outside the digit
        // table without this cast.
        const auto b = static_cast<unsigned char>(c);
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// What GDAL should make of the VRT of `file`.
std::string expected_view(const KavroFile& file, std::int32_t columns, std::int32_t rows,
                          std::int32_t radar_mode)
{
    // Samples are compared as bytes rather than numbers, so a NaN can match itself and -0.0 stays
    // distinct from 0.0. A fixture file fills either the chip or the scene vector, so one of the
    // two loops adds nothing.
    std::string samples;
    for (const float s : file.chip) {
        samples += be_float32(s);
    }
    for (const std::uint16_t s : file.scene) {
        samples += be_uint16(s);
    }
    const auto native = static_cast<std::int32_t>(file.native_header.size());
    // The map sorts by byte value, so the capitalised keys come before "kind" and
    // "native_header_length". The script's sorted() gives the same order. The kind depends on the
    // native header length first: with length 0 the file is a chip whatever its radar mode.
    const std::map<std::string, std::string> metadata = {
        {"ValcrinHeaderLength", std::to_string(file.header_length)},
        {"native_header_length", std::to_string(native)},
        {"NumberOfColumns", std::to_string(columns)},
        {"NumberOfRows", std::to_string(rows)},
        {"RadarMode", std::to_string(radar_mode)},
        {"kind", native == 0       ? "target chip"
                 : radar_mode == 4 ? "fullscene clutter"
                                   : "fullscene target"},
    };
    std::string items;
    for (const auto& [key, value] : metadata) {
        // The separator goes before each item except the first, as Python's join places it.
        items += (items.empty() ? "" : ";") + key + "=" + value;
    }
    return std::to_string(columns) + "x" + std::to_string(rows) + " " +
           (native == 0 ? "Float32 " : "UInt16 ") + hex(samples) + " " + items + "\n";
}

// The header text and the sample vectors come from the same arguments, so the sizes agree. A
// native length of 0 fills the float chip, and a positive one fills the 16-bit scene.
KavroFile make_file(std::int32_t header_length, std::int32_t native, std::int32_t columns,
                    std::int32_t rows, std::int32_t radar_mode)
{
    KavroFile file;
    file.header_length = header_length;
    file.header = header_text(header_length, native, columns, rows, radar_mode);
    file.native_header = std::string(static_cast<std::size_t>(native), '\x7f');
    const std::int32_t count = columns * rows;
    for (std::int32_t k = 0; k < count; ++k) {
        if (native == 0) {
            // Consecutive samples jump about: k = 0 gives -100, and k = 1 gives 919 * 0.37 - 100,
            // about 240.03. Values do not repeat within the first 1000, so a misplaced or swapped
            // sample shows up.
            file.chip.push_back(static_cast<float>(k * 7919 % 1000) * 0.37f - 100.0f);
        } else {
            // The multiplier is odd, so the first 65536 samples are distinct: k = 1 gives 40503
            // and k = 2 gives 81006 - 65536 = 15470. The unsigned factor makes the product
            // unsigned.
            file.scene.push_back(static_cast<std::uint16_t>(k * 40503u % 65536u));
        }
    }
    return file;
}

class GdalTest : public testing::Test {
  protected:
    void SetUp() override
    {
        // A skip raised in SetUp keeps the test body from running, so the tests need no check of
        // their own.
        if (const auto why = why_no_python(true)) {
            GTEST_SKIP() << *why;
        }
    }
};

TEST_F(GdalTest, EveryKindReadsAsTheSamplesWritten)
{
    struct Case {
        const char* name;
        KavroFile file;
        std::int32_t columns, rows, radar_mode;
    };
    KavroFile specials = make_file(512, 0, 3, 2, 1);
    // These replace the generated samples and must remain six, as the header already says 3 by 2.
    // The smallest denormal would be lost if anything flushed tiny values to zero.
    specials.chip = {nan, -inf, inf, -0.0f, std::numeric_limits<float>::denorm_min(), 3.4e38f};
    const std::vector<Case> cases = {
        {"chip with every kind of float", specials, 3, 2, 1},
        {"chip of odd size at an odd offset", make_file(333, 0, 7, 5, 2), 7, 5, 2},
        {"one-sample chip", make_file(257, 0, 1, 1, 0), 1, 1, 0},
        {"target scene, odd offset", make_file(301, 77, 5, 3, 1), 5, 3, 1},
        {"clutter scene, one column", make_file(512, 512, 1, 9, 4), 1, 9, 4},
        {"wide target scene", make_file(400, 3, 257, 2, 7), 257, 2, 7},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "in.kavro", c.file.bytes());
        const RunResult made =
            run_kavro2tiff({"--vrt", "-i", dir / "in.kavro", "-o", dir / "in.vrt"});
        // Stops here on failure, since in.vrt could still be the previous case's output.
        ASSERT_EQ(made.status, 0) << made.err;
        const RunResult view = run_python(gdal_view, {dir / "in.vrt"});
        EXPECT_EQ(view.status, 0) << view.err;
        EXPECT_EQ(view.out, expected_view(c.file, c.columns, c.rows, c.radar_mode));
    }
}

TEST_F(GdalTest, SourcesFoundRelativeAndAbsolute)
{
    TempDir dir;
    const KavroFile file = make_file(512, 256, 4, 3, 1);
    const std::string expected = expected_view(file, 4, 3, 1);
    // The hex escapes end at the dot, which is not a hex digit, so the name holds exactly the two
    // bytes of one UTF-8 letter.
    const std::string awkward = "a&b<c>\"d'e\nf \xc3\xa9.kavro";
    fs::create_directories(dir / "set/sub");
    fs::create_directories(dir / "elsewhere");
    write_file(dir / "set/sub/in.kavro", file.bytes());
    write_file((dir / "set") + "/" + awkward, file.bytes());
    struct Case {
        const char* name;
        std::string input;
        std::string vrt;
        bool relative;
    };
    const std::vector<Case> cases = {
        {"below the VRT", dir / "set/sub/in.kavro", dir / "set/below.vrt", true},
        {"beside, a name with markup, a newline and UTF-8", (dir / "set") + "/" + awkward,
         dir / "set/awkward.vrt", true},
        {"in another folder", dir / "set/sub/in.kavro", dir / "elsewhere/far.vrt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult made = run_kavro2tiff({"--vrt", "-i", c.input, "-o", c.vrt});
        ASSERT_EQ(made.status, 0) << made.err;
        // Relative sources open with GDAL's defaults.
        const RunResult view =
            run_python(gdal_view, {c.vrt}, c.relative ? ProcessOptions{} : any_source);
        EXPECT_EQ(view.status, 0) << view.err;
        EXPECT_EQ(view.out, expected);
    }
    // A folder moved as a whole takes its relative VRTs along; the absolute one still finds the
    // file where it was, and no longer once it has gone.
    fs::rename(dir / "set", dir / "moved");
    // The tool is not run again here, so success shows that these VRTs hold no trace of the old
    // folder name.
    for (const char* vrt : {"moved/below.vrt", "moved/awkward.vrt"}) {
        SCOPED_TRACE(vrt);
        const RunResult view = run_python(gdal_view, {dir / vrt});
        EXPECT_EQ(view.out, expected) << view.err;
    }
    // The script turns on GDAL's exceptions, so the missing source ends it with an error before
    // its only print, leaving the output empty.
    const RunResult gone = run_python(gdal_view, {dir / "elsewhere/far.vrt"}, any_source);
    EXPECT_NE(gone.status, 0);
    EXPECT_EQ(gone.out, "");
}

TEST_F(GdalTest, GdalinfoStatisticsAgreeWithInfo)
{
    TempDir dir;
    write_file(dir / "scene.kavro", make_file(600, 100, 33, 17, 4).bytes());
    ASSERT_EQ(run_kavro2tiff({"--vrt", "-i", dir / "scene.kavro", "-o", dir / "scene.vrt"}).status,
              0);
    const RunResult stats = run_command({"/usr/bin/gdalinfo", "-stats", dir / "scene.vrt"});
    EXPECT_EQ(stats.status, 0) << stats.err;
    EXPECT_NE(stats.out.find("Size is 33, 17\n"), std::string::npos) << stats.out;
    EXPECT_NE(stats.out.find("Type=UInt16"), std::string::npos) << stats.out;
    const RunResult info = run_kavro2tiff({"--info", "-i", dir / "scene.kavro"});
    const auto field = [&](const std::string& name) {
        // Skips the newline before the name, the name itself, and the colon and space after it,
        // hence the 3. The leading newline stops a match in the middle of another line. The name
        // has to be present in the output.
        const std::size_t at = info.out.find("\n" + name + ": ") + name.size() + 3;
        return info.out.substr(at, info.out.find('\n', at) - at);
    };
    for (const auto& [gdal, ours] :
         std::vector<std::pair<std::string, std::string>>{{"STATISTICS_MINIMUM", "minimum"},
                                                          {"STATISTICS_MAXIMUM", "maximum"},
                                                          {"STATISTICS_MEAN", "mean"}}) {
        SCOPED_TRACE(gdal);
        const std::size_t at = stats.out.find(gdal + "=");
        ASSERT_NE(at, std::string::npos) << stats.out;
        // Takes the text between the equals sign and the line's end. For "STATISTICS_MEAN=12.5"
        // the name has 15 characters, so 16 are skipped and 4 remain.
        const std::string value =
            stats.out.substr(at + gdal.size() + 1, stats.out.find('\n', at) - at - gdal.size() - 1);
        // --info prints nine significant digits.
        const double expected = std::stod(field(ours));
        // Rounding to nine digits shifts a value by at most 5 parts in 10^9, half of this
        // tolerance. The scene's first sample is 0, so for the minimum the tolerance is 0 and both
        // must agree exactly.
        EXPECT_NEAR(std::stod(value), expected, std::abs(expected) * 1e-8);
    }
}

TEST_F(GdalTest, BatchVrtsRead)
{
    TempDir dir;
    const std::string in = dir / "in";
    fs::create_directories(in + "/deep/er");
    const KavroFile chip = make_file(512, 0, 6, 5, 2);
    // A native header of a single byte is enough to make this a scene rather than a chip.
    const KavroFile scene = make_file(999, 1, 3, 8, 5);
    write_file(in + "/chip.kavro", chip.bytes());
    write_file(in + "/deep/er/scene.kavro", scene.bytes());
    // The second round writes into the input folder itself, which puts each VRT beside its source.
    for (const std::string& out : {dir / "out", in}) {
        SCOPED_TRACE(out);
        const RunResult r = run_command(batch_command({"--vrt", in, out}));
        ASSERT_EQ(r.status, 0) << r.err;
        // Only VRTs in the separate output folder point outside their own folder and need the
        // wider permission.
        const ProcessOptions options = out == in ? ProcessOptions{} : any_source;
        EXPECT_EQ(run_python(gdal_view, {out + "/chip.vrt"}, options).out,
                  expected_view(chip, 6, 5, 2));
        EXPECT_EQ(run_python(gdal_view, {out + "/deep/er/scene.vrt"}, options).out,
                  expected_view(scene, 3, 8, 5));
    }
}

} // namespace
} // namespace kavro::test
