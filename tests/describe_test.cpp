// Describing a file instead of converting it: the VRT of its raw samples (kavro2tiff --vrt and
// kavro2tiff-batch --vrt) and the --info fields as JSON (--info --json in both programs). The
// VRTs are checked here as text; GDAL reads them in gdal_test.cpp. The JSON is read back by
// Python's own json module.
#include "base/fail.hpp"
#include "e2e_expect.hpp"
#include "file_checks.hpp"
#include "kavro_fixture.hpp"
#include "output/output.hpp"
#include "pipeline/describe.hpp"
#include "run_binary.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

// Runs kavro2tiff and kavro2tiff-batch with --vrt and with --info --json, and calls json_string
// and info_json directly for single byte patterns. VRTs are compared as text, whole or by the line
// naming their source, which source_line cuts out and relative_source or absolute_source predict.
// JSON goes through expect_json_of_info, which sets it against the plain --info text of the same
// file, so the two forms cannot drift apart. The batch tests also use the single program's output
// as an expected value.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

RunResult run_batch(const std::vector<std::string>& arguments)
{
    return run_command(batch_command(arguments));
}

// The line of the VRT that names its source, without its indentation.
std::string source_line(const std::string& vrt)
{
    // A file without the tag gives (none), so the comparison fails with a readable text; substr
    // would throw if it were handed npos.
    const std::string text = read_file(vrt);
    const std::size_t at = text.find("<SourceFilename");
    return at == std::string::npos ? "(none)" : text.substr(at, text.find('\n', at) - at);
}

std::string relative_source(const std::string& name)
{
    return "<SourceFilename relativeToVRT=\"1\">" + name + "</SourceFilename>";
}

std::string absolute_source(const std::string& path)
{
    return "<SourceFilename relativeToVRT=\"0\">" + path + "</SourceFilename>";
}

// Resolves the links in a path that must exist. The program names absolute sources by their
// resolved folder, and the temporary folder may itself lie behind a link, so the unresolved path
// could differ from what the VRT holds.
std::string real(const std::string& path)
{
    return fs::canonical(path).string();
}

