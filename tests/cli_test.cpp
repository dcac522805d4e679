// The command line as a user meets it: usage, switches, the input-open failure and the header
// messages, each compared byte for byte with its stream and exit status.
#include "e2e_expect.hpp"
#include "kavro_fixture.hpp"
#include "run_binary.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace kavro::test {
namespace {

// One run of the program and what it must give back. Both streams are compared as whole strings,
// so an empty out or err demands silence on that stream; it does not mean the stream goes
// unchecked.
struct CliCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// Runs the cases in order, with expectations that let the later cases run after a failed one. Only
// status and streams are compared here. Whether an output file was left behind is for the calling
// test to check, once its cases are through.
void expect_runs(const std::vector<CliCase>& cases)
{
    for (const CliCase& c : cases) {
        // The cases share the three comparisons below, so without the name a failure would not
        // tell which command line caused it.
        SCOPED_TRACE(c.name);
        const RunResult r = run_kavro2tiff(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Tells the two failing statuses apart: a switch without its argument ends with 2, while the usage
// text and an input that can't be opened end with 1.
TEST(CommandLine, UsageAndSwitchErrors)
{
    TempDir dir;
    // This path is not created in the test, so opening it must fail.
    const std::string missing = dir / "absent.kavro";
    const std::string open_failed = "\n\nError: Unable to open [" + missing + "] for reading!\n\n";
    // The two cases with -v show when verbose output begins. With -o left without its argument
    // nothing reaches standard output, so the switches are read to the end first. With -v alone
    // the started text comes out before the open fails on the empty path.
    expect_runs({
        {"no arguments shows the usage",
         {},
         1,
         "",
         "\n\nUsage: kavro2tiff -i <KAVRO File> -o <TIFF File> [-e] [-h] [-v]"
         "\n  Options: [-e] = Auto-contrast enhance [Def: none]"
         "\n           [-h] = Dump Valcrin (ASCII) header [Def: none]"
         "\n           [-v] = Verbose mode [Def: Quiet]\n\n"},
        {"-o as the last word",
         {"-v", "-i", missing, "-o"},
         2,
         "",
         "read_switch: Missing argument after \"-o\"\n"},
        {"-i as the last word",
         {"-o", "x.tif", "-i"},
         2,
         "",
         "read_switch: Missing argument after \"-i\"\n"},
        {"only -v runs on without an input",
         {"-v"},
         1,
         started,
         "\n\nError: Unable to open [] for reading!\n\n"},
        {"no -i at all",
         {"-o", dir / "x.tif"},
         1,
         "",
         "\n\nError: Unable to open [] for reading!\n\n"},
        {"unopenable input", {"-i", missing, "-o", dir / "x.tif"}, 1, "", open_failed},
        {"a folder is no input",
         {"-i", dir.path().string(), "-o", dir / "x.tif"},
         1,
         "",
         "\n\nError: Unable to open [" + dir.path().string() + "] for reading!\n\n"},
        {"an argument that looks like a switch is taken literally",
         {"-i", "-v", "-o", dir / "x.tif"},
         1,
         "",
         "\n\nError: Unable to open [-v] for reading!\n\n"},
    });
    // Several of the cases name this output and none has an input that can be read. One check
    // after the whole table catches a file left by any of them.
    EXPECT_FALSE(std::filesystem::exists(dir / "x.tif"));
}

TEST(CommandLine, SwitchesInAnyOrderAndStrayWordsIgnored)
{
    TempDir dir;
    // The two samples differ on purpose: a chip whose samples are all equal is refused, as the
    // header dump tests show, and this run has to succeed.
    write_file(dir / "in.kavro", chip_file(2, 1, {1.0f, 2.0f}).bytes());
    // The second command line mixes in words that must have no effect. "-hv" is not split into -h
    // and -v: were it taken as -v, the started text would appear and the empty standard output
    // expected below would fail.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-e", "-o", dir / "out.tif", "-i", dir / "in.kavro"},
          {"-i", dir / "in.kavro", "stray", "-x", "-o", dir / "out.tif", "-hv"}}) {
        const RunResult r = run_kavro2tiff(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(std::filesystem::exists(dir / "out.tif"));
        // Both command lines write the same path, so a file left by the first would let the second
        // pass without writing anything.
        std::filesystem::remove(dir / "out.tif");
    }
}

TEST(CommandLine, UnknownLongSwitchesAndRepeatedSwitchesAreUsageErrors)
{
    TempDir dir;
    const std::string in = dir / "in.kavro";
    // A readable input that converts, so in the cases that name it a status of 2 with no output
    // can only come from the command line.
    write_file(in, chip_file(2, 1, {1.0f, 2.0f}).bytes());
    const std::string out = dir / "out.tif";
    const std::string missing = dir / "absent.kavro";
    // Expected text for a switch repeated with another value: a is the value given first, b the
    // later one. The name stands without its value even when joined, so --range=0:1 followed by
    // --range 0:2 reports "--range given twice with different values [0:1] and [0:2]".
    const auto twice = [](const std::string& name, const std::string& a, const std::string& b) {
        return "Error: " + name + " given twice with different values [" + a + "] and [" + b +
               "]!\n";
    };
    // Stops at the open bracket; each case adds the rejected text and the end. For --range=5:1
    // that gives "not [5:1]!", and for an empty joined value "not []!".
    const std::string range_error = "Error: --range wants MIN:MAX, two finite decimal numbers "
                                    "with MIN < MAX, not [";
    // Some cases fix which error wins: of two unknown switches the first is named, and a second -i
    // at the end reports its missing argument, not a repeat. The cases with status 1 prove that
    // the words were accepted, because the run got as far as opening the input.
    expect_runs({
        {"unknown long switch",
         {"-i", in, "-o", out, "--bogus"},
         2,
         "",
         "Error: unknown switch [--bogus]!\n"},
        {"misspelt switch before its value",
         {"--ranges", "0:1", "-i", in, "-o", out},
         2,
         "",
         "Error: unknown switch [--ranges]!\n"},
        {"a value on a switch that takes none",
         {"-i", in, "-o", out, "--db=1"},
         2,
         "",
         "Error: unknown switch [--db=1]!\n"},
        {"a lone double dash", {"-i", in, "--", "-o", out}, 2, "", "Error: unknown switch [--]!\n"},
        {"the first unknown one is named",
         {"-i", in, "--one", "-o", out, "--two"},
         2,
         "",
         "Error: unknown switch [--one]!\n"},
        {"--help among other words",
         {"-i", in, "-o", out, "--help"},
         2,
         "",
         "Error: --help must be the only argument!\n"},
        {"--version among other words",
         {"--version", "-v"},
         2,
         "",
         "Error: --version must be the only argument!\n"},
        {"the path after -i is no switch",
         {"-i", "--weird", "-o", out},
         1,
         "",
         "\n\nError: Unable to open [--weird] for reading!\n\n"},
        {"the path after -o is no switch",
         {"-o", "--weird", "-i", missing},
         1,
         "",
         "\n\nError: Unable to open [" + missing + "] for reading!\n\n"},
        {"-i twice", {"-i", in, "-o", out, "-i", missing}, 2, "", twice("-i", in, missing)},
        {"-o twice",
         {"-o", out, "-i", in, "-o", dir / "other.tif"},
         2,
         "",
         twice("-o", out, dir / "other.tif")},
        {"--range twice, once joined",
         {"-i", in, "-o", out, "--range=0:1", "--range", "0:2"},
         2,
         "",
         twice("--range", "0:1", "0:2")},
        {"--clip twice",
         {"-i", in, "-o", out, "--clip", "2:98", "--clip=1:99"},
         2,
         "",
         twice("--clip", "2:98", "1:99")},
        {"a repeated -i without its path",
         {"-i", in, "-o", out, "-i"},
         2,
         "",
         "read_switch: Missing argument after \"-i\"\n"},
        {"a joined value is checked like a separate one",
         {"-i", in, "-o", out, "--range=5:1"},
         2,
         "",
         range_error + "5:1]!\n"},
        {"an empty joined value", {"-i", in, "-o", out, "--range="}, 2, "", range_error + "]!\n"},
        {"single-dash words stay ignored",
         {"-i", missing, "-o", out, "-x", "-E", "stray"},
         1,
         "",
         "\n\nError: Unable to open [" + missing + "] for reading!\n\n"},
    });
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(dir / "other.tif"));
}

// Takes its expectations from a second run of the program, not from fixed text: repeating a switch
// with an equal value, or joining the value with "=", must change neither the streams nor a byte
// of the image.
TEST(CommandLine, RepeatedSwitchesWithTheSameValueAndJoinedValuesConvertAsOnce)
{
    TempDir dir;
    const std::string in = dir / "in.kavro";
    write_file(in, chip_file(4, 1, {1.0f, 2.0f, 3.0f, 40.0f}).bytes());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> once; // the same run with every switch given once
    };
    // Both command lines of a case name the same output, since two different -o values would be an
    // error.
    const std::vector<Case> cases = {
        {"every switch twice",
         {"-i", in, "-o", dir / "a.tif", "-e", "-h", "--db", "-i", in, "-e", "--range", "0:30",
          "-o", dir / "a.tif", "-h", "--db", "--range", "0:30"},
         {"-i", in, "-o", dir / "a.tif", "-e", "-h", "--db", "--range", "0:30"}},
        {"--range joined and apart",
         {"-i", in, "-o", dir / "a.tif", "--range=1:3", "--range", "1:3"},
         {"-i", in, "-o", dir / "a.tif", "--range", "1:3"}},
        {"--clip joined",
         {"-i", in, "-o", dir / "a.tif", "--clip=10:90"},
         {"-i", in, "-o", dir / "a.tif", "--clip", "10:90"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult once = run_kavro2tiff(c.once);
        // Stops the test here if the reference run fails. Otherwise two runs failing alike would
        // count as agreement.
        ASSERT_EQ(once.status, 0) << once.err;
        const std::string expected = read_file(dir / "a.tif");
        // The reference bytes are already in memory. With the file gone, the second run has to
        // write its own; a leftover would compare equal to itself.
        std::filesystem::remove(dir / "a.tif");
        const RunResult r = run_kavro2tiff(c.args);
        EXPECT_EQ(r.status, once.status);
        EXPECT_EQ(r.out, once.out);
        EXPECT_EQ(r.err, once.err);
        EXPECT_EQ(read_file(dir / "a.tif"), expected);
        std::filesystem::remove(dir / "a.tif");
    }
}

TEST(CommandLine, HelpListsEverySwitch)
{
    const RunResult r = run_kavro2tiff({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("Usage: kavro2tiff -i <KAVRO File> -o <TIFF File>")) << r.out;
    // Each entry is searched with a newline in front, so it must open a line of the help; a
    // mention inside another switch's description does not count. The space at the end keeps a
    // longer word from matching.
    for (const char* line :
         {"  -i FILE ", "  -o FILE ", "  -e ", "  -h ", "  -v ", "  --range MIN:MAX ",
          "  --clip LOW:HIGH ", "  --db ", "  --bits 8|16 ", "  --info ", "  --json ", "  --vrt ",
          "  --help ", "  --version "}) {
        SCOPED_TRACE(line);
        EXPECT_NE(r.out.find(std::string("\n") + line), std::string::npos);
    }
    const RunResult version = run_kavro2tiff({"--version"});
    EXPECT_EQ(version.status, 0);
    // The number comes from KAVRO_PROJECT_VERSION, so this expectation follows a version change
    // without an edit.
    EXPECT_EQ(version.out, std::string("kavro2tiff ") + KAVRO_PROJECT_VERSION + "\n");
    EXPECT_EQ(version.err, "");
}

// The inputs are headers with no samples behind them, so each run has to end on what the header
// says. The started and determining text comes first in all of them, and out_tail holds what a run
// prints after that.
TEST(CommandLine, HeaderMessagesInVerboseRuns)
{
    TempDir dir;
    const std::string input = dir / "in.kavro";
    struct Case {
        const char* name;
        std::string header;
        int status;
        std::string out_tail; // after the started and determining lines
        std::string err;
    };
    // The first two headers are spelled out because they leave fields out: one has no size, the
    // other has a size but no radar mode. The two scenes do get their type announced before the
    // size is refused, as columns by rows: 0 and 1 give [0 x 1], 1 and -3 give [1 x -3].
    const std::vector<Case> cases = {
        {"no width: the message has no newline", "ValcrinHeaderLength= 64 native_header_length= 0",
         1, "", "Error: Can not determine KAVRO image width"},
        {"no radar mode",
         "ValcrinHeaderLength= 64 native_header_length= 0 NumberOfColumns= 1 NumberOfRows= 1", 1,
         "", "Error: Can not determine KAVRO image radar mode!\n\n"},
        {"negative header length", header_text(-64, 0, 1, 1, 2), 1, "",
         "Error: Valcrin header length -64 is negative!\n"},
        {"clutter scene reaches the reader", header_text(64, 8, 0, 1, 4), 1,
         "==> KAVRO fullscene clutter image detected...\n",
         "Error: unsupported KAVRO image size [0 x 1]: both must be positive and the data at most "
         "2147483647 bytes!\n"},
        {"target scene reaches the reader", header_text(64, 8, 1, -3, 9), 1,
         "==> KAVRO fullscene target image detected...\n",
         "Error: unsupported KAVRO image size [1 x -3]: both must be positive and the data at most "
         "2147483647 bytes!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(input, c.header);
        const RunResult r = run_kavro2tiff({"-v", "-i", input, "-o", dir / "out.tif"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, started + determining + c.out_tail);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out.tif"));
}

// The dump's name is the whole input name with ".hdr" added, so scene.dat gives scene.dat.hdr and
// keeps its own extension.
TEST(HeaderDump, WritesTheAsciiHeaderBesideTheInput)
{
    TempDir dir;
    const KavroFile file = scene_file(2, 1, 3, {5, 9});
    write_file(dir / "scene.dat", file.bytes());
    const RunResult r = run_kavro2tiff({"-h", "-i", dir / "scene.dat", "-o", dir / "scene.tif"});
    EXPECT_EQ(r.status, 0);
    // A scene prints this even without -v, whereas the quiet chip runs above print nothing.
    EXPECT_EQ(r.out, "done scaling\n");
    // Just the first 512 bytes, the ASCII header; neither the native header nor the samples may
    // follow.
    EXPECT_EQ(read_file(dir / "scene.dat.hdr"), file.bytes().substr(0, 512));
}

// The dump is written before the samples are examined, so a failure there leaves the .hdr file in
// place but no image.
TEST(HeaderDump, StaysWhenALaterStageFails)
{
    TempDir dir;
    // Two equal samples leave no spread to scale, which stops the run after the dump.
    write_file(dir / "flat.dat", chip_file(2, 1, {5.0f, 5.0f}).bytes());
    const RunResult r = run_kavro2tiff({"-h", "-i", dir / "flat.dat", "-o", dir / "flat.tif"});
    EXPECT_EQ(r.status, 1);
    // This message goes to standard output, so standard error has to stay empty although the
    // status is 1.
    EXPECT_EQ(r.out, "Error - data is all 0s!!\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "flat.dat.hdr").size(), 512u);
    EXPECT_FALSE(std::filesystem::exists(dir / "flat.tif"));
}

TEST(HeaderDump, UnopenableHeaderFileStopsTheRun)
{
    TempDir dir;
    write_file(dir / "in", chip_file(2, 1, {1.0f, 2.0f}).bytes());
    // A folder already holding the dump's name makes opening it for writing fail whatever rights
    // the user has, which a read-only file would not ensure.
    std::filesystem::create_directory(dir / "in.hdr");
    const RunResult r = run_kavro2tiff({"-h", "-i", dir / "in", "-o", dir / "out.tif"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: unable to open header file [" + (dir / "in.hdr") + "] for writing!\n");
    // The samples would convert, so a missing image shows that the failed dump ended the run
    // before the output was written.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.tif"));
}

} // namespace
} // namespace kavro::test
