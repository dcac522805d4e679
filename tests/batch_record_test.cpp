// The record that -u trusts: it names each output by the identity the run read from the output's
// own descriptor once it was in place, so a file that takes a freed inode number, or one that
// another run put in the output's place, is never taken for it; it is appended to as the run
// goes, so a killed run loses at most a few files of it; and a later run removes the temporary
// files a killed run left, but never one still being written, nor a user's file.
#include "batch/batch.hpp"
#include "batch/record.hpp"
#include "batch/testing.hpp"
#include "file_checks.hpp"
#include "kavro_fixture.hpp"
#include "random/splitmix64.hpp"
#include "run_binary.hpp"
#include "tiff_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kavro::batch {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::RunResult;
using test::TempDir;
using test::write_file;

RunResult run_batch(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment = {})
{
    test::ProcessOptions options;
    options.environment = environment;
    return test::run_command(test::batch_command(arguments), options);
}

// The batch run by the test program that appends to the record every `every` files made, with
// every output on its named temporary file when `named`.
std::vector<std::string> record_every_command(const std::string& every, bool named,
                                              const std::vector<std::string>& arguments)
{
    std::vector<std::string> command = test::batch_command();
    command.back() = KAVRO_BATCH_RECORD_EVERY_PATH;
    command.insert(command.end(), {every, named ? "named" : "unnamed"});
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// "N converted, N skipped, N failed" of the summary line.
std::string counts_of(const std::string& err)
{
    const std::size_t at = err.rfind("kavro2tiff-batch: ");
    if (at == std::string::npos) {
        return "no summary in: " + err;
    }
    const std::string line = err.substr(at + 18);
    return line.substr(0, line.find(" failed") + 7);
}

std::string chip(std::int32_t columns, std::int32_t rows, unsigned step = 37)
{
    std::vector<float> samples(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(i * step % 101) * 1.5f;
    }
    return test::chip_file(columns, rows, samples).bytes();
}

int run_in_process(std::vector<std::string> words)
{
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    return run(static_cast<int>(argv.size()), argv.data());
}

// The state of each input in a report ("converted", "skipped", "failed"), by input.
std::map<std::string, std::string> states(const std::string& report)
{
    std::map<std::string, std::string> result;
    std::istringstream lines(read_file(report));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first = line.find('\t');
        const std::size_t second = line.find('\t', first + 1);
        const std::size_t third = line.find('\t', second + 1);
        if (first != std::string::npos && second != std::string::npos) {
            result[line.substr(0, first)] = line.substr(second + 1, third - second - 1);
        }
    }
    return result;
}

// The files a record names in whole lines of the present form.
std::set<std::string> recorded(const fs::path& record)
{
    std::set<std::string> files;
    const std::string text = fs::exists(record) ? read_file(record) : std::string();
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        if (!line.starts_with("#") && std::count(line.begin(), line.end(), '\t') == 14) {
            files.insert(line.substr(0, line.find('\t')));
        }
    }
    return files;
}

// Every name below `folder`, as paths relative to it.
std::set<std::string> tree_of(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.insert(fs::relative(entry.path(), folder).string());
    }
    return names;
}

// An identity as the registry reads it, and the record's stamp of it.
FileIdentity identity(std::uint64_t inode, std::int64_t changed_ns, bool born)
{
    FileIdentity id;
    id.device = 2049;
    id.inode = inode;
    id.size = 1234;
    id.modified = {1700000000, 5};
    id.changed = {1700000100, static_cast<long>(changed_ns)};
    if (born) {
        id.born = timespec{1700000100, 7};
    }
    return id;
}

