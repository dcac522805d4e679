// The batch converter: every KAVRO file of a folder tree (or of a list) converted in one process
// by a pool of worker threads. What is converted, where it goes and how the run is reported are
// decided by the plain functions below; only the walk, the workers and the signals touch the
// system.
#pragma once

#include "base/records.hpp"
#include "base/unique_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::batch {

inline constexpr std::string_view program = "kavro2tiff-batch";
inline constexpr std::string_view default_pattern = "*.kavro";
inline constexpr std::size_t max_jobs = 4096;

enum class Progress { Auto, On, Off }; // Auto: only when standard error is a terminal

// The counting passes of --clip, run on their own over the files of a plan (or of one shard).
enum class CountPass { Coarse, Fine };

// Files at positions index, index + count, index + 2 count, ... of the sorted list.
struct Shard {
    std::size_t index = 0;
    std::size_t count = 1;
};

// What the user asked of the batch: every switch and the two folders, as read from the command
// line (or, with --from-plan, with the plan's settings filled in).
struct BatchOptions {
    std::size_t jobs = 0;                    // "-j"; 0: one per core
    bool enhance = false;                    // "-e"
    bool dump_header = false;                // "-h"
    bool update = false;                     // "-u"
    std::optional<std::string> pattern;      // "-x"; absent: default_pattern
    std::optional<Shard> shard;              // "--shard"
    std::optional<std::string> files_from;   // "--files-from"
    std::optional<std::string> exclude_from; // "--exclude-from": files left out of the run
    std::optional<std::string> report_path;  // "--report"
    Progress progress = Progress::Auto;      // "--progress", "--no-progress"
    std::size_t progress_every = 30; // "--progress-every": seconds between the lines of a log
    Scaling scaling;                 // "--range", "--db", "--clip"; with --clip the
                                     // percentiles of all files' samples together
    Layout layout;                   // "--compress", "--tiles"
    bool info = false;               // "--info": a table of every file, no conversion
    bool json = false;               // "--json": with --info, one JSON object a line
    bool vrt = false;                // "--vrt": a VRT of each file's samples, no TIFF
    bool dry_run = false;            // "--dry-run": what each file would come to, nothing written
    std::optional<std::string> plan; // "--plan": write the plan of the run, convert nothing
    std::optional<std::string> from_plan; // "--from-plan": the files and settings of a plan
    std::optional<CountPass> count;       // "--count": one counting pass of a plan's --clip
    std::string input_dir;
    std::string output_dir;
};

enum class Action { Convert, Help, Version };

// The command line read: what to do (convert, or answer --help or --version) and the options.
struct Command {
    Action action = Action::Convert;
    BatchOptions options;
};

// Reads the words after the program name. BatchOptions and the two folders (one with --info) may
// come in any order;
// "--" ends the options, and "-" is an ordinary name. Short options may be grouped ("-eu") and
// take their value glued or as the next word ("-j8", "-j 8"); long ones take it as the next
// word or after "=". An option given twice must have the same value both times (of
// --progress and --no-progress, two options, the later counts). Usage errors fail with
// status 2.
Command parse_arguments(std::span<const std::string> words);

// Every switch the command line takes, as the user writes it ("-j", "--shard", ...), in the
// order of the program's table of switches.
std::vector<std::string> option_names();

// The --help text (standard output) and the version line.
std::string help_text();
std::string version_text();

// A base name against a find -name pattern: fnmatch without flags, so "*" also matches names
// that start with a dot.
bool name_matches(const std::string& pattern, const std::string& name);

// The folder as given, without trailing slashes ("/" stays "/").
std::string trim_folder(std::string_view folder);

// folder + "/" + relative, for a trimmed folder.
std::string join_path(std::string_view folder, std::string_view relative);

// The relative path of a file's TIFF: ".tif" in place of the last extension of the base name.
// A base name has an extension when it has a dot after its first character, so "noext" and
// ".x" keep their whole name and get ".tif" appended.
std::string tiff_name(std::string_view relative);

// The relative path of a file's VRT (--vrt): ".vrt" in place of the last extension, as above.
std::string vrt_name(std::string_view relative);

// The relative path of a file's own output: its VRT with --vrt, else its TIFF.
inline std::string output_name(std::string_view relative, bool vrt)
{
    return vrt ? vrt_name(relative) : tiff_name(relative);
}

// The relative path of a file's header copy (-h): the input's name with ".hdr" appended.
std::string header_name(std::string_view relative);

// A folder that could not be read completely during the walk.
struct FolderFailure {
    std::string path;    // as shown: the input folder joined with the relative path
    std::string message; // ends with a newline
};

struct Listing {
    std::vector<std::string> files; // relative to the input folder, byte-wise sorted
    std::vector<FolderFailure> unreadable;
};

