// The part of a batch that runs in the worker threads: one file, from the up-to-date check to
// its outcome.
#pragma once

#include "batch/batch.hpp"
#include "batch/record.hpp"
#include "convert/convert.hpp"
#include "kavro2tiff/kavro2tiff.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavro::batch {

// A run that cannot start (a folder, the list or the report cannot be used): the program's
// name, the text and the reason, status 2.
[[noreturn]] void fail_setup(const std::string& text, int error);

// One file of the run as a worker takes it: its paths, and what the run already knows of it.
struct FileTask {
    std::string input;    // as shown
    std::string relative; // below INPUT_DIR, as opened
    std::string output;   // the TIFF, as shown
    std::string header;   // the header copy, written with -h, as shown
    // A message the file fails with before anything is done: its output folder could not be
    // made, or its input changed while the data set's samples were counted.
    const std::string* failure = nullptr;
    // Where the record of a file that is up to date after this run goes (set by convert_task
    // when the file was converted from an input that did not change meanwhile, or skipped).
    std::optional<RecordEntry>* made = nullptr;
    // With --clip: the input as the counting passes saw it; a file that differs when it is
    // converted fails, since the range was not taken from it as it is.
    std::optional<InputStamp> counted;
};

// What each file's conversion gets from the run: the settings every file shares, the folders the
// run holds open, the record of earlier runs and the cancel flag. Each worker fills the
// pipeline's RunOptions and BatchFile of its file from these and its FileTask.
struct FileSettings {
    bool enhance = false;
    bool dump_header = false;
    bool update = false;
    int threads = 0; // for the passes over one file; 0: the conversion chooses
    Scaling scaling;
    Layout layout;       // "--compress", "--tiles"
    int input_root = -1; // INPUT_DIR and OUTPUT_DIR, held open for the whole run
    int output_root = -1;
    std::string output_dir; // as shown
    // With -u: what earlier runs made with these settings, by relative input.
    const std::unordered_map<std::string, RecordEntry>* made = nullptr;
    // Set at a second stop signal: the conversions in flight are given up.
    const std::atomic<bool>* cancel = nullptr;
    // --vrt: each file's VRT instead of its TIFF, naming the input from the two folders'
    // absolute paths (links resolved).
    bool vrt = false;
    std::string input_real;
    std::string output_real;
};

// Converts one file (or skips it, with -u) and records the result in `outcome`, whose paths the
// caller has filled in. Never throws.
void convert_task(const FileTask& task, const FileSettings& settings, Outcome& outcome) noexcept;

// What convert_task would do, without doing it (--dry-run): Converted for a file it would
// convert, Skipped for one -u would keep, Failed with the message of one that fails before its
// conversion starts. Writes nothing and makes no folder.
void dry_run_task(const FileTask& task, const FileSettings& settings, Outcome& outcome) noexcept;

// The percentiles of all files' samples together, as --clip asks, from two counting passes over
// every file (in `jobs` threads); nothing when no sample takes part. Files that cannot be read
// add nothing: their conversion reports them. Stops early, without a range, once `stop` is set.
// A file whose size or modification time changes while it is counted, or between the passes,
// takes no part: the passes are made again without it (a few times at most), and it is listed
// in `changed`.
struct DatasetRange {
    std::optional<ValueRange> range;
    std::uint64_t samples = 0; // that took part
    // Per file: the input as the passes counted it; none where it could not be read.
    std::vector<std::optional<InputStamp>> counted;
    std::vector<bool> changed;
    bool unsettled = false; // files kept changing: no range can be trusted
    // Memory ran out for the counting, even with one file at a time: no range can be trusted.
    bool out_of_memory = false;
};
DatasetRange dataset_range(int input_root, const std::vector<std::string>& files,
                           const Scaling& scaling, std::size_t jobs, const std::atomic<int>& stop);

// One counting pass of --clip over the files of one shard of a plan, without choosing a range:
// the coarse pass (no `bins`), which notes each file as it counted it, or the fine pass within
// the bins chosen in `bins`, which counts a file only when it is as `counted` says. The counts
// of all the files added up; `changed` marks the files that differed or changed meanwhile.
// Memory that runs out for the counting, even with one file at a time, is std::bad_alloc: counts
// without some of the files would be another data set's.
struct ShardCounts {
    RankCounts counts;
    std::vector<std::optional<InputStamp>> counted;
    std::vector<bool> changed;
};
ShardCounts count_shard(int input_root, const std::vector<std::string>& files,
                        const Scaling& scaling, std::size_t jobs, const std::atomic<int>& stop,
                        const RankCounts* bins, std::vector<std::optional<InputStamp>> counted);

// What --info tells of one file, or the message a conversion of it would give.
struct InfoRow {
    std::vector<InfoField> fields;
    std::string message;
    bool described = false;
};
// The files are relative to `input_root`; `input_dir` is how messages show that folder.
std::vector<InfoRow> describe_files(int input_root, const std::string& input_dir,
                                    const std::vector<std::string>& files, std::size_t jobs,
                                    const std::atomic<int>& stop);

} // namespace kavro::batch