// What the record's lines say, and which of them confirm the output as it is now: a line of
// the present form confirms only the very identity it names; a line of the earlier form (no
// change time) still reads, but confirms nothing.
TEST(BatchRecord, ALineConfirmsOnlyTheIdentityItNames)
{
    const std::string settings = "plain";
    const OutputStamp made = output_stamp(identity(12, 100, true));
    RecordEntry entry{{66048, {1700000000, 5}}, made, OutputStamp{}};
    entry.header.changed = Time{};
    struct Case {
        std::string name;
        std::optional<OutputStamp> now;
        bool confirmed;
    };
    OutputStamp reused = made; // the freed inode number, size and time taken by a later file
    reused.changed->nanoseconds = 101;
    reused.born->nanoseconds = 8;
    OutputStamp other_device = made;
    other_device.device = 2050;
    OutputStamp no_birth = made;
    no_birth.born.reset();
    OutputStamp later_change = made;
    later_change.changed->seconds += 1;
    const std::vector<Case> cases{
        {"the very file", made, true},
        {"a later file on the freed inode", reused, false},
        {"its change time alone differs", later_change, false},
        {"another device", other_device, false},
        {"no birth time now", no_birth, false},
        {"no file", std::nullopt, false},
    };
    // Written and read back, the entry is the same and confirms the same.
    std::unordered_map<std::string, RecordEntry> entries;
    bool same = false;
    bool other = false;
    read_record(record_head(settings) + record_line("a.kavro", entry), settings, entries, same,
                other);
    ASSERT_TRUE(same);
    ASSERT_EQ(entries.count("a.kavro"), 1u);
    EXPECT_TRUE(entries.at("a.kavro").tiff == made);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(confirms(entries.at("a.kavro").tiff, c.now), c.confirmed);
    }

    // The earlier form: nine fields, read as the same settings (no "settings changed"), and
    // never a confirmation, even of the file it names.
    const std::string earlier = record_head(settings) +
                                "a.kavro\t66048\t1700000000.000000005\t12\t1234\t"
                                "1700000000.000000005\t0\t0\t0.000000000\n";
    entries.clear();
    same = other = false;
    read_record(earlier, settings, entries, same, other);
    EXPECT_TRUE(same);
    EXPECT_FALSE(other);
    ASSERT_EQ(entries.count("a.kavro"), 1u);
    EXPECT_FALSE(entries.at("a.kavro").tiff.changed.has_value());
    EXPECT_FALSE(confirms(entries.at("a.kavro").tiff, made));

    // Lines that are no entry are passed over: a field too many or too few, a birth time that
    // is no time, a cut last line.
    const std::string good = record_line("b.kavro", entry);
    const std::vector<std::string> broken{
        good.substr(0, good.size() - 1) + "\tmore\n",
        good.substr(0, good.rfind('\t')) + "\n",
        good.substr(0, good.rfind('\t')) + "\tyesterday\n",
        good.substr(0, good.size() - 1),
    };
    for (const std::string& line : broken) {
        SCOPED_TRACE(line);
        entries.clear();
        read_record(record_head(settings) + line, settings, entries, same, other);
        EXPECT_TRUE(entries.empty());
    }
}

