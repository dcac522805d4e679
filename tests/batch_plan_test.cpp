// A plan made once and run as shards: every file converted once and as a single run converts it,
// plans of another version or damaged refused, and --clip counted shard by shard into the
// single-machine range, each input read at most three times.
#include "base/fail.hpp"
#include "batch/batch.hpp"
#include "batch/plan_file.hpp"
#include "convert/convert.hpp"
#include "input/input.hpp"
#include "input/testing.hpp"
#include "kavro_fixture.hpp"
#include "random/splitmix64.hpp"
#include "run_binary.hpp"
#include "tiff_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

// Plans carry the version that made them and are refused by another, so the expected texts take it
// from the build instead of spelling out a number.
const std::string version = KAVRO_PROJECT_VERSION;

// Runs the batch as a command, apart from this process, so what it opens never reaches `opens`;
// the test that counts reads uses run_in_process instead.
RunResult run_batch(const std::vector<std::string>& arguments)
{
    return run_command(batch_command(arguments));
}

// The seed both starts the generator and scales the values, so chips made from different seeds
// differ in range as well as in content. That gives --clip a data set whose percentiles depend on
// more than one file.
std::vector<float> chip_samples(std::uint64_t seed, std::size_t n)
{
    SplitMix64 random{seed};
    std::vector<float> samples(n);
    for (float& s : samples) {
        s = static_cast<float>(random.uniform() * 1000.0 * static_cast<double>(seed));
    }
    return samples;
}

// Six files that convert, in folders and with a newline and a tab in their names, and one that
// fails (cut short).
struct Tree {
    std::vector<std::string> good;
    std::string bad = "bad.kavro";
};

Tree make_tree(const std::string& root)
{
    Tree tree;
    // Listed in byte order, the order a plan keeps. bad.kavro falls between b/s0.kavro and the
    // name with the newline, because '/' sorts before 'a', so it is the fifth of the seven files;
    // the shard expectations below rest on that place.
    tree.good = {"a/c0.kavro", "a/c1.kavro",        "b/deep/c2.kavro",
                 "b/s0.kavro", "line\nbreak.kavro", "tab\there.kavro"};
    for (std::size_t k = 0; k < tree.good.size(); ++k) {
        const fs::path path = fs::path(root) / tree.good[k];
        fs::create_directories(path.parent_path());
        // One input is a scene of 24 x 16 sixteen-bit samples below 4096 among chips of floats, so
        // the runs being compared go through both kinds of file.
        if (tree.good[k] == "b/s0.kavro") {
            SplitMix64 random{7};
            std::vector<std::uint16_t> samples(24 * 16);
            for (std::uint16_t& s : samples) {
                s = static_cast<std::uint16_t>(random.next() % 4096);
            }
            write_file(path, scene_file(24, 16, 1, samples).bytes());
        } else {
            write_file(path, chip_file(20, 10, chip_samples(k + 1, 200)).bytes());
        }
    }
    const std::string whole = chip_file(20, 10, chip_samples(9, 200)).bytes();
    // Six bytes are one four-byte sample and half of another, which leaves 198 whole samples of
    // the 200 that 20 x 10 needs: the two numbers in the expected error.
    write_file(fs::path(root) / tree.bad, whole.substr(0, whole.size() - 6));
    return tree;
}

// The summary line (the last) without its seconds, the lines before it as they are.
std::string timeless(const std::string& err)
{
    // The search starts at the byte before the closing newline, so it finds the newline that ends
    // the line before the summary. The size check keeps the subtraction from wrapping below zero
    // on an empty or one-byte text.
    const std::size_t last = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
    const std::size_t start = last == std::string::npos ? 0 : last + 1;
    const std::size_t comma = err.rfind(", ");
    // The last comma has to lie inside the last line; otherwise the cut would remove part of an
    // earlier message and two different outputs could compare equal. The failure is recorded
    // without stopping, and the caller then compares the untouched text.
    if (!err.ends_with(" s\n") || comma == std::string::npos || comma < start) {
        ADD_FAILURE() << "no summary line at the end of: " << err;
        return err;
    }
    // Cuts at the last comma: a summary ending in "1 failed, 0.2 s" becomes one ending in "1
    // failed", with its newline put back.
    return err.substr(0, comma) + "\n";
}

