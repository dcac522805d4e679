// The built kavro2tiff-batch against what users and others hand it: --exclude-from lists as
// users write them, lines far too long, lists and plans awaited from a FIFO while a stop signal
// comes, damaged files in a data set without spread, a report that cannot be written, and the
// dry run's refusals, which must be the run's own.
#include "kavro_fixture.hpp"
#include "run_binary.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

const std::string version = KAVRO_PROJECT_VERSION;

RunResult run_batch(const std::vector<std::string>& arguments, const ProcessOptions& options = {})
{
    return run_command(batch_command(arguments), options);
}

std::string chip(std::int32_t columns, std::int32_t rows)
{
    std::vector<float> samples(static_cast<std::size_t>(columns * rows));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(i * 37 % 101) * 1.5f;
    }
    return chip_file(columns, rows, samples).bytes();
}

void write_tree(const std::string& root, const std::map<std::string, std::string>& files)
{
    for (const auto& [relative, bytes] : files) {
        const fs::path path = fs::path(root) / relative;
        fs::create_directories(path.parent_path());
        write_file(path, bytes);
    }
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Standard error without its last line (the summary, or the count of a dry run).
std::vector<std::string> before_last(const std::string& err)
{
    std::vector<std::string> lines = lines_of(err);
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) {
        lines.pop_back();
    }
    return lines;
}

// The last line without its seconds.
std::string counts_of(const std::string& err)
{
    const std::vector<std::string> lines = lines_of(err);
    if (lines.empty()) {
        ADD_FAILURE() << "no summary";
        return "";
    }
    const std::string last = lines.back().substr(lines.back().find(": ") + 2);
    const std::size_t comma = last.rfind(", ");
    return comma == std::string::npos ? last : last.substr(0, comma);
}

// The report's lines with the given state, by input.
std::vector<std::string> inputs_in_state(const std::string& report, const std::string& state)
{
    std::vector<std::string> inputs;
    for (const std::string& line : lines_of(read_file(report))) {
        const std::size_t tab = line.find('\t');
        const std::size_t second = line.find('\t', tab + 1);
        const std::size_t third = line.find('\t', second + 1);
        if (line.substr(second + 1, third - second - 1) == state) {
            inputs.push_back(line.substr(0, tab));
        }
    }
    return inputs;
}