// Records of different runs lie side by side: of the lines of one output, the latest counts,
// and a record of other settings that names the output at the same time or later drops it.
TEST(BatchRecord, AnOutputMadeLaterByOtherSettingsDropsTheLine)
{
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> records; // name, settings
        std::vector<std::int64_t> changed;                        // of each record's line
        bool kept;
        std::int64_t kept_changed;
    };
    const std::vector<Case> cases{
        {"other settings later", {{"made.0-of-1", "plain"}, {"made", "-e"}}, {100, 200}, false, 0},
        {"other settings at the same time",
         {{"made.0-of-1", "plain"}, {"made", "-e"}},
         {100, 100},
         false,
         0},
        {"other settings earlier",
         {{"made.0-of-1", "plain"}, {"made", "-e"}},
         {200, 100},
         true,
         200},
        {"the same settings twice",
         {{"made.0-of-1", "plain"}, {"made", "plain"}},
         {100, 200},
         true,
         200},
        {"the same settings twice, the other way",
         {{"made.0-of-1", "plain"}, {"made", "plain"}},
         {200, 100},
         true,
         200},
        {"other settings of an earlier form",
         {{"made.0-of-1", "plain"}, {"made", "-e"}},
         {100, -1},
         true,
         100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / ".kavro2tiff-batch");
        for (std::size_t r = 0; r < c.records.size(); ++r) {
            RecordEntry entry{
                {66048, {1700000000, 5}},
                output_stamp(identity(12 + r, std::max<std::int64_t>(c.changed[r], 0), false)),
                OutputStamp{}};
            entry.header.changed = Time{};
            if (c.changed[r] < 0) {
                entry.tiff.changed.reset();
            }
            write_file(dir / (".kavro2tiff-batch/" + c.records[r].first),
                       record_head(c.records[r].second) + record_line("a.kavro", entry));
        }
        const UniqueFd root(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        const EarlierRecords records = read_records(root.get(), dir.path().string(), "plain");
        ASSERT_EQ(records.entries.count("a.kavro"), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(records.entries.at("a.kavro").tiff.changed->nanoseconds, c.kept_changed);
        }
    }
}

// The shell's part of the test on a file system of its own: a fresh ext4 in a loop file,
// mounted in a mount namespace of the test's own, which reuses the inode number of a file that
// was replaced. Status 125: no such file system could be had here.
RunResult on_fresh_ext4(const TempDir& dir, const std::string& script,
                        const std::vector<std::string>& arguments)
{
    std::vector<std::string> command{
        "/usr/bin/env",
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        "image=$1; folder=$2; shift 2\n"
        "truncate -s 16M \"$image\" && mkfs.ext4 -q -F \"$image\" "
        ">/dev/null 2>&1 || exit 125\n"
        "mount -o loop \"$image\" \"$folder\" 2>/dev/null || exit 125\n"
        "cd \"$folder\" || exit 125\n" +
            script,
        "sh",
        dir / "ext4.img",
        dir / "mnt"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    fs::create_directories(dir / "mnt");
    return test::run_command(command);
}

// A record of a plain shard run must not vouch for a later output of other settings that took
// the same inode number, size and time: after a plain run of shard 0/1 and three runs with other
// settings, -u --shard 0/1 converts the file again.
TEST(BatchRecord, AnOutputOnAReusedInodeIsConvertedAgain)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a file system of the test's own needs root";
    }
    struct Case {
        std::string first;  // the switches of the shard run
        std::string middle; // of the three runs after it
        std::string counts; // of the -u run of the shard
    };
    const std::vector<Case> cases{
        {"", "-e", "1 converted, 0 skipped, 0 failed"},
        {"-e", "", "1 converted, 0 skipped, 0 failed"},
        {"-h", "-e -h", "1 converted, 0 skipped, 0 failed"},
        {"", "--db", "1 converted, 0 skipped, 0 failed"},
        {"", "", "0 converted, 1 skipped, 0 failed"}, // the same settings: still up to date
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("first: '" + c.first + "', then: '" + c.middle + "'");
        TempDir dir;
        write_file(dir / "chip.kavro", chip(16, 16));
        write_file(dir / "enhanced.kavro", chip(16, 16));
        // Each run's summary, and the inode of the TIFF after it, one line each.
        const std::string script =
            "batch=$1; first=$2; middle=$3; source=$4\n"
            "mkdir data && cp -p \"$source\" data/chip.kavro || exit 125\n"
            "ino() { stat -c %i out/chip.tif; }\n"
            "$batch --no-progress $first --shard 0/1 data out 2>&1 | tail -n 1; ino\n"
            "for i in 1 2 3; do $batch --no-progress $middle data out 2>&1 | tail -n 1; ino; "
            "done\n"
            "$batch --no-progress -u $first --shard 0/1 data out 2>&1 | tail -n 1\n"
            "cp out/chip.tif \"$source.tif\"\n";
        // The program with the emulator's words before it in a cross build, split by the shell.
        std::string batch;
        for (const std::string& word : test::batch_command()) {
            batch += (batch.empty() ? "" : " ") + word;
        }
        const RunResult r =
            on_fresh_ext4(dir, script, {batch, c.first, c.middle, dir / "chip.kavro"});
        if (r.status == 125) {
            GTEST_SKIP() << "no ext4 file system could be mounted here";
        }
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines;
        std::istringstream text(r.out);
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), 9u) << r.out;
        EXPECT_EQ(counts_of(lines.back()), c.counts) << r.out;
        // Whether the file system did reuse the inode number, for the record of the test.
        RecordProperty("inode_reused", lines[1] == lines[7] || lines[1] == lines[5] ? "yes" : "no");
        // The TIFF left is the shard's settings' own.
        std::vector<std::string> reference{"--no-progress"};
        if (!c.first.empty()) {
            std::istringstream words(c.first);
            for (std::string word; words >> word;) {
                reference.push_back(word);
            }
        }
        fs::create_directories(dir / "reference-in");
        fs::copy_file(dir / "chip.kavro", dir / "reference-in/chip.kavro");
        reference.insert(reference.end(), {dir / "reference-in", dir / "reference-out"});
        ASSERT_EQ(run_batch(reference).status, 0);
        EXPECT_EQ(read_file(dir / "chip.kavro.tif"), read_file(dir / "reference-out/chip.tif"));
    }
}

