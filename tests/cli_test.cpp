// The command line as a user meets it: usage, switches, the input-open failure and the header
// messages, each compared byte for byte with its stream and exit status.
#include "cli/cli.hpp"
#include "e2e_expect.hpp"
#include "file_checks.hpp"
#include "kavro_fixture.hpp"
#include "run_binary.hpp"
#include "tiff_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

namespace kavro::test {
namespace {

// Runs kavro2tiff with tables of argument lists and compares its exit status, standard output and
// standard error with expected text. Tests that need input files make them in a temporary folder,
// then check which files the run left there. Where the bytes of a TIFF matter, a simpler command
// line is run first and its output becomes the expected value, so no image bytes are spelled out
// in the source. Rows are mostly checked with EXPECT under a SCOPED_TRACE that names them, so one
// bad row does not hide the rows after it.
struct CliCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// The strings are compared whole, so an extra newline or a message sent to the other stream fails
// the row. Files are not looked at here; the caller checks what the runs wrote.
void expect_runs(const std::vector<CliCase>& cases)
{
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run_kavro2tiff(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(CommandLine, UsageAndSwitchErrors)
{
    TempDir dir;
    const std::string missing = dir / "absent.kavro";
    const std::string open_failed = "\n\nError: Unable to open [" + missing + "] for reading!\n\n";
    // A switch without its argument ends with status 2 and, even with -v given, an empty standard
    // output, so the switches are read before the verbose start line is printed. An input that
    // cannot be opened ends with status 1 after that line. A missing -i counts as an empty path,
    // hence the [] in the message. In the last row -i takes -v as its value, so that run also
    // stays quiet.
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
    EXPECT_FALSE(std::filesystem::exists(dir / "x.tif"));
}

TEST(CommandLine, SwitchesInAnyOrderAndStrayWordsIgnored)
{
    TempDir dir;
    // The two samples have to differ: a chip with equal samples ends with status 1, as
    // StaysWhenALaterStageFails shows, and could not meet the check for status 0.
    write_file(dir / "in.kavro", chip_file(2, 1, {1.0f, 2.0f}).bytes());
    // The first list spells out its type because the loop deduces its element type from it; the
    // bare brace list after it is converted to that type. If -hv were read as -h plus -v, verbose
    // lines would appear, so the empty output shows that it is ignored as one unknown word.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-e", "-o", dir / "out.tif", "-i", dir / "in.kavro"},
          {"-i", dir / "in.kavro", "stray", "-x", "-o", dir / "out.tif", "-hv"}}) {
        const RunResult r = run_kavro2tiff(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(std::filesystem::exists(dir / "out.tif"));
        // Without this, the second pass would find the first pass's file and succeed even if it
        // wrote nothing.
        std::filesystem::remove(dir / "out.tif");
    }
}

// What a run leaves in its folder besides the two inputs: each name with its bytes.
std::map<std::string, std::string> files_made(const std::filesystem::path& folder)
{
    // Only the exact input names are left out, so a header copy such as in.kavro.hdr is counted.
    // Keying by name lets the caller compare a whole folder with ==, whatever order the entries
    // come in.
    std::map<std::string, std::string> made;
    for (const std::string& name : entries(folder)) {
        if (name != "in.kavro" && name != "other.kavro") {
            made[name] = read_file(folder / name);
        }
    }
    return made;
}

// Every command line read as the format's own tool reads it: -i, -o, -h, -e and -v are searched
// for in that order, each takes its first occurrence (and the word after it) out of the vector,
// and words no call asks for are ignored. The long switches are ours: looked for among the words
// left, and refused when given twice with different values.
TEST(CommandLine, ReadAsTheFormatsOwnToolReadsIt)
{
    TempDir dir;
    // Both chips hold the same four samples in opposite order. Their outputs therefore differ, and
    // a row that names both files can tell which one was converted.
    const KavroFile in = chip_file(4, 1, {1.0f, 2.0f, 3.0f, 40.0f});
    const KavroFile other = chip_file(4, 1, {40.0f, 3.0f, 2.0f, 1.0f});
    const auto prepare = [&](const std::filesystem::path& folder) {
        std::filesystem::create_directory(folder);
        write_file(folder / "in.kavro", in.bytes());
        write_file(folder / "other.kavro", other.bytes());
    };
    // The outputs of the plain command lines, read back through libtiff.
    const std::filesystem::path references = dir.path() / "reference";
    prepare(references);
    // Runs a command line inside the reference folder and returns the bytes of the file it wrote.
    // It uses EXPECT because the ASSERT macros return without a value and cannot stand in a lambda
    // that returns a string.
    const auto reference = [&](const std::vector<std::string>& args, const std::string& name) {
        const RunResult r = run_kavro2tiff(args, {.working_directory = references.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(references / name);
    };
    const std::string plain = reference({"-i", "in.kavro", "-o", "plain.tif"}, "plain.tif");
    const std::string enhanced =
        reference({"-i", "in.kavro", "-o", "enhanced.tif", "-e"}, "enhanced.tif");
    const std::string from_other = reference({"-i", "other.kavro", "-o", "o.tif"}, "o.tif");
    const std::string ranged =
        reference({"-i", "in.kavro", "-o", "r.tif", "--range", "0:4"}, "r.tif");
    // The references come from the program under test, so they are first shown to be readable 4 x
    // 1 images before the rows rely on their bytes. has_value is asserted because the next lines
    // dereference tiff.
    for (const char* name : {"plain.tif", "enhanced.tif", "o.tif"}) {
        const std::optional<TiffContents> tiff = read_tiff(references / name);
        ASSERT_TRUE(tiff.has_value()) << name;
        EXPECT_EQ(tiff->width, 4u);
        EXPECT_EQ(tiff->pixels.size(), 4u);
    }
    // If these were equal the table would prove little: a row expecting enhanced could not tell
    // whether -e was seen, and one expecting plain could not tell whether the second -i had won.
    ASSERT_NE(plain, enhanced);
    ASSERT_NE(plain, from_other);
    const std::string header = in.bytes().substr(0, 512);

    const auto open_failed = [](const std::string& name) {
        return "\n\nError: Unable to open [" + name + "] for reading!\n\n";
    };
    const auto twice = [](const std::string& name, const std::string& a, const std::string& b) {
        return "Error: " + name + " given twice with different values [" + a + "] and [" + b +
               "]!\n";
    };
    // files is the complete set of files the run may leave beside its inputs. An empty map, as in
    // the failing rows, means that it must leave none.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
        std::map<std::string, std::string> files;
    };
    // Two rows are worth tracing. In -i in.kavro -o -e -o -e, -i leaves with its file, -o takes
    // the first -e as its file name, and the search for -e then finds the second one: an enhanced
    // image in a file called -e. In -o -i in.kavro -i x, the search for -i comes first and removes
    // -i in.kavro, which leaves -o -i x, so the output is called -i and x is ignored. Searching
    // for -o before -i would make x the input.
    const std::vector<Case> cases = {
        {"a lone double dash",
         {"-i", "in.kavro", "-o", "out.tif", "--"},
         0,
         "",
         "",
         {{"out.tif", plain}}},
        {"a lone dash", {"-i", "in.kavro", "-", "-o", "out.tif"}, 0, "", "", {{"out.tif", plain}}},
        {"--v and --verbose are no -v",
         {"--v", "-i", "in.kavro", "-o", "out.tif", "--verbose"},
         0,
         "",
         "",
         {{"out.tif", plain}}},
        {"a misspelt switch of ours converts without it",
         {"-i", "in.kavro", "-o", "out.tif", "--clpi", "2:98"},
         0,
         "",
         "",
         {{"out.tif", plain}}},
        {"-hv is neither -h nor -v",
         {"-hv", "-i", "in.kavro", "-o", "out.tif"},
         0,
         "",
         "",
         {{"out.tif", plain}}},
        {"--help and --version among other words",
         {"--help", "-i", "in.kavro", "-o", "out.tif", "--version"},
         0,
         "",
         "",
         {{"out.tif", plain}}},
        {"a value on a flag of ours is a stray word",
         {"-i", "in.kavro", "-o", "out.tif", "--db=1", "--vrt=yes"},
         0,
         "",
         "",
         {{"out.tif", plain}}},
        {"stray words",
         {"-x", "stray", "-i", "in.kavro", "-E", "-o", "out.tif"},
         0,
         "",
         "",
         {{"out.tif", plain}}},
        {"-i twice: the first wins",
         {"-i", "in.kavro", "-o", "out.tif", "-i", "other.kavro"},
         0,
         "",
         "",
         {{"out.tif", plain}}},
        {"-i twice: the first names a missing file",
         {"-i", "absent.kavro", "-o", "out.tif", "-i", "in.kavro"},
         1,
         "",
         open_failed("absent.kavro"),
         {}},
        {"-o twice: the first wins",
         {"-o", "out.tif", "-i", "in.kavro", "-o", "second.tif"},
         0,
         "",
         "",
         {{"out.tif", plain}}},
        {"a bare -i after a complete one",
         {"-i", "in.kavro", "-o", "out.tif", "-i"},
         0,
         "",
         "",
         {{"out.tif", plain}}},
        {"a bare -o after a complete one",
         {"-i", "in.kavro", "-o", "out.tif", "-o"},
         0,
         "",
         "",
         {{"out.tif", plain}}},
        {"flags given twice",
         {"-h", "-e", "-i", "in.kavro", "-e", "-o", "out.tif", "-h"},
         0,
         "",
         "",
         {{"out.tif", enhanced}, {"in.kavro.hdr", header}}},
        {"any order",
         {"-e", "-o", "out.tif", "-i", "in.kavro"},
         0,
         "",
         "",
         {{"out.tif", enhanced}}},
        {"the word after -o is its file, and a second -o -e stays for -e",
         {"-i", "in.kavro", "-o", "-e", "-o", "-e"},
         0,
         "",
         "",
         {{"-e", enhanced}}},
        {"the word after -o is its file, even when it is -i",
         {"-o", "-i", "in.kavro", "-i", "x"},
         0,
         "",
         "",
         {{"-i", plain}}},
        {"a path that starts with --",
         {"-i", "in.kavro", "-o", "--out.tif"},
         0,
         "",
         "",
         {{"--out.tif", plain}}},
        {"-i takes --range as its file",
         {"-i", "--range", "0:4", "-o", "out.tif"},
         1,
         "",
         open_failed("--range"),
         {}},
        {"-i takes -v as its file, and no -v is left",
         {"-i", "-v", "-o", "out.tif"},
         1,
         "",
         open_failed("-v"),
         {}},
        {"-i takes -h as its file, and no header is copied",
         {"-o", "out.tif", "-i", "-h", "-i", "in.kavro"},
         1,
         "",
         open_failed("-h"),
         {}},
        {"-o as the last word",
         {"-i", "in.kavro", "-o"},
         2,
         "",
         "read_switch: Missing argument after \"-o\"\n",
         {}},
        {"-i as the last word",
         {"-o", "out.tif", "-v", "-i"},
         2,
         "",
         "read_switch: Missing argument after \"-i\"\n",
         {}},
        {"only -v", {"-v"}, 1, started, open_failed(""), {}},
        {"-v twice",
         {"-v", "-i", "absent.kavro", "-v"},
         1,
         started,
         open_failed("absent.kavro"),
         {}},
        {"--range twice with the same value, once joined",
         {"-i", "in.kavro", "-o", "out.tif", "--range=0:4", "--range", "0:4"},
         0,
         "",
         "",
         {{"out.tif", ranged}}},
        {"--range twice with different values",
         {"-i", "in.kavro", "-o", "out.tif", "--range", "0:1", "--range", "0:2"},
         2,
         "",
         twice("--range", "0:1", "0:2"),
         {}},
        {"--range joined, then apart with another value",
         {"-i", "in.kavro", "-o", "out.tif", "--range=0:1", "--range", "0:2"},
         2,
         "",
         twice("--range", "0:1", "0:2"),
         {}},
        {"--clip twice with different values",
         {"-i", "in.kavro", "-o", "out.tif", "--clip", "2:98", "--clip=1:99"},
         2,
         "",
         twice("--clip", "2:98", "1:99"),
         {}},
        {"--range as the last word",
         {"-i", "in.kavro", "-o", "out.tif", "--range"},
         2,
         "",
         "read_switch: Missing argument after \"--range\"\n",
         {}},
        {"an empty joined value",
         {"-i", "in.kavro", "-o", "out.tif", "--range="},
         2,
         "",
         "Error: --range wants MIN:MAX, two finite decimal numbers with MIN < MAX, not []!\n",
         {}},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row keeps one run's files out of the next row's check. The run
        // starts in that folder, so the relative names in the arguments and messages hold for each
        // row.
        const std::filesystem::path folder = dir.path() / ("case" + std::to_string(++number));
        prepare(folder);
        const RunResult r = run_kavro2tiff(c.args, {.working_directory = folder.string()});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(files_made(folder), c.files);
    }
}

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
        ASSERT_EQ(once.status, 0) << once.err;
        const std::string expected = read_file(dir / "a.tif");
        // Both runs write a.tif, so the first file has to go before the second run. Otherwise a
        // run that wrote nothing would be compared with the old bytes and pass.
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
    // The format's five switches, every long switch the program reads (from its own table, so
    // that a new one missing from --help fails here), and the two that stand alone.
    std::vector<std::string> lines{"  -i FILE ", "  -o FILE ", "  -e ", "  -h ", "  -v "};
    for (const LongSwitch& s : long_switches) {
        // Builds the start of a help line: two spaces, the name, a space and, for a switch with a
        // value, the value's placeholder and another space. The closing space stops a name from
        // matching a longer one that begins with it.
        lines.push_back("  " + std::string(s.name) + " " +
                        (s.value.empty() ? "" : std::string(s.value) + " "));
    }
    lines.insert(lines.end(), {"  --help ", "  --version "});
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // The newline in front ties the match to the start of a line, so a switch mentioned inside
        // another's description does not count.
        EXPECT_NE(r.out.find("\n" + line), std::string::npos);
    }
    const RunResult version = run_kavro2tiff({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("kavro2tiff ") + KAVRO_PROJECT_VERSION + "\n");
    EXPECT_EQ(version.err, "");
}

// The inputs are header text with no samples behind it, so each run has to stop at the header or
// at the size check. With -v, standard output shows how far it got.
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
    // The arguments of header_text are the two header lengths, the columns, the rows and the radar
    // mode. So (64, 8, 0, 1, 4) is a scene of 0 x 1, and its kind line is printed before the size
    // is refused.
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

// The copy is named after the whole input name, scene.dat.hdr and not scene.hdr. A scene prints
// its done scaling line even without -v.
TEST(HeaderDump, WritesTheAsciiHeaderBesideTheInput)
{
    TempDir dir;
    const KavroFile file = scene_file(2, 1, 3, {5, 9});
    write_file(dir / "scene.dat", file.bytes());
    const RunResult r = run_kavro2tiff({"-h", "-i", dir / "scene.dat", "-o", dir / "scene.tif"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "done scaling\n");
    EXPECT_EQ(read_file(dir / "scene.dat.hdr"), file.bytes().substr(0, 512));
}

TEST(HeaderDump, StaysWhenALaterStageFails)
{
    TempDir dir;
    // Two equal samples are enough for the all 0s message, although they are 5 and not 0. It goes
    // to standard output even though the run ends with status 1.
    write_file(dir / "flat.dat", chip_file(2, 1, {5.0f, 5.0f}).bytes());
    const RunResult r = run_kavro2tiff({"-h", "-i", dir / "flat.dat", "-o", dir / "flat.tif"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error - data is all 0s!!\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "flat.dat.hdr").size(), 512u);
    EXPECT_FALSE(std::filesystem::exists(dir / "flat.tif"));
}

TEST(HeaderDump, UnopenableHeaderFileStopsTheRun)
{
    TempDir dir;
    write_file(dir / "in", chip_file(2, 1, {1.0f, 2.0f}).bytes());
    // A folder in the place of the header copy makes opening it for writing fail whatever rights
    // the test runs with. Taking away write permission would not stop a privileged user.
    std::filesystem::create_directory(dir / "in.hdr");
    const RunResult r = run_kavro2tiff({"-h", "-i", dir / "in", "-o", dir / "out.tif"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: unable to open header file [" + (dir / "in.hdr") + "] for writing!\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.tif"));
}

} // namespace
} // namespace kavro::test
