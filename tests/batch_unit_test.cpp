// The decisions of kavro2tiff-batch, in-process: the command line, which files are taken and
// what their outputs are called, collisions, shards, and the exact texts of the report, the
// summary and the progress line.
#include "base/fail.hpp"
#include "batch/batch.hpp"
#include "batch/lines.hpp"
#include "batch/testing.hpp"
#include "kavro_fixture.hpp"
#include "run_binary.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace kavro::batch {
namespace {

// Runs started in `folder`.
test::ProcessOptions in_folder(const std::string& folder)
{
    test::ProcessOptions limits;
    // The child starts in this folder while the test process stays where it is, so find can be
    // given "." and relative patterns without a chdir that other tests would notice.
    limits.working_directory = folder;
    return limits;
}

namespace fs = std::filesystem;
using test::TempDir;

// The options as one line, so that a table row states all of them at once.
std::string describe(const Command& command)
{
    // For help and version the options are left out of the text, so a table row for them says
    // nothing about the other words given.
    if (command.action != Action::Convert) {
        return command.action == Action::Help ? "help" : "version";
    }
    const BatchOptions& o = command.options;
    // jobs is written even when no -j was given, and then reads 0. The other options add text only
    // when set, in this fixed order, whatever their order on the command line.
    std::string text = "jobs=" + std::to_string(o.jobs);
    text += o.enhance ? " -e" : "";
    text += o.dump_header ? " -h" : "";
    text += o.update ? " -u" : "";
    text += o.pattern ? " x=" + *o.pattern : "";
    text += o.shard
                ? " shard=" + std::to_string(o.shard->index) + "/" + std::to_string(o.shard->count)
                : "";
    text += o.files_from ? " from=" + *o.files_from : "";
    text += o.report_path ? " report=" + *o.report_path : "";
    // Progress has a third state besides On and Off, which adds no text. It is what a command line
    // without either switch gives, so an unasked change of the default would show in nearly every
    // row.
    text += o.progress == Progress::On ? " progress" : o.progress == Progress::Off ? " quiet" : "";
    return text + " in=" + o.input_dir + " out=" + o.output_dir;
}

// The words start after the program name, unlike those handed to run further down, which reads
// them like the argv of main.
Command parse(const std::vector<std::string>& words)
{
    return parse_arguments(words);
}

// Each row parses a command line and compares the whole result as one text, so an option that sets
// something it should not fails the row as well.
TEST(BatchArguments, ReadsOptionsAndFolders)
{
    struct Case {
        std::vector<std::string> words;
        std::string options;
    };
    // In a cluster such as -ehuj 3 the last letter takes the next word, and in -j8 the rest of the
    // word is the value. A value may start with a dash (-x -*, --report --progress), a lone - is a
    // plain word, and -- ends the options. Giving an option again with the same value is accepted,
    // while of --progress and --no-progress the later one holds. --version answers even with the
    // unknown -q behind it.
    const std::vector<Case> cases{
        {{"in", "out"}, "jobs=0 in=in out=out"},
        {{"-j", "8", "-e", "-h", "-u", "in", "out"}, "jobs=8 -e -h -u in=in out=out"},
        {{"-j8", "-eu", "in", "out"}, "jobs=8 -e -u in=in out=out"},
        {{"-ehuj", "3", "in", "out"}, "jobs=3 -e -h -u in=in out=out"},
        {{"in", "-x", "*.dat", "out", "-e"}, "jobs=0 -e x=*.dat in=in out=out"},
        {{"-x", "-*", "in", "out"}, "jobs=0 x=-* in=in out=out"},
        {{"--shard", "2/5", "--report=r.tsv", "--files-from", "list", "in", "out"},
         "jobs=0 shard=2/5 from=list report=r.tsv in=in out=out"},
        {{"--shard=0/1", "in", "out"}, "jobs=0 shard=0/1 in=in out=out"},
        {{"--progress", "in", "out"}, "jobs=0 progress in=in out=out"},
        {{"--progress", "--no-progress", "in", "out"}, "jobs=0 quiet in=in out=out"},
        {{"-j", "4", "-j4", "-ej", "4", "in", "out"}, "jobs=4 -e in=in out=out"},
        {{"-e", "-e", "-uu", "--report=r", "--report", "r", "in", "out"},
         "jobs=0 -e -u report=r in=in out=out"},
        {{"--", "-in", "--out"}, "jobs=0 in=-in out=--out"},
        {{"-", "out"}, "jobs=0 in=- out=out"},
        {{"--files-from", "-", "in", "out"}, "jobs=0 from=- in=in out=out"},
        {{"--report", "--progress", "in", "out"}, "jobs=0 report=--progress in=in out=out"},
        {{"in", "out", "--help"}, "help"},
        {{"--version", "-q"}, "version"},
        {{"--help"}, "help"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(describe(parse(c.words)), c.options);
    }
}

// A usage error arrives as a Failure with status 2 for stderr. Its text is one line that names the
// problem, followed by the usage paragraph of the help.
TEST(BatchArguments, UsageErrorsNameTheProblemAndShowTheUsage)
{
    struct Case {
        std::vector<std::string> words;
        std::string first_line;
    };
    // Repeated values are compared as text, not by meaning: 3 and 03, or 0:1 and 0:1.0, count as
    // different. In a cluster only the offending letter is named, so -eq complains about -q.
    // Numbers must be plain digits: +3, 2x and a value too long for any integer get the same
    // message as 0 or 4097. An empty value still counts as given, which is why --report= after
    // --report r is a conflict.
    const std::vector<Case> cases{
        {{}, "INPUT_DIR and OUTPUT_DIR are needed"},
        {{"in"}, "INPUT_DIR and OUTPUT_DIR are needed"},
        {{"a", "b", "c"}, "one INPUT_DIR and one OUTPUT_DIR, not 3 folders"},
        {{"-q", "in", "out"}, "unknown option -q"},
        {{"-eq", "in", "out"}, "unknown option -q"},
        {{"-v", "in", "out"}, "unknown option -v"},
        {{"--jobs=4", "in", "out"}, "unknown option --jobs"},
        {{"-j", "0", "in", "out"}, "-j needs a whole number from 1 to 4096, not '0'"},
        {{"-j", "4097", "in", "out"}, "-j needs a whole number from 1 to 4096, not '4097'"},
        {{"-j+3", "in", "out"}, "-j needs a whole number from 1 to 4096, not '+3'"},
        {{"-j", "2x", "in", "out"}, "-j needs a whole number from 1 to 4096, not '2x'"},
        {{"-j", "99999999999999999999999", "in", "out"},
         "-j needs a whole number from 1 to 4096, not '99999999999999999999999'"},
        {{"in", "out", "-j"}, "-j needs a value"},
        {{"in", "out", "--report"}, "--report needs a value"},
        {{"--progress=yes", "in", "out"}, "--progress takes no value"},
        {{"--progress-every", "0", "in", "out"},
         "--progress-every needs whole seconds from 1 to 86400, not '0'"},
        {{"--progress-every=1.5", "in", "out"},
         "--progress-every needs whole seconds from 1 to 86400, not '1.5'"},
        {{"--shard", "3/3", "in", "out"}, "--shard needs I/N with 0 <= I < N, not '3/3'"},
        {{"--shard", "1/0", "in", "out"}, "--shard needs I/N with 0 <= I < N, not '1/0'"},
        {{"--shard", "1", "in", "out"}, "--shard needs I/N with 0 <= I < N, not '1'"},
        {{"--shard", "-1/3", "in", "out"}, "--shard needs I/N with 0 <= I < N, not '-1/3'"},
        {{"--shard", "/3", "in", "out"}, "--shard needs I/N with 0 <= I < N, not '/3'"},
        {{"--shard", "1/3/4", "in", "out"}, "--shard needs I/N with 0 <= I < N, not '1/3/4'"},
        {{"-x", "*.dat", "--files-from", "list", "in", "out"},
         "-x does not apply to the files of --files-from"},
        {{"-j", "2", "-j", "4096", "in", "out"},
         "-j given twice with different values '2' and '4096'"},
        {{"-j3", "in", "-ej", "03", "out"}, "-j given twice with different values '3' and '03'"},
        {{"-x", "*.kavro", "-x*.dat", "in", "out"},
         "-x given twice with different values '*.kavro' and '*.dat'"},
        {{"--report", "a.tsv", "--report=b.tsv", "in", "out"},
         "--report given twice with different values 'a.tsv' and 'b.tsv'"},
        {{"--shard=0/2", "--shard", "1/2", "in", "out"},
         "--shard given twice with different values '0/2' and '1/2'"},
        {{"--files-from", "a", "--files-from", "b", "in", "out"},
         "--files-from given twice with different values 'a' and 'b'"},
        {{"--range", "0:1", "--range", "0:1.0", "in", "out"},
         "--range given twice with different values '0:1' and '0:1.0'"},
        {{"--clip", "2:98", "--clip", "1:99", "in", "out"},
         "--clip given twice with different values '2:98' and '1:99'"},
        {{"--report", "r", "in", "out", "--report="},
         "--report given twice with different values 'r' and ''"},
        {{"--info", "-e", "in"}, "-e does not apply to --info, which converts nothing"},
        {{"--info", "-uh", "in"}, "-h does not apply to --info, which converts nothing"},
        {{"--info", "--range", "0:5", "in"},
         "--range does not apply to --info, which converts nothing"},
        {{"--db", "--info", "in"}, "--db does not apply to --info, which converts nothing"},
        {{"--info", "--clip=2:98", "in"},
         "--clip does not apply to --info, which converts nothing"},
        {{"--info", "--report", "r", "in"},
         "--report does not apply to --info, which converts nothing"},
        {{"--info", "--progress", "in"},
         "--progress does not apply to --info, which converts nothing"},
        {{"--info", "--from-plan", "p", "in"},
         "--from-plan does not apply to --info, which converts nothing"},
        {{"--plan", "p", "-u", "in", "out"},
         "-u does not apply to --plan: give it to the runs of the plan (--from-plan)"},
        {{"--plan", "p", "--shard", "0/2", "in", "out"},
         "--shard does not apply to --plan: give it to the runs of the plan (--from-plan)"},
        {{"--plan=p", "--from-plan", "q", "in", "out"},
         "--from-plan does not apply to --plan: give it to the runs of the plan (--from-plan)"},
        {{"--plan", "p", "in"}, "INPUT_DIR and OUTPUT_DIR are needed"},
        {{"--from-plan", "p", "-e"},
         "-e does not apply to --from-plan: the plan holds the settings"},
        {{"--from-plan", "p", "--clip", "1:99"},
         "--clip does not apply to --from-plan: the plan holds the settings"},
        {{"--from-plan", "p", "-x", "*.dat"},
         "-x does not apply to --from-plan: the plan holds the settings"},
        {{"--from-plan", "p", "in", "out"},
         "--from-plan takes no folders: the plan names INPUT_DIR and OUTPUT_DIR"},
        {{"--from-plan", "p", "--count", "fine", "-u"},
         "-u does not apply to --count, which converts nothing"},
        {{"--from-plan", "p", "--count", "coarse", "--report", "r"},
         "--report does not apply to --count, which converts nothing"},
        {{"--from-plan", "p", "--count", "middle"}, "--count needs coarse or fine, not 'middle'"},
        {{"--count", "coarse", "in", "out"},
         "--count counts the files of a plan: it needs --from-plan"},
        {{"--from-plan", "p", "--vrt"},
         "--vrt does not apply to --from-plan: the plan holds the settings"},
        {{"--info", "--vrt", "in"}, "--vrt does not apply to --info, which converts nothing"},
        {{"--json", "in"}, "--json goes with --info only"},
        {{"--json", "--vrt", "in", "out"}, "--json goes with --info only"},
        {{"--json=1", "--info", "in"}, "--json takes no value"},
        {{"--vrt", "-e", "in", "out"}, "-e does not apply to --vrt, which converts nothing"},
        {{"--vrt", "--db", "in", "out"}, "--db does not apply to --vrt, which converts nothing"},
        {{"--range=0:1", "--vrt", "in", "out"},
         "--range does not apply to --vrt, which converts nothing"},
        {{"--vrt", "--clip", "1:99", "in", "out"},
         "--clip does not apply to --vrt, which converts nothing"},
        {{"--vrt", "in"}, "INPUT_DIR and OUTPUT_DIR are needed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        try {
            (void)parse(c.words);
            // Reached only when parse returns, so a command line that is wrongly accepted fails
            // its row instead of passing unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.status, 2);
            EXPECT_EQ(failure.stream, Stream::Err);
            // The first line is cut off with its newline and compared in full, so the prefix and
            // the end of the message are checked too.
            EXPECT_EQ(failure.text.substr(0, failure.text.find('\n') + 1),
                      "kavro2tiff-batch: " + c.first_line + "\n");
            // What follows the first line must be the help up to its first blank line. The + 1
            // keeps the newline that ends the paragraph and leaves out the blank line itself.
            EXPECT_EQ(failure.text.substr(failure.text.find('\n') + 1),
                      help_text().substr(0, help_text().find("\n\n") + 1));
        }
    }
}

// Every switch of the program's own table has its line in --help, so that a new switch cannot
// be left out of it.
TEST(BatchArguments, HelpListsEveryOption)
{
    const std::string help = help_text();
    const std::vector<std::string> names = option_names();
    // The lower bound keeps the loop below from passing on an empty or shortened table. It may
    // stay when switches are added, and has to be lowered if enough are removed.
    EXPECT_GE(names.size(), 29u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // The newline and two spaces tie the match to the start of an option's line, and the space
        // behind the name stops --progress from being satisfied by --progress-every.
        EXPECT_NE(help.find("\n  " + name + " "), std::string::npos);
    }
}

// The last dot of the base name starts the extension, unless it is the first character. Dots in
// folder names do not count: run.7/noext becomes run.7/noext.tif.
TEST(BatchNames, OutputNamesReplaceTheLastExtensionOfTheBaseName)
{
    struct Case {
        const char* input;
        const char* tiff;
    };
    // .x has its only dot in front, so it is all name and becomes .x.tif. In ..x the last dot is
    // the second character, so the stem is a single dot and the result is ..tif. a. loses its
    // empty extension and becomes a.tif.
    const std::vector<Case> cases{
        {"a.kavro", "a.tif"},   {"run.7/scan.v2.kavro", "run.7/scan.v2.tif"},
        {"noext", "noext.tif"}, {"run.7/noext", "run.7/noext.tif"},
        {".x", ".x.tif"},       {"run.7/.x", "run.7/.x.tif"},
        {"a.", "a.tif"},        {"..x", "..tif"},
        {"a.tif", "a.tif"},     {"-dash.kavro", "-dash.tif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(tiff_name(c.input), c.tiff);
        // The header copy appends to the full name instead of replacing the extension, so a.dat
        // and a.kavro share a TIFF name but not a header name.
        EXPECT_EQ(header_name(c.input), std::string(c.input) + ".hdr");
    }
}

// Trailing slashes go, except that a path of slashes alone stays the root: // must give /a.kavro,
// neither a.kavro nor //a.kavro. A folder named - gets no special meaning here.
TEST(BatchNames, FoldersJoinWithOneSlash)
{
    EXPECT_EQ(join_path(trim_folder("data///"), "a/b.kavro"), "data/a/b.kavro");
    EXPECT_EQ(join_path(trim_folder("/"), "a.kavro"), "/a.kavro");
    EXPECT_EQ(join_path(trim_folder("//"), "a.kavro"), "/a.kavro");
    EXPECT_EQ(join_path(trim_folder("-"), "a.kavro"), "-/a.kavro");
    EXPECT_EQ(join_path(trim_folder("."), "a.kavro"), "./a.kavro");
}

// The walk takes what find -type f -name takes, over a tree with dot files, links and odd
// bytes in names; find itself is the reference.
TEST(BatchListing, TakesWhatFindTakes)
{
    TempDir dir;
    const std::string in = dir / "in";
    for (const char* folder : {"in/sub/deeper", "in/.hidden", "in/other"}) {
        fs::create_directories(dir / folder);
    }
    // The names cover what a pattern or a text conversion could get wrong: a leading dot, an
    // extension in capitals, a leading dash, a newline, and bytes that are not valid UTF-8.
    for (const char* file :
         {"in/a.kavro", "in/.dot.kavro", "in/.kavro", "in/b.KAVRO", "in/notes.txt",
          "in/sub/-dash.kavro", "in/sub/new\nline.kavro", "in/sub/\xff\xfe.kavro",
          "in/sub/deeper/c.kavro", "in/.hidden/d.kavro", "in/other/e.dat", "in/noext"}) {
        test::write_file(dir / file, "x");
    }
    // A link to a file, a link to a folder and a link back to the top. find -type f takes none of
    // them and does not descend through them; following the last one would make the walk go round
    // in a circle.
    fs::create_symlink("a.kavro", dir / "in/link.kavro");
    fs::create_symlink("sub", dir / "in/linked");
    fs::create_symlink(dir / "in", dir / "in/sub/loop");

    for (const std::string pattern : {"*.kavro", "*", "?.*", "[a-c]*", "*.dat", "nothing"}) {
        SCOPED_TRACE(pattern);
        // LC_ALL=C makes find match byte by byte, so the name with invalid UTF-8 is matched by *
        // and [a-c] means just those three bytes. %P drops the leading ./ and the names end in
        // NUL, because one of them holds a newline.
        const test::RunResult found =
            test::run_command({"/usr/bin/env", "LC_ALL=C", "find", ".", "-type", "f", "-name",
                               pattern, "-printf", "%P\\0"},
                              in_folder(in));
        ASSERT_EQ(found.status, 0) << found.err;
        std::vector<std::string> expected;
        for (std::size_t at = 0; at < found.out.size();) {
            const std::size_t end = found.out.find('\0', at);
            expected.push_back(found.out.substr(at, end - at));
            at = end + 1;
        }
        // find prints in the order of the directory entries, while list_folder returns sorted
        // names, so the reference is sorted before the two are compared.
        std::sort(expected.begin(), expected.end());

        const Listing listing = list_folder(in, pattern);
        EXPECT_EQ(listing.files, expected);
        EXPECT_TRUE(listing.unreadable.empty());
    }
    // The input folder itself may be reached through a link.
    fs::create_symlink(in, dir / "via");
    EXPECT_EQ(list_folder(dir / "via", "c.kavro").files,
              std::vector<std::string>{"sub/deeper/c.kavro"});
}

// The walk opens each folder from its parent's descriptor, so a folder swapped for a link
// after it was read (here by the hook, just before the walk descends into a folder inside it)
// leads the walk nowhere: it goes on in the folder it holds.
std::string swap_root;
// The hook is a plain function that receives the path relative to the walked folder, so the test
// passes the root through swap_root, which must be set before the walk starts.
void swap_for_link(const std::string& relative)
{
    if (relative == "sub/deeper") {
        // When the walk is about to enter sub/deeper, it has already read sub. Renaming sub and
        // putting a link in its place means that opening in/sub/deeper by path would now end in
        // elsewhere/deeper. The link target is resolved from the folder that holds the link, here
        // in.
        fs::rename(swap_root + "/sub", swap_root + "/moved");
        fs::create_symlink("../elsewhere", swap_root + "/sub");
    }
}

TEST(BatchListing, AFolderSwappedForALinkDuringTheWalkIsNotFollowed)
{
    TempDir dir;
    fs::create_directories(dir / "in/sub/deeper");
    fs::create_directories(dir / "elsewhere/deeper");
    test::write_file(dir / "in/sub/deeper/a.kavro", "x");
    test::write_file(dir / "in/top.kavro", "x");
    test::write_file(dir / "elsewhere/deeper/secret.kavro", "x");
    swap_root = dir / "in";
    // The hook is shared by the whole process, so it is cleared right after the walk; left in
    // place, it would also run in the walks of later tests.
    seam::walk_hook = swap_for_link;
    const Listing listing = list_folder(dir / "in", "*.kavro");
    seam::walk_hook = nullptr;
    EXPECT_TRUE(fs::is_symlink(dir / "in/sub")) << "the hook did not run";
    // The file keeps the name under which the walk reached it, although it now lies in moved, and
    // secret.kavro must not appear. A walk that opened folders by path would list the secret
    // instead of a.kavro.
    EXPECT_EQ(listing.files, (std::vector<std::string>{"sub/deeper/a.kavro", "top.kavro"}));
    EXPECT_TRUE(listing.unreadable.empty());
}

// A file whose input changes after it was read (here by the hook, once its TIFF is written) is
// not recorded as made, so the next -u converts it again.
std::string changed_input;
// Only the input named in changed_input is touched. The function returns void because a fatal
// gtest assertion leaves its function with a plain return.
void change_input(const std::string& input)
{
    if (input == changed_input) {
        // The first entry is the access time, which UTIME_OMIT leaves alone; the second sets the
        // modification time to 12345 seconds after the epoch. The bytes stay the same, so the time
        // alone must be enough to tell that the file changed.
        const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, input.c_str(), times, 0), 0);
    }
}

// Two equal files are converted and one of them is touched by the hook. The second run then has to
// tell them apart: b.kavro is skipped and a.kavro converted again.
TEST(BatchRecord, AnInputChangedWhileItIsConvertedIsConvertedAgain)
{
    TempDir dir;
    fs::create_directories(dir / "in");
    const std::string chip = test::chip_file(2, 2, {1.0f, 2.0f, 3.0f, 4.0f}).bytes();
    test::write_file(dir / "in/a.kavro", chip);
    test::write_file(dir / "in/b.kavro", chip);
    changed_input = dir / "in/a.kavro";
    seam::converted_hook = change_input;
    std::vector<std::string> words{"kavro2tiff-batch", "-j", "1", dir / "in", dir / "out"};
    std::vector<char*> argv;
    // argv holds pointers into the strings of words, so words must outlive the call and must not
    // be resized after this loop.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    // The first run itself succeeds: the change costs a.kavro its record, not its conversion, so
    // the status is still 0.
    EXPECT_EQ(run(static_cast<int>(argv.size()), argv.data()), 0);
    seam::converted_hook = nullptr;

    // The second run is a process of its own, so what it knows about the first can only come from
    // the files left behind.
    const test::RunResult r =
        test::run_command(test::batch_command({"-u", dir / "in", dir / "out"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.starts_with("kavro2tiff-batch: 1 converted, 1 skipped, 0 failed")) << r.err;
}

// With --clip, a file that changes while the data set is counted takes no part in the range and
// fails with its message; one that changes after the counting fails when it is converted.
std::string rewritten;
// Chooses the moment of the change: the hook is told by a flag which counting pass it stands
// behind, and acts only when that flag equals this value.
bool rewrite_after_fine = false;
void rewrite_once(bool fine)
{
    if (!rewritten.empty() && fine == rewrite_after_fine) {
        const timespec times[2] = {{0, UTIME_OMIT}, {54321, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, rewritten.c_str(), times, 0), 0);
        // Clearing the name makes the hook act once; later calls see an empty string and do
        // nothing. A test therefore has to set rewritten again before each run.
        rewritten.clear();
    }
}

// Hooks set in the test are seen only by code in the same process, so tests that use them call run
// directly instead of starting the program. The words are taken by value because argv needs
// writable strings that live until run returns.
int run_in_process(std::vector<std::string> words)
{
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    return run(static_cast<int>(argv.size()), argv.data());
}

// The workers take the files dealt over their output folders, one folder after another in each
// turn, so that workers side by side write into different folders; every file is converted
// once, and the messages and the report keep the order of the list, whatever the jobs.
std::vector<std::string> conversion_order;
// The hook comes after a file's TIFF is written, so files that fail leave no entry. Nothing locks
// the vector, so it is used with a single worker, which also makes the order repeatable.
void note_conversion(const std::string& input)
{
    conversion_order.push_back(input);
}

// The first run records the dealing order through the hook. Two further runs, with one worker and
// with four, are compared in their messages, their reports and the bytes of their TIFFs.
TEST(BatchRun, FilesAreDealtOverTheirFoldersAndReportedInListOrder)
{
    TempDir dir;
    const std::string in = dir / "in";
    const std::string chip = test::chip_file(2, 2, {1.0f, 2.0f, 3.0f, 4.0f}).bytes();
    const std::string flat = test::chip_file(2, 2, {5.0f, 5.0f, 5.0f, 5.0f}).bytes();
    // The samples of flat are all equal, and such a file is refused with the "all 0s" message
    // although its values are 5. One failing file in each of a and b shows that failures do not
    // upset the dealing or the order of the report.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a/1.kavro", chip}, {"a/2.kavro", flat}, {"a/3.kavro", chip},
        {"b/1.kavro", chip}, {"b/2.kavro", flat}, {"top.kavro", chip},
    };
    for (const auto& [name, bytes] : files) {
        fs::create_directories((fs::path(in) / name).parent_path());
        test::write_file(fs::path(in) / name, bytes);
    }

    conversion_order.clear();
    seam::converted_hook = note_conversion;
    // The status is 1 because the two flat files fail; the other four are converted all the same.
    EXPECT_EQ(run_in_process({"kavro2tiff-batch", "--no-progress", "-j", "1", in, dir / "one"}), 1);
    seam::converted_hook = nullptr;
    // The first turn takes one file from each folder: a/1, b/1, top. The second takes a/2 and b/2,
    // which fail and so do not reach the hook. The third has only a/3 left.
    EXPECT_EQ(conversion_order, (std::vector<std::string>{in + "/a/1.kavro", in + "/b/1.kavro",
                                                          in + "/top.kavro", in + "/a/3.kavro"}));

    // The same files, messages and report on one worker and on several.
    std::vector<test::RunResult> results;
    for (const char* jobs : {"1", "4"}) {
        const std::string out = dir / (std::string("out") + jobs);
        results.push_back(test::run_command(
            test::batch_command({"-j", jobs, "--report", out + ".tsv", "--no-progress", in, out})));
        EXPECT_EQ(results.back().status, 1) << results.back().err;
    }
    // Cuts the elapsed time out of the summary, since it differs from run to run: "2 failed, 0.01
    // s" becomes "2 failed" with its newline kept. A text without a time comes back unchanged.
    const auto without_time = [](std::string err) {
        const std::size_t seconds = err.find(" s\n");
        const std::size_t comma = err.rfind(", ", seconds);
        return seconds == std::string::npos ? err : err.erase(comma, seconds + 2 - comma);
    };
    // The failures show as they happen: on one worker in the order dealt, the summary last; on
    // several, the same lines in the order the files ended.
    const std::string expected = in + "/a/2.kavro: Error - data is all 0s!!\n" + in +
                                 "/b/2.kavro: Error - data is all 0s!!\n" +
                                 "kavro2tiff-batch: 4 converted, 0 skipped, 2 failed\n";
    EXPECT_EQ(without_time(results[0].err), expected);
    // Sorts all lines but the last, so failures may come in any order while the summary still has
    // to be at the end. The condition keeps the iterator valid when there are no lines, and a last
    // line without a newline is taken too.
    const auto sorted_lines = [](const std::string& text) {
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        std::sort(lines.begin(), lines.end() - (lines.empty() ? 0 : 1));
        return lines;
    };
    EXPECT_EQ(sorted_lines(without_time(results[1].err)), sorted_lines(expected));
    const std::string report = test::read_file(dir / "out1.tsv");
    std::string report4 = test::read_file(dir / "out4.tsv");
    // The output paths in the two reports differ only in their folder, so out4/ is replaced by
    // out1/ before the comparison. The search goes on from the same place, which is enough because
    // the replacement does not contain the text searched for.
    for (std::size_t at = 0; (at = report4.find(dir / "out4/", at)) != std::string::npos;) {
        report4.replace(at, (dir / "out4/").size(), dir / "out1/");
    }
    EXPECT_EQ(report, report4);
    std::vector<std::string> reported;
    for (std::size_t at = 0; at < report.size();) {
        const std::size_t end = report.find('\n', at);
        // The first column, up to the tab, is the input path. Comparing the whole column with the
        // list also shows that this report has no heading line, unlike one written with --clip,
        // which starts with a # line.
        reported.push_back(report.substr(at, report.find('\t', at) - at));
        at = end == std::string::npos ? report.size() : end + 1;
    }
    std::vector<std::string> listed;
    for (const auto& file : files) {
        listed.push_back(in + "/" + file.first);
    }
    EXPECT_EQ(reported, listed);
    for (const auto& [name, bytes] : files) {
        // The extension .kavro has six characters, so cutting them off and adding .tif gives the
        // output name for these files.
        const std::string tiff = name.substr(0, name.size() - 6) + ".tif";
        // A converted file must have its TIFF, and a failed one must leave none behind.
        EXPECT_EQ(fs::exists(dir / ("out1/" + tiff)), bytes == chip) << tiff;
        if (bytes == chip) {
            EXPECT_EQ(test::read_file(dir / ("out1/" + tiff)),
                      test::read_file(dir / ("out4/" + tiff)));
        }
    }
}

TEST(BatchRecord, AFileChangedAroundTheCountingPassesFailsAndTakesNoPart)
{
    // Both moments are played through with the same three files. In each case b.kavro alone fails,
    // and the wording of its message tells the two apart.
    for (const bool after_fine : {false, true}) {
        SCOPED_TRACE(after_fine ? "changed after the counting" : "changed between the passes");
        TempDir dir;
        fs::create_directories(dir / "in");
        // A ramp from 0 to 63 times the scale. With b.kavro at 100 its largest sample is 6300,
        // against 189 in c.kavro, so its samples would shift the 98th percentile visibly if they
        // were counted.
        const auto chip = [](float scale) {
            std::vector<float> samples(64);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                samples[i] = static_cast<float>(i) * scale;
            }
            return test::chip_file(8, 8, samples).bytes();
        };
        test::write_file(dir / "in/a.kavro", chip(1.0f));
        test::write_file(dir / "in/b.kavro", chip(100.0f));
        test::write_file(dir / "in/c.kavro", chip(3.0f));
        // The name, the moment and the hook must all be in place before the run starts; the hook
        // empties the name again, so each turn of the loop sets it anew.
        rewritten = dir / "in/b.kavro";
        rewrite_after_fine = after_fine;
        seam::counting_hook = rewrite_once;
        // The run writes to this process's own stderr, so gtest has to catch it. The capture is
        // ended before the first check, so that failure messages are shown and not swallowed.
        testing::internal::CaptureStderr();
        const int status =
            run_in_process({"kavro2tiff-batch", "--clip", "2:98", dir / "in", dir / "out"});
        const std::string err = testing::internal::GetCapturedStderr();
        seam::counting_hook = nullptr;
        EXPECT_EQ(status, 1);
        const std::string why = after_fine ? "changed after" : "changed while";
        EXPECT_NE(err.find(dir / "in/b.kavro: Error: [" + (dir / "in/b.kavro") + "] " + why +
                           " the data set's samples were counted!"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("2 converted, 0 skipped, 1 failed"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(dir / "out/b.tif"));

        // Between the passes, the range is the one of the other two files alone.
        if (!after_fine) {
            // The reference run is given only a.kavro and c.kavro. Its first line states the
            // number of samples and the range, so equal lines mean that b.kavro added to neither.
            // In the other case its samples were already counted, and there is nothing to compare.
            test::write_file(dir / "list", "a.kavro\nc.kavro\n");
            const test::RunResult alone = test::run_command(test::batch_command(
                {"--clip", "2:98", "--files-from", dir / "list", dir / "in", dir / "alone"}));
            EXPECT_EQ(err.substr(0, err.find('\n')), alone.err.substr(0, alone.err.find('\n')));
        }
    }
}

// An input folder that cannot be opened ends the listing with a Failure of status 2, the status of
// a wrong command line, and the message carries the system's own reason.
TEST(BatchListing, AnInputFolderThatCannotBeOpenedIsAUsageError)
{
    TempDir dir;
    test::write_file(dir / "file", "x");
    struct Case {
        std::string folder;
        std::string text;
    };
    // An empty folder name is not read as the current folder: it gives the same "No such file"
    // error as a missing one, with nothing between the words and the colon.
    const std::vector<Case> cases{
        {dir / "missing", "kavro2tiff-batch: cannot open folder " + (dir / "missing") +
                              ": No such file or directory\n"},
        {dir / "file",
         "kavro2tiff-batch: cannot open folder " + (dir / "file") + ": Not a directory\n"},
        {"", "kavro2tiff-batch: cannot open folder : No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        try {
            (void)list_folder(c.folder, "*");
            ADD_FAILURE() << "listed";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.text, c.text);
            EXPECT_EQ(failure.status, 2);
        }
    }
}

// The result is sorted, free of duplicates and cleaned of . components and doubled slashes. One
// bad name refuses the whole list, even when good names stand before it.
TEST(BatchFileList, SplitsAtNulOrNewlineAndStaysInsideTheInputFolder)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> files;
    };
    using namespace std::string_literals;
    // A NUL in the list makes NUL the separator, so newlines then belong to the names; without
    // one, each newline ends a name. Empty names are dropped. The ./ and // are removed before
    // duplicates are looked for, so a.kavro and ./a.kavro count as one file. The s suffix keeps
    // the text behind the first NUL, where a plain literal would end.
    const std::vector<Case> cases{
        {"newlines", "b.kavro\na.kavro\n\nsub/c.kavro", {"a.kavro", "b.kavro", "sub/c.kavro"}},
        {"NULs keep newlines", "new\nline.kavro\0a.kavro\0"s, {"a.kavro", "new\nline.kavro"}},
        {"dots and slashes",
         "./a.kavro\nsub//./b.kavro\nsub/\n",
         {"a.kavro", "sub", "sub/b.kavro"}},
        {"duplicates", "a.kavro\n./a.kavro\na.kavro", {"a.kavro"}},
        {"odd bytes", "-x\n\xff.kavro\n", {"-x", "\xff.kavro"}},
        {"empty", "", {}},
        {"blank lines only", "\n\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_file_list(c.bytes, "list"), c.files);
    }

    struct Refused {
        std::string bytes;
        std::string text;
    };
    // Any .. component is refused, even in a/.., which would end at INPUT_DIR itself. The text
    // ..\0 is given with its length so that the NUL is part of the list. Names are escaped in the
    // message, so the one backslash of /x\y is shown doubled.
    const std::vector<Refused> refused{
        {"a.kavro\n/etc/passwd\n", "kavro2tiff-batch: list: /etc/passwd is an absolute path; "
                                   "names must be relative to INPUT_DIR\n"},
        {"../x.kavro",
         "kavro2tiff-batch: list: ../x.kavro leads out of INPUT_DIR (a .. component)\n"},
        {"a/../../x",
         "kavro2tiff-batch: list: a/../../x leads out of INPUT_DIR (a .. component)\n"},
        {"a/..", "kavro2tiff-batch: list: a/.. leads out of INPUT_DIR (a .. component)\n"},
        {"./", "kavro2tiff-batch: list: ./ names no file\n"},
        {std::string("..\0", 3),
         "kavro2tiff-batch: list: .. leads out of INPUT_DIR (a .. component)\n"},
        {"new\n/x\\y", "kavro2tiff-batch: list: /x\\\\y is an absolute path; "
                       "names must be relative to INPUT_DIR\n"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.bytes);
        try {
            (void)parse_file_list(r.bytes, "list");
            ADD_FAILURE() << "accepted";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.text, r.text);
            EXPECT_EQ(failure.status, 2);
        }
    }
}

