// Writes the seed corpus of kavro_fuzz_batch: valid texts of each reader, written by the batch
// converter's own writers, each behind the byte that chooses its reader (see
// fuzz_batch_files.cpp).
//   make_batch_fuzz_seeds FOLDER
#include "batch/batch.hpp"
#include "batch/plan_file.hpp"
#include "batch/record.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace kavro::batch;

// The value goes to disk as the first byte of a seed, through the implicit conversion to char in
// main. Renumbering an entry here alone would hand its seeds to a different reader.
enum Reader : char {
    plan_reader = 0,
    coarse_reader = 1,
    fine_reader = 2,
    list_reader = 3,
    record_reader = 4,
    field_reader = 5,
    arguments_reader = 6,
};

// The identity and shard the fuzzer reads counts for.
const std::string counts_id = "0123456789abcdef";
constexpr Shard counts_shard{1, 3};

// Sends the words through the real argument parser, so folders, options and settings agree as they
// would for a command line. The file list and the unreadable folders come from the caller, so a
// seed can hold paths that exist nowhere.
Plan plan_of(const std::vector<std::string>& words, std::vector<std::string> files,
             std::vector<FolderFailure> unreadable)
{
    Plan plan;
    plan.options = parse_arguments(words).options;
    plan.input_dir = plan.options.input_dir;
    plan.output_dir = plan.options.output_dir;
    // Computed from the parsed options, so plan.options has to be filled first.
    plan.settings = plan_settings(plan.options);
    plan.files = std::move(files);
    plan.unreadable = std::move(unreadable);
    return plan;
}

// Makes up one record entry from a few numbers, so the seeds come out the same on every run. With
// `header` set, the entry also gets a header copy and the fuller identity of the TIFF.
RecordEntry entry(std::int64_t size, std::int64_t seconds, std::uint64_t inode, bool header)
{
    RecordEntry made;
    made.input = {size, {seconds, 123'456'789}};
    made.tiff.inode = inode;
    // Derived from the input size so that the two differ: 4096 gives 2148, and 100 gives 150.
    made.tiff.size = size / 2 + 100;
    made.tiff.modified = {seconds, 123'456'789};
    if (header) {
        // A line of the present form, with the outputs' identities; the other of the earlier one.
        made.header = {inode + 1, 512, {seconds, 0}, 2049, Time{seconds, 7}, std::nullopt};
        made.tiff.device = 2049;
        made.tiff.changed = Time{seconds + 1, 5};
        made.tiff.born = Time{seconds + 1, 5};
    }
    return made;
}

// Joins the words with single zero bytes and puts none after the last: "in" and "out" become six
// bytes. The separator is a one-character std::string because a "\0" literal would append as empty
// text. Separators start once the text is non-empty, so an empty first word would leave no trace.
std::string words(const std::vector<std::string>& list)
{
    std::string text;
    for (const std::string& word : list) {
        text.append(text.empty() ? "" : std::string(1, '\0')).append(word);
    }
    return text;
}

} // namespace