// Every file below `root` but the batch's own records, by relative path, with its bytes.
std::map<std::string, std::string> tree_files(const std::string& root)
{
    // Holds whole contents under relative names, so comparing two of these maps shows a missing,
    // extra or differing file at once. Empty folders do not appear in it.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        // The prefix is tested against the path relative to `root`, so only records directly under
        // the output folder are left out; they exist after a sharded or counted run and would make
        // equal outputs look different.
        if (entry.is_regular_file() && !relative.starts_with(".kavro2tiff-batch")) {
            files[relative] = read_file(entry.path());
        }
    }
    return files;
}

std::string plan_head(const std::string& in, const std::string& out, const std::string& settings)
{
    return "# kavro2tiff-batch plan 1\n# version " + version + "\n# input " + in + "\n# output " +
           out + "\n# settings " + settings + "\n";
}

TEST(BatchPlan, APlanRunAsFourShardsConvertsEveryFileOnceAsOneRunDoes)
{
    struct Case {
        std::vector<std::string> switches;
        std::string settings;
    };
    // The switches go in as -e -h --db and are expected back as -e --db -h: the plan writes
    // settings in an order of its own, not as typed. No switches at all are written as the word
    // plain.
    const std::vector<Case> cases{{{}, "plain"}, {{"-e", "-h", "--db"}, "-e --db -h"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        TempDir dir;
        const std::string in = dir / "in";
        const Tree tree = make_tree(in);
        std::vector<std::string> single = c.switches;
        single.insert(single.end(), {in, dir / "single"});
        // The reference run ends with status 1 because bad.kavro fails in it too; any other status
        // means the outputs compared with later are not the expected ones.
        ASSERT_EQ(run_batch(single).status, 1);

        std::vector<std::string> make{"--plan", dir / "plan"};
        make.insert(make.end(), c.switches.begin(), c.switches.end());
        make.insert(make.end(), {in, dir / "out"});
        const RunResult made = run_batch(make);
        EXPECT_EQ(made.status, 0);
        EXPECT_EQ(made.out, "");
        EXPECT_EQ(made.err,
                  "kavro2tiff-batch: plan of 7 files written to " + (dir / "plan") + "\n");
        const std::string plan = read_file(dir / "plan");
        EXPECT_TRUE(plan.starts_with(plan_head(in, dir / "out", c.settings))) << plan;
        // With -h each file line gets one more field, the name of the header copy, so the expected
        // line differs between the two cases.
        const bool copies = !c.switches.empty();
        // The newline in the name is written as a backslash and an n. Written raw it would split
        // one file line into two.
        EXPECT_NE(
            plan.find(copies
                          ? "file\tline\\nbreak.kavro\tline\\nbreak.tif\tline\\nbreak.kavro.hdr\n"
                          : "file\tline\\nbreak.kavro\tline\\nbreak.tif\n"),
            std::string::npos)
            << plan;
        EXPECT_TRUE(plan.ends_with("# end 7\n")) << plan;
        EXPECT_FALSE(fs::exists(dir / "out")) << "a plan converts nothing";

        // A file that arrives after the plan is no file of it: the shards do not walk.
        write_file(in + "/a/late.kavro", chip_file(4, 4, chip_samples(3, 16)).bytes());

        // How often each input is named over all four reports. A file dealt to two shards would
        // show as 2, and one dealt to none would leave fewer than seven keys.
        std::map<std::string, int> reported;
        for (int i = 0; i < 4; ++i) {
            const std::string report = dir / "r" + std::to_string(i);
            const RunResult shard = run_batch({"--from-plan", dir / "plan", "--shard",
                                               std::to_string(i) + "/4", "--report", report});
            // The files in byte order, dealt in turn: bad.kavro is the fifth, so shard 0's.
            const bool failing = i == 0;
            EXPECT_EQ(shard.status, failing ? 1 : 0) << shard.err;
            const std::string bad_line =
                in + "/bad.kavro: Error: KAVRO data in [" + in +
                "/bad.kavro] is too short: 200 samples expected, 198 available!\n";
            // Seven files dealt in turn to four shards: shard 0 gets the first and fifth, 1 the
            // second and sixth, 2 the third and seventh, and 3 the fourth alone.
            const std::size_t files = i < 3 ? 2 : 1;
            // Shard 0 reports 1 converted and 1 failed, shards 1 and 2 report 2 converted, and
            // shard 3 reports 1. The failing file's message comes before the summary, exactly as
            // the run printed it.
            EXPECT_EQ(timeless(shard.err),
                      (failing ? bad_line : std::string()) +
                          "kavro2tiff-batch: " + std::to_string(files - (failing ? 1 : 0)) +
                          " converted, 0 skipped, " + (failing ? "1" : "0") + " failed\n");
            const std::string lines = read_file(report);
            for (std::size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1) {
                // The first field of a report line, up to its first tab, is the input.
                ++reported[lines.substr(at, lines.find('\t', at) - at)];
            }
        }
        EXPECT_EQ(reported.size(), 7u);
        for (const auto& [input, times] : reported) {
            EXPECT_EQ(times, 1) << input;
        }
        // Compares names and bytes together, so this covers header copies as well as images, and
        // also shows that no shard left a stray file behind.
        EXPECT_EQ(tree_files(dir / "out"), tree_files(dir / "single"));
        // The name on disk has a real tab, the same character that separates fields in the plan,
        // so the name must come back from the plan exactly as it was.
        const std::optional<TiffContents> chip = read_tiff(dir / "out/tab\there.tif");
        ASSERT_TRUE(chip);
        EXPECT_EQ(chip->width, 20u);
        EXPECT_EQ(chip->length, 10u);
        EXPECT_FALSE(fs::exists(dir / "out/a/late.tif"));
    }
}

TEST(BatchPlan, APlanOfVrtsMakesTheVrtsOfOneRun)
{
    TempDir dir;
    const std::string in = dir / "in";
    (void)make_tree(in);
    // The status is kept rather than asserted: it is what the two shards together have to match.
    const RunResult single = run_batch({"--vrt", in, dir / "single"});
    ASSERT_EQ(run_batch({"--plan", dir / "plan", "--vrt", in, dir / "out"}).status, 0);
    const std::string plan = read_file(dir / "plan");
    EXPECT_TRUE(plan.starts_with(plan_head(in, dir / "out", "--vrt"))) << plan;
    EXPECT_NE(plan.find("file\ta/c0.kavro\ta/c0.vrt\n"), std::string::npos) << plan;
    int status = 0;
    for (const std::string shard : {"0/2", "1/2"}) {
        // The higher status wins, so one failing shard is enough to make the pair count as failed,
        // as a single run with that file would be.
        status =
            std::max(status, run_batch({"--from-plan", dir / "plan", "--shard", shard}).status);
    }
    EXPECT_EQ(status, single.status);
    EXPECT_EQ(tree_files(dir / "out"), tree_files(dir / "single"));
    EXPECT_TRUE(fs::exists(dir / "out/a/c0.vrt"));
}

TEST(BatchPlan, APlanOfAnotherVersionOrDamagedIsRefused)
{
    TempDir dir;
    const std::string in = dir / "in";
    (void)make_tree(in);
    // Made with -h so that each file line has four fields; the cases that damage a header copy's
    // name or drop it need that field to be there. Planning leaves dir/out uncreated, which the
    // check after each refusal relies on.
    ASSERT_EQ(run_batch({"--plan", dir / "plan", "-h", in, dir / "out"}).status, 0);
    const std::string good = read_file(dir / "plan");
    const std::string p = dir / "bad-plan";
    // Replaces the first occurrence only. A `from` that is not in the plan is reported, because
    // the text would otherwise stay undamaged and the case would test nothing.
    const auto swap = [](std::string text, const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const std::string damaged = "kavro2tiff-batch: " + p + ": line ";
    const std::string tail = ": not a plan this version can run\n";
    struct Case {
        std::string name;
        std::string text;
        std::string err;
    };
    const std::vector<Case> cases{
        {"another version", swap(good, "# version " + version, "# version 0.9.1"),
         "kavro2tiff-batch: " + p +
             ": a plan made by kavro2tiff-batch 0.9.1, not by this version " + version +
             ": make the plan again with this version\n"},
        {"another kind of file", "# kavro2tiff-batch made 1\n",
         "kavro2tiff-batch: " + p + ": not a plan of kavro2tiff-batch (made with --plan)\n"},
        {"empty", "",
         "kavro2tiff-batch: " + p + ": not a plan of kavro2tiff-batch (made with --plan)\n"},
        {"no version", "# kavro2tiff-batch plan 1\n", damaged + "2: no version" + tail},
        {"cut in its last line", good.substr(0, good.size() - 1),
         damaged + "13: the last line is cut" + tail},
        {"cut before its end", good.substr(0, good.find("# end")),
         damaged + "12: not the end of the plan with its count of files" + tail},
        {"a file more than its count", swap(good, "# end 7", "# end 8"),
         damaged + "13: not the end of the plan with its count of files" + tail},
        {"no output folder", swap(good, "# output " + (dir / "out"), "# output "),
         damaged + "4: not a folder" + tail},
        {"unknown settings", swap(good, "# settings -h", "# settings -h --sharpen"),
         damaged + "5: not settings of this version" + tail},
        {"a run switch among the settings", swap(good, "# settings -h", "# settings -h -u"),
         damaged + "5: not settings of this version" + tail},
        {"a file twice",
         swap(good, "file\ta/c1.kavro\ta/c1.tif\ta/c1.kavro.hdr",
              "file\ta/c0.kavro\ta/c0.tif\ta/c0.kavro.hdr"),
         damaged + "7: the files are not sorted" + tail},
        {"a path out of INPUT_DIR", swap(good, "file\ta/c0", "file\t../c0"),
         damaged + "6: not a path below INPUT_DIR" + tail},
        {"an absolute path", swap(good, "file\ta/c0", "file\t/a/c0"),
         damaged + "6: not a path below INPUT_DIR" + tail},
        {"an escape no name makes", swap(good, "file\tline\\nbreak", "file\tline\\qbreak"),
         damaged + "11: not a path below INPUT_DIR" + tail},
        {"an output that is not the file's", swap(good, "\ta/c0.tif", "\ta/c9.tif"),
         damaged + "6: outputs that are not the file's" + tail},
        {"a header copy missing", swap(good, "\ta/c0.kavro.hdr", ""),
         damaged + "6: a file line has the wrong number of fields" + tail},
        {"an unknown line", swap(good, "# end", "folder\ta\n# end"),
         damaged + "13: neither a file nor an unreadable folder" + tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(p, c.text);
        const RunResult r = run_batch({"--from-plan", p});
        // Status 2 is a run refused before any work, unlike 1 for files that failed, and the
        // output folder must not even have been created.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
    const RunResult missing = run_batch({"--from-plan", dir / "none"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err,
              "kavro2tiff-batch: cannot read " + (dir / "none") + ": No such file or directory\n");
}

// Any text cut short or with a byte turned into a line or field break is refused with the plan's
// message, never read past or taken as another plan; the same for the partial counts.
// A file that does not start as a plan is read no further: from a FIFO whose writer never
// closes it, the run is refused at once rather than waiting for the end of what never ends.
TEST(BatchPlan, AFileThatDoesNotStartAsAPlanIsReadNoFurther)
{
    TempDir dir;
    const std::string fifo = dir / "plan";
    // The shell below opens the FIFO for both reading and writing, which on Linux does not wait
    // for another end, and keeps descriptor 3 open while the batch runs. A reader that wanted the
    // end of the file would never see it, and the test would hang instead of passing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string batch;
    for (const std::string& word : batch_command()) {
        // Single quotes keep each word whole for the shell, so a path with spaces survives; a word
        // must not contain a single quote itself.
        batch += "'" + word + "' ";
    }
    // The writer holds the FIFO open until the run has ended, and is stopped by its PID then.
    const RunResult r =
        run_command({"/bin/sh", "-c",
                     "exec 3<>\"$1\"; printf 'not a plan\\n' >&3; " + batch +
                         "--from-plan \"$1\" 2>&1; status=$?; exec 3>&-; exit $status",
                     "sh", fifo});
    // The script saves the batch's status before it closes the FIFO, so this is the batch's own.
    // Its error output was sent to standard output, which is why the message is looked for there.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "kavro2tiff-batch: " + fifo +
                         ": not a plan of kavro2tiff-batch (made with --plan)\n");
}

TEST(BatchPlan, EveryCutOrBrokenPlanAndCountsAreRefusedCleanly)
{
    batch::Plan plan;
    plan.input_dir = "in";
    plan.output_dir = "out";
    // The same switches as text here and as fields below; the two have to agree, because the plan
    // is built by hand rather than read from a command line.
    plan.settings = "-e --clip 2:98 -h";
    plan.options.enhance = true;
    plan.options.dump_header = true;
    plan.options.scaling.clip = parse_clip("2:98");
    // In byte order, as read_plan demands, with a newline inside one name so that the breaks below
    // also hit an escape.
    plan.files = {"a/c0.kavro", "line\nbreak.kavro", "x"};
    // The message ends in a newline, which has to come back intact although a plan line cannot
    // hold one raw.
    plan.unreadable = {{"in/locked", "Error: unable to read folder: Permission denied\n"}};
    const std::string text = batch::plan_text(plan);
    const batch::Plan back = batch::read_plan(text, "p");
    EXPECT_EQ(back.files, plan.files);
    EXPECT_EQ(back.unreadable.size(), 1u);
    EXPECT_EQ(back.unreadable[0].message, plan.unreadable[0].message);
    // Writing the plan that was read must give the same bytes; the loop over the broken texts uses
    // the same comparison to judge a break that still parses.
    EXPECT_EQ(batch::plan_text(back), text);

    batch::PartialCounts counts;
    counts.pass = batch::CountPass::Fine;
    counts.shard = {1, 3};
    counts.counts.bin_low = 17;
    counts.counts.bin_high = 65535;
    counts.counts.fine_low[3] = 9;
    // 2^40 does not fit in 32 bits, so a narrower number anywhere on the way out or back would
    // change the text.
    counts.counts.fine_high[65535] = 1ull << 40;
    counts.changed = {4};
    // The id is made from the plan's text and the files that take part, which ties counts to both.
    // Nothing is left out here, so all the files are passed.
    const std::string id = batch::run_id(text, plan.files);
    const std::string counted = batch::counts_text(counts, id);
    std::string why;
    const auto parsed = batch::parse_counts(counted, id, counts.pass, counts.shard, why);
    ASSERT_TRUE(parsed) << why;
    EXPECT_EQ(batch::counts_text(*parsed, id), counted);

    // Gives every proper prefix, the empty one included, and every text with a single byte turned
    // into a newline, tab or backslash. A byte that already is that character is skipped, since
    // the result would be the whole text again: two bytes, a letter and a newline, give 2 cuts and
    // 3 + 2 breaks, 7 texts.
    const auto variants = [](const std::string& whole) {
        std::vector<std::string> texts;
        for (std::size_t n = 0; n < whole.size(); ++n) {
            texts.push_back(whole.substr(0, n));
            for (const char c : {'\n', '\t', '\\'}) {
                if (whole[n] != c) {
                    std::string broken = whole;
                    broken[n] = c;
                    texts.push_back(broken);
                }
            }
        }
        return texts;
    };
    for (const std::string& broken : variants(text)) {
        // Either outcome is accepted: a plan that writes back to exactly the broken bytes, so
        // nothing was dropped unnoticed, or a Failure with status 2 and the plan's name. Any other
        // exception fails the test.
        try {
            const batch::Plan other = batch::read_plan(broken, "p");
            // A break that still reads as a plan is another plan, written as it reads.
            EXPECT_EQ(batch::plan_text(other), broken);
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.status, 2);
            EXPECT_TRUE(failure.text.starts_with("kavro2tiff-batch: p: ")) << failure.text;
        }
    }
    for (const std::string& broken : variants(counted)) {
        // Unlike read_plan, a refusal here is an empty result with the reason in `why`. Only texts
        // that still parse need checking, and they must write back unchanged.
        const auto other = batch::parse_counts(broken, id, counts.pass, counts.shard, why);
        if (other) {
            EXPECT_EQ(batch::counts_text(*other, id), broken);
        }
    }
}

// Counts, per input, how often the runs in this process open it for reading.
std::mutex opens_mutex;
// Keyed by the path relative to the input folder, the form in which Tree names its files. The test
// reads it without the lock, once the runs have returned.
std::map<std::string, int> opens;

void count_open(const std::string& relative)
{
    // With -j 2 two files can be opened at the same time, and an unguarded map would be corrupted
    // by that.
    const std::lock_guard lock(opens_mutex);
    ++opens[relative];
}

struct InProcess {
    int status = -1;
    std::string err;
};

// Calls the batch's entry point directly, because the open hook and its counts live in this
// process's memory and a separate command could not reach them.
InProcess run_in_process(std::vector<std::string> words)
{
    // The program name has to go in before the pointers are taken: argv points into these strings,
    // and a later insertion could move them.
    words.insert(words.begin(), "kavro2tiff-batch");
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    // Takes everything written to standard error until GetCapturedStderr below; the two must stay
    // paired, as googletest allows one such capture at a time.
    testing::internal::CaptureStderr();
    InProcess result;
    result.status = batch::run(static_cast<int>(argv.size()), argv.data());
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

TEST(BatchPlan, ClipCountedByThreeShardsIsTheSingleMachineRangeFromThreeReadsOfEachFile)
{
    for (const bool db : {false, true}) {
        SCOPED_TRACE(db ? "--db" : "linear");
        TempDir dir;
        const std::string in = dir / "in";
        const Tree tree = make_tree(in);
        std::vector<std::string> settings{"--clip", "2:98"};
        if (db) {
            settings.push_back("--db");
        }
        std::vector<std::string> single = settings;
        single.insert(single.end(), {in, dir / "single"});
        const RunResult one = run_batch(single);
        ASSERT_EQ(one.status, 1) << one.err;
        // The first line of the single run's output states the range it found. Every shard must
        // later print this same line, which shows the merged counts lead to the same percentiles.
        const std::string range_line = one.err.substr(0, one.err.find('\n') + 1);
        ASSERT_TRUE(range_line.starts_with("kavro2tiff-batch: percentiles 2 to 98 of ")) << one.err;

        std::vector<std::string> make{"--plan", dir / "plan"};
        make.insert(make.end(), settings.begin(), settings.end());
        make.insert(make.end(), {in, dir / "out"});
        // Cleared for each pass of the loop, since the counts would otherwise add up over the
        // linear and --db rounds. The hook goes in before the plan is made, so a read while
        // planning would count too.
        opens.clear();
        input_open_hook = count_open;
        // Removes the hook however the scope is left, including by a failed ASSERT, so that later
        // runs in this process are not counted.
        struct Unhook {
            ~Unhook() { input_open_hook = nullptr; }
        } unhook;
        ASSERT_EQ(run_in_process(make).status, 0);
        // All coarse counts come before any fine count: a fine pass needs the coarse counts of
        // every shard, not just its own.
        for (const std::string pass : {"coarse", "fine"}) {
            for (int i = 0; i < 3; ++i) {
                const std::string shard = std::to_string(i) + "/3";
                const InProcess step = run_in_process(
                    {"--from-plan", dir / "plan", "--count", pass, "--shard", shard});
                // Shard 1 holds bad.kavro, the fifth file, and still ends with 0: a file that
                // cannot be read fails the converting run, not the counting.
                EXPECT_EQ(step.status, 0) << step.err;
                const std::string name = pass + "." + std::to_string(i) + "-of-3";
                // Seven files over three shards are 3, 2 and 2.
                EXPECT_EQ(step.err, "kavro2tiff-batch: " + pass + " counts of " +
                                        (i < 1 ? "3" : "2") + " files in " +
                                        (dir / "out/.kavro2tiff-batch/") + name + "\n");
            }
        }
        std::string errors;
        for (int i = 0; i < 3; ++i) {
            const InProcess shard = run_in_process(
                {"--from-plan", dir / "plan", "--shard", std::to_string(i) + "/3", "-j", "2"});
            EXPECT_EQ(shard.err.substr(0, shard.err.find('\n') + 1), range_line);
            errors += shard.err;
        }
        for (const std::string& file : tree.good) {
            // Exactly one read each for the coarse count, the fine count and the conversion, which
            // leaves none for making the plan.
            EXPECT_EQ(opens[file], 3) << file;
        }
        // An upper bound only, as a file found bad in one pass need not be opened again in the
        // next.
        EXPECT_LE(opens[tree.bad], 3);
        // The six good files and bad.kavro; an eighth key would mean some other path was opened.
        EXPECT_EQ(opens.size(), 7u);
        EXPECT_NE(errors.find(in + "/bad.kavro: Error"), std::string::npos) << errors;
        EXPECT_EQ(tree_files(dir / "out"), tree_files(dir / "single"));
    }
}

// Sets the count of the first line of the counts file `path` that starts with `prefix` (a
// table's name and a tab) to `count`; false when there is no such line.
bool set_first_count(const std::string& path, const std::string& prefix, const std::string& count)
{
    std::string text = read_file(path);
    // Searching with the newline in front makes the prefix match at the start of a line only, so
    // the very first line of the file is never taken.
    const std::size_t line = text.find("\n" + prefix);
    if (line == std::string::npos) {
        return false;
    }
    // Starts just after the prefix, so the next tab is the one between bin and count. With prefix
    // low and its tab, a line of low, 3, 9 keeps its 3 and has the 9 replaced.
    const std::size_t field = text.find('\t', line + 1 + prefix.size());
    const std::size_t end = text.find('\n', field);
    text.replace(field + 1, end - field - 1, count);
    write_file(path, text);
    return true;
}

TEST(BatchPlan, CountsMissingForeignOrChangedAreRefused)
{
    struct Case {
        std::string name;
        // Between the coarse counts of the three shards and the step that is refused.
        std::function<void(const TempDir&)> meddle;
        std::vector<std::string> step;
        int status;
        // A function rather than a string, because the message contains paths in a folder that
        // does not exist until the case runs.
        std::function<std::string(const TempDir&)> err;
    };
    const auto counts = [](const TempDir& dir, const std::string& name) {
        return dir / ("out/.kavro2tiff-batch/" + name);
    };
    const std::vector<Case> cases{
        {"a shard's coarse counts missing",
         [&](const TempDir& dir) { fs::remove(counts(dir, "coarse.2-of-3")); },
         {"--count", "fine", "--shard", "0/3"},
         2,
         [&](const TempDir& dir) {
             return "kavro2tiff-batch: the coarse counts of shard 2/3 are missing (" +
                    counts(dir, "coarse.2-of-3") + "): run --count coarse --shard 2/3 again\n";
         }},
        {"no fine counts yet",
         [](const TempDir&) {},
         {"--shard", "0/3"},
         2,
         [&](const TempDir& dir) {
             return "kavro2tiff-batch: the fine counts of shard 0/3 are missing (" +
                    counts(dir, "fine.0-of-3") + "): run --count fine --shard 0/3 again\n";
         }},
        {"counts of other shards",
         [](const TempDir&) {},
         {"--count", "fine", "--shard", "0/2"},
         2,
         [&](const TempDir& dir) {
             // The number of shards is part of a counts file's name, so counts made for three
             // shards are simply not found by a run of two.
             return "kavro2tiff-batch: the coarse counts of shard 0/2 are missing (" +
                    counts(dir, "coarse.0-of-2") + "): run --count coarse --shard 0/2 again\n";
         }},
        {"counts of another plan",
         [](const TempDir& dir) {
             // The same folders with another --clip overwrite the plan, which changes the id its
             // counts must carry. Shard 0's file is named although the step is shard 1, because
             // every shard's counts are read.
             ASSERT_EQ(
                 run_batch({"--plan", dir / "plan", "--clip", "1:99", dir / "in", dir / "out"})
                     .status,
                 0);
         },
         {"--count", "fine", "--shard", "1/3"},
         2,
         [&](const TempDir& dir) {
             return "kavro2tiff-batch: " + counts(dir, "coarse.0-of-3") +
                    ": made for another plan, or with other files left out: run --count coarse "
                    "--shard 0/3 again\n";
         }},
        {"other files left out",
         [](const TempDir& dir) { write_file(dir / "leave-out", "a/c1.kavro\n"); },
         {"--count", "fine", "--shard", "1/3", "--exclude-from", "LEAVE"},
         2,
         [&](const TempDir& dir) {
             return "kavro2tiff-batch: " + counts(dir, "coarse.0-of-3") +
                    ": made for another plan, or with other files left out: run --count coarse "
                    "--shard 0/3 again\n";
         }},
        {"counts cut short",
         [&](const TempDir& dir) {
             const std::string text = read_file(counts(dir, "coarse.1-of-3"));
             write_file(counts(dir, "coarse.1-of-3"), text.substr(0, text.size() - 6));
         },
         {"--count", "fine", "--shard", "0/3"},
         2,
         [&](const TempDir& dir) {
             return "kavro2tiff-batch: " + counts(dir, "coarse.1-of-3") +
                    ": incomplete: run --count coarse --shard 1/3 again\n";
         }},
        {"coarse counts past what 64 bits hold",
         [&](const TempDir& dir) {
             // This is 2^64 - 1, the largest count that still parses, so adding any other sample
             // to it would wrap round to a small, believable total.
             set_first_count(counts(dir, "coarse.1-of-3"), "coarse\t", "18446744073709551615");
         },
         {"--count", "fine", "--shard", "0/3"},
         2,
         [&](const TempDir& dir) {
             return "kavro2tiff-batch: " + counts(dir, "coarse.1-of-3") +
                    ": damaged (its counts are larger than any data set's): run --count coarse "
                    "--shard 1/3 again\n";
         }},
        {"fine counts that are not the coarse bins' samples",
         [&](const TempDir& dir) {
             // A correct fine pass comes first, so that the altered count is the one thing wrong
             // when the conversion starts.
             for (int i = 0; i < 3; ++i) {
                 ASSERT_EQ(run_batch({"--from-plan", dir / "plan", "--count", "fine", "--shard",
                                      std::to_string(i) + "/3"})
                               .status,
                           0);
             }
             bool changed = false;
             // A shard may have no samples in the low bin and so no such line; the loop goes on
             // until one file has been changed. The good files hold 5 x 200 + 384 = 1384 samples,
             // so a million cannot agree with the coarse counts.
             for (int i = 0; i < 3 && !changed; ++i) {
                 changed = set_first_count(counts(dir, "fine." + std::to_string(i) + "-of-3"),
                                           "low\t", "1000000");
             }
             ASSERT_TRUE(changed);
         },
         {"--shard", "0/3"},
         2,
         [](const TempDir&) {
             return std::string("kavro2tiff-batch: the fine counts were not made from these "
                                "coarse counts: run --count fine again\n");
         }},
        {"a file changed after its coarse count",
         [](const TempDir& dir) {
             // Sets the modification time alone, leaving access time and contents as they are, so
             // the change has to be noticed without any byte differing. b/s0.kavro is the fourth
             // file and so belongs to shard 0, the shard counted next.
             const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, (dir / "in/b/s0.kavro").c_str(), times, 0), 0);
         },
         {"--count", "fine", "--shard", "0/3"},
         1,
         [](const TempDir& dir) {
             return "kavro2tiff-batch: " + (dir / "in/b/s0.kavro") +
                    " changed while the data set's samples were counted\n"
                    "kavro2tiff-batch: the counts are not of one data set: run the counting "
                    "passes again, coarse first\n";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        (void)make_tree(dir / "in");
        ASSERT_EQ(
            run_batch({"--plan", dir / "plan", "--clip", "2:98", dir / "in", dir / "out"}).status,
            0);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(run_batch({"--from-plan", dir / "plan", "--count", "coarse", "--shard",
                                 std::to_string(i) + "/3"})
                          .status,
                      0);
        }
        // A failed ASSERT inside a meddle returns from that function only; the step below still
        // runs, with the failure already recorded.
        c.meddle(dir);
        std::vector<std::string> step{"--from-plan", dir / "plan"};
        for (const std::string& word : c.step) {
            // LEAVE stands for the exclusion list, whose path is not known when the cases are
            // written.
            step.push_back(word == "LEAVE" ? dir / "leave-out" : word);
        }
        const RunResult r = run_batch(step);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err(dir));
        EXPECT_FALSE(fs::exists(dir / "out/a/c0.tif"));
    }

    TempDir dir;
    (void)make_tree(dir / "in");
    ASSERT_EQ(run_batch({"--plan", dir / "plan", dir / "in", dir / "out"}).status, 0);
    // Counting is for finding a --clip range, so asking for it with a plan that has none is
    // refused instead of writing counts nobody would use.
    const RunResult plain = run_batch({"--from-plan", dir / "plan", "--count", "coarse"});
    EXPECT_EQ(plain.status, 2);
    EXPECT_EQ(plain.err, "kavro2tiff-batch: --count: the plan " + (dir / "plan") +
                             " has no --clip, so there is nothing to count\n");
}

TEST(BatchPlan, TheRunSwitchesWorkWithAPlan)
{
    TempDir dir;
    const std::string in = dir / "in";
    (void)make_tree(in);
    ASSERT_EQ(run_batch({"--plan", dir / "plan", in, dir / "out"}).status, 0);
    write_file(dir / "leave-out", "bad.kavro\n");
    const std::string bad_line = in + "/bad.kavro: Error: KAVRO data in [" + in +
                                 "/bad.kavro] is too short: 200 samples expected, 198 available!\n";
    struct Case {
        std::vector<std::string> switches;
        std::string out;
        std::string err; // the summary without its seconds
    };
    // In turn, each on what the ones before left.
    const std::vector<Case> cases{
        {{"--dry-run", "--shard", "1/4"},
         "convert\t" + in + "/a/c1.kavro\t" + dir / "out" + "/a/c1.tif\n" + "convert\t" + in +
             "/line\\nbreak.kavro\t" + dir / "out" + "/line\\nbreak.tif\n",
         "kavro2tiff-batch: dry run: 2 to convert, 0 to skip, 0 excluded, 0 to fail; nothing "
         "written\n"},
        {{"--exclude-from", dir / "leave-out", "--report", dir / "report"},
         "",
         "kavro2tiff-batch: 6 converted, 0 skipped, 1 excluded, 0 failed\n"},
        {{"-u", "--progress", "--progress-every", "60"},
         "",
         "0/7 files, 0%, 0 converted, 0 skipped, 0 failed\n" + bad_line +
             "kavro2tiff-batch: 0 converted, 6 skipped, 1 failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.switches));
        std::vector<std::string> words{"--from-plan", dir / "plan"};
        words.insert(words.end(), c.switches.begin(), c.switches.end());
        const RunResult r = run_batch(words);
        EXPECT_EQ(r.out, c.out);
        // A dry run's summary has no seconds, and timeless would report it as malformed.
        EXPECT_EQ(c.switches[0] == "--dry-run" ? r.err : timeless(r.err), c.err);
    }
    // Written by the second run alone. An excluded file still gets its line, with an empty last
    // field.
    const std::string report = read_file(dir / "report");
    EXPECT_NE(report.find(in + "/bad.kavro\t" + dir / "out" + "/bad.tif\texcluded\t\n"),
              std::string::npos)
        << report;
}

} // namespace
} // namespace kavro::test
