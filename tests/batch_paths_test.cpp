// Every path the batch reads from a file stays in its tree, and nothing it writes is an input:
// plans, lists and records with NUL bytes, ".." and absolute paths, links planted in
// OUTPUT_DIR/.kavro2tiff-batch, and reports, plans, TIFFs, records and counts that would
// replace an input of another shard.
#include "base/fail.hpp"
#include "batch/batch.hpp"
#include "batch/plan_file.hpp"
#include "batch/record.hpp"
#include "convert/convert.hpp"
#include "file_checks.hpp"
#include "kavro_fixture.hpp"
#include "run_binary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Kept as a std::string so that plan_head can join it to literals with +. A plan made by hand has
// to carry the version of the build under test, or it would be refused for its head before the
// line under test is read.
const std::string version = KAVRO_PROJECT_VERSION;

// The samples step through multiples of 37 modulo 101, times 1.5, so the first 101 of them all
// differ and any chip of more than one sample has spread to scale by. A 2 by 2 chip holds 0, 55.5,
// 111 and 15 (3 * 37 = 111, 111 % 101 = 10). The sizes are multiplied as 32-bit integers before
// the cast, so keep them small.
std::string chip(std::int32_t columns, std::int32_t rows)
{
    std::vector<float> samples(static_cast<std::size_t>(columns * rows));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(i * 37 % 101) * 1.5f;
    }
    return chip_file(columns, rows, samples).bytes();
}

RunResult run_batch(const std::vector<std::string>& arguments, const std::string& folder = {})
{
    ProcessOptions options;
    options.working_directory = folder;
    return run_command(batch_command(arguments), options);
}

// The messages with the seconds of the summary line (the last) cut off.
std::string timeless(const std::string& err)
{
    // The last ", " is the one before the seconds: "1 converted, 0 skipped, 0 failed, 0.1 s"
    // becomes "1 converted, 0 skipped, 0 failed". Text that does not end in " s", such as the
    // refusal of an output collision, comes back whole, so one comparison serves converted and
    // refused shards alike.
    const std::size_t comma = err.rfind(", ");
    if (!err.ends_with(" s\n") || comma == std::string::npos) {
        return err;
    }
    return err.substr(0, comma) + "\n";
}

// "DIR" in `text` stands for the test's folder.
std::string with_dir(std::string text, const std::string& dir)
{
    // The search goes on behind the inserted folder, so a folder whose own path holds "DIR" is not
    // expanded again and the loop ends. The three letters match inside a longer word too,
    // OUTPUT_DIR for one, so a message with such a word must be joined on after the replacement.
    for (std::size_t at = text.find("DIR"); at != std::string::npos;
         at = text.find("DIR", at + dir.size())) {
        text.replace(at, 3, dir);
    }
    return text;
}

std::string plan_head(const std::string& in, const std::string& out, const std::string& settings)
{
    return "# kavro2tiff-batch plan 1\n# version " + version + "\n# input " + in + "\n# output " +
           out + "\n# settings " + settings + "\n";
}

