// The built kavro2tiff-batch over generated folder trees. Each converted file must be byte for
// byte the TIFF that kavro2tiff makes of it, each failure must carry exactly kavro2tiff's
// message, and the options, odd names, signals and the progress line must behave as documented.
#include "kavro_fixture.hpp"
#include "run_binary.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

// Runs the batch to its end with the process options left at their defaults. Where a working
// directory, another user, a terminal or a signal is needed, the tests pass batch_command to the
// other runners directly.
RunResult run_batch(const std::vector<std::string>& arguments)
{
    return run_command(batch_command(arguments));
}

// One input of a generated tree. relative is joined to the root by write_tree and must stay
// relative, since joining an absolute path would drop the root and write outside the temporary
// folder.
struct TreeFile {
    std::string relative;
    std::string bytes;
};

void write_tree(const std::string& root, const std::vector<TreeFile>& files)
{
    for (const TreeFile& file : files) {
        const fs::path path = fs::path(root) / file.relative;
        // Several files may share a folder, and create_directories is content with one that exists
        // already. For a file directly under the root this makes the root itself.
        fs::create_directories(path.parent_path());
        write_file(path, file.bytes);
    }
}

// Float samples that are not constant, since a flat image is refused as all 0s. As 37 and 101 have
// no common factor, the first 101 samples all differ: 0, 55.5, 111, then 111 % 101 = 10 gives 15,
// and so on up to 150 at most.
std::vector<float> ramp(std::size_t count)
{
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(i * 37 % 101) * 1.5f;
    }
    return samples;
}

// Samples for scenes. The modulo keeps them within 0 to 3000, so the cast to 16 bits loses
// nothing; with step 211, sample 14 is 2954 and sample 15 wraps from 3165 to 164. Different steps
// give different pixels for the same size.
std::vector<std::uint16_t> word_ramp(std::size_t count, unsigned step)
{
    std::vector<std::uint16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<std::uint16_t>(i * step % 3001);
    }
    return samples;
}

// The bytes of a valid chip whose sample count matches its size. The product is taken in 32 bits
// before the cast, so columns times rows must fit there. A one by one chip would be flat, hence
// the sizes used are larger.
std::string chip(std::int32_t columns, std::int32_t rows)
{
    return chip_file(columns, rows, ramp(static_cast<std::size_t>(columns * rows))).bytes();
}

// A file made from a given header text with no samples set, for failures that come from the
// header. The length is set apart from the text, so the text may state something else, such as -5.
std::string header_only(std::string text)
{
    KavroFile file;
    file.header = std::move(text);
    file.header_length = 512;
    return file.bytes();
}

// Every kind of image, every way of failing, and names with every kind of odd byte.
std::vector<TreeFile> every_kind()
{
    // A 6 x 6 chip has 36 samples of four bytes. Cutting 10 bytes takes two and a half of them,
    // which leaves 33 whole samples: the numbers the failure message must give.
    const std::string truncated = chip(6, 6);
    return {
        {"chip.kavro", chip(7, 5)},
        {"scenes/target.kavro", scene_file(6, 3, 5, word_ramp(18, 211)).bytes()},
        {"scenes/clutter.kavro", scene_file(6, 3, 4, word_ramp(18, 97)).bytes()},
        {"deep/er/still/chip.v2.kavro", chip(3, 9)},
        {".hidden.kavro", chip(2, 2)},
        {"names/-dash.kavro", chip(4, 4)},
        {"names/new\nline.kavro", chip(4, 3)},
        {"names/\xff\xfe latin1 \xe9.kavro", chip(3, 3)},
        {"names/tab\there.kavro", chip(5, 2)},
        {"names/back\\slash.kavro", chip(2, 5)},
        {"names/ spaced .kavro", chip(3, 2)},
        {"names/100%s.kavro", chip(2, 3)},
        {"bad/truncated.kavro", truncated.substr(0, truncated.size() - 10)},
        {"bad/flat.kavro", chip_file(2, 2, {7.0f, 7.0f, 7.0f, 7.0f}).bytes()},
        {"bad/flat-scene.kavro", scene_file(2, 2, 5, {9, 9, 9, 9}).bytes()},
        {"bad/empty.kavro", ""},
        {"bad/no-width.kavro",
         header_only("ValcrinHeaderLength= 512\nnative_header_length= 0\nNumberOfRows= 1\n"
                     "RadarMode= 2\n")},
        {"bad/negative.kavro", header_only(header_text(-5, 0, 2, 2, 2))},
        {"bad/no-columns.kavro", chip_file(0, 3, {}).bytes()},
        {"notes.txt", "not converted"},
    };
}

// The folders and files the every-kind tree holds that are no conversion inputs.
void add_distractions(const std::string& in)
{
    // Link targets are relative to the folder that holds the link, so both resolve inside the
    // tree. They point at real inputs, so following either one would show up as an extra report
    // line or an extra output.
    fs::create_symlink("chip.kavro", in + "/link.kavro");
    fs::create_symlink("scenes", in + "/linked-folder");
}

// Undoes the escaping of one report field: \t, \n and \r become the control characters, and a
// backslash before another character stands for that character, so a doubled backslash gives one.
// It must run after the line is split, or a tab inside a name would look like a field border.
std::string unescape(const std::string& field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is, which also keeps
        // the read of the next character inside the string.
        if (field[i] != '\\' || i + 1 == field.size()) {
            text += field[i];
            continue;
        }
        const char c = field[++i];
        text += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return text;
}

// One line of the report with its four fields unescaped, in file order.
struct ReportLine {
    std::string input, output, state, message;
    // The defaulted comparison goes field by field in the order declared and brings equality with
    // it. The shard test needs both, to keep lines in a multiset and to compare two of them.
    auto operator<=>(const ReportLine&) const = default;
};

// Reads a report back by splitting at newlines, then at tabs, and unescaping last. That order
// works because a newline or tab within a name is written escaped, so the raw characters are
// borders and nothing else.
std::vector<ReportLine> read_report(const std::string& path)
{
    std::vector<ReportLine> lines;
    const std::string text = read_file(path);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        // On a last line without a newline, end is npos and the length becomes larger than what is
        // left, so substr takes the rest of the text.
        const std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        std::vector<std::string> fields;
        std::size_t from = 0;
        // Collects the fields that end in a tab. The one after the last tab is added below the
        // loop, even when it is empty, as an empty message is a field too.
        for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) {
            fields.push_back(unescape(line.substr(from, tab - from)));
        }
        fields.push_back(unescape(line.substr(from)));
        EXPECT_EQ(fields.size(), 4u) << line;
        // The check above does not stop the test, so a line with too few fields is padded with
        // empty ones here; otherwise the indexing on the next line would read past the end.
        fields.resize(4);
        lines.push_back({fields[0], fields[1], fields[2], fields[3]});
    }
    return lines;
}

// What kavro2tiff prints for a file, on either stream; "done scaling" is no message.
std::string message_of(const RunResult& r)
{
    std::string out = r.out;
    // The 13 erased characters are the 12 of "done scaling" and its newline. Only the first
    // occurrence goes, so a repeated one would remain and make the comparison with the batch's
    // message fail.
    if (const std::size_t at = out.find("done scaling\n"); at != std::string::npos) {
        out.erase(at, 13);
    }
    return r.err + out;
}