// Every regular file under the (trimmed) input folder whose base name matches the pattern.
// Folders are descended but symbolic links are not followed, and a symbolic link to a file is
// not a regular file. The input folder itself must open: otherwise it fails with status 2.
Listing list_folder(const std::string& input_dir, const std::string& pattern);
// The same below the open folder `root`, shown as `input_dir`.
Listing list_folder(int root, const std::string& input_dir, const std::string& pattern);

// Opens INPUT_DIR (a link to a folder is followed: the user named it); failing that, status 2.
UniqueFd open_input_folder(const std::string& input_dir);

// What keeps a relative path that a file gives (a plan's file, an entry of a --files-from or
// --exclude-from list, a record's input), unescaped, from naming a file below its folder as the
// walk names them: a NUL byte (where the path would be cut when it is opened), a leading slash,
// a ".." component, or no component at all. Empty and "." components (a//b, ./a) name nothing
// more and are allowed with `lenient` (a list written by hand); else they are a fault too (a
// plan or a record, which this program wrote). This one check serves every reader.
enum class PathFault { None, Nul, Absolute, Parent, Untidy, Empty };
PathFault relative_path_fault(std::string_view path, bool lenient = false);

// The entries of a --files-from list: NUL-separated when the bytes hold a NUL, else
// newline-separated. Empty entries are skipped, "." components and repeated slashes dropped,
// and the result sorted with duplicates removed. An absolute path or a ".." component fails
// with status 2, since it would reach outside the input folder.
std::vector<std::string> parse_file_list(std::string_view bytes, std::string_view list_name);

// Where the output folder lies in the input tree or the input folder in the output tree, the
// path of the one inside the other, with a final slash; both empty for one and the same folder.
struct Overlap {
    std::string input_prefix;  // the input folder below the output folder
    std::string output_prefix; // the output folder below the input folder
};

// From the two folders' canonical paths (links resolved): their overlap, if any.
std::optional<Overlap> overlap_of(std::string_view input_dir, std::string_view output_dir);

// What stops a run before anything is written: two inputs that would write the same output
// file (TIFF or header copy); an output that would replace an input (by name, or because the
// file at its path is the input, a hard link say); an output whose path holds something that
// is not a regular file or a link (a FIFO, a device, a socket, a folder); a report that
// would replace an input or one of the run's outputs; a plan (--plan) that would replace an
// input; or a file of the run's own in OUTPUT_DIR/.kavro2tiff-batch (a record, counts) that
// is an input.
struct Collision {
    enum class Kind {
        Shared,
        Input,
        NotRegular,
        ReportIsInput,
        ReportIsOutput,
        PlanIsInput,
        RecordIsInput,
        PlanIsOutput,  // `second`: the output, of `first`
        WriteIsRecord, // the report or the plan (`first`: "report" or "plan") on a record
        ReportIsList   // `second`: the list as the user named it
    };
    // Relative to the output folder; the report's or the plan's path for their kinds.
    std::string output;
    std::string first; // relative input that claims the output first, or the input it names
    // Relative input whose output it also is (empty for ReportIsInput, PlanIsInput and
    // RecordIsInput).
    std::string second;
    Kind kind = Kind::Shared;
};
// Over the sorted relative inputs. With an overlap, an output that is one of the inputs would
// replace it, so the inputs claim their own paths.
// With `vrt` the outputs are the VRTs, not the TIFFs.
std::vector<Collision> find_collisions(const std::vector<std::string>& files, bool dump_header,
                                       const std::optional<Overlap>& overlap, bool vrt = false);

// The collision lines and the closing line of a refused run.
std::string collision_text(const std::vector<Collision>& collisions, std::string_view input_dir,
                           std::string_view output_dir);

// What a run writes, for the checks of what lies at those paths now: the outputs of `files`
// (relative inputs: a shard's, of a plan), the report and the plan as the user named them, and
// the files `records` (names) in OUTPUT_DIR/.kavro2tiff-batch.
struct Writes {
    const std::vector<std::string>* files = nullptr;
    bool dump_header = false;
    bool vrt = false;
    std::optional<std::string> report;
    std::optional<std::string> plan;
    std::vector<std::string> records;
    std::vector<std::string> lists; // what the run reads: --files-from, --exclude-from, a plan
};

// The collisions that only the file system shows, for what the run writes (`writes`), its
// outputs below `output_root` (-1 when OUTPUT_DIR does not exist yet), against every one of
// `inputs` (relative, below the open folder `input_root`: all the inputs of the run or plan,
// not only those of a shard), by device and inode. Nothing is followed inside the two trees;
// the report's and the plan's own paths are followed as the user named them.
std::vector<Collision> find_file_collisions(int input_root, int output_root,
                                            const std::vector<std::string>& inputs,
                                            const Writes& writes);

std::vector<std::string> take_shard(const std::vector<std::string>& files, Shard shard);