// One path through all three readers of paths: a plan's file line, a --files-from list, and a
// record's entry. A plan and a record, which this program writes, take only tidy paths; a list
// is tidied; and none of them takes a path that leaves its folder.
TEST(BatchPaths, EveryReaderRefusesAPathThatLeavesItsTree)
{
    // The "p" is the name the test hands to read_plan, not a file on disk; the reader puts it in
    // front of its messages.
    const std::string nul_in_plan = "kavro2tiff-batch: p: line 6: a NUL byte: not a plan this "
                                    "version can run\n";
    const std::string out_of_plan = "kavro2tiff-batch: p: line 6: not a path below INPUT_DIR: "
                                    "not a plan this version can run\n";
    // `entry` is the piece of the list that is refused, not always the whole path: a list is split
    // at NUL bytes, so "a/..\0/c0.kavro" is reported as "a/..".
    const auto out_of_list = [](const std::string& entry) {
        return "kavro2tiff-batch: list: " + entry + " leads out of INPUT_DIR (a .. component)\n";
    };
    // One row drives all three readers. `plan_err` also decides the record's outcome, but a record
    // that refuses a path drops that entry silently where a plan throws.
    struct Case {
        const char* name;
        std::string path;
        std::string plan_err; // empty: the plan (and a record) takes it
        std::vector<std::string> list_files;
        std::string list_err; // empty: the list takes it, as `list_files`
    };
    // The s suffix on the literals with \0 is needed: a std::string made from a plain literal
    // would stop at the first NUL and test a shorter path. A list takes NUL as a separator, so
    // "a/c0\0.kavro" gives two names, which come back sorted: ".kavro" before "a/c0". A ".." is
    // refused even where it would stay inside the tree, as in "a/../c0.kavro".
    const std::vector<Case> cases{
        {"a plain path", "a/c0.kavro", "", {"a/c0.kavro"}, ""},
        {"dots that are no ..", "..kavro/...x/.a", "", {"..kavro/...x/.a"}, ""},
        {"..\\0 components", "..\0/..\0/victim\0.kavro"s, nul_in_plan, {}, out_of_list("..")},
        {"a ..\\0 inside", "a/..\0/c0.kavro"s, nul_in_plan, {}, out_of_list("a/..")},
        {"a NUL in a name", "a/c0\0.kavro"s, nul_in_plan, {".kavro", "a/c0"}, ""},
        {"a leading ..", "../victim.kavro", out_of_plan, {}, out_of_list("../victim.kavro")},
        {"a .. past the top", "a/../../v.kavro", out_of_plan, {}, out_of_list("a/../../v.kavro")},
        {"a .. that stays inside", "a/../c0.kavro", out_of_plan, {}, out_of_list("a/../c0.kavro")},
        {"a lone ..", "..", out_of_plan, {}, out_of_list("..")},
        {"an absolute path",
         "/tmp/victim.kavro",
         out_of_plan,
         {},
         "kavro2tiff-batch: list: /tmp/victim.kavro is an absolute path; names must be relative "
         "to INPUT_DIR\n"},
        {"an empty component", "a//c0.kavro", out_of_plan, {"a/c0.kavro"}, ""},
        {"a . component", "./a/c0.kavro", out_of_plan, {"a/c0.kavro"}, ""},
        {"a trailing slash", "a/c0.kavro/", out_of_plan, {"a/c0.kavro"}, ""},
        {"nothing but dots", "./.", out_of_plan, {}, "kavro2tiff-batch: list: ./. names no file\n"},
    };
    // A record's path that is no field escape writes, and one that reads as ".." once
    // unescaped, are passed over like any line that is no entry.
    const std::vector<std::pair<std::string, bool>> fields{{"ok\\tname.kavro", true},
                                                           {"a\\qb.kavro", false},
                                                           {"\\.\\./x.kavro", false},
                                                           {"a\\", false}};
    // The field goes in raw, without batch::escape, since these are spellings escape would not
    // produce. The numbers behind it are the same good ones each time, and the first field, whose
    // \t unescapes to a tab, is taken with them; so a refusal can only come from the name.
    for (const auto& [field, taken] : fields) {
        SCOPED_TRACE(field);
        std::unordered_map<std::string, batch::RecordEntry> entries;
        bool same = false;
        bool other = false;
        batch::read_record(batch::record_head("plain") + field +
                               "\t100\t1.000000002\t7\t50\t1.000000002\t0\t0\t0.000000000\n",
                           "plain", entries, same, other);
        // `same` starts false, so a true here shows that the head was recognised for the settings
        // "plain". Without this check, a record passed over as a whole would look just like a
        // refused field.
        EXPECT_TRUE(same);
        EXPECT_EQ(entries.size(), taken ? 1u : 0u);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The TIFF's name is derived from the same path with tiff_name, and the end line gives the
        // right count of file lines, so the path is the only thing left for the reader to object
        // to.
        const std::string plan = plan_head("in", "out", "plain") + "file\t" +
                                 batch::escape(c.path) + "\t" +
                                 batch::escape(batch::tiff_name(c.path)) + "\n# end 1\n";
        // Neither outcome can pass unnoticed. A plan that is taken must have an empty `plan_err`
        // and give the path back unchanged; one that throws must give exactly `plan_err`, and an
        // empty one then fails the comparison.
        try {
            const batch::Plan read = batch::read_plan(plan, "p");
            EXPECT_EQ(c.plan_err, "") << "the plan took it";
            EXPECT_EQ(read.files, std::vector<std::string>{c.path});
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.status, 2);
            EXPECT_EQ(failure.text, c.plan_err);
        }

        // The path is the whole list, without a line end, so this also covers a last line that is
        // not terminated. Where a failure is expected, `list_files` is left empty and plays no
        // part, as the throw comes before the comparison.
        try {
            EXPECT_EQ(batch::parse_file_list(c.path, "list"), c.list_files);
            EXPECT_EQ(c.list_err, "") << "the list took it";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.status, 2);
            EXPECT_EQ(failure.text, c.list_err);
        }

        // Both lines of the record below share this entry, so they differ in nothing but the path.
        batch::RecordEntry entry;
        entry.input = {100, {1, 2}};
        entry.tiff.inode = 7;
        entry.tiff.size = 50;
        entry.tiff.modified = {1, 2};
        std::unordered_map<std::string, batch::RecordEntry> entries;
        bool same = false;
        bool other = false;
        // The line for z.kavro is a control: it must survive in every case, which shows that a
        // refused path costs only its own entry and not the rest of the record.
        batch::read_record(batch::record_head("plain") + batch::record_line("z.kavro", entry) +
                               batch::record_line(c.path, entry),
                           "plain", entries, same, other);
        EXPECT_TRUE(same);
        EXPECT_TRUE(entries.contains("z.kavro"));
        EXPECT_EQ(entries.contains(c.path), c.plan_err.empty());
        // The size catches what contains() cannot: a path stored under a tidied name. Were
        // "a//c0.kavro" kept as "a/c0.kavro", the lookup of the original spelling would still
        // fail, but there would be two entries instead of one.
        EXPECT_EQ(entries.size(), c.plan_err.empty() ? 2u : 1u);
    }
}