TEST(Vrt, DescribesTheSamplesWhereTheyLie)
{
    TempDir dir;
    write_file(dir / "chip.kavro", chip_file(3, 2, {1, 2, 3, 4, 5, 6}).bytes());
    KavroFile scene = scene_file(5, 1, 4, {1, 2, 3, 4, 5});
    scene.header_length = 301; // odd sizes and offsets: the samples start at 301 + 256
    scene.header = header_text(301, 256, 5, 1, 4);
    write_file(dir / "scene.kavro", scene.bytes());

    const RunResult chip = run_kavro2tiff({"--vrt", "-i", dir / "chip.kavro", "-o", dir / "c.vrt"});
    EXPECT_EQ(chip.status, 0) << chip.err;
    EXPECT_EQ(chip.out, "");
    EXPECT_EQ(chip.err, "");
    // LineOffset is the width times the sample size, 3 x 4 = 12, and ImageOffset is the sum of the
    // two header lengths, 512 + 0. The whole text is compared here, so a changed element or
    // indentation shows.
    EXPECT_EQ(read_file(dir / "c.vrt"),
              "<VRTDataset rasterXSize=\"3\" rasterYSize=\"2\">\n"
              "  <Metadata>\n"
              "    <MDI key=\"ValcrinHeaderLength\">512</MDI>\n"
              "    <MDI key=\"native_header_length\">0</MDI>\n"
              "    <MDI key=\"NumberOfColumns\">3</MDI>\n"
              "    <MDI key=\"NumberOfRows\">2</MDI>\n"
              "    <MDI key=\"RadarMode\">2</MDI>\n"
              "    <MDI key=\"kind\">target chip</MDI>\n"
              "  </Metadata>\n"
              "  <VRTRasterBand dataType=\"Float32\" band=\"1\" subClass=\"VRTRawRasterBand\">\n"
              "    <SourceFilename relativeToVRT=\"1\">chip.kavro</SourceFilename>\n"
              "    <ImageOffset>512</ImageOffset>\n"
              "    <PixelOffset>4</PixelOffset>\n"
              "    <LineOffset>12</LineOffset>\n"
              "    <ByteOrder>MSB</ByteOrder>\n"
              "  </VRTRasterBand>\n"
              "</VRTDataset>\n");

    const RunResult r = run_kavro2tiff({"--vrt", "-i", dir / "scene.kavro", "-o", dir / "s.vrt"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(dir / "s.vrt");
    // A scene's samples are two bytes wide, so PixelOffset is 2 and LineOffset is 5 x 2 = 10,
    // while ImageOffset is 301 + 256 = 557.
    for (const char* part :
         {"<VRTDataset rasterXSize=\"5\" rasterYSize=\"1\">\n",
          "<MDI key=\"native_header_length\">256</MDI>", "<MDI key=\"RadarMode\">4</MDI>",
          "<MDI key=\"kind\">fullscene clutter</MDI>",
          "<VRTRasterBand dataType=\"UInt16\" band=\"1\" subClass=\"VRTRawRasterBand\">",
          "<ImageOffset>557</ImageOffset>", "<PixelOffset>2</PixelOffset>",
          "<LineOffset>10</LineOffset>"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
}

TEST(Vrt, MalformedUseIsAUsageError)
{
    TempDir dir;
    const std::string in = dir / "in.kavro";
    const std::string out = dir / "out.vrt";
    write_file(in, chip_file(2, 2, {1, 2, 3, 4}).bytes());
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    // --vrt refuses the scaling switches instead of ignoring them, whether they stand before or
    // after it. In the last row --json and --vrt are both given without --info, and the complaint
    // about --json is the one reported. The input is valid throughout, so only the arguments can
    // be the cause.
    const std::vector<Case> cases = {
        {{"--vrt", "-i", in, "-o", out, "-e"},
         "Error: -e does not apply to --vrt, which converts nothing!\n"},
        {{"--db", "--vrt", "-i", in, "-o", out},
         "Error: --db does not apply to --vrt, which converts nothing!\n"},
        {{"--vrt", "--range", "0:1", "-i", in, "-o", out},
         "Error: --range does not apply to --vrt, which converts nothing!\n"},
        {{"--vrt", "--clip=2:98", "-i", in, "-o", out},
         "Error: --clip does not apply to --vrt, which converts nothing!\n"},
        {{"--vrt", "--info", "-i", in, "-o", out},
         "Error: --info does not apply to --vrt, which converts nothing!\n"},
        {{"--vrt", "-i", in},
         "Error: --vrt needs the KAVRO file after -i and the VRT file after -o!\n"},
        {{"--vrt", "-o", out},
         "Error: --vrt needs the KAVRO file after -i and the VRT file after -o!\n"},
        {{"--json", "-i", in, "-o", out}, "Error: --json goes with --info only!\n"},
        {{"--json", "--vrt", "-i", in, "-o", out}, "Error: --json goes with --info only!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const RunResult r = run_kavro2tiff(c.arguments);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(out));
    }
}

// A file that cannot be converted cannot be described either, with the very same message.
TEST(Vrt, BadInputFailsAsAConversionWould)
{
    TempDir dir;
    KavroFile no_rows = chip_file(2, 2, {1, 2, 3, 4});
    no_rows.header = "ValcrinHeaderLength= 512\nnative_header_length= 0\nNumberOfColumns= 2\n";
    KavroFile negative = chip_file(2, 2, {1, 2, 3, 4});
    negative.header = header_text(512, 0, -2, 2, 1);
    struct Case {
        const char* name;
        std::string bytes; // none: the file does not exist
        bool exists = true;
    };
    // The 3 x 3 chip needs nine samples and has three; the 4 x 4 scene needs sixteen and has two.
    // The first and last rows both have no bytes, and exists tells them apart: only the last one's
    // file is created.
    const std::vector<Case> cases = {
        {"missing", "", false},
        {"short data", chip_file(3, 3, {1, 2, 3}).bytes()},
        {"short scene", scene_file(4, 4, 1, {1, 2}).bytes()},
        {"no rows", no_rows.bytes()},
        {"negative width", negative.bytes()},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir / c.name;
        if (c.exists) {
            write_file(in, c.bytes);
        }
        // Both runs get the same input path, because a message may quote it. The conversion
        // supplies the expected value, and checking that its status is 1 keeps the test from
        // passing when both runs succeed.
        const RunResult converted = run_kavro2tiff({"-i", in, "-o", dir / "out.tif"});
        const RunResult described = run_kavro2tiff({"--vrt", "-i", in, "-o", dir / "out.vrt"});
        EXPECT_EQ(converted.status, 1);
        EXPECT_EQ(described.status, converted.status);
        EXPECT_EQ(described.out, converted.out);
        EXPECT_EQ(described.err, converted.err);
        EXPECT_FALSE(fs::exists(dir / "out.vrt"));
    }
}

TEST(Vrt, RefusesWhatItCannotWriteAndLeavesNothing)
{
    TempDir dir;
    const std::string bytes = chip_file(2, 1, {1, 2}).bytes();
    const std::string in = dir / "in.kavro";
    write_file(in, bytes);

    // Writing onto the input would destroy the samples that the VRT is to point at. The refusal
    // must come before the file is touched, hence the check of its bytes.
    const RunResult self = run_kavro2tiff({"--vrt", "-i", in, "-o", in});
    EXPECT_EQ(self.status, 1);
    EXPECT_EQ(self.err, "Error: output file [" + in + "] is the input file [" + in + "]!\n");
    EXPECT_EQ(read_file(in), bytes);

    // An XML file has room for neither other control characters nor bytes that are not UTF-8.
    for (const std::string name : {"bad\xff.kavro", "bell\x07.kavro", "cut\xe2\x82.kavro"}) {
        SCOPED_TRACE(name);
        write_file(dir / name, bytes);
        const RunResult r = run_kavro2tiff({"--vrt", "-i", dir / name, "-o", dir / "x.vrt"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The message quotes the bare name and not the full path, since that is what would go into
        // the VRT: input and VRT share a folder, so the source is named relative to it.
        EXPECT_EQ(r.err, "Error: the path [" + name + "] cannot be written into the VRT file [" +
                             (dir / "x.vrt") + "]: it is not UTF-8 or holds control characters!\n");
        EXPECT_FALSE(fs::exists(dir / "x.vrt"));
    }

    const RunResult missing = run_kavro2tiff({"--vrt", "-i", in, "-o", dir / "no/x.vrt"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "Error: unable to open VRT file [" + (dir / "no/x.vrt") + "] for writing!\n");

    // A VRT that cannot be written whole (here past the file-size limit) leaves the old one as
    // it was, and no temporary file.
    write_file(dir / "x.vrt", "old");
    const RunResult cut =
        run_kavro2tiff({"--vrt", "-i", in, "-o", dir / "x.vrt"}, {.file_size_limit = 100});
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.err, "Error: unable to write VRT file [" + (dir / "x.vrt") + "]!\n");
    EXPECT_EQ(read_file(dir / "x.vrt"), "old");
    // The exact listing shows that no temporary file is left, and also that the run before did not
    // create the folder called no.
    EXPECT_EQ(entries(dir.path()),
              (std::vector<std::string>{"bad\xff.kavro", "bell\x07.kavro", "cut\xe2\x82.kavro",
                                        "in.kavro", "x.vrt"}));

    // A VRT that is there is replaced whole.
    write_file(dir / "x.vrt", std::string(5000, 'o'));
    const RunResult replaced = run_kavro2tiff({"--vrt", "-i", in, "-o", dir / "x.vrt"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_TRUE(read_file(dir / "x.vrt").starts_with("<VRTDataset rasterXSize=\"2\""));
    // The old content was 5000 bytes, more than this VRT needs, so a remainder of it would show up
    // behind the closing tag.
    EXPECT_TRUE(read_file(dir / "x.vrt").ends_with("</VRTDataset>\n"));
}

TEST(Vrt, HeaderCopyAndVerboseLines)
{
    TempDir dir;
    const KavroFile file = scene_file(2, 2, 7, {1, 2, 3, 4});
    const std::string in = dir / "in.kavro";
    write_file(in, file.bytes());
    const RunResult r = run_kavro2tiff({"--vrt", "-h", "-v", "-i", in, "-o", dir / "in.vrt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // With --vrt the verbose output begins with the determining line; the started line of a
    // conversion is absent. The header copy is reported before the VRT.
    EXPECT_EQ(r.out, determining + "==> KAVRO fullscene target image detected...\n" +
                         "Valcrin header written to [" + in + ".hdr]...\n" +
                         "VRT file written to [" + (dir / "in.vrt") + "]...\n");
    EXPECT_EQ(read_file(in + ".hdr"), file.bytes().substr(0, 512));
    EXPECT_EQ(source_line(dir / "in.vrt"), relative_source("in.kavro"));
}

// The source is named relative to the VRT only when it lies in the VRT's folder or below it, as
// the folders really are (links resolved); anything else is named by its absolute path.
TEST(Vrt, SourceRelativeOnlyInOrBelowTheVrtFolder)
{
    TempDir dir;
    const std::string bytes = chip_file(1, 1, {1}).bytes();
    // The name ab begins like a, so comparing paths as plain strings would take ab/in.kavro for a
    // file inside a. The folders have to be compared part by part.
    for (const char* folder : {"a", "a/sub", "ab", "b"}) {
        fs::create_directories(dir / folder);
    }
    write_file(dir / "a/in.kavro", bytes);
    write_file(dir / "a/sub/in.kavro", bytes);
    write_file(dir / "ab/in.kavro", bytes);
    fs::create_directory_symlink(dir / "a", dir / "link");
    write_file(dir / "b/real.vrt", "");
    // A link's target is taken relative to the folder that holds the link, not to the working
    // directory.
    fs::create_symlink("b/real.vrt", dir / "to_b.vrt");
    const std::string a = real(dir / "a");
    struct Case {
        const char* name;
        std::string input;
        std::string output;
        std::string written; // where the VRT lands
        std::string source;
        std::string working_directory = "";
    };
    // In the first row with relative paths the run starts in a, so the input is a/in.kavro and
    // ../b/x.vrt lies in b. The input is not below b and is named absolutely, although both
    // arguments were relative. In the second, x.vrt lands in a and the source stays sub/in.kavro.
    const std::vector<Case> cases = {
        {"beside", dir / "a/in.kavro", dir / "a/x.vrt", dir / "a/x.vrt",
         relative_source("in.kavro")},
        {"below", dir / "a/sub/in.kavro", dir / "a/x.vrt", dir / "a/x.vrt",
         relative_source("sub/in.kavro")},
        {"above", dir / "a/in.kavro", dir / "a/sub/x.vrt", dir / "a/sub/x.vrt",
         absolute_source(a + "/in.kavro")},
        {"a folder whose name starts alike", dir / "ab/in.kavro", dir / "a/x.vrt", dir / "a/x.vrt",
         absolute_source(real(dir / "ab") + "/in.kavro")},
        {"through a folder link", dir / "link/sub/in.kavro", dir / "a/x.vrt", dir / "a/x.vrt",
         relative_source("sub/in.kavro")},
        {"relative paths", "in.kavro", "../b/x.vrt", dir / "b/x.vrt",
         absolute_source(a + "/in.kavro"), dir / "a"},
        {"relative paths, same folder", "sub/in.kavro", "x.vrt", dir / "a/x.vrt",
         relative_source("sub/in.kavro"), dir / "a"},
        // The output registry writes past a link at the VRT's name, so its folder is b.
        {"a link at the VRT's name", dir / "b/../a/in.kavro", dir / "to_b.vrt", dir / "b/real.vrt",
         absolute_source(a + "/in.kavro")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run_kavro2tiff({"--vrt", "-i", c.input, "-o", c.output},
                                           {.working_directory = c.working_directory});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(source_line(c.written), c.source);
        // Several rows write a/x.vrt, and removing it makes sure that the next row reads its own
        // result.
        fs::remove(c.written);
    }
    // The VRT must replace the file that the link points to, not the link. The loop has just
    // removed that file, but is_symlink does not follow the link and still finds it.
    EXPECT_TRUE(fs::is_symlink(dir / "to_b.vrt"));
}

TEST(Vrt, MarkupInTheSourceNameIsEscaped)
{
    TempDir dir;
    // Besides the five characters with named XML escapes, the name holds a tab, a line feed and a
    // carriage return. These are expected as numeric references: a parser turns a raw carriage
    // return into a line feed, and the name would no longer match. The escaped line feed also
    // keeps the element on one line, as source_line needs.
    const std::string name = "a&b<c>\"d'e\tf\ng\rh.kavro";
    write_file(dir / name, chip_file(1, 1, {1}).bytes());
    const RunResult r = run_kavro2tiff({"--vrt", "-i", dir / name, "-o", dir / "x.vrt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(source_line(dir / "x.vrt"),
              relative_source("a&amp;b&lt;c&gt;&quot;d&apos;e&#9;f&#10;g&#13;h.kavro"));
}

// Reads the JSON that `json_file` holds with Python's json module (its bytes decoded as strict
// UTF-8) and checks it against the --info text in `info_file`: the same fields in the same
// order, each number the very decimal text --info prints, "none" and "unknown" as null, other
// texts as strings; and "path" first, whose bytes (os.fsencode) are argv[3]'s.
const std::string json_check = R"(
import json, os, sys
data = open(sys.argv[1], 'rb').read()
assert data.endswith(b'\n') and data.count(b'\n') == 1, 'not one line: %r' % data
text = data.decode('utf-8')
typed = json.loads(text)
exact = json.loads(text, parse_float=str, parse_int=str)
info = [line.split(': ', 1) for line in open(sys.argv[2], encoding='utf-8').read().splitlines()]
assert list(typed) == ['path'] + [name for name, _ in info], list(typed)
assert os.fsencode(typed['path']) == os.fsencode(sys.argv[3]), ascii(typed['path'])
for name, value in info:
    if value in ('none', 'unknown'):
        assert typed[name] is None, (name, typed[name])
    elif isinstance(typed[name], str):
        assert typed[name] == value and name == 'kind', (name, typed[name])
    else:
        assert exact[name] == value, (name, exact[name], value)
print('same')
)";

// The two texts go to Python as files and the path as an argument. The script prints same only
// after its last assertion, so a failed one leaves standard output empty and its message in
// check.err, which is shown together with the JSON.
void expect_json_of_info(const std::string& json, const std::string& info, const std::string& path)
{
    TempDir dir;
    write_file(dir / "json", json);
    write_file(dir / "info", info);
    const RunResult check = run_python(json_check, {dir / "json", dir / "info", path});
    EXPECT_EQ(check.out, "same\n") << check.err << json;
}

TEST(InfoJson, TheInfoFieldsAsOneObject)
{
    // Without Python the test is skipped, not failed. GTEST_SKIP returns from the function it
    // stands in, so it has to be in the test body and not in a helper.
    if (const auto why = why_no_python()) {
        GTEST_SKIP() << *why;
    }
    TempDir dir;
    const std::string in = dir / "chip.kavro";
    write_file(in, chip_file(2, 2, {-0.5f, 1.5f, nan, inf}).bytes());
    const RunResult r = run_kavro2tiff({"--info", "--json", "-i", in});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The statistics cover the finite samples only: -0.5 and 1.5 give a mean of 0.5, while the NaN
    // and the infinity are counted in non_finite. The file size is 512 + 4 x 4 = 528. The object
    // is spelled out in full because a JSON reader would not notice a change in spacing.
    EXPECT_EQ(r.out, "{\"path\": \"" + in +
                         "\", \"ValcrinHeaderLength\": 512, \"native_header_length\": 0, "
                         "\"NumberOfColumns\": 2, \"NumberOfRows\": 2, \"RadarMode\": 2, "
                         "\"kind\": \"target chip\", \"data_offset\": 512, \"samples\": 4, "
                         "\"file_size\": 528, \"minimum\": -0.5, \"maximum\": 1.5, \"mean\": 0.5, "
                         "\"non_finite\": 2, \"unmapped\": 3}\n");

    struct Case {
        const char* name;
        KavroFile file;
    };
    const std::vector<Case> cases = {
        {"only non-finite: no statistics", chip_file(1, 2, {nan, -inf})},
        {"exponents", chip_file(3, 1, {3e30f, -1.25e-20f, 7})},
        {"clutter scene", scene_file(3, 1, 4, {7, 1, 65535})},
        {"target scene", scene_file(1, 1, 9, {0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "in", c.file.bytes());
        const RunResult json = run_kavro2tiff({"--info", "--json", "-i", dir / "in"});
        const RunResult info = run_kavro2tiff({"--info", "-i", dir / "in"});
        EXPECT_EQ(json.status, 0);
        EXPECT_EQ(json.err, "");
        expect_json_of_info(json.out, info.out, dir / "in");
    }

    // A file that cannot be described fails as --info does.
    write_file(dir / "short", chip_file(2, 2, {1}).bytes());
    // The header asks for 2 x 2 samples and the file has one. Standard output must stay empty, so
    // that a reader does not get part of an object.
    const RunResult bad = run_kavro2tiff({"--info", "--json", "-i", dir / "short"});
    const RunResult text = run_kavro2tiff({"--info", "-i", dir / "short"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, text.err);
}

TEST(InfoJson, AwkwardPathsComeBackWhole)
{
    if (const auto why = why_no_python()) {
        GTEST_SKIP() << *why;
    }
    TempDir dir;
    const std::string bytes = scene_file(2, 1, 1, {3, 4}).bytes();
    // The name with a tab is split into two literals because a hex escape takes in all the hex
    // digits that follow it: in \x07del the d and e would become part of the escape. Names that
    // are not UTF-8 must come back byte for byte, which the script checks with os.fsencode.
    for (const std::string name :
         {"new\nline", "quote\"and\\backslash",
          "tab\tbell\x07"
          "del\x7f",
          "not utf-8 \xff\xfe", "overlong \xc0\xaf and surrogate \xed\xa0\x80", "cut \xe2\x82",
          "\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\xa1"}) {
        SCOPED_TRACE(name);
        const std::string in = dir / name;
        write_file(in, bytes);
        const RunResult json = run_kavro2tiff({"--info", "--json", "-i", in});
        const RunResult info = run_kavro2tiff({"--info", "-i", in});
        EXPECT_EQ(json.status, 0) << json.err;
        expect_json_of_info(json.out, info.out, in);
        fs::remove(in);
    }
}

TEST(InfoJson, EveryByteOfAStringIsEscapedOrValidUtf8)
{
    struct Case {
        std::string bytes;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"plain", "\"plain\""},
        {"\"\\/", "\"\\\"\\\\/\""},
        {std::string("\b\f\n\r\t\x01\x1f\x7f", 8), "\"\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f\""},
        {std::string("nul\0end", 7), "\"nul\\u0000end\""},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xa1\xf4\x8f\xbf\xbf",
         "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xa1\xf4\x8f\xbf\xbf\""},
        {"\x80\xbf", "\"\\udc80\\udcbf\""},                       // stray continuation bytes
        {"\xc0\xaf\xc1\xbf", "\"\\udcc0\\udcaf\\udcc1\\udcbf\""}, // overlong two-byte forms
        {"\xe0\x9f\xbf", "\"\\udce0\\udc9f\\udcbf\""},            // overlong three-byte form
        {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},            // an encoded surrogate
        {"\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""}, // past U+10FFFF
        {"\xf5\x80", "\"\\udcf5\\udc80\""},
        {"\xe2\x82", "\"\\udce2\\udc82\""},   // cut short at the end
        {"\xe2\x82x", "\"\\udce2\\udc82x\""}, // cut short by another character
        {"\xff", "\"\\udcff\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(json_string(c.bytes), c.json);
    }

    // Values: the exact text when it is a JSON number, null for no value, else a string.
    const std::vector<InfoField> fields = {
        {"a", "1e+10"}, {"b", "-0"},   {"c", "0.25"},    {"d", "nan"},
        {"e", "-inf"},  {"f", "01"},   {"g", "1."},      {"h", ".5"},
        {"i", "+1"},    {"j", "none"}, {"k", "unknown"}, {"l", "1e"},
        {"m", "-"},     {"n", ""},     {"o", "2E-3"},    {"p", "target chip"},
    };
    // A number is copied letter for letter, so -0 and 2E-3 keep their form. The texts 01, 1., .5
    // and +1 are not numbers in JSON, and nan and -inf have no JSON form, so they become strings.
    // An empty value becomes an empty string, not null.
    EXPECT_EQ(info_json("p", fields),
              "{\"path\": \"p\", \"a\": 1e+10, \"b\": -0, \"c\": 0.25, \"d\": \"nan\", "
              "\"e\": \"-inf\", \"f\": \"01\", \"g\": \"1.\", \"h\": \".5\", \"i\": \"+1\", "
              "\"j\": null, \"k\": null, \"l\": \"1e\", \"m\": \"-\", \"n\": \"\", \"o\": 2E-3, "
              "\"p\": \"target chip\"}\n");
}

TEST(BatchInfoJson, OneObjectALineAndFailuresAsTheTableHasThem)
{
    if (const auto why = why_no_python()) {
        GTEST_SKIP() << *why;
    }
    TempDir dir;
    const std::string in = dir / "in";
    fs::create_directories(in + "/sub");
    write_file(in + "/a.kavro", chip_file(2, 1, {1, 2}).bytes());
    // The name holds a line feed and a byte that is not UTF-8. Both are escaped in the JSON, so
    // the object still takes one line.
    write_file(in + "/sub/b\n\xff.kavro", scene_file(1, 2, 4, {5, 6}).bytes());
    write_file(in + "/broken.kavro", "no header");
    const RunResult r = run_batch({"--info", "--json", "-j", "2", in});
    const RunResult table = run_batch({"--info", "-j", "2", in});
    EXPECT_EQ(r.status, 1);
    std::string expected;
    // The batch output must come in path order although two jobs run at once, and each line must
    // equal the single program's output for that file. The broken file adds nothing to standard
    // output.
    for (const std::string file : {"a.kavro", "sub/b\n\xff.kavro"}) {
        SCOPED_TRACE(file);
        const std::string path = in + "/" + file;
        const RunResult single = run_kavro2tiff({"--info", "--json", "-i", path});
        expected += single.out;
        expect_json_of_info(single.out, run_kavro2tiff({"--info", "-i", path}).out, path);
    }
    EXPECT_EQ(r.out, expected);
    // Standard error as with the table: the summary and the failure, the time aside.
    const auto timeless = [](const std::string& err) {
        // Cuts out the elapsed time, from the last comma before the unit s up to that unit: 1
        // failed, 0.1 s becomes 1 failed s. The time differs between runs, while the rest must be
        // equal.
        const std::size_t s = err.find(" s\n");
        return err.substr(0, err.rfind(", ", s)) + err.substr(s);
    };
    EXPECT_EQ(timeless(r.err), timeless(table.err));
    EXPECT_NE(r.err.find(in + "/broken.kavro: Can not determine Valcrin header length!\n"),
              std::string::npos)
        << r.err;
}

// A tree of two describable files and one broken one.
void write_vrt_tree(const std::string& in)
{
    fs::create_directories(in + "/sub");
    write_file(in + "/a.kavro", chip_file(2, 1, {1, 2}).bytes());
    write_file(in + "/sub/b.kavro", scene_file(1, 2, 4, {5, 6}).bytes());
    write_file(in + "/broken.kavro", "no header");
}

TEST(BatchVrt, OneVrtPerFileInsteadOfItsTiff)
{
    TempDir dir;
    const std::string in = dir / "in";
    const std::string out = dir / "out";
    write_vrt_tree(in);
    const RunResult r =
        run_batch({"--vrt", "-h", "-j", "2", "--report", dir / "report.tsv", in, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The failure as it happens, the summary last.
    const std::string failure = in + "/broken.kavro: Can not determine Valcrin header length!\n";
    EXPECT_TRUE(r.err.starts_with(failure + "kavro2tiff-batch: 2 described, 0 skipped, 1 failed, "))
        << r.err;
    // The first newline after the failure line must be the last character, which leaves room for
    // the summary line and nothing else.
    EXPECT_EQ(r.err.find('\n', failure.size()), r.err.size() - 1) << r.err;
    // The report has a line for each input, in path order: input, output, state and message,
    // separated by tabs. The state reads converted for a VRT too. The message's own newline is
    // written as a backslash and an n, so it cannot break the line.
    EXPECT_EQ(read_file(dir / "report.tsv"),
              in + "/a.kavro\t" + out + "/a.vrt\tconverted\t\n" + in + "/broken.kavro\t" + out +
                  "/broken.vrt\tfailed\tCan not determine Valcrin header length!\\n\n" + in +
                  "/sub/b.kavro\t" + out + "/sub/b.vrt\tconverted\t\n");
    // Each VRT is the one kavro2tiff writes for the file, which here names it absolutely.
    for (const std::string file : {"a", "sub/b"}) {
        SCOPED_TRACE(file);
        fs::create_directories(dir / "other");
        // This folder lies outside the input tree, as out does, so both programs name the source
        // by its absolute path and the texts can be equal.
        const std::string single = dir / "other/single.vrt";
        ASSERT_EQ(run_kavro2tiff({"--vrt", "-i", in + "/" + file + ".kavro", "-o", single}).status,
                  0);
        EXPECT_EQ(read_file(out + "/" + file + ".vrt"), read_file(single));
        EXPECT_EQ(source_line(out + "/" + file + ".vrt"),
                  absolute_source(real(in) + "/" + file + ".kavro"));
        EXPECT_EQ(read_file(out + "/" + file + ".kavro.hdr"),
                  read_file(in + "/" + file + ".kavro").substr(0, 512));
    }
    EXPECT_FALSE(fs::exists(out + "/a.tif"));
    EXPECT_FALSE(fs::exists(out + "/broken.vrt"));

    // Written into INPUT_DIR itself, a VRT names its input relative to itself.
    const RunResult beside = run_batch({"--vrt", "-j", "1", in, in});
    // The broken file is still in the tree, so the status is 1 although the other two VRTs are
    // written.
    EXPECT_EQ(beside.status, 1);
    EXPECT_EQ(source_line(in + "/a.vrt"), relative_source("a.kavro"));
    EXPECT_EQ(source_line(in + "/sub/b.vrt"), relative_source("b.kavro"));

    // An output tree inside the input tree: the inputs lie above the VRTs.
    const RunResult inside = run_batch({"--vrt", "-x", "a.kavro", in, in + "/sub/vrts"});
    EXPECT_EQ(inside.status, 0) << inside.err;
    EXPECT_EQ(source_line(in + "/sub/vrts/a.vrt"), absolute_source(real(in) + "/a.kavro"));
    // An input tree inside the output tree: below them.
    const RunResult around = run_batch({"--vrt", "-x", "b.kavro", in + "/sub", in});
    EXPECT_EQ(around.status, 0) << around.err;
    EXPECT_EQ(source_line(in + "/b.vrt"), relative_source("sub/b.kavro"));
}

TEST(BatchVrt, CollisionsUpdatesAndADryRun)
{
    TempDir dir;
    const std::string in = dir / "in";
    const std::string out = dir / "out";
    fs::create_directories(in);
    write_file(in + "/a.kavro", chip_file(2, 1, {1, 2}).bytes());
    // Shares its stem with a.kavro, so both would become a.vrt. It is taken only when -x asks for
    // it; the runs below without -x see a.kavro alone.
    write_file(in + "/a.dat", chip_file(2, 1, {1, 2}).bytes());

    const RunResult collide = run_batch({"--vrt", "-x", "a.*", in, out});
    EXPECT_EQ(collide.status, 2);
    EXPECT_EQ(collide.err, "kavro2tiff-batch: " + in + "/a.dat and " + in +
                               "/a.kavro would both write " + out +
                               "/a.vrt\nkavro2tiff-batch: 1 output collision: nothing converted\n");
    // Collisions are found before anything is written, so not even the output folder is made.
    EXPECT_FALSE(fs::exists(out));

    const RunResult plan = run_batch({"--vrt", "--dry-run", in, out});
    EXPECT_EQ(plan.status, 0);
    EXPECT_EQ(plan.out, "convert\t" + in + "/a.kavro\t" + out + "/a.vrt\n");
    EXPECT_FALSE(fs::exists(out));

    // The VRTs and the TIFFs of one OUTPUT_DIR each keep their own record, so that -u of either
    // kind skips what that kind made, whatever the other kind did in between.
    const auto summary = [](const RunResult& r) { return r.err.substr(0, r.err.rfind(", ")); };
    // Round 0 makes both files and round 1 must skip both. By then each kind has run after the
    // other, so a record shared between them would show up as a file made again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const RunResult tiffs = run_batch({"-u", in, out});
        const RunResult vrts = run_batch({"--vrt", "-u", in, out});
        EXPECT_EQ(tiffs.status, 0) << tiffs.err;
        EXPECT_EQ(vrts.status, 0) << vrts.err;
        EXPECT_EQ(summary(tiffs), round == 0
                                      ? "kavro2tiff-batch: 1 converted, 0 skipped, 0 failed"
                                      : "kavro2tiff-batch: 0 converted, 1 skipped, 0 failed");
        // Neither kind takes the other's record for a change of settings.
        EXPECT_EQ(summary(vrts), round == 0 ? "kavro2tiff-batch: 1 described, 0 skipped, 0 failed"
                                            : "kavro2tiff-batch: 0 described, 1 skipped, 0 failed");
    }
    EXPECT_TRUE(fs::exists(out + "/a.tif"));
    EXPECT_TRUE(fs::exists(out + "/a.vrt"));

    // A VRT replaced by hand is made again.
    write_file(out + "/a.vrt", "changed");
    // The input is unchanged and a.vrt exists, yet the file is made again: -u also takes a changed
    // output into account.
    const RunResult again = run_batch({"--vrt", "-u", in, out});
    EXPECT_TRUE(again.err.starts_with("kavro2tiff-batch: 1 described, 0 skipped")) << again.err;
    EXPECT_TRUE(read_file(out + "/a.vrt").starts_with("<VRTDataset"));
}

} // namespace
} // namespace kavro::test