// Each failed file with its message: from a run's failure lines ("INPUT: MESSAGE"), or from a
// dry run's "fail" lines; no name here holds ": " or a tab.
std::map<std::string, std::string> failures_of_run(const std::string& err)
{
    std::map<std::string, std::string> failures;
    for (const std::string& line : before_last(err)) {
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos && !line.starts_with("kavro2tiff-batch: ")) {
            failures[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    return failures;
}

std::map<std::string, std::string> failures_of_dry_run(const std::string& out)
{
    std::map<std::string, std::string> failures;
    for (const std::string& line : lines_of(out)) {
        if (line.starts_with("fail\t")) {
            const std::size_t tab = line.find('\t', 5);
            failures[line.substr(5, tab - 5)] = line.substr(tab + 1);
        }
    }
    return failures;
}

// --exclude-from takes a line relative to INPUT_DIR, or as written from the current folder:
// the paths of the run's own failure lines and of `find INPUT_DIR`, with or without CRLF. A line
// that names no file of the run is a warning with its number, in the dry run too, and leaves
// the status as it is.
TEST(BatchHostile, ExcludeFromTakesTheNamesUsersHave)
{
    TempDir dir;
    const std::string cut = chip(5, 4);
    write_tree(dir / "data", {{"a.kavro", chip(3, 3)},
                              {"run2/b.kavro", chip(2, 2)},
                              {"run2/short.kavro", cut.substr(0, cut.size() - 7)},
                              {"notes.txt", "no input"}});
    const ProcessOptions here{.working_directory = dir.path().string()};
    const std::string absolute = dir / "data";

    // The paths users have: the run's failure line, and find's output.
    const RunResult failing = run_batch({"data", dir / "out0"}, here);
    ASSERT_EQ(failing.status, 1);
    const std::vector<std::string> failed = before_last(failing.err);
    ASSERT_EQ(failed.size(), 1u) << failing.err;
    const std::string as_printed = failed[0].substr(0, failed[0].find(": ")) + "\n";
    EXPECT_EQ(as_printed, "data/run2/short.kavro\n");
    const auto found = [&](const std::string& folder) {
        const RunResult r = run_command({"/usr/bin/env", "find", folder, "-name", "short*"}, here);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };

    const std::string long_name(300, 'n');
    struct Case {
        const char* name;
        std::string input_dir;
        std::string list;
        std::vector<std::string> excluded; // relative
        std::vector<std::string> warned;   // the warning lines of the list ./LIST
    };
    const std::string warning = "kavro2tiff-batch: LIST: line ";
    const std::vector<std::string> short_one{"run2/short.kavro"};
    const std::vector<Case> cases{
        {"relative to INPUT_DIR", "data", "run2/short.kavro\n", short_one, {}},
        {"as the failure lines print it", "data", as_printed, short_one, {}},
        {"find INPUT_DIR", "data", found("data"), short_one, {}},
        {"find INPUT_DIR/", "data/", found("data/"), short_one, {}},
        {"find ./INPUT_DIR", "./data", found("./data"), short_one, {}},
        {"find of an absolute INPUT_DIR", absolute, found(absolute), short_one, {}},
        {"CRLF line ends",
         "data",
         "run2/short.kavro\r\ndata/run2/b.kavro\r\n",
         {"run2/b.kavro", "run2/short.kavro"},
         {}},
        {"lines that name no file of the run",
         "data",
         "run2/short.kavro\nmissing.kavro\n\nnotes.txt\n../data/a.kavro\n" + long_name + "\n",
         short_one,
         {warning + "2 names no file of the run: missing.kavro",
          warning + "4 names no file of the run: notes.txt",
          warning + "5 names no file of the run: ../data/a.kavro",
          warning + "6 names no file of the run: " + long_name.substr(0, 200) + "..."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "LIST", c.list);
        const RunResult r = run_batch(
            {"--exclude-from", "LIST", "--report", "report.tsv", c.input_dir, "out"}, here);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(before_last(r.err), c.warned);
        std::vector<std::string> expected;
        const std::string shown = c.input_dir.ends_with('/')
                                      ? c.input_dir.substr(0, c.input_dir.size() - 1)
                                      : c.input_dir;
        for (const std::string& relative : c.excluded) {
            expected.push_back(shown + "/" + relative);
        }
        EXPECT_EQ(inputs_in_state(dir / "report.tsv", "excluded"), expected);

        const RunResult dry =
            run_batch({"--dry-run", "--exclude-from", "LIST", c.input_dir, "out"}, here);
        EXPECT_EQ(dry.status, 0) << dry.err;
        EXPECT_EQ(before_last(dry.err), c.warned);
        fs::remove_all(dir / "out");
    }
}

// A line longer than 64 KiB in a list, a plan, a shard's counts or a record stops the run at
// once with the line's number, status 2, before anything is converted.
TEST(BatchHostile, ALineLongerThan64KiBIsRefusedWithItsNumber)
{
    TempDir dir;
    const std::string in = dir / "in";
    const std::string out = dir / "out";
    write_tree(in, {{"a.kavro", chip(3, 3)}, {"b.kavro", chip(2, 2)}});
    const std::string too_long(65537, 'x');
    const std::string made = out + "/.kavro2tiff-batch/made";
    const std::string coarse = out + "/.kavro2tiff-batch/coarse.0-of-1";
    // The long line as the file's second line, whatever the rest of it holds.
    const auto second_line = [&](const std::string& path) {
        const std::string text = read_file(path);
        const std::size_t first = text.find('\n') + 1;
        write_file(path, text.substr(0, first) + too_long + "\n" + text.substr(first));
    };

    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> arguments;
        std::string err;
    };
    const std::string longer = " is longer than 65536 bytes\n";
    const std::vector<Case> cases{
        {"a list of --files-from",
         [&] { write_file(dir / "list", "a.kavro\n\n" + too_long + "\n"); },
         {"--files-from", dir / "list", in, out},
         "kavro2tiff-batch: " + (dir / "list") + ": line 3" + longer},
        {"a list of NUL bytes only",
         [&] { write_file(dir / "list", std::string(70000, '\0')); },
         {"--files-from", dir / "list", in, out},
         "kavro2tiff-batch: " + (dir / "list") + ": line 1" + longer},
        {"a list of --files-from from /dev/zero",
         [] {},
         {"--files-from", "/dev/zero", in, out},
         "kavro2tiff-batch: /dev/zero: line 1" + longer},
        {"a list of --exclude-from",
         [&] { write_file(dir / "list", "a.kavro\r\n" + too_long); },
         {"--exclude-from", dir / "list", in, out},
         "kavro2tiff-batch: " + (dir / "list") + ": line 2" + longer},
        {"a plan",
         [&] {
             write_file(dir / "plan", "# kavro2tiff-batch plan 1\n# version " + version +
                                          "\n# input " + in + "\n# output " + out +
                                          "\n# settings plain\nfile\t" + too_long + "\n");
         },
         {"--from-plan", dir / "plan"},
         "kavro2tiff-batch: " + (dir / "plan") + ": line 6" + longer},
        {"a shard's counts",
         [&] {
             ASSERT_EQ(run_batch({"--plan", dir / "plan", "--clip", "2:98", in, out}).status, 0);
             ASSERT_EQ(run_batch({"--from-plan", dir / "plan", "--count", "coarse"}).status, 0);
             second_line(coarse);
         },
         {"--from-plan", dir / "plan", "--count", "fine"},
         "kavro2tiff-batch: " + coarse + ": line 2" + longer},
        {"a record",
         [&] {
             ASSERT_EQ(run_batch({in, out}).status, 0);
             second_line(made);
             fs::remove(out + "/a.tif");
         },
         {"-u", in, out},
         "kavro2tiff-batch: " + made + ": line 2" + longer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        c.prepare();
        const RunResult r = run_batch(c.arguments);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(out + "/a.tif"));
    }
}

// A list or a plan read from a FIFO: a stop signal while the run waits for its lines ends the
// run by that signal, as it ends every other part of a run.
TEST(BatchHostile, AStopSignalWhileAListIsAwaitedEndsTheRunByIt)
{
    TempDir dir;
    const std::string in = dir / "in";
    write_tree(in, {{"a.kavro", chip(3, 3)}});
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int signal_number;
        std::string first_bytes; // what the FIFO's writer sends before the signal
    };
    const std::string fifo = dir / "fifo";
    const std::vector<Case> cases{
        {"--files-from, SIGINT", {"--files-from", fifo, in, dir / "out"}, SIGINT, "a.kav"},
        {"--exclude-from, SIGTERM", {"--exclude-from", fifo, in, dir / "out"}, SIGTERM, ""},
        {"--from-plan, SIGHUP", {"--from-plan", fifo}, SIGHUP, "# kavro2tiff-batch plan 1\n"},
        {"--from-plan, SIGTERM", {"--from-plan", fifo}, SIGTERM, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        RunningProcess batch = start_command(batch_command(c.arguments));
        // The writer's end opens once the run has the FIFO open for reading.
        int writer = -1;
        while (writer < 0 && batch.running()) {
            writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ASSERT_GE(writer, 0) << "the run ended before it opened the FIFO";
        ASSERT_EQ(write(writer, c.first_bytes.data(), c.first_bytes.size()),
                  static_cast<ssize_t>(c.first_bytes.size()));
        batch.send(c.signal_number);
        // Were the signal lost, the run would read the end of its list now and go on.
        (void)close(writer);
        const RunResult r = batch.wait();
        EXPECT_TRUE(r.signaled) << r.err;
        EXPECT_EQ(r.status, 128 + c.signal_number);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(fs::exists(dir / "out"));
        fs::remove(fifo);
    }
}

// A data set whose percentiles coincide has no range: its files fail as a conversion without
// spread does, but a damaged file (empty, cut short) keeps the message of its own damage, as it
// has without --clip, on one machine, in the dry run and from a plan alike.
TEST(BatchHostile, DamagedFilesKeepTheirMessageWhenTheDataSetHasNoSpread)
{
    TempDir dir;
    const std::string in = dir / "in";
    const std::string cut = chip(5, 4);
    write_tree(in, {{"flat.kavro", chip_file(2, 2, {7.0f, 7.0f, 7.0f, 7.0f}).bytes()},
                    {"sub/flat.kavro", chip_file(3, 1, {7.0f, 7.0f, 7.0f}).bytes()},
                    {"empty.kavro", ""},
                    {"short.kavro", cut.substr(0, cut.size() - 7)},
                    {"left-out.kavro", ""}});
    write_file(dir / "leave", "left-out.kavro\n");
    const std::vector<std::string> leave{"--exclude-from", dir / "leave"};

    // Without --clip every file fails on its own: the flat ones for want of spread.
    RunResult r = run_batch({"--exclude-from", dir / "leave", in, dir / "plain"});
    ASSERT_EQ(r.status, 1);
    const std::map<std::string, std::string> expected = failures_of_run(r.err);
    ASSERT_EQ(expected.size(), 4u) << r.err;
    EXPECT_EQ(expected.at(in + "/flat.kavro"), "Error - data is all 0s!!");
    EXPECT_NE(expected.at(in + "/empty.kavro"), expected.at(in + "/flat.kavro"));
    EXPECT_NE(expected.at(in + "/short.kavro"), expected.at(in + "/flat.kavro"));
    const std::string counts = "0 converted, 0 skipped, 1 excluded, 4 failed";
    EXPECT_EQ(counts_of(r.err), counts);

    r = run_batch({"--exclude-from", dir / "leave", "--clip", "2:98", in, dir / "clip"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(failures_of_run(r.err), expected);
    EXPECT_EQ(counts_of(r.err), counts);

    r = run_batch(
        {"--dry-run", "--exclude-from", dir / "leave", "--clip", "2:98", in, dir / "dry"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(failures_of_dry_run(r.out), expected);
    EXPECT_NE(r.out.find("exclude\t" + in + "/left-out.kavro\t"), std::string::npos) << r.out;

    ASSERT_EQ(run_batch({"--plan", dir / "plan", "--clip", "2:98", in, dir / "planned"}).status, 0);
    for (const std::string pass : {"coarse", "fine"}) {
        const RunResult step = run_batch(
            {"--from-plan", dir / "plan", "--count", pass, "--exclude-from", dir / "leave"});
        ASSERT_EQ(step.status, 0) << step.err;
    }
    r = run_batch({"--from-plan", dir / "plan", "--exclude-from", dir / "leave"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(failures_of_run(r.err), expected);
    EXPECT_EQ(counts_of(r.err), counts);
}

// What the dry run says a file fails with before its conversion is what the run says.
TEST(BatchHostile, TheDryRunRefusesAFileWithTheRunsOwnMessage)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& out, const std::string& elsewhere)> plant;
    };
    const std::vector<Case> cases{
        {"a folder link in OUTPUT_DIR",
         [](const std::string& out, const std::string& elsewhere) {
             fs::create_symlink(elsewhere, out + "/sub");
         }},
        {"a dangling link in OUTPUT_DIR",
         [](const std::string& out, const std::string&) {
             fs::create_symlink("nowhere", out + "/sub");
         }},
        {"a file in place of a folder",
         [](const std::string& out, const std::string&) { write_file(out + "/sub", "file"); }},
        {"a link below a folder",
         [](const std::string& out, const std::string& elsewhere) {
             fs::create_directories(out + "/sub");
             fs::create_symlink(elsewhere, out + "/sub/deeper");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string in = dir / "in";
        const std::string out = dir / "out";
        write_tree(in, {{"a.kavro", chip(2, 2)},
                        {"sub/b.kavro", chip(2, 2)},
                        {"sub/deeper/c.kavro", chip(2, 2)}});
        fs::create_directories(out);
        fs::create_directories(dir / "elsewhere");
        c.plant(out, dir / "elsewhere");
        const RunResult dry = run_batch({"--dry-run", in, out});
        EXPECT_EQ(dry.status, 0) << dry.err;
        const RunResult real = run_batch({in, out});
        EXPECT_EQ(real.status, 1) << real.err;
        const std::map<std::string, std::string> refused = failures_of_run(real.err);
        EXPECT_FALSE(refused.empty());
        EXPECT_EQ(failures_of_dry_run(dry.out), refused);
        EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    }
}

// A run that would not start: the dry run refuses it with the run's own message and status.
TEST(BatchHostile, TheDryRunRefusesARunWithTheRunsOwnMessage)
{
    TempDir dir;
    const std::string in = dir / "in";
    write_tree(in, {{"a.kavro", chip(2, 2)}});
    write_file(dir / "file", "a file");
    fs::create_directories(dir / "folder");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    const std::vector<Case> cases{
        {"OUTPUT_DIR is a file", {in, dir / "file"}},
        {"OUTPUT_DIR below a file", {in, dir / "file/out"}},
        {"a report in a missing folder", {"--report", dir / "missing/report.tsv", in, dir / "out"}},
        {"a report that is a folder", {"--report", dir / "folder", in, dir / "out"}},
        {"a report below a file", {"--report", dir / "file/report.tsv", in, dir / "out"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> dry_arguments{"--dry-run"};
        dry_arguments.insert(dry_arguments.end(), c.arguments.begin(), c.arguments.end());
        const RunResult dry = run_batch(dry_arguments);
        const RunResult real = run_batch(c.arguments);
        EXPECT_EQ(real.status, 2);
        EXPECT_EQ(dry.status, real.status);
        EXPECT_EQ(dry.out, "");
        EXPECT_EQ(dry.err, real.err);
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// A report that could not be written is never named as the list of every file.
TEST(BatchHostile, AReportThatCouldNotBeWrittenIsNeverNamed)
{
    TempDir dir;
    std::map<std::string, std::string> files;
    for (int i = 0; i < 60; ++i) {
        files["bad" + std::to_string(100 + i) + ".kavro"] = "";
    }
    write_tree(dir / "in", files);
    const std::string report = dir / "rep.tsv";
    // The limit must let standard error through, which is written to a file as well: the long
    // name of OUTPUT_DIR, which only the report holds, makes the report the larger.
    const std::string out = dir / std::string(150, 'o');
    struct Case {
        const char* name;
        std::optional<long long> file_size_limit;
        std::vector<std::string> ending; // the lines before the summary's
    };
    const std::vector<Case> cases{
        {"written",
         std::nullopt,
         {"kavro2tiff-batch: 10 more failures not shown; the report " + report +
          " lists every file"}},
        {"not written",
         8192,
         {"kavro2tiff-batch: cannot write report " + report + ": File too large",
          "kavro2tiff-batch: 10 more failures not shown; --report FILE lists every file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(report);
        const RunResult r = run_batch({"--report", report, dir / "in", out},
                                      {.file_size_limit = c.file_size_limit});
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> lines = before_last(r.err);
        ASSERT_GE(lines.size(), c.ending.size());
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(c.ending.size()));
        EXPECT_EQ(lines, c.ending);
        EXPECT_EQ(fs::exists(report), !c.file_size_limit);
    }
}

} // namespace
} // namespace kavro::test