// Splits text into lines without their newlines. A newline at the end adds no empty line after it,
// but an empty line in the middle is kept, so counting the result also shows stray blank output.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The lines before the summary line, which is the last: the failures of single files, sorted,
// since they come in the order the files end.
std::vector<std::string> failure_lines(const std::string& err)
{
    std::vector<std::string> lines = lines_of(err);
    // Output with no lines has no summary to drop, and pop_back on an empty vector is undefined.
    if (!lines.empty()) {
        lines.pop_back();
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string last_line(const std::string& text)
{
    const std::vector<std::string> lines = lines_of(text);
    return lines.empty() ? "" : lines.back();
}

// The summary line without its seconds: "C converted, S skipped, F failed", and after a signal
// ", N not reached; stopped by SIG...".
std::string counts_of(const std::string& err)
{
    // For example "kavro2tiff-batch: 2 converted, 0 skipped, 0 failed, 0.12 s" gives "2 converted,
    // 0 skipped, 0 failed". Any "; stopped by SIGINT" is set aside first, then the text after the
    // last ", " is taken as the seconds, and the two outer parts are joined again.
    const std::string prefix = "kavro2tiff-batch: ";
    const std::string summary = last_line(err);
    // The summary must be the last line and must end in a newline. If not, the failure is recorded
    // here and the empty result makes the caller's comparison fail as well.
    if (!summary.starts_with(prefix) || !err.ends_with('\n')) {
        ADD_FAILURE() << "no summary line at the end of: " << err;
        return "";
    }
    const std::string line = summary.substr(prefix.size());
    const std::size_t stop = line.find("; stopped by ");
    const std::string head = line.substr(0, stop);
    const std::size_t comma = head.rfind(", ");
    const std::string seconds = comma == std::string::npos ? "" : head.substr(comma + 2);
    // Seconds need two decimals: in "0.12 s" the point stands five characters from the end. The
    // size is checked first because size() - 5 would wrap around on a shorter string.
    const bool well_formed = seconds.size() >= 6 && seconds.ends_with(" s") &&
                             seconds[seconds.size() - 5] == '.' &&
                             seconds.find_first_not_of("0123456789. s") == std::string::npos;
    EXPECT_TRUE(well_formed) << line;
    // Without a comma this is the whole head, as npos as a length means everything; the check
    // above has then already failed.
    return head.substr(0, comma) + (stop == std::string::npos ? "" : line.substr(stop));
}

// The inputs a run over the tree should report, in the order it should report them: sorted by the
// bytes of the relative path, compared as unsigned values, so the name starting with \xff comes
// after those in plain ASCII in its folder.
std::vector<std::string> sorted_inputs(const std::string& in, const std::vector<TreeFile>& files,
                                       const std::string& suffix)
{
    std::vector<std::string> inputs;
    for (const TreeFile& file : files) {
        if (file.relative.ends_with(suffix)) {
            inputs.push_back(file.relative);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    for (std::string& input : inputs) {
        // The folder is put in front after sorting. It is the same for all inputs, so the order
        // holds.
        input = in + "/" + input;
    }
    return inputs;
}

// Runs the batch over the whole tree, then converts every reported input again with kavro2tiff and
// compares state, message and bytes. The expected results thus come from the other program; the
// fixed texts further down pin how failures are shown on standard error.
TEST(BatchRun, EveryFileAsTheSingleFileConverterMakesIt)
{
    for (const bool enhance : {false, true}) {
        SCOPED_TRACE(enhance ? "-e" : "plain");
        TempDir dir;
        const std::string in = dir / "in";
        const std::string out = dir / "out";
        write_tree(in, every_kind());
        add_distractions(in);

        // With three jobs the files may end in any order, yet the report must still come out
        // sorted.
        std::vector<std::string> arguments{"-j", "3", "--report", dir / "report.tsv"};
        if (enhance) {
            arguments.push_back("-e");
        }
        // The input folder is given with a slash at its end, while the expected names have a
        // single slash: the batch must not double it.
        arguments.insert(arguments.end(), {in + "/", out});
        const RunResult r = run_batch(arguments);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");

        const std::vector<ReportLine> report = read_report(dir / "report.tsv");
        std::vector<std::string> inputs;
        for (const ReportLine& line : report) {
            inputs.push_back(line.input);
        }
        // Comparing whole vectors checks the order as well as the set, so a missing, extra or
        // repeated line fails here too.
        EXPECT_EQ(inputs, sorted_inputs(in, every_kind(), ".kavro"));

        std::vector<std::string> failures;
        for (const ReportLine& line : report) {
            SCOPED_TRACE(line.input);
            // For a converted file the single run writes elsewhere, so that the batch's TIFF
            // survives to be compared. For a failed one it is given the batch's own output path,
            // so a message that names the output would read the same in both.
            std::vector<std::string> single{"-i", line.input, "-o",
                                            line.state == "converted" ? dir / "direct.tif"
                                                                      : line.output};
            if (enhance) {
                single.push_back("-e");
            }
            const RunResult direct = run_kavro2tiff(single);
            // The state is judged by the single converter's exit status and not by the batch's own
            // claim, so a wrong "converted" is noticed even though it chose the output path above.
            EXPECT_EQ(line.state, direct.status == 0 ? "converted" : "failed");
            EXPECT_EQ(line.message, message_of(direct));
            if (direct.status == 0) {
                EXPECT_EQ(read_file(line.output), read_file(dir / "direct.tif"));
            } else {
                failures.push_back(line.input);
            }
        }
        EXPECT_EQ(failures.size(), 7u);

        // On standard error one line per failure with the message folded, then the summary,
        // and nothing else: libtiff's diagnostics are part of their file's line.
        EXPECT_EQ(counts_of(r.err), "12 converted, 0 skipped, 7 failed");
        const std::vector<std::string> lines = failure_lines(r.err);
        // This one stops the test on a mismatch, since the lines are indexed up to 6 below.
        ASSERT_EQ(lines.size(), 7u) << r.err;
        // In sorted order: "flat-scene" comes before "flat.kavro" because '-' sorts before '.'.
        // The seventh line, for the truncated file, is checked after the loop.
        const std::vector<std::string> expected{
            in + "/bad/empty.kavro: Can not determine Valcrin header length!",
            in + "/bad/flat-scene.kavro: Error - data is all 0s!!",
            in + "/bad/flat.kavro: Error - data is all 0s!!",
            in + "/bad/negative.kavro: Error: Valcrin header length -5 is negative!",
            in + "/bad/no-columns.kavro: Error: unsupported KAVRO image size [0 x 3]: both must "
                 "be positive and the data at most 2147483647 bytes!",
            in + "/bad/no-width.kavro: Error: Can not determine KAVRO image width",
        };
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(lines[i], expected[i]);
        }
        EXPECT_EQ(lines[6], in + "/bad/truncated.kavro: Error: KAVRO data in [" + in +
                                "/bad/truncated.kavro] is too short: 36 samples expected, "
                                "33 available!");

        // Names are escaped in the report, one line per file whatever the bytes.
        const std::string raw = read_file(dir / "report.tsv");
        // These look at the raw bytes, since read_report would undo the escaping. In the C++
        // literal "\\n" is a backslash and an n, as it must stand in the report.
        EXPECT_NE(raw.find(in + "/names/new\\nline.kavro\t" + out + "/names/new\\nline.tif\t"),
                  std::string::npos);
        EXPECT_NE(raw.find(in + "/names/tab\\there.kavro\t"), std::string::npos);
        EXPECT_NE(raw.find(in + "/names/back\\\\slash.kavro\t"), std::string::npos);
        // 12 converted and 7 failed files make 19 lines. A newline written raw from the name that
        // holds one would make it 20.
        EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 19);

        for (const char* absent : {"notes.tif", "link.tif", "linked-folder", "bad/empty.tif"}) {
            // symlink_status does not follow links, so a link copied into the output would be
            // found even if it led nowhere. bad/empty.tif is looked for after the single runs, so
            // neither program may leave a file behind for it.
            EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/" + absent))) << absent;
        }
    }
}

// The batch writes each header copy under the output folder, while kavro2tiff writes it beside the
// input. The copy keeps the full input name, as in sub/b.scan.hdr, where a TIFF replaces the
// extension.
TEST(BatchRun, HeaderCopiesGoBesideTheirTiffs)
{
    TempDir dir;
    const std::string in = dir / "in";
    const std::string out = dir / "out";
    write_tree(
        in, {{"a.kavro", chip(3, 3)}, {"sub/b.scan", scene_file(2, 2, 4, {1, 2, 3, 4}).bytes()}});
    // The pattern * takes in b.scan, which does not have the usual extension.
    const RunResult r = run_batch({"-h", "-x", "*", in, out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(counts_of(r.err), "2 converted, 0 skipped, 0 failed");
    EXPECT_FALSE(fs::exists(in + "/a.kavro.hdr")); // the input folder may be read-only

    for (const char* name : {"a.kavro", "sub/b.scan"}) {
        SCOPED_TRACE(name);
        // This run puts its .hdr into the input folder, so it has to come after the check above
        // that the batch left none there.
        const RunResult direct =
            run_kavro2tiff({"-i", in + "/" + name, "-o", dir / "direct.tif", "-h"});
        ASSERT_EQ(direct.status, 0);
        EXPECT_EQ(read_file(out + "/" + name + ".hdr"), read_file(in + "/" + name + ".hdr"));
    }
}

// Sets the modification time to the nanosecond and leaves the access time alone through
// UTIME_OMIT. An ASSERT in a helper returns from the helper only, so the calling test goes on
// after a failure.
void set_modified(const std::string& path, timespec when)
{
    const timespec times[2] = {{0, UTIME_OMIT}, when};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The modification time with its nanoseconds, which a change of a single nanosecond needs in order
// to be made and noticed.
timespec modified(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mtim;
}

// Maps each input to its state. Order and messages are dropped, and of two lines for one input the
// last would win, so this does not show repeats.
std::map<std::string, std::string> states(const std::string& report)
{
    std::map<std::string, std::string> result;
    for (const ReportLine& line : read_report(report)) {
        result[line.input] = line.state;
    }
    return result;
}

// -u keeps an output only while it is the very file a run made, from the input as it is now.
TEST(BatchRun, UpdateConvertsOnlyWhatIsMissingOrChanged)
{
    TempDir dir;
    const std::string in = dir / "in";
    const std::string out = dir / "out";
    const std::string report = dir / "report.tsv";
    write_tree(in, {{"a.kavro", chip(3, 3)},
                    {"sub/b.kavro", chip(4, 2)},
                    {"c.kavro", chip(2, 2)},
                    {"d.kavro", chip(2, 3)},
                    {"e.kavro", chip(3, 2)},
                    {"bad.kavro", ""}});

    RunResult r = run_batch({in, out});
    // This run has no -u, yet it must leave the record that the next one goes by, or nothing could
    // be skipped there.
    EXPECT_EQ(counts_of(r.err), "5 converted, 0 skipped, 1 failed");
    r = run_batch({"-u", "--report", report, in, out});
    EXPECT_EQ(r.status, 1);
    // The failed file left nothing that could be up to date, so it is tried again and keeps the
    // status at 1.
    EXPECT_EQ(counts_of(r.err), "0 converted, 5 skipped, 1 failed");

    // An input one nanosecond off the time it had when it was read; a missing TIFF; a TIFF cut
    // short (as by a crash); a TIFF replaced by a copy of itself, which is no longer the file
    // that was made. b is untouched, and its own time older than its TIFF's is no matter.
    timespec moved = modified(in + "/a.kavro");
    // tv_nsec must stay within 0 to 999999999, so at 0 the step goes up instead of down. Either
    // way the time differs by one nanosecond and the seconds stay the same.
    moved.tv_nsec = moved.tv_nsec == 0 ? 1 : moved.tv_nsec - 1;
    set_modified(in + "/a.kavro", moved);
    set_modified(in + "/sub/b.kavro", {1, 0});
    // Kept to show at the end that converting b again, and skipping it later, leaves the same
    // bytes.
    const std::string b_tif = read_file(out + "/sub/b.tif");
    fs::remove(out + "/c.tif");
    // One byte less is the smallest cut there is, and the file is still in its place under its
    // name.
    fs::resize_file(out + "/d.tif", fs::file_size(out + "/d.tif") - 1);
    const std::string e_tif = read_file(out + "/e.tif");
    // Removing the TIFF first makes the copy a new file with the same bytes, so comparing contents
    // alone would take it for the old one.
    fs::remove(out + "/e.tif");
    write_file(out + "/e.tif", e_tif);
    r = run_batch({"-u", "--report", report, in, out});
    // Five, and so b is among them: its input time was set back to 1970, and a time that differs
    // from the recorded one counts as a change whichever way it moved.
    EXPECT_EQ(counts_of(r.err), "5 converted, 0 skipped, 1 failed");
    r = run_batch({"-u", "--report", report, in, out});
    // The run before brought the record up to date for all five, including the replaced e.tif, so
    // the same command now finds nothing to do.
    EXPECT_EQ(counts_of(r.err), "0 converted, 5 skipped, 1 failed");
    set_modified(in + "/a.kavro", {2, 0});
    fs::remove(out + "/c.tif");
    r = run_batch({"-u", "--report", report, in, out});
    // Only a, with a new input time, and c, whose TIFF is gone, are due; b, d and e stay.
    EXPECT_EQ(counts_of(r.err), "2 converted, 3 skipped, 1 failed");
    EXPECT_EQ(states(report),
              (std::map<std::string, std::string>{{in + "/a.kavro", "converted"},
                                                  {in + "/bad.kavro", "failed"},
                                                  {in + "/c.kavro", "converted"},
                                                  {in + "/d.kavro", "skipped"},
                                                  {in + "/e.kavro", "skipped"},
                                                  {in + "/sub/b.kavro", "skipped"}}));
    EXPECT_EQ(read_file(out + "/sub/b.tif"), b_tif);
    EXPECT_TRUE(fs::exists(out + "/c.tif"));

    // With -h a file is up to date only with its header copy as well.
    r = run_batch({"-u", "-h", in, out});
    // The earlier runs were made without -h, so no header copy exists yet and all five are due
    // although their TIFFs are current.
    EXPECT_EQ(counts_of(r.err), "5 converted, 0 skipped, 1 failed");
    // With one copy removed, only the file it belongs to is converted again.
    fs::remove(out + "/c.kavro.hdr");
    r = run_batch({"-u", "-h", "--report", report, in, out});
    EXPECT_EQ(counts_of(r.err), "1 converted, 4 skipped, 1 failed");
    EXPECT_EQ(states(report)[in + "/c.kavro"], "converted");
}

// The record of what was made holds the settings that change pixels: after a run with other
// settings (or none), -u converts every file again and says why.
TEST(BatchRun, UpdateAfterOtherSettingsConvertsEveryFile)
{
    TempDir dir;
    const std::string in = dir / "in";
    const std::string out = dir / "out";
    write_tree(in, {{"a.kavro", chip(3, 3)}, {"sub/b.kavro", chip(4, 2)}});
    const std::string changed =
        "kavro2tiff-batch: settings changed since the last run: every file is converted\n";
    struct Case {
        std::vector<std::string> settings;
    };
    // Each entry differs from its neighbours, at times only in a value or in an added --db. The
    // last is plain again, like the first, and must still count as changed: what matters is the
    // run just before, not whether the settings were ever used.
    const std::vector<Case> cases = {
        {{}},
        {{"-e"}},
        {{"--db"}},
        {{"--range", "0:100"}},
        {{"--range", "0:50"}},
        {{"--range", "0:50", "--db"}},
        {{"--clip", "2:98"}},
        {{"--clip", "10:90"}},
        {{"--bits", "16"}},
        {{"--bits", "16", "--db"}},
        {{}},
    };
    // The first run has no earlier record to differ from, so it converts everything without giving
    // changed settings as the reason.
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.empty() ? "plain" : c.settings[0]);
        std::vector<std::string> arguments{"-u"};
        arguments.insert(arguments.end(), c.settings.begin(), c.settings.end());
        arguments.insert(arguments.end(), {in, out});
        RunResult r = run_batch(arguments);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("2 converted, 0 skipped, 0 failed"), std::string::npos) << r.err;
        // The notice must be there exactly when this is not the first case; comparing the two
        // truth values checks both directions in one line.
        EXPECT_EQ(r.err.find(changed) != std::string::npos, !first) << r.err;
        first = false;
        // The same settings a second time: everything is skipped and the notice is gone, so the
        // record took over the new settings.
        r = run_batch(arguments);
        EXPECT_NE(r.err.find("0 converted, 2 skipped, 0 failed"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(changed), std::string::npos);
    }
}

// Compares the lines reported by all the shards of a split, taken together, with those of one
// whole run. Output paths are cut down to the part below the output folder first, as the folders
// differ.
TEST(BatchRun, ShardsTogetherAreOneRun)
{
    TempDir dir;
    const std::string in = dir / "in";
    std::vector<TreeFile> files;
    for (int i = 0; i < 9; ++i) {
        // Gives f0/c0, f1/c1, f2/c2, f0/c3 and so on: nine files over three folders, so a split
        // can cut through folders. The two added below fail, one in a folder and one at the top.
        std::string name = "f";
        name += std::to_string(i % 3);
        name += "/c";
        name += std::to_string(i);
        files.push_back({name + ".kavro", chip(2 + i % 4, 3)});
    }
    files.push_back({"f1/bad.kavro", ""});
    files.push_back({"truncated.kavro", chip(3, 3).substr(0, 520)});
    write_tree(in, files);

    const RunResult whole = run_batch({"--report", dir / "whole.tsv", in, dir / "whole"});
    EXPECT_EQ(whole.status, 1);
    std::multiset<ReportLine> expected;
    for (ReportLine line : read_report(dir / "whole.tsv")) {
        // The 6 is the length of "/whole", which leaves a path such as "/f0/c0.tif". The line is a
        // copy, so it can be changed before it goes into the set.
        line.output = line.output.substr(dir.path().string().size() + 6); // past ".../whole"
        expected.insert(line);
    }
    ASSERT_EQ(expected.size(), 11u);

    // With 12 shards for 11 files at least one shard has nothing to do, and it must still succeed
    // with an empty report.
    for (const std::size_t count : {1, 2, 3, 5, 12}) {
        SCOPED_TRACE(std::to_string(count) + " shards");
        // The shards of one count share an output folder, as they would in real use, so a later
        // shard must not disturb what an earlier one made.
        const std::string out = dir / ("out" + std::to_string(count));
        std::multiset<ReportLine> seen;
        for (std::size_t index = 0; index < count; ++index) {
            const std::string report = dir / "shard.tsv";
            const std::string shard = std::to_string(index) + "/" + std::to_string(count);
            const RunResult r = run_batch({"--shard", shard, "--report", report, in, out});
            bool failed = false;
            for (ReportLine line : read_report(report)) {
                failed = failed || line.state == "failed";
                line.output = line.output.substr(out.size());
                seen.insert(line);
            }
            // A shard answers for its own files only: the status is 1 where one of its files
            // failed and 0 otherwise, even if another shard had failures.
            EXPECT_EQ(r.status, failed ? 1 : 0) << shard;
        }
        // A multiset keeps repeats, so a file converted by two shards fails this just as one that
        // no shard took.
        EXPECT_EQ(seen, expected);
        for (const TreeFile& file : files) {
            // The 6 is the length of ".kavro". For the two failing inputs the next line holds when
            // neither run has a TIFF.
            const std::string tiff = file.relative.substr(0, file.relative.size() - 6) + ".tif";
            EXPECT_EQ(fs::exists(out + "/" + tiff), fs::exists(dir / "whole/" + tiff));
            if (fs::exists(out + "/" + tiff)) {
                EXPECT_EQ(read_file(out + "/" + tiff), read_file(dir / "whole/" + tiff)) << tiff;
            }
        }
    }
}

// A list with NUL bytes in it is split at those, which lets a name hold a newline; a list without
// them is split at newlines. Listed names replace the search of the folder.
TEST(BatchRun, FilesFromAListSeparatedByNulOrNewline)
{
    TempDir dir;
    const std::string in = dir / "in";
    const std::string out = dir / "out";
    write_tree(in, {{"a.kavro", chip(3, 3)},
                    {"sub/b.kavro", chip(2, 2)},
                    {"sub/new\nline.kavro", chip(4, 2)},
                    {"c.dat", chip(2, 3)}});
    const std::string report = dir / "report.tsv";

    using namespace std::string_literals;
    // The s suffix makes a std::string with its full length. As a plain C string the list would
    // end at the first NUL.
    write_file(dir / "nul.list", "sub/new\nline.kavro\0c.dat\0./gone.kavro\0"s);
    RunResult r = run_batch({"--files-from", dir / "nul.list", "--report", report, in, out});
    EXPECT_EQ(r.status, 1);
    // c.dat is converted without an -x because it was named, and the unlisted a.kavro and
    // sub/b.kavro do not appear. The "./" before gone.kavro is dropped in the reported name.
    EXPECT_EQ(states(report),
              (std::map<std::string, std::string>{{in + "/c.dat", "converted"},
                                                  {in + "/gone.kavro", "failed"},
                                                  {in + "/sub/new\nline.kavro", "converted"}}));
    EXPECT_EQ(failure_lines(r.err),
              std::vector<std::string>{in + "/gone.kavro: Error: Unable to open [" + in +
                                       "/gone.kavro] for reading!"});
    EXPECT_TRUE(fs::exists(out + "/sub/new\nline.tif"));

    write_file(dir / "lines.list", "sub/b.kavro\na.kavro\n");
    r = run_batch({"--files-from", dir / "lines.list", "--report", report, in, dir / "out2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(states(report),
              (std::map<std::string, std::string>{{in + "/a.kavro", "converted"},
                                                  {in + "/sub/b.kavro", "converted"}}));

    struct Refused {
        std::string list;
        std::string err;
    };
    // The first list leads back to a file inside the input folder, and its first line is fine, yet
    // the .. is enough to refuse it. The second names an existing input by its absolute path.
    const std::vector<Refused> refused{
        {"a.kavro\n../in/a.kavro\n",
         "kavro2tiff-batch: " + (dir / "bad.list") +
             ": ../in/a.kavro leads out of INPUT_DIR (a .. component)\n"},
        {in + "/a.kavro\n", "kavro2tiff-batch: " + (dir / "bad.list") + ": " + in +
                                "/a.kavro is an absolute path; names must be relative to "
                                "INPUT_DIR\n"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.list);
        write_file(dir / "bad.list", c.list);
        r = run_batch({"--files-from", dir / "bad.list", in, dir / "out3"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        // The whole list is checked before anything is made, so a good entry ahead of the bad one
        // does not create the output folder.
        EXPECT_FALSE(fs::exists(dir / "out3"));
    }
    r = run_batch({"--files-from", dir / "missing.list", in, dir / "out3"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kavro2tiff-batch: cannot read " + (dir / "missing.list") +
                         ": No such file or directory\n");
}

// Covers two inputs that map to one TIFF and a TIFF that would land on an input. One collision
// stops the whole run with status 2, even for files that do not collide.
TEST(BatchRun, CollidingOutputsStopTheRunBeforeAnyConversion)
{
    TempDir dir;
    const std::string in = dir / "in";
    write_tree(in, {{"a.dat", chip(3, 3)}, {"a.kavro", chip(2, 2)}, {"b.kavro", chip(2, 2)}});
    // a.dat and a.kavro both become a.tif. b.kavro has no rival, but it is not converted either.
    RunResult r = run_batch({"-x", "*", in, dir / "out"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kavro2tiff-batch: " + in + "/a.dat and " + in + "/a.kavro would both write " +
                         (dir / "out") +
                         "/a.tif\n"
                         "kavro2tiff-batch: 1 output collision: nothing converted\n");
    EXPECT_FALSE(fs::exists(dir / "out"));

    // Converting a folder into itself: a TIFF among the inputs would be overwritten.
    write_file(in + "/b.tif", "an input");
    // The output is the input folder under another spelling, so comparing the paths as text would
    // miss it. b.tif matches the pattern and is an input itself: b.kavro would overwrite it and it
    // would overwrite itself, which makes two collisions.
    r = run_batch({"-x", "b*", in, in + "/."});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kavro2tiff-batch: " + in + "/b.kavro would overwrite the input " + in +
                         "/b.tif\n"
                         "kavro2tiff-batch: " +
                         in + "/b.tif would overwrite the input " + in +
                         "/b.tif\n"
                         "kavro2tiff-batch: 2 output collisions: nothing converted\n");
    EXPECT_EQ(read_file(in + "/b.tif"), "an input");

    // The same for an output folder inside the input folder (here an earlier run's).
    fs::remove(in + "/b.tif");
    fs::create_directories(in + "/tiff");
    write_file(in + "/tiff/b.tif", "an input too");
    // tiff/b.tif is an input here as well, since the pattern applies in subfolders too. Its own
    // output would be tiff/tiff/b.tif, which hits nothing, so this time there is a single
    // collision.
    r = run_batch({"-x", "b*", in, in + "/tiff"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kavro2tiff-batch: " + in + "/b.kavro would overwrite the input " + in +
                         "/tiff/b.tif\n"
                         "kavro2tiff-batch: 1 output collision: nothing converted\n");
    EXPECT_EQ(read_file(in + "/tiff/b.tif"), "an input too");
}

// Relative folders are taken as they stand: no CDPATH, and "-" is a folder like any other.
TEST(BatchRun, FolderNamesAreNeverSearchedOrSpecial)
{
    TempDir dir;
    write_tree(dir / "work", {{"in/a.kavro", chip(2, 2)}, {"-/b.kavro", chip(2, 2)}});
    // The same folder names with other files in them. If a name were looked up here, c.tif or
    // d.tif would turn up instead of the expected one.
    write_tree(dir / "elsewhere", {{"in/c.kavro", chip(2, 2)}, {"-/d.kavro", chip(2, 2)}});
    // In a shell, cd tries the folders of CDPATH for a relative name and takes "-" to mean OLDPWD.
    // Both point at the decoy tree, so either habit would change the result.
    const ProcessOptions in_work{
        .working_directory = dir / "work",
        .environment = {"CDPATH=" + (dir / "elsewhere"), "OLDPWD=" + (dir / "elsewhere/-")}};
    struct Case {
        std::string input;
        std::string converted;
    };
    for (const Case& c : {Case{"in", "a.tif"}, Case{"-", "b.tif"}, Case{"./-", "b.tif"}}) {
        SCOPED_TRACE(c.input);
        // Without this, a TIFF left by the case before could satisfy the check below.
        fs::remove_all(dir / "work/out");
        const RunResult r = run_command(batch_command({c.input, "out"}), in_work);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(counts_of(r.err), "1 converted, 0 skipped, 0 failed");
        EXPECT_TRUE(fs::exists(dir / "work/out/" + c.converted));
    }
    // As an output, "-" must be a folder too and not standard output.
    const RunResult r = run_command(batch_command({"in", "-"}), in_work);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "work/-/a.tif"));
}

// An empty input folder is a run with nothing to do and succeeds. A folder or report that cannot
// be used stops the run with status 2 and one exact line, with no summary after it.
TEST(BatchRun, EmptyAndMissingFolders)
{
    TempDir dir;
    fs::create_directories(dir / "empty");
    write_file(dir / "file", "x");
    RunResult r = run_batch({dir / "empty", dir / "out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(counts_of(r.err), "0 converted, 0 skipped, 0 failed");
    EXPECT_EQ(lines_of(r.err).size(), 1u);

    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    // In the third case the list itself can be read, so the complaint must be about the missing
    // input folder. In the fourth, the parent of the output folder is a regular file.
    const std::vector<Case> cases{
        {{dir / "missing", dir / "out"},
         "kavro2tiff-batch: cannot open folder " + (dir / "missing") +
             ": No such file or directory\n"},
        {{dir / "file", dir / "out"},
         "kavro2tiff-batch: cannot open folder " + (dir / "file") + ": Not a directory\n"},
        {{"--files-from", dir / "file", dir / "missing", dir / "out"},
         "kavro2tiff-batch: cannot open folder " + (dir / "missing") +
             ": No such file or directory\n"},
        {{dir / "empty", dir / "file/out"},
         "kavro2tiff-batch: cannot create folder " + (dir / "file/out") + ": Not a directory\n"},
        {{"--report", dir / "missing/report.tsv", dir / "empty", dir / "out"},
         "kavro2tiff-batch: cannot write report " + (dir / "missing/report.tsv") +
             ": No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        r = run_batch(c.arguments);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// An output folder that cannot be made fails the files that would go there, and only those.
TEST(BatchRun, AnOutputFolderThatCannotBeMadeFailsItsFiles)
{
    TempDir dir;
    const std::string in = dir / "in";
    const std::string out = dir / "out";
    write_tree(
        in,
        {{"sub/a.kavro", chip(2, 2)}, {"sub/deeper/b.kavro", chip(2, 2)}, {"c.kavro", chip(2, 2)}});
    fs::create_directories(out);
    // A regular file takes the place of the folder that two of the three inputs need.
    write_file(out + "/sub", "a file where a folder should be");
    const RunResult r = run_batch({in, out});
    EXPECT_EQ(r.status, 1);
    // The message names the folder that could not be made, so sub/deeper/b.kavro gives out/sub too
    // and not the deeper path it was after.
    const std::string why = ": Error: unable to create folder [" + out + "/sub]: Not a directory";
    EXPECT_EQ(failure_lines(r.err), (std::vector<std::string>{in + "/sub/a.kavro" + why,
                                                              in + "/sub/deeper/b.kavro" + why}));
    EXPECT_EQ(counts_of(r.err), "1 converted, 0 skipped, 2 failed");
    EXPECT_TRUE(fs::exists(out + "/c.tif"));
}

// A folder that cannot be read is a failure of the run, reported like a file; the rest is
// converted. As root the run goes to an unprivileged user, for whom permissions count.
TEST(BatchRun, AnUnreadableFolderFailsTheRun)
{
    TempDir dir;
    const std::string in = dir / "in";
    write_tree(in, {{"a.kavro", chip(2, 2)}, {"locked/b.kavro", chip(2, 2)}});
    ProcessOptions options;
    // Root may read a folder whatever its permission bits say, so the locked folder would be no
    // obstacle without the change of user.
    if (geteuid() == 0) {
        options.user = other_user;
        options.group = other_user;
        // The other user has to reach the input through this folder and create the output folder
        // in it.
        fs::permissions(dir.path(), fs::perms::all);
        if (const std::optional<std::string> reason = why_user_cannot_run(other_user, dir.path())) {
            GTEST_SKIP() << *reason;
        }
        // Others may list and enter the input folder, so that locked, which stays with its owner
        // alone, is the one thing the other user cannot read.
        fs::permissions(in, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                fs::perms::group_read | fs::perms::others_read);
        fs::permissions(in + "/locked", fs::perms::owner_all);
    } else {
        fs::permissions(in + "/locked", fs::perms::none);
    }
    const RunResult r = run_command(batch_command({in, dir / "out"}), options);
    // Given back before the checks, so that the folder can be listed and emptied when the
    // temporary tree is removed.
    fs::permissions(in + "/locked", fs::perms::owner_all);
    EXPECT_EQ(r.status, 1) << r.err;
    // The folder counts as one failure. b.kavro was never found, so it has no line and no count of
    // its own.
    EXPECT_EQ(counts_of(r.err), "1 converted, 0 skipped, 1 failed");
    EXPECT_EQ(
        failure_lines(r.err),
        std::vector<std::string>{in + "/locked: Error: unable to read folder: Permission denied"});
    EXPECT_TRUE(fs::exists(dir / "out/a.tif"));
}

// Help and version go to standard output with status 0. A usage error goes to standard error with
// status 2, its reason first and the usage text after it.
TEST(BatchRun, HelpVersionAndUsage)
{
    RunResult r = run_batch({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Usage: kavro2tiff-batch [-j JOBS] [-e] [-h] [-u]")) << r.out;
    EXPECT_EQ(r.err, "");
    r = run_batch({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("kavro2tiff-batch ") + KAVRO_PROJECT_VERSION + "\n");
    r = run_batch({"-q", "in", "out"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("kavro2tiff-batch: unknown option -q\nUsage: ")) << r.err;
    r = run_batch({});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("kavro2tiff-batch: INPUT_DIR and OUTPUT_DIR are needed\n"));
}

// The batch is a program of our own and keeps strict rules: the words that kavro2tiff ignores,
// as the format's own tool did, are refused here before anything is written.
TEST(BatchRun, UnknownSwitchesAndDifferingRepeatsAreRefused)
{
    TempDir dir;
    write_tree(dir / "in", {{"a.kavro", chip_file(2, 1, {1.0f, 2.0f}).bytes()}});
    const std::string in = dir / "in";
    const std::string out = dir / "out";
    struct Case {
        std::vector<std::string> arguments;
        std::string first_line;
    };
    // "-hv" is read as a group of short options, so h passes and v is the one named. The last two
    // put a repeat after the folders, and "-j3" has its value attached: both forms must be
    // recognised for the difference to be seen.
    const std::vector<Case> cases = {
        {{"--clpi", "2:98", in, out}, "kavro2tiff-batch: unknown option --clpi"},
        {{"--v", in, out}, "kavro2tiff-batch: unknown option --v"},
        {{"--verbose", in, out}, "kavro2tiff-batch: unknown option --verbose"},
        {{"-hv", in, out}, "kavro2tiff-batch: unknown option -v"},
        {{"--range", "0:1", in, out, "--range", "0:2"},
         "kavro2tiff-batch: --range given twice with different values '0:1' and '0:2'"},
        {{"-j", "2", in, out, "-j3"},
         "kavro2tiff-batch: -j given twice with different values '2' and '3'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const RunResult r = run_batch(c.arguments);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.first_line + "\nUsage: ")) << r.err;
        // The options are judged before the output folder is made, so a refused command leaves no
        // trace.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// The report and the plan never land on what the run makes or reads: an output of the run, the
// record that -u reads, a list given to the run. Each is refused before anything is written.
TEST(BatchRun, TheReportAndThePlanNeverReplaceWhatTheRunMakesOrReads)
{
    TempDir dir;
    write_tree(dir / "in", {{"a.kavro", chip_file(2, 1, {1.0f, 2.0f}).bytes()}});
    const std::string in = dir / "in";
    const std::string out = dir / "out";
    // A real run first, so that there is a TIFF and a record to protect. The copies taken below
    // are compared after every case.
    ASSERT_EQ(run_batch({"--no-progress", in, out}).status, 0);
    const std::string record = out + "/.kavro2tiff-batch/made";
    const std::string made = read_file(record);
    const std::string tiff = read_file(out + "/a.tif");
    const std::string list = dir / "list";
    // A valid list, so that the refusal can only come from using the same path for the report.
    write_file(list, "a.kavro\n");
    struct Case {
        std::vector<std::string> arguments;
        std::string first_line;
    };
    const std::vector<Case> cases = {
        {{"--plan", out + "/a.tif", in, out},
         "the plan " + out + "/a.tif is also " + out + "/a.tif, the output of " + in + "/a.kavro"},
        {{"--report", record, in, out},
         "the report " + record + " would overwrite " + record + ", the record that -u reads"},
        {{"--files-from", list, "--report", list, in, out},
         "the report " + list + " would overwrite the list " + list + " that the run reads"},
        {{"--exclude-from", list, "--report", list, in, out},
         "the report " + list + " would overwrite the list " + list + " that the run reads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const RunResult r = run_batch(c.arguments);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.starts_with("kavro2tiff-batch: " + c.first_line + "\n")) << r.err;
        // The status alone would not show a file that was emptied before the refusal, so all three
        // are read again.
        EXPECT_EQ(read_file(record), made);
        EXPECT_EQ(read_file(out + "/a.tif"), tiff);
        EXPECT_EQ(read_file(list), "a.kavro\n");
    }
}

// What stands where the record goes (a file for its folder, a folder for the record) is found
// before any file is converted, by the run and its dry run alike.
TEST(BatchRun, SomethingInTheRecordsWayIsFoundBeforeAnyFileIsConverted)
{
    TempDir dir;
    write_tree(dir / "in", {{"a.kavro", chip_file(2, 1, {1.0f, 2.0f}).bytes()}});
    const std::string in = dir / "in";
    const std::string out = dir / "out";
    const std::string records = out + "/.kavro2tiff-batch";
    struct Case {
        std::string in_the_way;
        bool folder;
        std::string message;
    };
    const std::vector<Case> cases = {
        {records, false,
         "kavro2tiff-batch: " + records +
             " is not a folder: the run could not keep its record there: nothing written\n"},
        {records + "/made", true,
         "kavro2tiff-batch: " + records +
             "/made is not a regular file: the run could not keep its record there: nothing "
             "written\n"},
    };
    for (const Case& c : cases) {
        for (const bool dry : {false, true}) {
            SCOPED_TRACE(c.in_the_way + (dry ? ", dry run" : ""));
            // Starts each case from nothing and then makes just the parent of the obstacle: the
            // output folder when the obstacle is the record's folder, or the record's folder when
            // it is the record itself.
            std::filesystem::remove_all(out);
            std::filesystem::create_directories(std::filesystem::path(c.in_the_way).parent_path());
            if (c.folder) {
                std::filesystem::create_directory(c.in_the_way);
            } else {
                write_file(c.in_the_way, "");
            }
            std::vector<std::string> arguments{"--no-progress", in, out};
            if (dry) {
                // Goes in front of the folders; the rest of the command is the same for both runs,
                // and so is the expected message.
                arguments.insert(arguments.begin(), "--dry-run");
            }
            const RunResult r = run_batch(arguments);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.message);
            // Had the obstacle been met only when the record was written, a.tif would be there by
            // now.
            EXPECT_FALSE(std::filesystem::exists(out + "/a.tif"));
        }
    }
}

// A signal stops the run between files: the files being converted are finished, no new one is
// started, every TIFF on disk is complete, and the summary counts the files not reached.
TEST(BatchRun, StopSignalsFinishRunningFilesAndReport)
{
    struct Case {
        int number;
        const char* name;
    };
    for (const Case& c :
         {Case{SIGINT, "SIGINT"}, Case{SIGTERM, "SIGTERM"}, Case{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string in = dir / "in";
        const std::string out = dir / "out";
        fs::create_directories(in);
        // One 1024 x 1024 scene under 600 names (hard links): a few milliseconds per file.
        write_file(dir / "scene.kavro",
                   scene_file(1024, 1024, 5, word_ramp(1024 * 1024, 7)).bytes());
        constexpr int files = 600;
        // Counting from 1000 gives every name four digits, so name order is number order and s1000
        // sorts first.
        for (int i = 0; i < files; ++i) {
            // Hard links are regular files to the batch, where symbolic links would be passed
            // over, and 600 of them take the space of one scene.
            fs::create_hard_link(dir / "scene.kavro",
                                 in + "/s" + std::to_string(1000 + i) + ".kavro");
        }
        // All inputs have the same bytes, so one TIFF from the single converter serves as the
        // reference for every output.
        ASSERT_EQ(run_kavro2tiff({"-i", dir / "scene.kavro", "-o", dir / "reference.tif"}).status,
                  0);
        const std::string reference = read_file(dir / "reference.tif");

        RunningProcess batch =
            start_command(batch_command({"-j", "2", "--report", dir / "report.tsv", in, out}));
        // A bound on the wait, so that a batch that hangs fails the test and does not hold it up
        // for ever.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Waits until one TIFF has appeared, which shows that converting is under way. The loop
        // also ends if the process does, and the check after it tells the two apart.
        while (batch.running() && !fs::exists(out + "/s1000.tif") &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(batch.running()) << "the run ended before the signal could be sent";
        batch.send(c.number);
        const RunResult r = batch.wait();
        // After finishing its files the batch must still end by the signal and not by a plain
        // exit, so that a calling shell sees the interruption. wait gives this as 128 plus the
        // signal number.
        EXPECT_TRUE(r.signaled) << "the run must die of the signal it was sent";
        EXPECT_EQ(r.status, 128 + c.number);

        // No valid count is negative, so a value left unset cannot pass for one.
        int converted = -1;
        int not_reached = -1;
        char name[16] = "";
        const std::string counts = counts_of(r.err);
        // Reads a line such as "12 converted, 0 skipped, 0 failed, 588 not reached; stopped by
        // SIGINT". The literal zeros must match too, and 3 means that both counts and the name
        // were read. %15s leaves room for the closing NUL in the 16 characters.
        ASSERT_EQ(std::sscanf(counts.c_str(),
                              "%d converted, 0 skipped, 0 failed, %d not reached; stopped by %15s",
                              &converted, &not_reached, name),
                  3)
            << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_EQ(converted + not_reached, files);
        // Otherwise the run might have reached every file, and stopping early would not have been
        // shown.
        EXPECT_GT(not_reached, 0);
        EXPECT_STREQ(name, c.name);

        int tiffs = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(out)) {
            SCOPED_TRACE(entry.path().string());
            if (entry.path().filename() == ".kavro2tiff-batch") {
                continue; // the record of what was made
            }
            // Anything else in the folder, such as a partly written file under a temporary name,
            // fails here.
            EXPECT_EQ(entry.path().extension(), ".tif");
            EXPECT_EQ(read_file(entry.path()), reference);
            ++tiffs;
        }
        EXPECT_EQ(tiffs, converted);
        const std::map<std::string, std::string> reported = states(dir / "report.tsv");
        // The report lists all 600 inputs, also those not reached, and the next check ties its
        // converted lines to the summary's count.
        EXPECT_EQ(reported.size(), static_cast<std::size_t>(files));
        EXPECT_EQ(std::count_if(reported.begin(), reported.end(),
                                [](const auto& line) { return line.second == "converted"; }),
                  converted);
    }
}

// Failure lines come as the files fail, the first 50 of them; the rest are counted, the end
// says where every one is listed, and the summary is the last line, also among progress lines.
TEST(BatchRun, FailureLinesAreCappedAndTheSummaryComesLast)
{
    TempDir dir;
    const std::string in = dir / "in";
    std::vector<TreeFile> files{{"good.kavro", chip(2, 2)}};
    // 53 failures are 3 over the limit of 50. With more than one job it is not fixed which 50 are
    // shown, so the checks count them and do not name them.
    for (int i = 0; i < 53; ++i) {
        files.push_back({"bad" + std::to_string(i) + ".kavro", ""});
    }
    write_tree(in, files);
    const std::string report = dir / "report.tsv";
    struct Case {
        std::vector<std::string> arguments;
        std::string unshown;
    };
    // The hint depends on whether a report was asked for: the first run is told of the option, the
    // second is given the path.
    const std::vector<Case> cases{
        {{in, dir / "out1"},
         "kavro2tiff-batch: 3 more failures not shown; --report FILE lists every file"},
        {{"--progress", "--report", report, in, dir / "out2"},
         "kavro2tiff-batch: 3 more failures not shown; the report " + report + " lists every file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unshown);
        const RunResult r = run_batch(c.arguments);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(counts_of(r.err), "1 converted, 0 skipped, 53 failed");
        std::vector<std::string> lines = lines_of(r.err);
        ASSERT_GE(lines.size(), 2u);
        // The hint stands directly before the summary, after the failure lines and any progress
        // lines.
        EXPECT_EQ(lines[lines.size() - 2], c.unshown);
        std::set<std::string> shown;
        for (const std::string& line : lines) {
            if (line.starts_with(in + "/bad")) {
                EXPECT_TRUE(line.ends_with(".kavro: Can not determine Valcrin header length!"))
                    << line;
                // insert tells whether the line was new, so a failure printed twice is caught and
                // does not count towards the 50.
                EXPECT_TRUE(shown.insert(line).second) << line;
            }
        }
        EXPECT_EQ(shown.size(), 50u) << r.err;
    }
    // The report has no such limit: 53 failures and the one good file.
    EXPECT_EQ(states(report).size(), 54u);
}

// Runs the same three inputs on a terminal, on a terminal with progress turned off, away from a
// terminal, and there with progress asked for. On a terminal both streams arrive in out, so the
// progress line is looked for there.
TEST(BatchRun, ProgressLineOnlyOnATerminalOrOnRequest)
{
    TempDir dir;
    const std::string in = dir / "in";
    write_tree(in, {{"a.kavro", chip(2, 2)}, {"b.kavro", chip(3, 2)}, {"c.kavro", ""}});

    const RunResult terminal = run_on_terminal(batch_command({in, dir / "out1"}));
    EXPECT_EQ(terminal.status, 1);
    // Redrawn in place, wiped for the failure line and drawn again, then wiped before the
    // summary; nothing else comes in between.
    std::string text = terminal.out;
    ASSERT_TRUE(text.starts_with("\r0/3 files, 0%, 0 converted, 0 skipped, 0 failed")) << text;
    const std::string failure = in + "/c.kavro: Can not determine Valcrin header length!\n";
    const std::size_t failed = text.find(failure);
    ASSERT_NE(failed, std::string::npos) << text;
    // Just before the failure stands "\r", a run of blanks and "\r" again. The search starts at
    // failed - 2 to step over the second one and find the first; what lies between must be blanks,
    // or pieces of the progress line would remain on screen.
    const std::size_t wiped_for_it = text.rfind('\r', failed - 2);
    EXPECT_EQ(text.substr(wiped_for_it + 1, failed - wiped_for_it - 2).find_first_not_of(' '),
              std::string::npos)
        << text;
    EXPECT_EQ(text[failed - 1], '\r');
    // With the failure line taken out, its newline goes too, and the check below can demand that
    // no newline comes before the summary.
    text.erase(failed, failure.size());
    const std::size_t wiped = text.rfind('\r');
    ASSERT_NE(wiped, std::string::npos);
    EXPECT_EQ(counts_of(text.substr(wiped + 1)), "2 converted, 0 skipped, 1 failed");
    EXPECT_EQ(text.substr(0, wiped).find('\n'), std::string::npos) << text;
    // The same look at the wipe before the summary: between the last two returns there may be
    // nothing but blanks. In this scope the name hides the function last_line.
    const std::size_t last_line = text.rfind('\r', wiped - 1);
    EXPECT_EQ(text.substr(last_line + 1, wiped - last_line - 1).find_first_not_of(' '),
              std::string::npos);

    const RunResult quiet = run_on_terminal(batch_command({"--no-progress", in, dir / "out2"}));
    EXPECT_EQ(quiet.out.find('\r'), std::string::npos) << quiet.out;
    EXPECT_EQ(counts_of(quiet.out), "2 converted, 0 skipped, 1 failed");

    const RunResult file = run_batch({in, dir / "out3"});
    // Output to a pipe or file has no line to redraw.
    EXPECT_EQ(file.err.find('\r'), std::string::npos) << file.err;
    // Asked for where standard error is no terminal (a log): whole lines, the first at once.
    const RunResult asked = run_batch({"--progress", in, dir / "out4"});
    EXPECT_TRUE(asked.err.starts_with("0/3 files, 0%, 0 converted, 0 skipped, 0 failed\n"))
        << asked.err;
    EXPECT_EQ(asked.err.find('\r'), std::string::npos) << asked.err;
    EXPECT_EQ(counts_of(asked.err.substr(asked.err.find('\n') + 1)),
              "2 converted, 0 skipped, 1 failed");
}

// On a narrow terminal the progress line is cut to its width, so it never wraps.
TEST(BatchRun, TheProgressLineNeverWrapsOnANarrowTerminal)
{
    TempDir dir;
    const std::string in = dir / "in";
    std::vector<TreeFile> files;
    // Uncut, the first line "0/40 files, 0%, 0 converted, 0 skipped, 0 failed" is 48 characters
    // long, more than the 40 columns given to the terminal below.
    for (int i = 0; i < 40; ++i) {
        std::string name = "f";
        name += std::to_string(i);
        name += ".kavro";
        files.push_back({name, chip(300, 300)});
    }
    write_tree(in, files);
    const RunResult r = run_on_terminal(batch_command({"-j", "1", in, dir / "out"}), 40);
    EXPECT_EQ(r.status, 0) << r.out;
    // The progress lines: everything before the wipe that precedes the summary.
    const std::string drawn = r.out.substr(0, r.out.rfind('\r'));
    ASSERT_TRUE(drawn.starts_with("\r0/40 files")) << r.out;
    // Starts at 1 to pass the leading return, then measures each stretch between returns or
    // newlines. The blanks that wipe a line are measured like the rest, since they could wrap as
    // well.
    for (std::size_t at = 1; at < drawn.size();) {
        std::size_t end = drawn.find_first_of("\r\n", at);
        if (end == std::string::npos) {
            end = drawn.size();
        }
        // At most 39 characters, so the last column stays free.
        EXPECT_LT(end - at, 40u) << "a line of " << end - at << " columns";
        at = end + 1;
    }
}

// --exclude-from leaves known files out of a run: an entry names a file when it is the same
// file, however the path is written; the files left out are counted, not failed.
TEST(BatchRun, ExcludedFilesAreLeftOutAndCounted)
{
    struct Case {
        const char* name;
        std::string list;
        int status;
        std::string counts;
        std::vector<std::string> left_out; // relative inputs reported as excluded
    };
    // The tree has four inputs: a, bad, sub/c and hard, which is a second name of a. So leaving
    // out hard takes a with it and one file is left to convert. In the last case nothing is left
    // out, bad fails, and the summary has no "excluded" part at all.
    const std::vector<Case> cases = {
        {"a known-bad file",
         "bad.kavro\n",
         0,
         "3 converted, 0 skipped, 1 excluded, 0 failed",
         {"bad.kavro"}},
        {"another spelling of a path",
         "./sub//c.kavro\nbad.kavro\n",
         0,
         "2 converted, 0 skipped, 2 excluded, 0 failed",
         {"bad.kavro", "sub/c.kavro"}},
        {"a hard link names its file under both names",
         "bad.kavro\nhard.kavro\n",
         0,
         "1 converted, 0 skipped, 3 excluded, 0 failed",
         {"a.kavro", "bad.kavro", "hard.kavro"}},
        {"an entry that names no file",
         "missing.kavro\n",
         1,
         "3 converted, 0 skipped, 1 failed",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string in = dir / "in";
        // "broken" is no valid input, so the run can end with status 0 only where bad.kavro is
        // left out.
        write_tree(in,
                   {{"a.kavro", chip(3, 3)}, {"bad.kavro", "broken"}, {"sub/c.kavro", chip(2, 2)}});
        fs::create_hard_link(in + "/a.kavro", in + "/hard.kavro");
        write_file(dir / "list", c.list);
        const RunResult r = run_batch(
            {"--exclude-from", dir / "list", "--report", dir / "report.tsv", in, dir / "out"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(counts_of(r.err), c.counts);
        std::vector<std::string> reported;
        for (const ReportLine& line : read_report(dir / "report.tsv")) {
            if (line.state == "excluded") {
                reported.push_back(line.input.substr(in.size() + 1));
                EXPECT_FALSE(fs::exists(line.output)) << line.output;
            }
        }
        // The lists are compared in report order, which puts bad.kavro before sub/c.kavro although
        // the second case names them the other way round.
        EXPECT_EQ(reported, c.left_out);
    }
    TempDir dir;
    fs::create_directories(dir / "in");
    const RunResult missing =
        run_batch({"--exclude-from", dir / "missing.list", dir / "in", dir / "out"});
    // A list that cannot be read stops the run; going on without it would convert files that were
    // meant to be left out.
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "kavro2tiff-batch: cannot read " + (dir / "missing.list") +
                               ": No such file or directory\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// --dry-run tells what each file would come to and writes nothing; its status says whether the
// real run could start.
TEST(BatchRun, ADryRunTellsWhatEachFileWouldComeToAndWritesNothing)
{
    TempDir dir;
    const std::string in = dir / "in";
    const std::string out = dir / "out";
    write_tree(in, {{"a.kavro", chip(3, 3)}, {"b.kavro", chip(2, 2)}, {"sub/c.kavro", chip(2, 3)}});
    write_file(dir / "exclude", "b.kavro\n");
    // Builds one line of the dry run's output: what would happen, the input, and then the output
    // path or, for a failure, the message, with tabs between them.
    const auto line = [&](const char* what, const std::string& file, const std::string& rest) {
        return std::string(what) + "\t" + in + "/" + file + "\t" + rest + "\n";
    };

    // Nothing made yet: everything would be converted, and nothing is written.
    RunResult r = run_batch({"--dry-run", "-u", "--exclude-from", dir / "exclude", "--report",
                             dir / "report.tsv", in, out});
    EXPECT_EQ(r.status, 0) << r.err;
    // Excluded files come after the others here, so b stands behind sub/c.
    EXPECT_EQ(r.out, line("convert", "a.kavro", out + "/a.tif") +
                         line("convert", "sub/c.kavro", out + "/sub/c.tif") +
                         line("exclude", "b.kavro", out + "/b.tif"));
    EXPECT_EQ(r.err, "kavro2tiff-batch: dry run: 2 to convert, 0 to skip, 1 excluded, 0 to fail; "
                     "nothing written\n");
    EXPECT_FALSE(fs::exists(out));
    // A report was asked for by name, but a dry run does not write that either.
    EXPECT_FALSE(fs::exists(dir / "report.tsv"));

    // After a run, -u would skip what is up to date and convert what changed; a link in place
    // of an output folder would fail its files.
    ASSERT_EQ(run_batch({in, out}).status, 0);
    // A chip of another size makes the input differ from the one recorded; b is left as it was.
    write_file(in + "/a.kavro", chip(4, 3));
    // The link leads to the very folder that was moved, so c's TIFF can still be reached by its
    // old path. It must be refused all the same, because the link itself is what counts.
    fs::rename(out + "/sub", dir / "moved");
    fs::create_symlink("../moved", out + "/sub");
    const auto before = fs::last_write_time(out + "/b.tif");
    r = run_batch({"--dry-run", "-u", in, out});
    // One file would fail, yet the status is 0: the run could start, and that is what it tells.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              line("convert", "a.kavro", out + "/a.tif") + line("skip", "b.kavro", out + "/b.tif") +
                  line("fail", "sub/c.kavro",
                       "Error: output folder [" + out +
                           "/sub] is a symbolic link; links inside OUTPUT_DIR are not followed!"));
    EXPECT_EQ(fs::last_write_time(out + "/b.tif"), before);

    // A run that would not start says so, as the run itself would.
    write_file(in + "/a.dat", chip(2, 2));
    // a.dat and a.kavro match the pattern and would both write a.tif, so the run could not start
    // and no plan is printed.
    r = run_batch({"--dry-run", "-x", "a*", in, out});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with("1 output collision: nothing converted\n")) << r.err;
}

} // namespace
} // namespace kavro::test