// One line of an --exclude-from list (NUL-separated when the bytes hold a NUL, else
// newline-separated, a carriage return before the newline dropped), and the paths below
// INPUT_DIR it may name: the line read relative to INPUT_DIR, and the line read from the
// current folder, as the run's failure lines, its report and `find INPUT_DIR` write it, when it
// starts with INPUT_DIR as given. Both with "." components and repeated slashes dropped; a
// reading that is absolute or has a ".." component names nothing below INPUT_DIR. Empty lines
// are skipped.
struct ExcludeLine {
    std::size_t number = 0; // from 1, the empty lines counted
    std::string text;       // as written
    std::vector<std::string> names;
};
std::vector<ExcludeLine> parse_exclude_list(std::string_view bytes, std::string_view input_dir);

// Makes any byte string one field of a line: backslash, tab, newline and carriage return
// become \\, \t, \n and \r; every other byte stays as it is.
std::string escape(std::string_view text);
// The field back as the bytes it was made from.
std::string unescape(std::string_view field);

// Text from a file the batch reads, as a message quotes it: escaped, and cut after its first
// 200 bytes, with "..." after the cut.
std::string quoted(std::string_view text);

// A message as one line: its lines without the blank ones, joined by "; ".
std::string fold_message(std::string_view message);

enum class State { NotReached, Converted, Skipped, Failed, Excluded };

// "not-reached", "converted", "skipped", "failed", "excluded"
std::string_view state_name(State state);

// What became of one file (or of a folder that could not be read: no output).
struct Outcome {
    std::string input;  // as shown: input folder joined with the relative path
    std::string output; // as shown: output folder joined with the TIFF's relative path
    State state = State::NotReached;
    std::string message; // what kavro2tiff prints for the file: a failure, or warnings
    // Memory ran out even for the message: it is out_of_memory_text, which needs no copy.
    bool out_of_memory = false;
};

// One report line: input, output, state and message, tab-separated and escaped.
std::string report_line(const Outcome& outcome);

// The whole report: with --clip the chosen range first (`range_line`, as the summary shows it,
// behind "# "), so that files that arrive later can be given it; then a line per outcome.
std::string report_text(std::string_view range_line, std::span<const Outcome> outcomes);
// The same text written to `fd` a few dozen KiB at a time, so that a long report needs no memory
// of its size; false when a write fails. May run out of memory (std::bad_alloc).
bool write_report(int fd, std::string_view range_line, std::span<const Outcome> outcomes);

struct Tally {
    std::size_t converted = 0;
    std::size_t skipped = 0;
    std::size_t failed = 0;
    std::size_t not_reached = 0;
    std::size_t excluded = 0;
};

Tally tally(std::span<const Outcome> outcomes);

// "kavro2tiff-batch: C converted, S skipped, F failed, T s\n"; after a signal the files not
// reached and the signal are named as well.
// `done` names what happened to the files that went well: "converted", or "described" for
// --info.
std::string summary_line(const Tally& tally, double seconds, int signal_number,
                         std::string_view done = "converted");
// The same line written to `stream` without taking memory from the heap: a run that has run out
// of it still ends with its summary.
void write_summary_line(std::FILE* stream, const Tally& tally, double seconds, int signal_number,
                        std::string_view done = "converted") noexcept;

// The failure lines a run shows on standard error; the rest are only counted, and the report
// lists every file.
inline constexpr std::size_t shown_failures = 50;

// One failure as standard error shows it: "PATH: MESSAGE", the message folded to one line.
std::string failure_line(const Outcome& outcome);

// The line that says how many failures were not shown, and where all of them are: the report
// at `report_path`, or the switch that writes one. Empty when every failure was shown.
std::string unshown_line(std::size_t unshown, const std::optional<std::string>& report_path);

// The failure lines in list order, the first `shown_failures` of them, the count of the rest,
// then the summary line last.
std::string summary_text(std::span<const Outcome> outcomes, double seconds, int signal_number,
                         std::string_view done = "converted",
                         const std::optional<std::string>& report_path = std::nullopt);

// --dry-run: what each file of the run would come to, as the run decides it (`outcomes`, in
// the report's order), one line each on standard output ("convert", "skip", "exclude" or
// "fail", the input, and the output or the message), then `range_line` and a count on standard
// error. The run could start, so the status is 0 (1 when standard output cannot be written).
int print_dry_run(std::span<const Outcome> outcomes, std::string_view range_line);

// The progress line, without the carriage return that puts it in place.
// The counts so far, of `total`, with the rate and the time left, both from the files worked on
// (converted or failed), not those skipped.
std::string progress_line(const Tally& so_far, std::size_t total, double seconds);

// The program: reads the command line, converts, reports, and returns the exit status.
int run(int argc, char** argv);

} // namespace kavro::batch
