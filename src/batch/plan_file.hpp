// The plan of a batch run, made once and run as many shards, and the partial counts of a plan's
// --clip, one file per counting pass and shard.
//
// A plan (--plan PLAN) is text, one field per tab, every path escaped as in the report:
//
//   # kavro2tiff-batch plan 1
//   # version 1.0.0
//   # input INPUT_DIR
//   # output OUTPUT_DIR
//   # settings -e --clip 2:98 --db -h
//   file<TAB>RELATIVE<TAB>OUTPUT[<TAB>HEADER_COPY]
//   unreadable<TAB>FOLDER<TAB>MESSAGE
//   # end FILES
//
// one "file" line per input, byte-wise sorted, with the outputs relative to OUTPUT_DIR (its TIFF,
// or its VRT with --vrt, and the header copy with -h only); an "unreadable" line per folder the
// walk could not read, which every run of the plan reports as failed; and the count of files last,
// so that a cut plan is told apart. The settings are the record's (see record.hpp), with --clip as
// it was asked, or "plain".
//
// The partial counts of --clip (--count coarse, then --count fine) go to
// OUTPUT_DIR/.kavro2tiff-batch/coarse.I-of-N and fine.I-of-N:
//
//   # kavro2tiff-batch counts 1
//   # version 1.0.0
//   # plan ID
//   # pass coarse|fine
//   # shard I/N
//   # bins LOW HIGH            (fine only: "none" when no sample takes part)
//   stamp<TAB>K<TAB>SIZE<TAB>MTIME     (coarse: file K of the run as it was counted, "-" "-"
//                                       when it could not be read)
//   changed<TAB>K                      (a file that changed while it was counted)
//   TABLE<TAB>BIN<TAB>COUNT            (TABLE coarse, low or high; the counts that are not 0)
//   # end
//
// where K is the file's place in the run's list (the plan's files less those left out) and ID
// names the plan's text and that list together, so that counts of another plan, or of the same
// plan with other files left out, are never merged.
#pragma once

#include "batch/batch.hpp"
#include "batch/record.hpp"
#include "convert/convert.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::batch {

// The first line of every plan; a file that starts otherwise is read no further.
inline constexpr std::string_view plan_first_line = "# kavro2tiff-batch plan 1";

struct Plan {
    std::string input_dir;  // trimmed
    std::string output_dir; // trimmed
    std::string settings;   // plan_settings of the options it was made with
    // Those settings as the options they are (every other field as a command line without
    // them leaves it).
    BatchOptions options;
    std::vector<std::string> files;
    std::vector<FolderFailure> unreadable;
};

std::string plan_text(const Plan& plan);

// The plan in `text`, read from the file `name`: fails with status 2 and a message naming it
// when the text is no plan, was made by another version, or is damaged.
Plan read_plan(std::string_view text, const std::string& name);

// The options of a run of `plan`: the plan's folders and settings, and what `run` asks of this
// run (the shard, -j, -u, --exclude-from, --report, the progress, --dry-run, --count).
BatchOptions plan_run_options(const Plan& plan, const BatchOptions& run);

// The identity of a plan's text with the list of files a run of it has.
std::string run_id(std::string_view plan_text, const std::vector<std::string>& files);

// One shard's counts of one pass.
struct PartialCounts {
    CountPass pass = CountPass::Coarse;
    Shard shard;
    RankCounts counts; // coarse, or the two fine tables with their bins
    bool some = true;  // fine: whether any sample took part (the bins mean something)
    std::vector<std::pair<std::size_t, std::optional<InputStamp>>> stamps; // coarse
    std::vector<std::size_t> changed;
};

// The file name of a shard's counts of a pass: "coarse.I-of-N" or "fine.I-of-N".
std::string counts_name(CountPass pass, Shard shard);

std::string counts_text(const PartialCounts& counts, const std::string& id);

// The counts in `text`; nothing when it is not the counts of `id` for that pass and shard, or
// is damaged (`why` says which).
std::optional<PartialCounts> parse_counts(std::string_view text, const std::string& id,
                                          CountPass pass, Shard shard, std::string& why);

} // namespace kavro::batch