// Builds the sample plans, counts and records first, then writes one file per seed. Returns 2 for
// a wrong argument count, 1 at the first seed that cannot be written, and 0 otherwise.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: make_batch_fuzz_seeds FOLDER\n", stderr);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    // A folder that already exists is fine; seeds of the same name in it are overwritten and other
    // files stay.
    std::filesystem::create_directories(folder);

    const std::vector<std::string> files = {"a.kavro", "noext", "sub/b.kavro", "sub/tab\tc.kavro"};
    const std::vector<FolderFailure> unreadable = {{"/data/in/locked", "Permission denied\n"}};

    PartialCounts coarse;
    coarse.pass = CountPass::Coarse;
    coarse.shard = counts_shard;
    // One stamp is present and one absent, so both forms of the optional appear in the text.
    coarse.stamps = {{1, InputStamp{4096, {1'700'000'000, 5}}}, {4, std::nullopt}};
    coarse.changed = {7};
    coarse.counts.coarse[3] = 12;
    coarse.counts.coarse[65535] = 1;
    PartialCounts fine;
    fine.pass = CountPass::Fine;
    fine.shard = counts_shard;
    fine.counts.bin_low = 3;
    fine.counts.bin_high = 40000;
    fine.counts.fine_low[0] = 5;
    fine.counts.fine_high[65535] = 9;
    fine.changed = {2};
    // The copy keeps the shard, the bin bounds and the changed list of `fine`. Its two non-zero
    // counts, 5 and 9, have to be cleared again to match `some` being false.
    PartialCounts none = fine;
    none.some = false;
    none.counts.fine_low[0] = 0;
    none.counts.fine_high[65535] = 0;

    const std::string record_settings = "-e --range 0:100 --db";
    const std::string record = record_head(record_settings) +
                               record_line("a.kavro", entry(4096, 1'700'000'000, 11, false)) +
                               record_line("sub/tab\tc.kavro", entry(100, 1, 12, true));

    // Paths that lead out of their folder, which every reader must refuse: ".." components, and
    // "..\0" ones that a check of whole components would pass and the opening would cut.
    const char out_of_tree[] = "..\0/..\0/victim\0.kavro";
    // The explicit length keeps the embedded zero bytes: 22 bytes of array less the closing
    // terminator make 21. Built from the pointer alone, the string would end after the first "..".
    const std::string nul_out(out_of_tree, sizeof out_of_tree - 1);
    std::string nul_folder = plan_text(plan_of({"in", "out"}, files, {}));
    // The searched text is 10 characters long, so the insertion lands right behind the folder name
    // and turns "in" into "in\0/..". This depends on plan_text writing the input line in exactly
    // that form.
    nul_folder.insert(nul_folder.find("# input in") + 10, std::string("\0/..", 4));
    std::string nul_counts = counts_text(coarse, counts_id);
    // Puts a zero byte directly before the "#" of the pass line, leaving the rest of the text
    // intact.
    nul_counts.insert(nul_counts.find("# pass"), 1, '\0');
    // A valid line comes first, so a reader working from the top has already taken one entry when
    // it meets the two bad paths.
    const std::string nul_record = record_head(record_settings) +
                                   record_line("a.kavro", entry(4096, 1'700'000'000, 11, false)) +
                                   record_line(nul_out, entry(100, 1, 12, false)) +
                                   record_line("../up.kavro", entry(100, 1, 13, false));

    // Each row is a file name, the reader's byte and the text behind it. Names must be unique,
    // since a second row of the same name would overwrite the first one's file.
    const std::vector<std::pair<std::string, std::pair<Reader, std::string>>> seeds = {
        {"plan-plain", {plan_reader, plan_text(plan_of({"in", "out"}, files, {}))}},
        {"plan-clip",
         {plan_reader, plan_text(plan_of({"-e", "--clip", "2:98", "--db", "-h", "/data/in", "out"},
                                         files, unreadable))}},
        {"plan-vrt", {plan_reader, plan_text(plan_of({"--vrt", "-h", "in", "out"}, files, {}))}},
        {"plan-range",
         {plan_reader,
          plan_text(plan_of({"--range", "-1.5:1e3", "--bits", "16", "--tiles", "in", "out"},
                            {"x.kavro"}, unreadable))}},
        {"plan-nul-components", {plan_reader, plan_text(plan_of({"in", "out"}, {nul_out}, {}))}},
        {"plan-dot-dot",
         {plan_reader, plan_text(plan_of({"-h", "in", "out"}, {"../x.kavro", "a/../../y"}, {}))}},
        {"plan-nul-folder", {plan_reader, nul_folder}},
        {"counts-coarse", {coarse_reader, counts_text(coarse, counts_id)}},
        {"counts-nul", {coarse_reader, nul_counts}},
        {"counts-fine", {fine_reader, counts_text(fine, counts_id)}},
        {"counts-fine-none", {fine_reader, counts_text(none, counts_id)}},
        {"list-lines", {list_reader, "a.kavro\n./sub//b.kavro\n\nsub/b.kavro\nc d.kavro\n"}},
        {"list-nul", {list_reader, std::string("a.kavro\0sub/line\nbreak.kavro\0", 28)}},
        {"record", {record_reader, record}},
        {"record-out-of-tree", {record_reader, nul_record}},
        {"list-nul-components", {list_reader, nul_out + std::string(1, '\0') + "ok.kavro"}},
        {"list-dot-dot", {list_reader, "a.kavro\n../x.kavro\nsub/../../y\n"}},
        {"record-other", {record_reader, record_head("plain") + "cut\t1"}},
        {"field", {field_reader, "sub\\tname\\\\x\\n\\r\\"}},
        {"time", {field_reader, "1700000000.000000001"}},
        {"arguments-clip",
         {arguments_reader, words({"-eh", "--clip", "2:98", "--db", "-j8", "in", "out"})}},
        {"arguments-plan",
         {arguments_reader, words({"--plan", "p", "-h", "--vrt", "-x", "*.kav", "in", "out"})}},
        {"arguments-from-plan",
         {arguments_reader,
          words({"--from-plan", "p", "--shard", "1/3", "--count", "coarse", "-j", "4"})}},
        {"arguments-info", {arguments_reader, words({"--info", "--json", "--files-from=l", "in"})}},
        {"arguments-range",
         {arguments_reader, words({"--range=0:100", "--bits", "16", "--compress", "deflate:6",
                                   "--tiles", "-u", "--exclude-from", "x", "--report", "r",
                                   "--progress-every", "5", "--", "-in", "out"})}},
        {"arguments-help", {arguments_reader, words({"--help"})}},
    };
    for (const auto& [name, seed] : seeds) {
        // Binary mode keeps newlines and zero bytes exactly as they are in the seed.
        std::ofstream out(folder / name, std::ios::binary);
        out.put(seed.first);
        // Inserting a std::string writes its full size, so embedded zero bytes do not cut it
        // short.
        out << seed.second;
        // Stream errors stick, so this one test covers a failed open, the writes above and the
        // flush itself. Seeds written before a failure stay in the folder.
        if (!out.flush()) {
            std::fprintf(stderr, "make_batch_fuzz_seeds: cannot write %s\n", name.c_str());
            return 1;
        }
    }
    return 0;
}