// A line of --exclude-from is read relative to INPUT_DIR, and, when it starts with INPUT_DIR as
// given, from the current folder: the form of the run's failure lines and of `find INPUT_DIR`.
TEST(BatchExcludeList, ReadsALineBelowInputDirOrFromTheCurrentFolder)
{
    struct Case {
        const char* name;
        std::string input_dir;
        std::string bytes;
        std::vector<std::pair<std::size_t, std::vector<std::string>>> lines; // number, names
    };
    using namespace std::string_literals;
    // A line can yield two names, because data/run2/short.kavro may lie below INPUT_DIR data or be
    // that path seen from the current folder. Readings that lead out are dropped, and a line with
    // none left keeps an empty list instead of raising an error as --files-from does. Two equal
    // readings, as for ./a.kavro with INPUT_DIR ., are given once. Empty lines give no entry but
    // are counted.
    const std::vector<Case> cases{
        {"relative to INPUT_DIR",
         "data",
         "a.kavro\nsub//./b.kavro\n",
         {{1, {"a.kavro"}}, {2, {"sub/b.kavro"}}}},
        {"as the failure lines print it",
         "data",
         "data/run2/short.kavro\n",
         {{1, {"data/run2/short.kavro", "run2/short.kavro"}}}},
        {"INPUT_DIR given with ./ and a slash",
         "./data/",
         "./data/a.kavro\ndata/b.kavro\n",
         {{1, {"data/a.kavro", "a.kavro"}}, {2, {"data/b.kavro", "b.kavro"}}}},
        {"an INPUT_DIR above the current folder",
         "../data",
         "../data/a.kavro\n../a.kavro\n",
         {{1, {"a.kavro"}}, {2, {}}}},
        {"an absolute INPUT_DIR",
         "/srv/data",
         "/srv/data/a.kavro\n/srv/other/a.kavro\n",
         {{1, {"a.kavro"}}, {2, {}}}},
        {"INPUT_DIR /", "/", "/a.kavro\n", {{1, {"a.kavro"}}}},
        {"INPUT_DIR .", ".", "./a.kavro\n", {{1, {"a.kavro"}}}},
        {"CRLF line ends",
         "data",
         "a.kavro\r\ndata/b.kavro\r\n\r\n",
         {{1, {"a.kavro"}}, {2, {"data/b.kavro", "b.kavro"}}}},
        {"empty lines keep their numbers", "data", "\n\na.kavro\n", {{3, {"a.kavro"}}}},
        {"NUL-separated, a carriage return kept",
         "data",
         "a\r\0data/new\nline\0"s,
         {{1, {"a\r"}}, {2, {"data/new\nline", "new\nline"}}}},
        {"names that lead out",
         "data",
         "../x\ndata/../x\ndata\n/etc/passwd\n.\n",
         {{1, {}}, {2, {}}, {3, {"data"}}, {4, {}}, {5, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ExcludeLine> lines = parse_exclude_list(c.bytes, c.input_dir);
        std::vector<std::pair<std::size_t, std::vector<std::string>>> found;
        for (const ExcludeLine& line : lines) {
            // Only the number and the names go into the pair, which lets a whole list be compared
            // in one check; the text of a line is checked separately below.
            found.emplace_back(line.number, line.names);
        }
        EXPECT_EQ(found, c.lines);
    }
    const std::vector<ExcludeLine> crlf = parse_exclude_list("x.kavro\r\n", "data");
    ASSERT_EQ(crlf.size(), 1u);
    // The kept text has lost its carriage return along with the newline, so it can be shown again
    // without a stray control character.
    EXPECT_EQ(crlf[0].text, "x.kavro");
}

// Every file the batch reads line by line: a line may be 64 KiB long and no longer, and the
// reading stops at the first longer one, which the message numbers.
TEST(BatchLines, ALineLongerThanTheLimitStopsTheReadingWithItsNumber)
{
    struct Case {
        const char* name;
        std::string bytes;
        LineEnds ends;
        std::string refused; // the message; empty: read whole
    };
    using namespace std::string_literals;
    const std::string longest(line_limit, 'a');
    // One byte over the limit, so together with longest it marks the exact border: line_limit
    // bytes pass, line_limit + 1 do not.
    const std::string too_long = longest + "a";
    const std::string limit_text = std::to_string(line_limit);
    const std::string refused_at = "kavro2tiff-batch: the\\tfile: line ";
    // Empty lines count, so the long line behind "a" and an empty line is number 3. The limit
    // holds for a last line without a newline as well. In a newline-only file NULs are ordinary
    // bytes and add to the length. With NUL as a separator, a run of NULs behind a name is still
    // measured as one line, number 2 here, and not passed over as endless empty names.
    const std::vector<Case> cases{
        {"the longest line", longest + "\n" + longest, LineEnds::Newline, ""},
        {"one byte more", "a\n\n" + too_long + "\n", LineEnds::Newline,
         refused_at + "3 is longer than " + limit_text + " bytes\n"},
        {"a cut last line", "a\n" + too_long, LineEnds::Newline,
         refused_at + "2 is longer than " + limit_text + " bytes\n"},
        {"NULs end no line of a plan", std::string(line_limit + 1, '\0'), LineEnds::Newline,
         refused_at + "1 is longer than " + limit_text + " bytes\n"},
        {"NUL-separated names", longest + "\0"s + longest + "\0"s, LineEnds::NewlineOrNul, ""},
        {"NULs that end no name", "a\0"s + std::string(line_limit + 1, '\0'),
         LineEnds::NewlineOrNul, refused_at + "2 is longer than " + limit_text + " bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::write_file(dir / "text", c.bytes);
        const int fd = open((dir / "text").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        try {
            // The descriptor is read and the name serves the message alone, so the test can pass a
            // name with a tab and see it escaped.
            const std::optional<std::string> text = read_lines(fd, "the\tfile", c.ends);
            // Reached only when nothing was thrown, so a row that expects a refusal fails here. A
            // row that reads through must get back its bytes unchanged, separators included.
            EXPECT_EQ(c.refused, "");
            EXPECT_TRUE(text && *text == c.bytes);
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.text, c.refused);
            EXPECT_EQ(failure.status, 2);
        }
        (void)close(fd);
    }
}

// The two prefixes lead from the outer folder to the inner one, so that names from both sides can
// be compared. Folders that do not contain each other have no overlap at all.
TEST(BatchCollisions, OverlappingFoldersAreFoundByTheirCanonicalPaths)
{
    struct Case {
        const char* input;
        const char* output;
        std::optional<Overlap> overlap;
    };
    // For /d and /d/tiff the output prefix is tiff/: the output a.tif is then tiff/a.tif seen from
    // the input folder. Whole components are compared, so /d does not contain /dx. Equal folders
    // give an overlap with both prefixes empty, which is not the same as none.
    const std::vector<Case> cases{
        {"/d", "/d", Overlap{}},
        {"/d", "/d/tiff", Overlap{"", "tiff/"}},
        {"/d", "/d/tiff/run7", Overlap{"", "tiff/run7/"}},
        {"/d/data", "/d", Overlap{"data/", ""}},
        {"/", "/tiff", Overlap{"", "tiff/"}},
        {"/d", "/dx", std::nullopt},
        {"/d/a", "/d/b", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + c.output);
        const std::optional<Overlap> found = overlap_of(c.input, c.output);
        ASSERT_EQ(found.has_value(), c.overlap.has_value());
        if (found) {
            EXPECT_EQ(found->input_prefix, c.overlap->input_prefix);
            EXPECT_EQ(found->output_prefix, c.overlap->output_prefix);
        }
    }
}

TEST(BatchCollisions, OutputsClaimedTwiceAreFound)
{
    // With separate folders no output can hit an input, and only outputs that share a name
    // collide. With the same folder each output is checked against the inputs too.
    const std::optional<Overlap> apart;
    const std::optional<Overlap> same = Overlap{};
    struct Case {
        const char* name;
        std::vector<std::string> files; // sorted
        bool dump_header;
        std::optional<Overlap> overlap;
        std::vector<std::string> collisions; // output: first + second, "!" when it is an input
    };
    // When several inputs claim an output, each later one is paired with the first: a.dat +
    // a.kavro, then a.dat + a.x. Header copies clash only with inputs, and only with -h. In the
    // last two rows the prefixes decide: with tiff/ as output prefix, a.tif is the input
    // tiff/a.tif, and with data/ as input prefix, data/a.tif does not hit a.tif in the other
    // folder's terms until it is named from there.
    const std::vector<Case> cases{
        {"distinct", {"a.kavro", "b.kavro", "sub/a.kavro"}, true, apart, {}},
        {"two extensions",
         {"a.dat", "a.kavro", "b.kavro"},
         false,
         apart,
         {"a.tif: a.dat + a.kavro"}},
        {"three claims",
         {"a.dat", "a.kavro", "a.x"},
         false,
         apart,
         {"a.tif: a.dat + a.kavro", "a.tif: a.dat + a.x"}},
        {"no extension", {"a", "a.kavro"}, false, apart, {"a.tif: a + a.kavro"}},
        {"dot file", {".a", "a.kavro"}, false, apart, {}},
        {"header copies differ", {"a.dat", "a.kavro"}, true, apart, {"a.tif: a.dat + a.kavro"}},
        {"own TIFF as input, other folder", {"a.tif"}, false, apart, {}},
        {"own TIFF as input, same folder", {"a.tif"}, false, same, {"a.tif: a.tif ! a.tif"}},
        {"TIFF of another input",
         {"a.kavro", "a.tif"},
         false,
         same,
         {"a.tif: a.tif ! a.kavro", "a.tif: a.tif ! a.tif"}},
        {"header copy is an input",
         {"a.kavro", "a.kavro.hdr"},
         true,
         same,
         {"a.kavro.hdr: a.kavro.hdr ! a.kavro"}},
        {"header copy is an input, no -h", {"a.kavro", "a.kavro.hdr"}, false, same, {}},
        {"output folder inside the input folder",
         {"a.kavro", "tiff/a.tif"},
         false,
         Overlap{"", "tiff/"},
         {"a.tif: tiff/a.tif ! a.kavro"}},
        {"input folder inside the output folder",
         {"a.tif", "data/a.kavro"},
         false,
         Overlap{"data/", ""},
         {"data/a.tif: a.tif ! data/a.kavro"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> found;
        for (const Collision& collision : find_collisions(c.files, c.dump_header, c.overlap)) {
            // In a clash with an input, the first name is the input that would be lost and the
            // second the one whose output would replace it; both can be the same file.
            found.push_back(collision.output + ": " + collision.first +
                            (collision.kind == Collision::Kind::Input ? " ! " : " + ") +
                            collision.second);
        }
        EXPECT_EQ(found, c.collisions);
    }
}

TEST(BatchCollisions, MessageNamesBothInputsAndTheOutput)
{
    using Kind = Collision::Kind;
    // The fields are the output, the two names and the kind. Kinds that concern a single input
    // leave the second name empty. Where the report is the problem, the first field holds its path
    // as given, while the other names are relative to their folders.
    const std::vector<Collision> collisions{
        {"a.tif", "a.dat", "a.kavro", Kind::Shared},
        {"x\n.tif", "x\n.tif", "x\n.tif", Kind::Input},
        {"s/f.tif", "s/f.kavro", "", Kind::NotRegular},
        {"r.txt", "b.kavro", "", Kind::ReportIsInput},
        {"out/c.tif", "c.kavro", "c.tif", Kind::ReportIsOutput},
    };
    // All collisions are listed before the closing count, so a user can settle them in one go.
    // Names are escaped, which keeps the newline in x\n.tif from breaking its line in two.
    EXPECT_EQ(collision_text(collisions, "in", "out"),
              "kavro2tiff-batch: in/a.dat and in/a.kavro would both write out/a.tif\n"
              "kavro2tiff-batch: in/x\\n.tif would overwrite the input in/x\\n.tif\n"
              "kavro2tiff-batch: in/s/f.kavro would write out/s/f.tif, which is not a regular "
              "file or a link\n"
              "kavro2tiff-batch: the report r.txt would overwrite the input in/b.kavro\n"
              "kavro2tiff-batch: the report out/c.tif is also out/c.tif, the output of "
              "in/c.kavro\n"
              "kavro2tiff-batch: 5 output collisions: nothing converted\n");
    // The closing line uses the singular for one collision.
    EXPECT_TRUE(collision_text({collisions[0]}, "in", "out")
                    .ends_with("\nkavro2tiff-batch: 1 output collision: nothing converted\n"));
}

TEST(BatchShards, EveryFileInExactlyOneShardInListOrder)
{
    for (std::size_t size = 0; size <= 7; ++size) {
        std::vector<std::string> files;
        for (std::size_t i = 0; i < size; ++i) {
            files.push_back(std::string(1, static_cast<char>('a' + i)));
        }
        // Counts up to 9 for at most 7 files include shards that get nothing; those must come back
        // empty and not fail.
        for (std::size_t count = 1; count <= 9; ++count) {
            SCOPED_TRACE(std::to_string(size) + " files, " + std::to_string(count) + " shards");
            std::multiset<std::string> seen;
            for (std::size_t index = 0; index < count; ++index) {
                const std::vector<std::string> share = take_shard(files, {index, count});
                EXPECT_TRUE(std::is_sorted(share.begin(), share.end()));
                // Sizes differ by one at most: of 7 files in 3 shards, shard 0 gets 3 and shards 1
                // and 2 get 2 each.
                EXPECT_EQ(share.size(), size / count + (index < size % count ? 1 : 0));
                seen.insert(share.begin(), share.end());
            }
            // seen is a multiset, so a file handed to two shards would appear twice and break the
            // equality, just as a forgotten one would.
            EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.end()), files);
        }
    }
    // Files are dealt in turn, not cut into blocks: shard 1 of 3 takes positions 1 and 4.
    EXPECT_EQ(take_shard({"a", "b", "c", "d", "e", "f", "g"}, {1, 3}),
              (std::vector<std::string>{"b", "e"}));
    // With the largest possible count, index + count wraps round to 0, so a loop that steps that
    // way without care would take wrong files or not end. Shard 1 must hold just the second file.
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(take_shard({"a", "b", "c"}, {1, huge}), std::vector<std::string>{"b"});
}

TEST(BatchTexts, EscapingKeepsEveryByteOnOneLine)
{
    // Tab, newline and carriage return become two characters each, and the backslash is doubled so
    // that a real newline and a typed \n stay distinct. Other bytes pass unchanged, even \xff and
    // \x01.
    EXPECT_EQ(escape("a\\b\tc\nd\re \xff\x01"), "a\\\\b\\tc\\nd\\re \xff\x01");
    EXPECT_EQ(escape(""), "");
}

TEST(BatchTexts, MessagesFoldIntoOneLine)
{
    struct Case {
        std::string message;
        std::string folded;
    };
    // Lines are joined with "; ", and lines that are empty or hold only blanks are left out. A
    // carriage return at the end of a line that has text stays, as in "two\r": folding removes
    // line breaks only, and escaping is a separate step.
    const std::vector<Case> cases{
        {"\n\nError: Unable to open [a] for reading!\n\n",
         "Error: Unable to open [a] for reading!"},
        {"Error: Can not determine KAVRO image width",
         "Error: Can not determine KAVRO image width"},
        {"Error - data is all 0s!!\n", "Error - data is all 0s!!"},
        {"TIFFOpen: a.tif: Is a directory.\nError: unable to open [a.tif] for writing\n\n",
         "TIFFOpen: a.tif: Is a directory.; Error: unable to open [a.tif] for writing"},
        {"one\n \t\ntwo\r\n\nthree", "one; two\r; three"},
        {"\n\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(fold_message(c.message), c.folded);
    }
}

TEST(BatchTexts, ReportLinesSummaryAndFailureLines)
{
    // One outcome for each way a file can end, plus a folder that could not be read, which has no
    // output path. The names with a tab, a backslash and a newline show where the texts escape.
    const std::vector<Outcome> outcomes{
        {"in/locked", "", State::Failed, "Error: unable to read folder: Permission denied\n"},
        {"in/a.kavro", "out/a.tif", State::Converted, ""},
        {"in/b\t\\.kavro", "out/b\t\\.tif", State::Failed,
         "\n\nError: Unable to open [in/b\t\\.kavro] for reading!\n\n"},
        {"in/c.kavro", "out/c.tif", State::Skipped, ""},
        {"in/new\nline.kavro", "out/new\nline.tif", State::Failed, ""},
        {"in/d.kavro", "out/d.tif", State::NotReached, ""},
    };
    // The report keeps the message as it came, with its newlines escaped, and leaves the column
    // empty where there is none. The failure lines further down fold the same message instead and
    // put "(no message)" for an empty one.
    EXPECT_EQ(report_line(outcomes[0]),
              "in/locked\t\tfailed\tError: unable to read folder: Permission denied\\n\n");
    EXPECT_EQ(report_line(outcomes[2]),
              "in/b\\t\\\\.kavro\tout/b\\t\\\\.tif\tfailed\t\\n\\nError: Unable to open "
              "[in/b\\t\\\\.kavro] for reading!\\n\\n\n");
    EXPECT_EQ(report_line(outcomes[3]), "in/c.kavro\tout/c.tif\tskipped\t\n");
    EXPECT_EQ(report_line(outcomes[5]), "in/d.kavro\tout/d.tif\tnot-reached\t\n");

    const std::string failures =
        "in/locked: Error: unable to read folder: Permission denied\n"
        "in/b\\t\\\\.kavro: Error: Unable to open [in/b\\t\\\\.kavro] for reading!\n"
        "in/new\\nline.kavro: (no message)\n";
    // The last argument is a signal number, and 0 means that none came. The outcome that was not
    // reached is then left out of the counts.
    EXPECT_EQ(summary_text(outcomes, 0.214, 0),
              failures + "kavro2tiff-batch: 1 converted, 1 skipped, 3 failed, 0.21 s\n");
    // 15 is SIGTERM. After a signal the number of files not reached is part of the line, even when
    // it is 0, as the call with SIGINT below shows.
    EXPECT_EQ(summary_text(outcomes, 61.5, 15),
              failures +
                  "kavro2tiff-batch: 1 converted, 1 skipped, 3 failed, 1 not reached, 61.50 s; "
                  "stopped by SIGTERM\n");
    EXPECT_EQ(summary_line({}, 0, 0),
              "kavro2tiff-batch: 0 converted, 0 skipped, 0 failed, 0.00 s\n");
    EXPECT_EQ(summary_line({}, 0, 2),
              "kavro2tiff-batch: 0 converted, 0 skipped, 0 failed, 0 not reached, 0.00 s; "
              "stopped by SIGINT\n");
    EXPECT_TRUE(summary_line({}, 0, 1).ends_with(" s; stopped by SIGHUP\n"));
}

TEST(BatchTexts, AFileWithoutMemoryForItsMessageShowsTheOutOfMemoryText)
{
    Outcome outcome{"in/a.kavro", "out/a.tif", State::Failed, ""};
    // The message stays empty and only this flag is set, since there may be no memory for a text;
    // the report and the summary put in the fixed wording themselves.
    outcome.out_of_memory = true;
    EXPECT_EQ(report_line(outcome), "in/a.kavro\tout/a.tif\tfailed\tError: out of memory!\\n\n");
    EXPECT_EQ(summary_text(std::span(&outcome, 1), 0, 0),
              "in/a.kavro: Error: out of memory!\n"
              "kavro2tiff-batch: 0 converted, 0 skipped, 1 failed, 0.00 s\n");
}

TEST(BatchTexts, ProgressLine)
{
    struct Case {
        std::size_t converted, skipped, failed, total;
        double seconds;
        const char* line;
    };
    // The rate is converted plus failed files per second, and the time left is the remaining files
    // divided by it: 5 files in 2 s give 2.5 files/s, and the other 5 take 2 s. The percentage
    // rounds down, so 999 of 1000 is 99%, while the time rounds up, so one last file still shows
    // 0:01. 7201 s are written as 2:00:01. Where nothing was converted or failed, there is no rate
    // to divide by, and both figures are left out.
    const std::vector<Case> cases{
        {0, 0, 0, 10, 0.0, "0/10 files, 0%, 0 converted, 0 skipped, 0 failed"},
        {0, 0, 0, 10, 3.0, "0/10 files, 0%, 0 converted, 0 skipped, 0 failed"},
        {4, 0, 1, 10, 2.0,
         "5/10 files, 50%, 4 converted, 0 skipped, 1 failed, 2.5 files/s, 0:02 left"},
        {999, 0, 0, 1000, 1.0,
         "999/1000 files, 99%, 999 converted, 0 skipped, 0 failed, 999 files/s, 0:01 left"},
        {998, 0, 2, 1000, 0.5,
         "1000/1000 files, 100%, 998 converted, 0 skipped, 2 failed, 2000 files/s, 0:00 left"},
        {1, 0, 0, 7202, 1.0,
         "1/7202 files, 0%, 1 converted, 0 skipped, 0 failed, 1.0 files/s, 2:00:01 left"},
        {3, 0, 0, 100, 30.0,
         "3/100 files, 3%, 3 converted, 0 skipped, 0 failed, 0.1 files/s, 16:10 left"},
        // A resumed run: the skipped files count as done, but not towards the rate.
        {10, 900, 0, 1000, 10.0,
         "910/1000 files, 91%, 10 converted, 900 skipped, 0 failed, 1.0 files/s, 1:30 left"},
        {0, 500, 0, 1000, 1.0, "500/1000 files, 50%, 0 converted, 500 skipped, 0 failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Skipped files are kept apart from converted ones in the tally, which lets the line count
        // them as done without letting them raise the rate: 10 converted in 10 s leave 90 files at
        // 1.0 files/s, so 1:30.
        Tally so_far;
        so_far.converted = c.converted;
        so_far.skipped = c.skipped;
        so_far.failed = c.failed;
        EXPECT_EQ(progress_line(so_far, c.total, c.seconds), c.line);
    }
}

} // namespace
} // namespace kavro::batch