// Another run that puts its output in this output's place just after this run's conversion
// (here the hook, as a run with other settings on the same OUTPUT_DIR would): the record names
// the file this run made, so -u does not take the other run's file for it.
std::string replaced_output;
std::string replacement;
void replace_output(const std::string&)
{
    if (!replacement.empty()) {
        ASSERT_EQ(std::rename(replacement.c_str(), replaced_output.c_str()), 0);
    }
}

TEST(BatchRecord, AFilePutInTheOutputsPlaceByAnotherRunIsNotRecorded)
{
    struct Case {
        std::string name;
        bool header; // -h, and the header copy is the one replaced
        bool replace;
        std::string counts;
    };
    const std::vector<Case> cases{
        {"the TIFF replaced", false, true, "1 converted, 0 skipped, 0 failed"},
        {"the header copy replaced", true, true, "1 converted, 0 skipped, 0 failed"},
        {"nothing replaced", false, false, "0 converted, 1 skipped, 0 failed"},
        {"nothing replaced, with -h", true, false, "0 converted, 1 skipped, 0 failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "in");
        write_file(dir / "in/chip.kavro", chip(8, 8));
        // The other run's outputs, with the input's time, as a batch gives them.
        std::vector<std::string> other{"--no-progress", "-e", "-h", dir / "in", dir / "other"};
        ASSERT_EQ(run_batch(other).status, 0);
        replaced_output = c.header ? dir / "out/chip.kavro.hdr" : dir / "out/chip.tif";
        replacement = c.replace ? dir / (c.header ? "other/chip.kavro.hdr" : "other/chip.tif")
                                : std::string();
        if (c.header) {
            // The other run's header copy has the very bytes of this one's: only its identity
            // tells it apart.
            ASSERT_EQ(read_file(dir / "other/chip.kavro.hdr").size(),
                      read_file(dir / "in/chip.kavro").substr(0, 512).size());
        }
        seam::converted_hook = replace_output;
        std::vector<std::string> words{"kavro2tiff-batch", "--no-progress", "-j", "1"};
        if (c.header) {
            words.push_back("-h");
        }
        words.insert(words.end(), {dir / "in", dir / "out"});
        const int status = run_in_process(words);
        seam::converted_hook = nullptr;
        replacement.clear();
        ASSERT_EQ(status, 0);

        std::vector<std::string> again{"--no-progress", "-u"};
        if (c.header) {
            again.push_back("-h");
        }
        again.insert(again.end(), {dir / "in", dir / "out"});
        const RunResult r = run_batch(again);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(counts_of(r.err), c.counts) << r.err;
    }
}

// A run killed at any point (SIGSTOP places the kill once the record holds a chosen number of
// files) has appended what it made to its record: -u then converts exactly the files the record
// does not name, removes the temporary files the killed run left, and leaves every TIFF as a
// whole run makes it.
TEST(BatchRecord, AfterSigkillUpdateConvertsOnlyWhatIsMissing)
{
    constexpr int files = 24;
    TempDir dir;
    for (int i = 0; i < files; ++i) {
        const std::string relative = "in/" + std::string(1, static_cast<char>('a' + i % 3)) + "/f" +
                                     std::to_string(i) + ".kavro";
        fs::create_directories((dir.path() / relative).parent_path());
        write_file(dir / relative, chip(300, 300, 37 + static_cast<unsigned>(i)));
    }
    ASSERT_EQ(run_batch({"--no-progress", dir / "in", dir / "reference"}).status, 0);
    std::set<std::string> whole = tree_of(dir / "reference");
    whole.erase(".kavro2tiff-batch");
    whole.erase(".kavro2tiff-batch/made");

    struct Case {
        bool named; // temporary files with names, as on a file system without unnamed files
        const char* every;
        const char* jobs;
    };
    const std::vector<Case> cases{
        {false, "1", "1"}, {true, "1", "1"},  {false, "3", "2"},
        {true, "3", "2"},  {false, "1", "3"}, {true, "5", "3"},
    };
    SplitMix64 random{20270103};
    int landed = 0;
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        const std::size_t wanted = 1 + random.next() % (files - 2);
        SCOPED_TRACE(std::string(c.named ? "named" : "unnamed") + ", every " + c.every + ", -j " +
                     c.jobs + ", killed at " + std::to_string(wanted) + " recorded");
        const std::string out = dir / ("out" + std::to_string(n));
        test::RunningProcess run = test::start_command(record_every_command(
            c.every, c.named, {"--no-progress", "-j", c.jobs, dir / "in", out}));
        const fs::path record = fs::path(out) / ".kavro2tiff-batch/made";
        while (run.running() && recorded(record).size() < wanted) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        run.send(SIGSTOP);
        test::wait_until_stopped(run.pid());
        run.send(SIGKILL);
        run.send(SIGCONT);
        const RunResult killed = run.wait();
        landed += killed.signaled ? 1 : 0;
        const std::set<std::string> kept = recorded(record);
        EXPECT_GE(kept.size(), killed.signaled ? wanted : files);

        const std::string report = dir / ("report" + std::to_string(n));
        const RunResult r = run_batch({"--no-progress", "-u", "--report", report, dir / "in", out});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(counts_of(r.err), std::to_string(files - kept.size()) + " converted, " +
                                        std::to_string(kept.size()) + " skipped, 0 failed");
        for (const auto& [input, state] : states(report)) {
            const std::string relative = fs::relative(input, dir / "in").string();
            EXPECT_EQ(state, kept.contains(relative) ? "skipped" : "converted") << relative;
        }
        // Nothing left behind, every TIFF whole, and the record names every file.
        std::set<std::string> left = tree_of(out);
        left.erase(".kavro2tiff-batch");
        left.erase(".kavro2tiff-batch/made");
        EXPECT_EQ(left, whole);
        for (const std::string& name : whole) {
            if (name.ends_with(".tif")) {
                EXPECT_EQ(read_file(out + "/" + name), read_file(dir / ("reference/" + name)))
                    << name;
            }
        }
        EXPECT_EQ(recorded(record).size(), static_cast<std::size_t>(files));
    }
    RecordProperty("kills_landed", landed);
    EXPECT_GE(landed, static_cast<int>(cases.size()) / 2) << "too few kills landed mid-run";
}