// A NUL at any place of a plan, or of a shard's counts, is refused with the line it is on.
TEST(BatchPaths, ANulAnywhereInAPlanOrCountsIsRefusedWithItsLine)
{
    // Built in memory so that the text holds settings, file lines and an unreadable folder at
    // once, and the NUL can fall in any of them. The settings string and the options must agree:
    // -e is `enhance`, -h is `dump_header`, and 2:98 goes through parse_clip.
    batch::Plan plan;
    plan.input_dir = "in";
    plan.output_dir = "out";
    plan.settings = "-e --clip 2:98 -h";
    plan.options.enhance = true;
    plan.options.dump_header = true;
    plan.options.scaling.clip = parse_clip("2:98");
    plan.files = {"a/c0.kavro", "x"};
    plan.unreadable = {{"in/locked", "Error: unable to read folder: Permission denied\n"}};
    const std::string text = batch::plan_text(plan);
    // The offset at which the second line starts. A NUL before it, the first newline included,
    // spoils the line by which a plan is known, so the refusal there says that this is no plan and
    // gives no line number.
    const std::size_t first_line = text.find('\n') + 1;
    const auto line_of = [](const std::string& whole, std::size_t at) {
        return std::to_string(std::count(whole.begin(), whole.begin() + at, '\n') + 1);
    };
    // Runs up to and including the size, because a NUL can also be inserted behind the last byte.
    // There is no byte to replace at that offset: writing '\0' there would leave the text as it
    // was, the plan would be taken, and the test would fail for no reason.
    for (std::size_t at = 0; at <= text.size(); ++at) {
        for (const bool replace : {true, false}) {
            if (replace && at == text.size()) {
                continue;
            }
            std::string broken = text;
            if (replace) {
                broken[at] = '\0';
            } else {
                broken.insert(at, 1, '\0');
            }
            try {
                (void)batch::read_plan(broken, "p");
                // A non-fatal failure, so the loop goes on and lists every offset at which a NUL
                // gets through, not just the first.
                ADD_FAILURE() << "a NUL at " << at << " was taken";
            } catch (const Failure& failure) {
                EXPECT_EQ(failure.status, 2);
                EXPECT_EQ(failure.text,
                          at < first_line
                              ? "kavro2tiff-batch: p: not a plan of kavro2tiff-batch (made with "
                                "--plan)\n"
                              : "kavro2tiff-batch: p: line " + line_of(broken, at) +
                                    ": a NUL byte: not a plan this version can run\n")
                    << at;
            }
        }
    }

    // These counts are written and read back with the same id, pass and shard, so nothing but the
    // NUL can make parse_counts refuse them.
    batch::PartialCounts counts;
    counts.pass = batch::CountPass::Coarse;
    counts.shard = {1, 3};
    counts.stamps = {{1, batch::InputStamp{4096, {1'700'000'000, 5}}}};
    counts.counts.coarse[3] = 12;
    const std::string id = batch::run_id(text, plan.files);
    const std::string counted = batch::counts_text(counts, id);
    // Unlike a plan, counts have no special answer for their first line: every offset, from 0 on,
    // must give the damage with its line. The NUL therefore has to be found before the id, pass or
    // shard is compared, or a NUL in one of those would be reported as a mismatch. The reader
    // returns false and fills `why` instead of throwing.
    for (std::size_t at = 0; at < counted.size(); ++at) {
        std::string broken = counted;
        broken[at] = '\0';
        std::string why;
        EXPECT_FALSE(batch::parse_counts(broken, id, counts.pass, counts.shard, why)) << at;
        EXPECT_EQ(why, "damaged at line " + line_of(broken, at) + " (a NUL byte)") << at;
    }
}

// The plan of the report that found it: "..\0" passed a check of whole components, and was
// opened as "..", so the run wrote its TIFF (and with -h the header copy) over ../victim.
TEST(BatchPaths, APlanWithNulInItsComponentsWritesNothing)
{
    struct Case {
        const char* name;
        std::string settings;
        std::string line; // the file line
        std::string err;
    };
    const std::string damaged = "kavro2tiff-batch: plan: line 6: ";
    const std::string tail = ": not a plan this version can run\n";
    // Each piece with a NUL reads differently to code that sees the whole string and to a system
    // call, which stops at the NUL: "..\0" is then "..", and "victim\0.tif" is "victim". The last
    // case has no NUL and holds the plain rule for ".." beside it.
    const std::vector<Case> cases{
        {"..\\0 components", "plain", "file\t..\0/..\0/victim\0.kavro\t..\0/..\0/victim\0.tif\n"s,
         damaged + "a NUL byte" + tail},
        {"..\\0 components with header copies", "-h",
         "file\t..\0/..\0/victim\0.kavro\t..\0/..\0/victim\0.tif\t..\0/..\0/victim\0.kavro.hdr\n"s,
         damaged + "a NUL byte" + tail},
        {"a NUL after the name", "plain", "file\tvictim\0/../../../victim\tvictim\0.tif\n"s,
         damaged + "a NUL byte" + tail},
        {".. components", "plain", "file\t../../victim\t../../victim.tif\n",
         damaged + "not a path below INPUT_DIR" + tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The run starts in w, so the plan's output folder is w/out. Two steps up from there leave
        // w as well, and the name cut at its NUL then lands on DIR/victim, the file whose text is
        // checked after the run.
        fs::create_directories(dir / "w/data/sub");
        write_file(dir / "w/data/sub/chip.kavro", chip(4, 3));
        write_file(dir / "victim", "precious\n");
        write_file(dir / "w/plan", plan_head("data/sub", "out", c.settings) + c.line + "# end 1\n");
        // Taken once everything is set up and compared after the run, so a TIFF, a header copy or
        // a new output folder anywhere below DIR would show, not only a change to the victim.
        const auto before = snapshot(dir.path());
        const RunResult r = run_batch({"--from-plan", "plan"}, dir / "w");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(dir / "victim"), "precious\n");
        EXPECT_EQ(snapshot(dir.path()), before) << "something was written";
    }
}

// A plan's shards each write their own outputs, report and record; none of them may be an input
// of the plan, of its own shard or of another.
struct ShardCase {
    // A case is one plan, one thing planted on disk, and what each of the three shards must answer
    // to it.
    const char* name;
    // Used only where the plan is made with --plan; with a `plan_text` the settings are always
    // "plain".
    std::vector<std::string> plan_switches;
    std::string plan_text; // instead of --plan, a plan made by hand ("DIR" for the folder)
    // Given to every shard alike, after with_dir has put the folder in.
    std::vector<std::string> run_switches;
    // Runs after the plan is written, so what it plants cannot alter the plan's list of files.
    std::function<void(const std::string& dir)> plant;
    // The status and messages (the summary without its seconds) of shard 0, 1 and 2 of 3.
    std::function<std::pair<int, std::string>(int shard)> expected;
};

TEST(BatchPaths, NothingAShardWritesIsAnInputOfThePlan)
{
    // Four inputs, dealt to three shards: 0 takes a/c0 and b/c3, 1 a/c1, 2 b/c2.
    const std::map<int, std::string> files_of{
        {0, "a/c0.kavro b/c3.kavro"}, {1, "a/c1.kavro"}, {2, "b/c2.kavro"}};
    // Shard 0 is the one with two files, hence its count of 2.
    const auto converted = [&](int shard) {
        return std::pair{0, "kavro2tiff-batch: " + std::string(shard == 0 ? "2" : "1") +
                                " converted, 0 skipped, 0 failed\n"};
    };
    // For a collision that every shard must refuse, whichever shard owns the input. The inner
    // lambda keeps its own copy of `line`, as the parameter is gone by the time the shards run.
    const auto refused = [](const std::string& line) {
        return [line](int) {
            return std::pair{2, line + "kavro2tiff-batch: 1 output collision: nothing converted\n"};
        };
    };
    // For an output that one shard alone writes: that shard is refused, while the other two
    // convert their files as if nothing were planted. The copies taken by [=] outlive this call,
    // as the case table needs.
    const auto only = [&](int refused_shard, const std::string& line) {
        return [=](int shard) {
            return shard == refused_shard
                       ? std::pair{2, line + "kavro2tiff-batch: 1 output collision: nothing "
                                             "converted\n"}
                       : converted(shard);
        };
    };
    const std::vector<ShardCase> cases{
        {"--report an input of shard 1",
         {},
         "",
         {"--report", "DIR/in/a/c1.kavro"},
         [](const std::string&) {},
         refused("kavro2tiff-batch: the report DIR/in/a/c1.kavro would overwrite the input "
                 "DIR/in/a/c1.kavro\n")},
        {"--report a link to an input of shard 2",
         {},
         "",
         {"--report", "DIR/report"},
         [](const std::string& dir) { fs::create_symlink("in/b/c2.kavro", dir + "/report"); },
         refused("kavro2tiff-batch: the report DIR/report would overwrite the input "
                 "DIR/in/b/c2.kavro\n")},
        {"--report a hard link of an input of shard 0",
         {},
         "",
         {"--report", "DIR/report"},
         [](const std::string& dir) {
             // A hard link has a path of its own and is no symbolic link, so comparing or
             // resolving names does not reveal it; the file's identity on disk has to be compared.
             // The message still names the input by its path in the plan.
             fs::create_hard_link(dir + "/in/b/c3.kavro", dir + "/report");
         },
         refused("kavro2tiff-batch: the report DIR/report would overwrite the input "
                 "DIR/in/b/c3.kavro\n")},
        {"a TIFF that is a hard link of an input of another shard",
         {},
         "",
         {},
         [](const std::string& dir) {
             // a/c1.tif is written by shard 1, while the input behind the link, b/c2.kavro,
             // belongs to shard 2. Shard 1 must therefore check its outputs against the whole plan
             // and not just against its own files.
             fs::create_directories(dir + "/out/a");
             fs::create_hard_link(dir + "/in/b/c2.kavro", dir + "/out/a/c1.tif");
         },
         only(1, "kavro2tiff-batch: DIR/in/a/c1.kavro would overwrite the input "
                 "DIR/in/b/c2.kavro\n")},
        {"a header copy that is a hard link of an input of another shard",
         {"-h"},
         "",
         {},
         [](const std::string& dir) {
             // The plan is made with -h, so shard 2 writes b/c2.kavro.hdr beside its TIFF, and
             // that copy needs the same check.
             fs::create_directories(dir + "/out/b");
             fs::create_hard_link(dir + "/in/a/c0.kavro", dir + "/out/b/c2.kavro.hdr");
         },
         only(2, "kavro2tiff-batch: DIR/in/b/c2.kavro would overwrite the input "
                 "DIR/in/a/c0.kavro\n")},
        {"a TIFF of a crafted plan that is an input of another shard by name",
         {},
         "file\ta/c0.kavro\ta/c0.tif\nfile\tx/a/c0.tif\tx/a/c0.tif\n# end 2\n",
         {},
         [](const std::string& dir) {
             // This plan's output folder is DIR/in/x, inside its input folder, so the TIFF of
             // a/c0.kavro would be DIR/in/x/a/c0.tif, which is the plan's second input. The names
             // alone show the clash, and every shard refuses, even those that would not write that
             // TIFF.
             fs::create_directories(dir + "/in/x/a");
             write_file(dir + "/in/x/a/c0.tif", "an input");
         },
         refused("kavro2tiff-batch: DIR/in/a/c0.kavro would overwrite the input "
                 "DIR/in/x/a/c0.tif\n")},
        {"the shard's record a hard link of an input of another shard",
         {},
         "",
         {},
         [](const std::string& dir) {
             // Each shard keeps a record under its own name, so made.1-of-3 concerns shard 1
             // alone, though the input it is linked to is dealt to shard 0.
             fs::create_directories(dir + "/out/.kavro2tiff-batch");
             fs::create_hard_link(dir + "/in/a/c0.kavro",
                                  dir + "/out/.kavro2tiff-batch/made.1-of-3");
         },
         only(1, "kavro2tiff-batch: DIR/out/.kavro2tiff-batch/made.1-of-3 would overwrite the "
                 "input DIR/in/a/c0.kavro\n")},
    };
    for (const ShardCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string root = dir.path().string();
        for (const std::string name : {"a/c0", "a/c1", "b/c2", "b/c3"}) {
            fs::create_directories(fs::path(dir / ("in/" + name)).parent_path());
            // The digit in the name sets the width: "a/c0" gives 2 columns and "b/c3" gives 5. No
            // two inputs hold the same bytes, so one written over another would show in the
            // snapshot.
            write_file(dir / ("in/" + name + ".kavro"), chip(2 + (name[3] - '0'), 2));
        }
        if (c.plan_text.empty()) {
            std::vector<std::string> make{"--plan", dir / "plan"};
            make.insert(make.end(), c.plan_switches.begin(), c.plan_switches.end());
            make.insert(make.end(), {dir / "in", dir / "out"});
            ASSERT_EQ(run_batch(make).status, 0);
        } else {
            write_file(dir / "plan",
                       plan_head(dir / "in", dir / "in/x", "plain") + with_dir(c.plan_text, root));
        }
        c.plant(root);
        // Taken after `plant`, which may itself add an input, as the crafted plan's case does.
        const auto inputs = snapshot(dir / "in");
        for (int shard = 0; shard < 3; ++shard) {
            // Taken anew for each shard, since the shards share one folder and an earlier one may
            // have left its TIFFs and record there.
            const auto before = snapshot(dir.path());
            SCOPED_TRACE("shard " + std::to_string(shard) + ": " + files_of.at(shard));
            std::vector<std::string> words{"--from-plan", dir / "plan", "--shard",
                                           std::to_string(shard) + "/3"};
            for (const std::string& word : c.run_switches) {
                words.push_back(with_dir(word, root));
            }
            const RunResult r = run_batch(words);
            const auto [status, err] = c.expected(shard);
            EXPECT_EQ(r.status, status);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(timeless(r.err), with_dir(err, root));
            EXPECT_EQ(snapshot(dir / "in"), inputs) << "an input changed";
            // Only a refused shard must leave the whole folder as it was; one that converts does
            // write its outputs. The inputs are compared in both cases.
            if (status == 2) {
                EXPECT_EQ(snapshot(dir.path()), before) << "a refused run wrote something";
            }
        }
    }
}

// The counting steps of a plan's --clip write a shard's counts in OUTPUT_DIR/.kavro2tiff-batch:
// never over an input either.
TEST(BatchPaths, ShardCountsAreNeverWrittenOverAnInput)
{
    TempDir dir;
    const std::string root = dir.path().string();
    for (const std::string name : {"a/c0", "a/c1", "b/c2"}) {
        fs::create_directories(fs::path(dir / ("in/" + name)).parent_path());
        write_file(dir / ("in/" + name + ".kavro"), chip(4, 3));
    }
    // The plan needs --clip, since counting is a step of its percentiles, and it is made before
    // the link is planted.
    ASSERT_EQ(run_batch({"--plan", dir / "plan", "--clip", "2:98", dir / "in", dir / "out"}).status,
              0);
    fs::create_directories(dir / "out/.kavro2tiff-batch");
    // Three inputs over three shards make one file each. The planted name is the counts file of
    // shard 2, while the input behind it belongs to shard 0.
    fs::create_hard_link(dir / "in/a/c0.kavro", dir / "out/.kavro2tiff-batch/coarse.2-of-3");
    const auto inputs = snapshot(dir / "in");
    for (int shard = 0; shard < 3; ++shard) {
        SCOPED_TRACE(shard);
        const RunResult r = run_batch({"--from-plan", dir / "plan", "--count", "coarse", "--shard",
                                       std::to_string(shard) + "/3"});
        const std::string name = "coarse." + std::to_string(shard) + "-of-3";
        // Shards 0 and 1 must still succeed: a counts file is checked by the shard that writes it,
        // so the link stops shard 2 alone.
        EXPECT_EQ(r.status, shard == 2 ? 2 : 0);
        EXPECT_EQ(r.err, shard == 2
                             ? with_dir("kavro2tiff-batch: DIR/out/.kavro2tiff-batch/" + name +
                                            " would overwrite the input DIR/in/a/c0.kavro\n"
                                            "kavro2tiff-batch: 1 output collision: nothing "
                                            "converted\n",
                                        root)
                             : with_dir("kavro2tiff-batch: coarse counts of 1 files in "
                                        "DIR/out/.kavro2tiff-batch/" +
                                            name + "\n",
                                        root));
        EXPECT_EQ(snapshot(dir / "in"), inputs) << "an input changed";
    }
}

// --plan PATH: an input, through a link or a hard link, is refused.
TEST(BatchPaths, APlanIsNeverWrittenOverAnInput)
{
    // A plain function pointer is enough for `plant`, as none of these lambdas captures anything.
    struct Case {
        const char* name;
        std::string plan;
        void (*plant)(const std::string& dir);
        std::string err;
    };
    const std::vector<Case> cases{
        {"an input", "DIR/in/a/c1.kavro", [](const std::string&) {},
         "kavro2tiff-batch: the plan DIR/in/a/c1.kavro would overwrite the input "
         "DIR/in/a/c1.kavro\n"},
        {"a link to an input", "DIR/plan",
         [](const std::string& dir) { fs::create_symlink("in/b/c2.kavro", dir + "/plan"); },
         "kavro2tiff-batch: the plan DIR/plan would overwrite the input DIR/in/b/c2.kavro\n"},
        {"a hard link of an input", "DIR/plan",
         [](const std::string& dir) {
             fs::create_hard_link(dir + "/in/a/c0.kavro", dir + "/plan");
         },
         "kavro2tiff-batch: the plan DIR/plan would overwrite the input DIR/in/a/c0.kavro\n"},
        {"a hard link of an input in the records", "DIR/out/.kavro2tiff-batch/plan",
         [](const std::string& dir) {
             fs::create_directories(dir + "/out/.kavro2tiff-batch");
             // The plan may be kept in the record folder too, and a path there gets the same check
             // as one elsewhere.
             fs::create_hard_link(dir + "/in/a/c0.kavro", dir + "/out/.kavro2tiff-batch/plan");
         },
         "kavro2tiff-batch: the plan DIR/out/.kavro2tiff-batch/plan would overwrite the input "
         "DIR/in/a/c0.kavro\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string root = dir.path().string();
        for (const std::string name : {"a/c0", "a/c1", "b/c2"}) {
            fs::create_directories(fs::path(dir / ("in/" + name)).parent_path());
            write_file(dir / ("in/" + name + ".kavro"), chip(4, 3));
        }
        c.plant(root);
        // Follows `plant`, so the links are part of the expected state. An input overwritten
        // through a link, a plan put in place of the link, or a new output folder would each make
        // a difference.
        const auto before = snapshot(dir.path());
        const RunResult r = run_batch({"--plan", with_dir(c.plan, root), dir / "in", dir / "out"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, with_dir(c.err + "kavro2tiff-batch: 1 output collision: nothing "
                                          "converted\n",
                                  root));
        EXPECT_EQ(snapshot(dir.path()), before) << "something was written";
    }
}

// OUTPUT_DIR/.kavro2tiff-batch, and every file the run keeps there, is never reached through a
// link: someone who plants one in a shared OUTPUT_DIR (a folder link, or a link at a record, a
// count or the plan) gets every run refused, and whatever the link leads to stays as it was.
TEST(BatchPaths, LinksInTheRecordFolderAreRefused)
{
    struct Case {
        const char* name;
        std::vector<std::string> plan_switches; // of the plan made at DIR/plan first
        // Serves twice: as the name of the link in the record folder and as the name of the file
        // in DIR/elsewhere that it leads to, so each name used here needs a file there.
        std::string link; // the link planted in the folder; empty: the folder is a link
        std::vector<std::string> command; // "DIR" for the folder
    };
    // In the shard cases the link sits at a file of the other shard: shard 0 meets made.1-of-2,
    // and shard 1 meets coarse.0-of-2. A run must therefore check the files it would only read,
    // and not just those it writes. A dry run is refused in the same way.
    const std::vector<Case> cases{
        {"a folder link, --plan into it",
         {},
         "",
         {"--plan", "DIR/out/.kavro2tiff-batch/plan", "DIR/in", "DIR/out"}},
        {"a folder link, a plan read through it",
         {},
         "",
         {"--from-plan", "DIR/out/.kavro2tiff-batch/plan"}},
        {"a folder link, a list read through it",
         {},
         "",
         {"--files-from", "DIR/out/.kavro2tiff-batch/list", "DIR/in", "DIR/out"}},
        {"a folder link, a shard of a plan", {}, "", {"--from-plan", "DIR/plan", "--shard", "0/2"}},
        {"a folder link, a run with -u", {}, "", {"-u", "DIR/in", "DIR/out"}},
        {"a folder link, a dry run", {}, "", {"--dry-run", "-u", "DIR/in", "DIR/out"}},
        {"a folder link, a counting step",
         {"--clip", "2:98"},
         "",
         {"--from-plan", "DIR/plan", "--count", "coarse", "--shard", "1/2"}},
        {"a link at the record", {}, "made", {"DIR/in", "DIR/out"}},
        {"a link at a shard's record",
         {},
         "made.1-of-2",
         {"--from-plan", "DIR/plan", "--shard", "0/2", "-u"}},
        {"a link at a shard's counts",
         {"--clip", "2:98"},
         "coarse.0-of-2",
         {"--from-plan", "DIR/plan", "--shard", "1/2"}},
        {"a link at the plan",
         {},
         "plan",
         {"--plan", "DIR/out/.kavro2tiff-batch/plan", "DIR/in", "DIR/out"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string root = dir.path().string();
        fs::create_directories(dir / "in/a");
        fs::create_directories(dir / "out");
        fs::create_directories(dir / "elsewhere");
        write_file(dir / "in/a/c0.kavro", chip(4, 3));
        write_file(dir / "in/c1.kavro", chip(3, 2));
        // What the link leads to: someone's files, and a plan and a list of theirs.
        write_file(dir / "other.kavro", chip(2, 2));
        // A complete plan that names an existing file, with DIR/elsewhere as its output folder.
        // Were the link followed, the run could convert other.kavro and leave a TIFF there,
        // instead of failing for some other reason that would hide the mistake.
        write_file(dir / "elsewhere/plan", plan_head(root, dir / "elsewhere", "plain") +
                                               "file\tother.kavro\tother.tif\n# end 1\n");
        write_file(dir / "elsewhere/list", "a/c0.kavro\n");
        for (const std::string name : {"made", "made.1-of-2", "coarse.0-of-2"}) {
            write_file(dir / ("elsewhere/" + name), "someone's file\n");
        }
        // Made for every case, also those that do not use it, and before the link is planted,
        // because this run has to succeed.
        std::vector<std::string> make{"--plan", dir / "plan"};
        make.insert(make.end(), c.plan_switches.begin(), c.plan_switches.end());
        make.insert(make.end(), {dir / "in", dir / "out"});
        ASSERT_EQ(run_batch(make).status, 0);
        if (c.link.empty()) {
            // A relative link is resolved from the folder that holds it: from DIR/out one step up
            // reaches DIR. The links below sit one folder deeper and so need two.
            fs::create_symlink("../elsewhere", dir / "out/.kavro2tiff-batch");
        } else {
            fs::create_directories(dir / "out/.kavro2tiff-batch");
            fs::create_symlink("../../elsewhere/" + c.link,
                               dir / ("out/.kavro2tiff-batch/" + c.link));
        }
        // The path the message must name is the link itself: the record folder where that is the
        // link, otherwise the file inside it, never what it leads to.
        const std::string link = "DIR/out/.kavro2tiff-batch" + (c.link.empty() ? "" : "/" + c.link);
        const auto before = snapshot(dir.path());
        std::vector<std::string> words;
        for (const std::string& word : c.command) {
            words.push_back(with_dir(word, root));
        }
        const RunResult r = run_batch(words);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Only the path goes through with_dir. The fixed text is joined on afterwards because the
        // "DIR" in its OUTPUT_DIR would be replaced as well.
        EXPECT_EQ(r.err, "kavro2tiff-batch: " + with_dir(link, root) +
                             " is a symbolic link; links inside OUTPUT_DIR are not followed: "
                             "nothing written\n");
        EXPECT_EQ(snapshot(dir.path()), before) << "something was written";
    }
}

} // namespace
} // namespace kavro::test
