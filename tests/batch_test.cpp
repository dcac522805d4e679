// scripts/convert-folder.sh over folder trees of generated KAVRO files: every good file becomes a
// TIFF at the same relative path, bad files are listed with the converter's message, and the
// exit status tells whether anything failed.
#include "kavro_fixture.hpp"
#include "run_binary.hpp"
#include "tiff_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

// Fills temporary input folders, runs the conversion script over them through bash, and checks its
// exit status, its two output streams and the TIFFs it leaves. good_files and bad_files describe
// the shared tree along with the results expected of it, and run_script names the converter under
// test with -b. The last two tests build their own commands, because they vary the options or the
// converter itself. Expected statuses are 0 for success or nothing to do, 1 when a conversion
// failed and 2 for wrong usage or set-up. Each test first checks that the converter runs natively.
const std::string script = std::string(KAVRO_SOURCE_DIR) + "/scripts/convert-folder.sh";

// The script runs the converter itself, so it needs a binary that runs on this host.
#define SKIP_UNLESS_NATIVE()                                                                    \
    if (converter_command().size() != 1) {                                                      \
        GTEST_SKIP() << "the converter runs behind an emulator";                                \
    }

RunResult run_script(std::vector<std::string> arguments)
{
    // The command has room for one converter word, which is why SKIP_UNLESS_NATIVE must come
    // first: behind an emulator, front() would not be the converter. env finds bash on the PATH.
    std::vector<std::string> command{"/usr/bin/env", "bash", script, "-b",
                                     converter_command().front()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_command(command);
}

struct GoodFile {
    std::string input;  // relative to the input folder
    std::string output; // relative to the output folder
    KavroFile file;
    // The pixels expected without -e, in file order. All the good files are one row high, so there
    // are as many as columns.
    std::vector<std::uint8_t> plain;
    std::uint32_t columns;
};

// Names with blanks, a leading dash and extra dots, at three depths; every kind.
std::vector<GoodFile> good_files()
{
    // The plain values map the smallest sample to 0 and the largest to 255, rounded. For 0, 10, 20
    // the middle is 127.5, which becomes 128; for 100, 101, 200, 300 the second is 255 / 200 =
    // 1.275, which becomes 1.
    return {
        {"a.kavro", "a.tif", chip_file(3, 1, {0, 10, 20}), {0, 128, 255}, 3},
        {"sub/with space.kavro", "sub/with space.tif", scene_file(3, 1, 4, {100, 200, 300}),
         {0, 128, 255}, 3},
        {"sub/deeper/-scan.v2.kavro", "sub/deeper/-scan.v2.tif",
         scene_file(4, 1, 5, {100, 101, 200, 300}), {0, 1, 128, 255}, 4},
    };
}

struct BadFile {
    std::string input;
    std::string bytes;
    std::string message; // as the converter prints it, blank lines joined
};

// Takes the input folder because the message for the truncated file quotes the full path.
std::vector<BadFile> bad_files(const std::string& in)
{
    // A chip of 16 four-byte samples; cutting 8 bytes off the end leaves the 14 that the message
    // reports.
    const std::string truncated = chip_file(4, 4, std::vector<float>(16, 1.0f)).bytes();
    // The order matters: ConvertsGoodFilesAndListsBadOnes picks these by index to build the sorted
    // report.
    return {
        {"sub/truncated.kavro", truncated.substr(0, truncated.size() - 8),
         "Error: KAVRO data in [" + in + "/sub/truncated.kavro] is too short: 16 samples "
         "expected, 14 available!"},
        // The one message the converter prints on standard output.
        {"flat.kavro", chip_file(2, 1, {5.0f, 5.0f}).bytes(), "Error - data is all 0s!!"},
        {"sub/deeper/empty.kavro", "", "Can not determine Valcrin header length!"},
    };
}

std::string failure_line(const std::string& in, const BadFile& bad)
{
    return in + "/" + bad.input + ": " + bad.message + " (exit status 1)\n";
}

TEST(ConvertFolder, ConvertsGoodFilesAndListsBadOnes)
{
    SKIP_UNLESS_NATIVE();
    // One job, several, and more jobs than the six files must all give the same report.
    for (const char* jobs : {"1", "2", "16"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        TempDir dir;
        const std::string in = dir / "in";
        const std::string out = dir / "out";
        for (const GoodFile& good : good_files()) {
            fs::create_directories(fs::path(in + "/" + good.input).parent_path());
            write_file(in + "/" + good.input, good.file.bytes());
        }
        // Must follow the loop over the good files, which creates sub and sub/deeper; no folders
        // are made here.
        for (const BadFile& bad : bad_files(in)) {
            write_file(in + "/" + bad.input, bad.bytes);
        }
        // Does not match the default pattern, so it is neither converted nor counted among the 6
        // files.
        write_file(in + "/sub/notes.txt", "not a KAVRO file");
        // A TIFF left from an earlier run must not outlive a failed conversion.
        fs::create_directories(out + "/sub");
        write_file(out + "/sub/truncated.tif", "stale");

        const RunResult r = run_script({"-j", jobs, in, out});
        EXPECT_EQ(r.status, 1);
        // The message for the flat chip, which the converter prints on standard output, must reach
        // the report on standard error instead.
        EXPECT_EQ(r.out, "");
        // Sorted by input name, whatever shard met the file first.
        const std::vector<BadFile> bad = bad_files(in);
        // By name, flat.kavro comes before sub/deeper/empty.kavro and that before
        // sub/truncated.kavro, hence the indices 1, 2, 0.
        EXPECT_EQ(r.err, "convert-folder: 3 of 6 files failed:\n" + failure_line(in, bad[1]) +
                             failure_line(in, bad[2]) + failure_line(in, bad[0]));

        for (const GoodFile& good : good_files()) {
            SCOPED_TRACE(good.input);
            expect_converter_tiff(out + "/" + good.output, good.columns, 1, good.plain);
        }
        for (const char* absent : {"flat.tif", "sub/truncated.tif", "sub/deeper/empty.tif",
                                   "sub/notes.tif"}) {
            EXPECT_FALSE(fs::exists(out + "/" + absent)) << absent;
        }
    }
}

// -e reaches every conversion: each TIFF is byte for byte the one a direct run makes.
TEST(ConvertFolder, EnhancedTreeMatchesDirectRuns)
{
    SKIP_UNLESS_NATIVE();
    TempDir dir;
    const std::string in = dir / "in";
    for (const GoodFile& good : good_files()) {
        fs::create_directories(fs::path(in + "/" + good.input).parent_path());
        write_file(in + "/" + good.input, good.file.bytes());
    }
    const RunResult r = run_script({"-e", "-j", "2", in, dir / "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The success summary goes to standard output, while the failure report goes to standard
    // error.
    EXPECT_EQ(r.out, "convert-folder: 3 files converted into " + (dir / "out") + "\n");
    EXPECT_EQ(r.err, "");
    for (const GoodFile& good : good_files()) {
        SCOPED_TRACE(good.input);
        const RunResult direct =
            run_kavro2tiff({"-i", in + "/" + good.input, "-o", dir / "direct.tif", "-e"});
        // direct.tif is reused on each pass, so a failed run must stop the test before an older
        // file could be compared.
        ASSERT_EQ(direct.status, 0);
        EXPECT_EQ(read_file(dir / "out/" + good.output), read_file(dir / "direct.tif"));
    }
}

TEST(ConvertFolder, PatternChoosesTheFilesAndOnlyTheLastExtensionGoes)
{
    SKIP_UNLESS_NATIVE();
    TempDir dir;
    const std::string in = dir / "in";
    // The dot in the folder name matters for noext: cutting at the last dot of the whole path
    // would turn run.1/noext into run.
    fs::create_directories(in + "/run.1");
    const std::string chip = chip_file(3, 1, {0, 10, 20}).bytes();
    write_file(in + "/run.1/scan.v2.dat", chip);
    write_file(in + "/run.1/noext", chip);
    write_file(in + "/skipped.kavro", chip);

    // The pattern replaces the default one, so skipped.kavro is left alone. From scan.v2.dat just
    // .dat goes, which gives scan.v2.tif.
    const RunResult dat = run_script({"-x", "*.dat", in, dir / "dat"});
    EXPECT_EQ(dat.status, 0) << dat.err;
    EXPECT_TRUE(fs::exists(dir / "dat/run.1/scan.v2.tif"));
    EXPECT_FALSE(fs::exists(dir / "dat/skipped.tif"));

    const RunResult bare = run_script({"-x", "noext", in, dir / "bare"});
    EXPECT_EQ(bare.status, 0) << bare.err;
    EXPECT_TRUE(fs::exists(dir / "bare/run.1/noext.tif"));
}

TEST(ConvertFolder, FolderWithoutMatchesIsNoFailure)
{
    SKIP_UNLESS_NATIVE();
    TempDir dir;
    fs::create_directories(dir / "in");
    const RunResult r = run_script({dir / "in", dir / "out"});
    // An empty input folder succeeds, with a notice on standard error to tell it from a run that
    // converted files.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "convert-folder: no files named *.kavro under " + (dir / "in") + "\n");
}

TEST(ConvertFolder, UsageAndSetUpErrorsConvertNothing)
{
    SKIP_UNLESS_NATIVE();
    TempDir dir;
    fs::create_directories(dir / "in");
    // A good file, so that a missing a.tif at the end shows that the script stopped before
    // converting.
    write_file(dir / "in/a.kavro", chip_file(3, 1, {0, 10, 20}).bytes());
    const std::string converter = converter_command().front();
    struct Case {
        const char* name;
        std::vector<std::string> command;
        // Compared as a prefix, since the usage text goes on after these words.
        std::string err_start;
    };
    // The last case passes the KAVRO file itself as the converter: it exists but may not be
    // executed, so the check must look at more than existence.
    const std::vector<Case> cases{
        {"one folder only", {"bash", script, dir / "in"}, "usage: convert-folder"},
        {"unknown option", {"bash", script, "-q", dir / "in", dir / "out"},
         "convert-folder: unknown option -q\n"},
        {"no jobs", {"bash", script, "-j", "0", dir / "in", dir / "out"},
         "convert-folder: JOBS must be a positive number, not '0'\n"},
        {"missing input folder", {"bash", script, dir / "nowhere", dir / "out"},
         "convert-folder: no such folder: " + (dir / "nowhere") + "\n"},
        {"converter not executable",
         {"bash", script, "-b", dir / "in/a.kavro", dir / "in", dir / "out"},
         "convert-folder: not an executable file: " + (dir / "in/a.kavro") + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> command{"/usr/bin/env"};
        command.insert(command.end(), c.command.begin(), c.command.end());
        const RunResult r = run_command(command);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start);
        EXPECT_FALSE(fs::exists(dir / "out/a.tif"));
    }
}

// Without -b the script takes the converter from $KAVRO2TIFF; stand-ins show that it reports
// whatever the converter says, odd statuses and deaths by signal included.
TEST(ConvertFolder, ReportsWhatTheConverterFromTheEnvironmentSays)
{
    SKIP_UNLESS_NATIVE();
    struct Case {
        const char* name;
        // Shell code that stands in for the converter.
        std::string body;
        // The expected text after the input path; IN marks where the path itself appears, as it is
        // not known until the temporary folder exists.
        std::string report;
    };
    // The first body prints its second argument, which shows that the script passes the input path
    // there, and the blank lines around the message must be dropped. A shell reports death by
    // signal as 128 plus the signal number, so signal 9 gives 137.
    const std::vector<Case> cases{
        {"message and status 3", "printf '\\n\\nno luck with [%s]\\n\\n' \"$2\" >&2; exit 3",
         "no luck with [IN] (exit status 3)"},
        {"silent failure", "exit 1", "no message (exit status 1)"},
        {"killed", "kill -9 $$", "ended by signal 9 (exit status 137)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string input = dir / "in/a.kavro";
        fs::create_directories(dir / "in");
        write_file(input, chip_file(3, 1, {0, 10, 20}).bytes());
        const std::string stand_in = dir / "stand-in";
        write_file(stand_in, "#!/bin/sh\n" + c.body + "\n");
        fs::permissions(stand_in, fs::perms::owner_all);

        // env sets KAVRO2TIFF for this one run, leaving the environment of the test program alone.
        const RunResult r = run_command(
            {"/usr/bin/env", "KAVRO2TIFF=" + stand_in, "bash", script, dir / "in", dir / "out"});
        std::string report = c.report;
        if (const auto at = report.find("IN"); at != std::string::npos) {
            report.replace(at, 2, input);
        }
        // The script's own status stays 1 whether the converter ended with 1, 3 or 137; the
        // converter's status appears in the report.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "convert-folder: 1 of 1 files failed:\n" + input + ": " + report + "\n");
    }
}

} // namespace
} // namespace kavro::test