// A run into its own INPUT_DIR whose inputs are named like the temporary files of its outputs
// (a TIFF's, a header copy's) converts them, and removes none: an input is never a stale file.
TEST(BatchRecord, AnInputNamedLikeATemporaryFileIsNeverRemoved)
{
    TempDir dir;
    const std::string data = dir / "data";
    fs::create_directories(data);
    const std::string bytes = chip(4, 4);
    const std::vector<std::string> names{"c0.kavro", ".c0.tif.AAAAAAAAAAAA.tmp",
                                         ".c0.kavro.hdr.AAAAAAAAAAAA.tmp"};
    for (const std::string& name : names) {
        write_file(data + "/" + name, bytes);
    }
    const RunResult r = run_batch({"--no-progress", "-h", "-x", "*", data, data});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" 3 converted, 0 skipped, 0 failed"), std::string::npos) << r.err;
    for (const std::string& name : names) {
        EXPECT_EQ(read_file(data + "/" + name), bytes) << name;
    }
}

// A later run removes what a killed run left of its own outputs' temporary files, and only
// that: a temporary file still locked by its writer, a user's file that looks like one, a file
// of another user, a link or a folder of that name, and the temporary files of outputs that
// are not this run's, all stay.
TEST(BatchRecord, StaleTemporaryFilesAreRemovedOnlyWhenTheirLockCanBeTaken)
{
    TempDir dir;
    fs::create_directories(dir / "in/sub");
    write_file(dir / "in/a.kavro", chip(4, 4));
    write_file(dir / "in/b.kavro", chip(4, 4));
    write_file(dir / "in/sub/c.kavro", chip(4, 4));
    const std::string out = dir / "out";
    fs::create_directories(out + "/sub");
    fs::create_directories(out + "/.kavro2tiff-batch");
    ASSERT_EQ(chown((out + "/sub").c_str(), 0, 0), 0);
    // What a killed writer leaves: the start of a TIFF, nothing yet, the start of a record.
    const std::string tiff_head("II*\0\x08\0\0\0", 8);
    struct Case {
        std::string path; // below OUTPUT_DIR
        enum { File, Locked, OtherUser, Link, Folder, Fifo } kind;
        bool removed;
        std::string bytes = "a user's bytes";
    };
    const std::vector<Case> cases{
        {".a.tif.Ab3dEf6hIj9L.tmp", Case::File, true, tiff_head},
        {"sub/.c.tif.ZZZZZZZZZZZZ.tmp", Case::File, true, ""},
        {".b.tif.Ab3dEf6hIj9Q.tmp", Case::File, false},             // a user's file of that name
        {".b.tif.Ab3dEf6hIj9R.tmp", Case::File, false, chip(4, 4)}, // a KAVRO file, so named
        {".b.kavro.hdr.000000000000.tmp", Case::File, false},       // no -h in this run
        {".kavro2tiff-batch/.made.Ab3dEf6hIj9L.tmp", Case::File, true,
         "# kavro2tiff-batch made 1\n"},
        {".kavro2tiff-batch/.made.0-of-2.Ab3dEf6hIj9L.tmp", Case::File, false}, // a shard's
        {".b.tif.Ab3dEf6hIj9L.tmp", Case::Locked, false, tiff_head},
        {".b.tif.Ab3dEf6hIj9M.tmp", Case::OtherUser, false, tiff_head},
        {"sub/.c.tif.Ab3dEf6hIj9L.tmp.keep", Case::File, false},
        {".a.tif.backup.tmp", Case::File, false},
        {".a.tif.Ab3dEf6hIj9L!.tmp", Case::File, false},
        {".a.tif.Ab3dEf6hIj9LL.tmp", Case::File, false},
        {".notes.txt.Ab3dEf6hIj9L.tmp", Case::File, false},
        {".d.tif.Ab3dEf6hIj9L.tmp", Case::File, false}, // no input d
        {".a.tif.Ab3dEf6hIj9N.tmp", Case::Link, false},
        {".a.tif.Ab3dEf6hIj9O.tmp", Case::Folder, false},
        {".a.tif.Ab3dEf6hIj9P.tmp", Case::Fifo, false}, // never opened: no wait for a writer
        {"a.tif.Ab3dEf6hIj9L.tmp", Case::File, false},
    };
    std::vector<UniqueFd> locks;
    for (const Case& c : cases) {
        const std::string path = out + "/" + c.path;
        switch (c.kind) {
        case Case::Folder:
            fs::create_directory(path);
            break;
        case Case::Fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
        case Case::Link:
            fs::create_symlink(dir / "in/a.kavro", path);
            break;
        case Case::File:
        case Case::Locked:
        case Case::OtherUser:
            write_file(path, c.bytes);
            break;
        }
        if (c.kind == Case::Locked) {
            locks.emplace_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(flock(locks.back().get(), LOCK_EX), 0);
        }
        if (c.kind == Case::OtherUser) {
            if (geteuid() != 0) {
                continue; // only root may give a file away; as it is, it is the user's own
            }
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        }
    }
    const RunResult r = run_batch({"--no-progress", dir / "in", out});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const Case& c : cases) {
        if (c.kind == Case::OtherUser && geteuid() != 0) {
            continue;
        }
        EXPECT_EQ(!fs::exists(fs::symlink_status(out + "/" + c.path)), c.removed) << c.path;
    }
}

// A temporary file that a live run is writing is locked by it, so a second run on the same
// OUTPUT_DIR, started meanwhile, leaves it alone, converts the file itself, and the first run
// then finishes as well.
TEST(BatchRecord, ATemporaryFileBeingWrittenIsNeverRemoved)
{
    TempDir dir;
    fs::create_directories(dir / "in");
    test::write_large_scene(dir / "in/scene.kavro", 3072);
    const std::string out = dir / "out";
    bool caught = false;
    for (int attempt = 0; attempt < 3 && !caught; ++attempt) {
        fs::remove_all(out);
        test::RunningProcess first =
            test::start_command(test::named_batch_command({"--no-progress", dir / "in", out}));
        if (!test::wait_for_temporary_file(first, out, "scene.tif")) {
            (void)first.wait();
            continue;
        }
        // Stopped once bytes are in it: the writer locks the file before it writes.
        const auto written = [&out] {
            const std::vector<std::string> found = test::temporary_files(out, "scene.tif");
            std::error_code error;
            return found.size() == 1 && fs::file_size(out + "/" + found[0], error) > 0 && !error;
        };
        while (first.running() && !written()) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        first.send(SIGSTOP);
        test::wait_until_stopped(first.pid());
        const std::vector<std::string> temporaries = test::temporary_files(out, "scene.tif");
        if (temporaries.size() != 1) {
            first.send(SIGCONT);
            (void)first.wait();
            continue;
        }
        caught = true;
        const std::string temporary = out + "/" + temporaries[0];
        {
            const UniqueFd probe(open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
            const bool locked = flock(probe.get(), LOCK_EX | LOCK_NB) == 0;
            EXPECT_FALSE(locked) << "the writer holds no lock";
            if (locked) {
                (void)flock(probe.get(), LOCK_UN);
            }
        }

        const RunResult second =
            test::run_command(test::named_batch_command({"--no-progress", dir / "in", out}));
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_TRUE(fs::exists(temporary)) << "the live run's temporary file was removed";
        EXPECT_TRUE(test::read_tiff(out + "/scene.tif").has_value());

        first.send(SIGCONT);
        const RunResult ended = first.wait();
        EXPECT_EQ(ended.status, 0) << ended.err;
        EXPECT_FALSE(fs::exists(temporary));
        EXPECT_TRUE(test::read_tiff(out + "/scene.tif").has_value());
    }
    if (!caught) {
        GTEST_SKIP() << "the run never was caught while it wrote its TIFF";
    }
}

} // namespace
} // namespace kavro::batch
