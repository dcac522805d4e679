// The run of kavro2tiff-batch, as a story: the file list, the checks that come before any
// conversion, the data-set range, the output folders, the workers, the record and the report,
// and the summary. The main thread only coordinates: it receives the signals (the workers block
// them), redraws the progress line and waits.
#include "base/fail.hpp"
#include "base/records.hpp"
#include "batch/batch.hpp"
#include "batch/folders.hpp"
#include "batch/info.hpp"
#include "batch/lines.hpp"
#include "batch/plan_file.hpp"
#include "batch/plan_steps.hpp"
#include "batch/progress.hpp"
#include "batch/record.hpp"
#include "batch/signals.hpp"
#include "batch/testing.hpp"
#include "batch/worker.hpp"
#include "convert/convert.hpp"
#include "output/safe_output.hpp"
#include "pipeline/pool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <unordered_map>

namespace kavro::batch {

[[noreturn]] void fail_setup(const std::string& text, int error)
{
    fail(std::string(program) + ": " + text + ": " + std::strerror(error) + "\n", Stream::Err, 2);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto redraw_interval = std::chrono::milliseconds(100);

// What a run that ran out of memory while it wrote its record or report says, when there is no
// memory left to name them.
constexpr std::string_view out_of_memory_unwritten =
    "kavro2tiff-batch: out of memory: the record or the report was not written\n";
// What a run that ran out of memory outside its files' conversions says.
constexpr std::string_view out_of_memory_line = "kavro2tiff-batch: out of memory\n";

// How far a conversion got, for a run that runs out of memory before its workers have their
// files: the files it would have converted, which then all failed.
struct RunSoFar {
    std::optional<std::size_t> files;
    std::size_t excluded = 0;
    std::string_view done = "converted";
};

// Takes out of `files` (sorted) every file that a line of the --exclude-from list `list` names,
// and returns them in order. A line names a file when both are the same file (device and inode)
// below INPUT_DIR (`input_dir` as given), in either of its readings; every line that names no
// file of the run is a warning on standard error, the first `shown_failures` of them shown.
std::vector<std::string> exclude_files(int input_root, const std::string& input_dir,
                                       const std::string& list, std::vector<std::string>& files)
{
    const std::vector<ExcludeLine> lines =
        parse_exclude_list(read_file_lines(list, LineEnds::NewlineOrNul), input_dir);
    const auto identity =
        [&](const std::string& relative) -> std::optional<std::pair<dev_t, ino_t>> {
        const UniqueFd fd(open_beneath(input_root, relative, O_PATH));
        struct stat status {};
        if (!fd || fstat(fd.get(), &status) != 0) {
            return std::nullopt;
        }
        return std::pair{status.st_dev, status.st_ino};
    };
    std::map<std::pair<dev_t, ino_t>, std::vector<std::size_t>> named; // -> the lines
    for (std::size_t k = 0; k < lines.size(); ++k) {
        for (const std::string& name : lines[k].names) {
            if (const auto id = identity(name)) {
                named[*id].push_back(k);
            }
        }
    }
    std::vector<bool> used(lines.size(), false);
    std::vector<std::string> kept;
    std::vector<std::string> left_out;
    for (std::string& file : files) {
        const auto id = named.empty() ? std::nullopt : identity(file);
        const auto found = id ? named.find(*id) : named.end();
        if (found != named.end()) {
            for (const std::size_t k : found->second) {
                used[k] = true;
            }
        }
        (found != named.end() ? left_out : kept).push_back(std::move(file));
    }
    files = std::move(kept);

    std::string text;
    std::size_t unused = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (!used[k] && ++unused <= shown_failures) {
            text += std::string(program) + ": " + escape(list) + ": line " +
                    std::to_string(lines[k].number) +
                    " names no file of the run: " + quoted(lines[k].text) + "\n";
        }
    }
    if (unused > shown_failures) {
        const std::size_t more = unused - shown_failures;
        text += std::string(program) + ": " + escape(list) + ": " + std::to_string(more) +
                (more == 1 ? " more line names" : " more lines name") + " no file of the run\n";
    }
    write_text(stderr, text);
    return left_out;
}

// The tasks of the files, each made when it is taken: a run over many files keeps only the list
// and the outcomes (which hold each file's input and output as shown), not four paths of every
// file in memory at once.
class TaskList {
  public:
    TaskList(const std::vector<std::string>& files, const std::string& output_dir,
             const OutputTree& tree, std::vector<std::optional<RecordEntry>>& made,
             const std::vector<Outcome>& outcomes, std::size_t first_file)
        : files_(files), output_dir_(output_dir), tree_(tree), made_(made), outcomes_(outcomes),
          first_file_(first_file), count_(files.size())
    {
    }

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void clear() { count_ = 0; }
    const std::string& relative(std::size_t i) const { return files_[i]; }

    // With --clip: the input of file i as the counting passes saw it, and whether it changed
    // while they counted.
    void set_counted(std::size_t i, const std::optional<InputStamp>& stamp, bool changed)
    {
        if (counted_.empty()) {
            counted_.resize(files_.size());
        }
        counted_[i] = stamp;
        if (changed) {
            changed_.emplace(i, "Error: [" + outcomes_[first_file_ + i].input +
                                    "] changed while the data set's samples were counted!\n");
        }
    }

    FileTask operator[](std::size_t i) const
    {
        const std::string& file = files_[i];
        const Outcome& outcome = outcomes_[first_file_ + i];
        FileTask task{
            outcome.input, file,      outcome.output, join_path(output_dir_, header_name(file)),
            nullptr,       &made_[i], std::nullopt};
        if (const auto failure = tree_.failures.find(parent_folder(file));
            failure != tree_.failures.end()) {
            task.failure = &failure->second;
        }
        if (!counted_.empty()) {
            task.counted = counted_[i];
            if (const auto changed = changed_.find(i); changed != changed_.end()) {
                task.failure = &changed->second;
            }
        }
        return task;
    }

  private:
    const std::vector<std::string>& files_;
    const std::string& output_dir_;
    const OutputTree& tree_;
    std::vector<std::optional<RecordEntry>>& made_;
    const std::vector<Outcome>& outcomes_;
    std::size_t first_file_;
    std::size_t count_;
    std::vector<std::optional<InputStamp>> counted_;
    std::unordered_map<std::size_t, std::string> changed_;
};

// The files of a run, gathered: from the plan, the list of --files-from or the walk, less those
// --exclude-from leaves out. Both trees are reached from the two folders' descriptors only:
// inside them no link is followed.
struct Gathered {
    bool from_plan = false;
    std::string plan_bytes; // the plan's text, which the counts of its shards name
    std::string input_dir;  // trimmed, as shown
    std::string output_dir;
    UniqueFd input_root;
    std::vector<std::string> files; // relative to INPUT_DIR, sorted
    std::vector<FolderFailure> unreadable;
    std::vector<std::string> excluded; // in order
};

// Every input of a run (of every shard), and the folder they lie below.
struct RunInputs {
    int root = -1;
    const std::vector<std::string>* files = nullptr;
    const std::vector<std::string>* excluded = nullptr;
};

// Whether the entry `entry` of the folder `folder` is one of the run's inputs (excluded ones
// too), compared by device and inode: a temporary file of ours has one name, so an input that is
// the same file has the same base name.
bool is_input_of_run(const RunInputs& inputs, int folder, const std::string& entry)
{
    struct stat found {};
    if (fstatat(folder, entry.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    for (const std::vector<std::string>* list : {inputs.files, inputs.excluded}) {
        for (const std::string& input : *list) {
            if (base_name(input) != entry) {
                continue;
            }
            const UniqueFd fd(open_beneath(inputs.root, input, O_PATH));
            struct stat status {};
            if (fd && fstat(fd.get(), &status) == 0 && status.st_dev == found.st_dev &&
                status.st_ino == found.st_ino) {
                return true;
            }
        }
    }
    return false;
}

// Removes what runs killed on the way (SIGKILL, a lost node) left in the folders this run writes:
// the temporary files of this run's own outputs, and of its record, whose lock can be taken. A
// file still being written holds its lock; a file of another name, or of another shard's
// outputs, is never looked at, and neither is an input of the run. It looks in each folder once,
// and only then decides which of what it found are this run's: the two halves share what was found.
void remove_stale_temporaries(int output_root, const OutputTree& tree,
                              const std::vector<std::string>& files, const BatchOptions& options,
                              const std::string& record_name, const RunInputs& inputs)
{
    if (output_root < 0) {
        return;
    }
    // What has the form of a temporary file, in each output folder (once) and in the folder of
    // the records (only this run's record's).
    struct Found {
        bool in_records = false;
        std::string folder; // relative to OUTPUT_DIR
        std::string entry;
        std::string base; // the name it is the temporary file of
    };
    std::vector<Found> found;
    const auto scan = [&found](int fd, bool in_records, const std::string& folder) {
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd), closedir);
        if (!dir) {
            (void)close(fd);
            return;
        }
        while (const dirent* entry = readdir(dir.get())) {
            if (const auto base = temporary_name_base(entry->d_name)) {
                found.push_back({in_records, folder, entry->d_name, std::string(*base)});
            }
        }
    };
    std::set<std::string> folders;
    for (const std::string& file : files) {
        const std::string folder = parent_folder(file);
        if (tree.failures.contains(folder) || !folders.insert(folder).second) {
            continue;
        }
        const int fd = folder.empty() ? openat(output_root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                      : open_beneath(output_root, folder, O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            scan(fd, false, folder);
        }
    }
    const std::string records(record_folder);
    if (const int fd =
            openat(output_root, records.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        fd >= 0) {
        scan(fd, true, records);
    }
    std::erase_if(found, [&record_name](const Found& f) {
        return f.in_records && !temporary_name_for(f.entry, record_name);
    });
    if (found.empty()) {
        return;
    }
    // Which of those in output folders are of this run's files' outputs.
    std::set<std::pair<std::string, std::string>> bases;
    for (const Found& f : found) {
        if (!f.in_records) {
            bases.emplace(f.folder, f.base);
        }
    }
    std::set<std::pair<std::string, std::string>> own;
    for (const std::string& file : files) {
        const std::string folder = parent_folder(file);
        std::vector<std::string> names{base_name(output_name(file, options.vrt))};
        if (options.dump_header) {
            names.push_back(base_name(header_name(file)));
        }
        for (const std::string& name : names) {
            std::pair<std::string, std::string> key{folder, std::string(temporary_base(name))};
            if (bases.contains(key)) {
                own.insert(std::move(key));
            }
        }
    }
    for (const Found& f : found) {
        if (!f.in_records && !own.contains({f.folder, f.base})) {
            continue;
        }
        const UniqueFd folder(f.in_records ? openat(output_root, records.c_str(),
                                                    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                              : f.folder.empty()
                                  ? openat(output_root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                  : open_beneath(output_root, f.folder, O_PATH | O_DIRECTORY));
        if (folder && !is_input_of_run(inputs, folder.get(), f.entry)) {
            (void)remove_stale_temporary(folder.get(), f.entry.c_str());
        }
    }
}

// For a dry run, which opens nothing: the error opening the report at `path` would surely meet
// (a folder at the path, a folder on its way that is missing or no folder), or 0.
int report_refusal(const std::string& path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) {
        return S_ISDIR(status.st_mode) ? EISDIR : 0;
    }
    if (errno != ENOENT) {
        return errno;
    }
    // A report still to be made, in the folder its links lead to.
    const std::optional<std::string> destination = output_destination(path);
    if (!destination) {
        return 0;
    }
    const std::size_t slash = destination->rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : destination->substr(0, slash);
    const UniqueFd opened(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return opened ? 0 : errno;
}

// Descriptors: the soft limit is raised to the hard one, and the workers are as many as it
// allows. A conversion holds at most about eight at once (the input, the output, its folder
// twice, the folders on their way, a message stream); the run itself keeps a few more.
std::size_t jobs_within_descriptors(std::size_t jobs)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return jobs;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised{limit.rlim_max, limit.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    constexpr rlim_t per_job = 8;
    constexpr rlim_t reserved = 24;
    if (limit.rlim_cur == RLIM_INFINITY) {
        return jobs;
    }
    const rlim_t allowed =
        limit.rlim_cur > reserved + per_job ? (limit.rlim_cur - reserved) / per_job : 1;
    return static_cast<std::size_t>(std::min<rlim_t>(jobs, allowed));
}

// The folder's absolute path with its links resolved, for the VRTs that name their inputs.
std::string real_path(const std::string& folder)
{
    char* const resolved = realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) {
        fail_setup("cannot find the absolute path of " + escape(folder), errno);
    }
    std::string path(resolved);
    std::free(resolved);
    return path;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The order the workers take the files in: dealt round-robin over their output folders (the
// first file of every folder, then the second of every folder, and so on), so that workers side
// by side write into different folders instead of queueing for one folder's lock in the kernel.
// Each outcome keeps its place in the list, so the messages and the report keep their order.
std::vector<std::size_t> dealt_order(const TaskList& tasks)
{
    std::unordered_map<std::string_view, std::size_t> taken; // per folder: the files dealt so far
    std::vector<std::pair<std::size_t, std::size_t>> keys;   // (turn, index in the list)
    keys.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const std::string_view relative = tasks.relative(i);
        const std::size_t slash = relative.rfind('/');
        const std::string_view folder =
            slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
        keys.emplace_back(taken[folder]++, i);
    }
    // In each turn the folders come in the order of their first file, as in the list.
    std::sort(keys.begin(), keys.end());
    std::vector<std::size_t> order;
    order.reserve(keys.size());
    for (const auto& key : keys) {
        order.push_back(key.second);
    }
    return order;
}

// The files made since the record was last appended to: the workers hand them in, and the main
// thread appends their lines every few hundred files, or every few seconds, so that a run
// killed on the way loses at most that much of its record.
class RecordJournal {
  public:
    RecordJournal(RecordLog* log, const std::vector<std::string>& files,
                  const std::vector<std::optional<RecordEntry>>& made)
        : log_(log), files_(files), made_(made), every_(lines_every())
    {
    }

    // From a worker, once file i is made and its entry set. Without memory for it, the file
    // waits for the record written at the run's end.
    void add(std::size_t i) noexcept
    {
        if (log_ == nullptr) {
            return;
        }
        bool due = false;
        {
            const std::lock_guard lock(mutex_);
            try {
                ended_.push_back(i);
            } catch (const std::bad_alloc&) {
                return;
            }
            due = ended_.size() >= every_;
        }
        if (due) {
            wake_main_thread();
        }
    }

    // From the main thread: appends what was handed in, when enough of it or enough time has
    // gone by. Without memory for it, what was handed in waits for the record written at the
    // run's end.
    void append() noexcept
    {
        try {
            append_lines();
        } catch (const std::bad_alloc&) {
        }
    }

  private:
    void append_lines()
    {
        if (log_ == nullptr) {
            return;
        }
        std::vector<std::size_t> taken;
        {
            const std::lock_guard lock(mutex_);
            if (ended_.empty() || (ended_.size() < every_ && Clock::now() - appended_ < interval)) {
                return;
            }
            taken.swap(ended_);
        }
        appended_ = Clock::now();
        std::vector<RecordLine> lines;
        lines.reserve(taken.size());
        for (const std::size_t i : taken) {
            lines.emplace_back(&files_[i], &*made_[i]);
        }
        log_->append(lines);
    }

    static constexpr auto interval = std::chrono::seconds(2);
    // Every 256 files; tests choose another cadence.
    static std::size_t lines_every() { return std::max<std::size_t>(seam::record_every, 1); }

    RecordLog* log_;
    const std::vector<std::string>& files_;
    const std::vector<std::optional<RecordEntry>>& made_;
    std::size_t every_;
    std::mutex mutex_;
    std::vector<std::size_t> ended_;
    Clock::time_point appended_ = Clock::now();
};

struct Counters {
    std::atomic<std::size_t> converted{0};
    std::atomic<std::size_t> skipped{0};
    std::atomic<std::size_t> failed{0};
    std::atomic<bool> ended{false};
};

// The failure lines of a run, shown as the files fail, in the order they end: the workers hand
// in the failed files, and the main thread, the only one that writes to standard error while
// the workers run, shows the first `shown_failures` and counts the rest. Handing in takes no
// memory, so a worker that fails for want of it can still say so.
class FailureLines {
  public:
    explicit FailureLines(std::size_t files) : ended_(files) {}

    // From a worker, once the file's outcome is complete.
    void add(std::size_t index)
    {
        const std::lock_guard lock(mutex_);
        if (count_ < ended_.size()) {
            ended_[count_++] = index;
        }
    }

    // Shows what came in since the last call, clearing the progress line first; true when a
    // line was written. A line without memory for its text is counted as not shown.
    bool show(const std::vector<Outcome>& outcomes, ProgressLine& progress)
    {
        std::size_t count = 0;
        {
            const std::lock_guard lock(mutex_);
            count = count_;
        }
        bool written = false;
        for (; taken_ < count; ++taken_) {
            const std::size_t index = ended_[taken_];
            if (shown_ == shown_failures) {
                ++unshown_;
                continue;
            }
            try {
                const std::string line = failure_line(outcomes[index]);
                if (!written) {
                    progress.clear();
                    written = true;
                }
                write_text(stderr, line);
                ++shown_;
            } catch (const std::bad_alloc&) {
                ++unshown_;
            }
        }
        if (written) {
            (void)std::fflush(stderr);
        }
        return written;
    }

    std::size_t unshown() const { return unshown_; }

  private:
    std::mutex mutex_;
    std::vector<std::size_t> ended_; // in the order the files ended
    std::size_t count_ = 0;          // under the mutex
    std::size_t taken_ = 0;          // the rest: main thread only
    std::size_t shown_ = 0;
    std::size_t unshown_ = 0;
};

// Runs the workers and waits for them, redrawing the progress line and showing the failures
// meanwhile. The workers' body and the main thread's wait share the counters and the dealt
// order, so both stay in this one function.
void run_workers(std::size_t jobs, const TaskList& tasks, const FileSettings& settings,
                 std::vector<Outcome>& outcomes, std::size_t first_file,
                 const SignalCatcher& signals, ProgressLine& progress, FailureLines& failures,
                 RecordJournal& journal, const std::vector<std::optional<RecordEntry>>& made)
{
    Counters counters;
    // Without memory for the dealt order, the files are taken in list order.
    std::vector<std::size_t> order;
    try {
        order = dealt_order(tasks);
    } catch (const std::bad_alloc&) {
    }
    // One helper per file side by side; this thread stays free to wait and redraw. Without
    // helpers, start_each converts every file here before it returns.
    Pool pool(static_cast<int>(std::min(jobs, tasks.size())) + 1);
    pool.start_each(
        tasks.size(), stop_signal,
        [&](int, std::size_t k) {
            const std::size_t i = order.empty() ? k : order[k];
            Outcome& outcome = outcomes[first_file + i];
            try {
                convert_task(tasks[i], settings, outcome);
            } catch (const std::bad_alloc&) {
                // No memory even for the file's task: it fails as a conversion without memory
                // does.
                outcome.state = State::Failed;
                outcome.out_of_memory = true;
            }
            switch (outcome.state) {
            case State::Converted:
                if (made[i]) {
                    journal.add(i);
                }
                counters.converted.fetch_add(1);
                break;
            case State::Skipped:
                counters.skipped.fetch_add(1);
                break;
            case State::Failed:
                counters.failed.fetch_add(1);
                failures.add(first_file + i);
                wake_main_thread();
                break;
            case State::NotReached:
            case State::Excluded:
                break;
            }
        },
        [&counters] {
            counters.ended.store(true);
            wake_main_thread();
        });

    const Clock::time_point start = Clock::now();
    Clock::time_point drawn = start;
    const auto so_far = [&counters] {
        Tally counts;
        counts.converted = counters.converted.load();
        counts.skipped = counters.skipped.load();
        counts.failed = counters.failed.load();
        return counts;
    };
    progress.draw(Tally{}, tasks.size(), 0);
    while (!counters.ended.load()) {
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(drawn + redraw_interval - Clock::now());
        signals.wait(static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
        const bool cleared = failures.show(outcomes, progress);
        journal.append();
        if (cleared || Clock::now() - drawn >= redraw_interval) {
            drawn = Clock::now();
            progress.draw(so_far(), tasks.size(), seconds_since(start));
        }
    }
    pool.wait();
    (void)failures.show(outcomes, progress);
}

// A plan gives the folders, the settings and the files (`options` become the plan's); nothing
// is walked.
Gathered gather_files(BatchOptions& options)
{
    Gathered gathered;
    std::optional<Plan> plan;
    if (options.from_plan) {
        gathered.from_plan = true;
        gathered.plan_bytes =
            read_file_lines(*options.from_plan, LineEnds::Newline, plan_first_line);
        plan = read_plan(gathered.plan_bytes, *options.from_plan);
        options = plan_run_options(*plan, options);
        if (options.count && !options.scaling.clip) {
            fail(std::string(program) + ": --count: the plan " + escape(*options.from_plan) +
                     " has no --clip, so there is nothing to count\n",
                 Stream::Err, 2);
        }
    }
    gathered.input_dir = trim_folder(options.input_dir);
    gathered.output_dir = trim_folder(options.output_dir);
    gathered.input_root = open_input_folder(gathered.input_dir);
    if (plan) {
        gathered.files = std::move(plan->files);
        gathered.unreadable = std::move(plan->unreadable);
    } else if (options.files_from) {
        gathered.files = parse_file_list(
            read_file_lines(*options.files_from, LineEnds::NewlineOrNul), *options.files_from);
    } else {
        Listing listing = list_folder(gathered.input_root.get(), gathered.input_dir,
                                      options.pattern.value_or(std::string(default_pattern)));
        gathered.files = std::move(listing.files);
        gathered.unreadable = std::move(listing.unreadable);
    }
    // The files left out: whatever names them, a file is the same file by device and inode.
    if (options.exclude_from) {
        gathered.excluded = exclude_files(gathered.input_root.get(), gathered.input_dir,
                                          *options.exclude_from, gathered.files);
    }
    return gathered;
}

// The shard as the record's name gives it.
std::optional<std::pair<std::size_t, std::size_t>> shard_of(const BatchOptions& options)
{
    if (!options.shard) {
        return std::nullopt;
    }
    return std::pair{options.shard->index, options.shard->count};
}

// Refuses the run when two inputs claim one output, or an output, the report, the plan or a
// record would replace an input; else returns OUTPUT_DIR opened, if it exists. By name over the
// whole list, so that every shard of a data set refuses what a single run refuses. On the file
// system a shard of a plan looks only at its own outputs, so that no task of an array touches
// every file, but whatever it writes is compared with every input of the plan.
UniqueFd refuse_collisions(const BatchOptions& options, const Gathered& gathered)
{
    std::vector<Collision> collisions =
        find_collisions(gathered.files, options.dump_header,
                        folder_overlap(gathered.input_dir, gathered.output_dir), options.vrt);
    UniqueFd existing(open(gathered.output_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const bool shard_of_plan = gathered.from_plan && options.shard;
    const std::vector<std::string> mine = shard_of_plan && !options.count
                                              ? take_shard(gathered.files, *options.shard)
                                              : std::vector<std::string>();
    Writes writes;
    if (options.count) {
        writes.records.push_back(counts_name(*options.count, options.shard.value_or(Shard{})));
    } else {
        writes = {.files = shard_of_plan ? &mine : &gathered.files,
                  .dump_header = options.dump_header,
                  .vrt = options.vrt,
                  .report = options.report_path,
                  .plan = options.plan,
                  .records = {},
                  .lists = {}};
        if (!options.plan) {
            writes.records.push_back(record_file_name(shard_of(options), options.vrt));
        }
        for (const std::optional<std::string>* list :
             {&options.files_from, &options.exclude_from, &options.from_plan}) {
            if (*list) {
                writes.lists.push_back(**list);
            }
        }
    }
    for (Collision& c :
         find_file_collisions(gathered.input_root.get(), existing.get(), gathered.files, writes)) {
        const bool known =
            std::any_of(collisions.begin(), collisions.end(), [&](const Collision& k) {
                return k.output == c.output && k.first == c.first && k.second == c.second;
            });
        if (!known) {
            collisions.push_back(std::move(c));
        }
    }
    if (!collisions.empty()) {
        fail(collision_text(collisions, gathered.input_dir, gathered.output_dir), Stream::Err, 2);
    }
    return existing;
}

// The range the files are converted with. With --clip one range for the whole data set: the
// percentiles of every file's samples together, over the whole list, so that the shards of a
// data set all map it alike; counted here, or, run from a plan, added up from every shard's
// counts.
struct ChosenRange {
    Scaling scaling;        // with --clip: the range it chose in its place
    std::string range_line; // what the summary and the report show of it
    bool no_spread = false; // no range: every file fails as one without spread
    bool out_of_memory = false;
    DatasetRange chosen;
};

ChosenRange choose_range(const BatchOptions& options, const Gathered& gathered, int existing,
                         const std::string& id, std::size_t jobs)
{
    ChosenRange result;
    result.scaling = options.scaling;
    if (!options.scaling.clip) {
        return result;
    }
    DatasetRange& chosen = result.chosen;
    chosen = gathered.from_plan ? merged_range(options, gathered.input_dir, gathered.output_dir,
                                               gathered.files, existing, id)
                                : dataset_range(gathered.input_root.get(), gathered.files,
                                                options.scaling, jobs, stop_signal);
    if (chosen.unsettled) {
        fail(std::string(program) +
                 ": the data set kept changing while its samples were counted: nothing "
                 "converted\n",
             Stream::Err, 1);
    }
    if (chosen.range && chosen.range->maximum > chosen.range->minimum) {
        result.scaling.range = chosen.range;
        result.scaling.clip.reset();
        result.range_line =
            std::string(program) + ": percentiles " + shown_percent(options.scaling.clip->low) +
            " to " + shown_percent(options.scaling.clip->high) + " of " +
            std::to_string(chosen.samples) + " samples: --range " +
            shown_value(chosen.range->minimum) + ":" + shown_value(chosen.range->maximum) +
            (options.scaling.db ? " --db" : "") + "\n";
    } else if (chosen.out_of_memory) {
        result.out_of_memory = true;
    } else {
        result.no_spread = stop_signal.load() == 0;
    }
    return result;
}

// Where the run's outputs go, ready before the first file: the report (written beside its path
// and renamed onto it at the end, so an old report stays whole until the new one is), OUTPUT_DIR
// and the output folders, and what earlier runs recorded, for -u. A dry run writes nothing (no
// report, no folder, no record) but refuses what the run refuses, with its messages, and finds
// the folders that would fail as the run finds them.
struct PreparedOutputs {
    std::optional<OutputFile> report_file;
    UniqueFd output_root;
    OutputTree tree;
    // The settings that change pixels, with --clip as the range it chose; a run of VRTs keeps
    // a record of its own beside that of the TIFFs.
    std::string pixel_settings;
    EarlierRecords records;
};

PreparedOutputs prepare_outputs(const BatchOptions& options, const std::string& output_dir,
                                const std::vector<std::string>& files, const Scaling& scaling)
{
    PreparedOutputs prepared;
    if (options.report_path && !options.dry_run) {
        prepared.report_file = open_output(*options.report_path);
        if (!prepared.report_file) {
            fail_setup("cannot write report " + escape(*options.report_path), errno);
        }
    } else if (options.report_path) {
        if (const int error = report_refusal(*options.report_path); error != 0) {
            fail_setup("cannot write report " + escape(*options.report_path), error);
        }
    }
    if (const int error = make_folders(output_dir, !options.dry_run); error != 0) {
        fail_setup("cannot create folder " + escape(output_dir), error);
    }
    prepared.output_root = UniqueFd(open(output_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!prepared.output_root && !options.dry_run) {
        fail_setup("cannot open folder " + escape(output_dir), errno);
    }
    if (prepared.output_root) {
        prepared.tree =
            make_output_tree(prepared.output_root.get(), output_dir, files, !options.dry_run);
    }
    prepared.pixel_settings =
        options.vrt ? "--vrt" : settings_text(options.enhance, scaling, options.layout);
    if (options.update && prepared.output_root) {
        prepared.records = read_records(prepared.output_root.get(), output_dir,
                                        prepared.pixel_settings, options.vrt);
    }
    return prepared;
}

// The outcomes in the report's order: the folders that could not be read first, then the files
// in list order, then the files left out; with shards, the first shard counts those, so that
// the shards' counts add up to the data set's.
std::vector<Outcome> list_outcomes(const BatchOptions& options, Gathered& gathered,
                                   const std::vector<std::string>& files)
{
    std::vector<Outcome> outcomes;
    outcomes.reserve(gathered.unreadable.size() + files.size());
    for (FolderFailure& folder : gathered.unreadable) {
        outcomes.push_back({std::move(folder.path), "", State::Failed, std::move(folder.message)});
    }
    const auto add = [&](const std::vector<std::string>& list, State state) {
        for (const std::string& file : list) {
            outcomes.push_back({join_path(gathered.input_dir, file),
                                join_path(gathered.output_dir, output_name(file, options.vrt)),
                                state, ""});
        }
    };
    add(files, State::NotReached);
    if (!options.shard || options.shard->index == 0) {
        add(gathered.excluded, State::Excluded);
    }
    return outcomes;
}

// This run's files (a shard's), and the whole list the counts of --clip place them in.
struct RunFiles {
    std::vector<std::string> files;
    std::vector<std::string> all; // with a shard: the whole list; else empty

    // Where file i of the run stands in the whole list that was counted.
    std::size_t counted_place(std::size_t i) const
    {
        const std::vector<std::string>& counted = all.empty() ? files : all;
        const auto at = std::lower_bound(counted.begin(), counted.end(), files[i]);
        return static_cast<std::size_t>(at - counted.begin());
    }
};

RunFiles run_files_of(const BatchOptions& options, std::vector<std::string> files)
{
    if (!options.shard) {
        return {.files = std::move(files), .all = {}};
    }
    std::vector<std::string> mine = take_shard(files, *options.shard);
    return {.files = std::move(mine), .all = std::move(files)};
}

// No range for the data set: every file gets the message a conversion without spread gives, or
// that of one without memory; but the files the counting could not read keep the message of
// their own damage (an empty file, one cut short).
void fail_without_range(const ChosenRange& range, const Gathered& gathered,
                        const RunFiles& run_files, std::size_t jobs, std::vector<Outcome>& outcomes,
                        std::size_t first_file)
{
    const std::vector<std::string>& files = run_files.files;
    for (std::size_t i = first_file; i < first_file + files.size(); ++i) {
        outcomes[i].state = State::Failed;
        if (range.out_of_memory) {
            outcomes[i].out_of_memory = true;
        } else {
            outcomes[i].message = "Error - data is all 0s!!\n";
        }
    }
    if (range.out_of_memory) {
        return;
    }
    std::vector<std::string> unread;
    std::vector<std::size_t> unread_at;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::size_t k = run_files.counted_place(i);
        if (k < range.chosen.counted.size() && !range.chosen.counted[k]) {
            unread.push_back(files[i]);
            unread_at.push_back(i);
        }
    }
    const std::vector<InfoRow> rows =
        describe_files(gathered.input_root.get(), gathered.input_dir, unread, jobs, stop_signal);
    for (std::size_t j = 0; j < rows.size(); ++j) {
        if (!rows[j].described && !rows[j].message.empty()) {
            outcomes[first_file + unread_at[j]].message = rows[j].message;
        }
    }
}

ProgressLine progress_of(const BatchOptions& options, const TaskList& tasks)
{
    const bool terminal = isatty(STDERR_FILENO) == 1;
    const bool shown = !tasks.empty() && (options.progress == Progress::On ||
                                          (options.progress == Progress::Auto && terminal));
    return ProgressLine(!shown     ? ProgressLine::Mode::Off
                        : terminal ? ProgressLine::Mode::Terminal
                                   : ProgressLine::Mode::Lines,
                        static_cast<double>(options.progress_every));
}

// What each file's conversion gets from the run. Files side by side take one thread each
// (`threads` 1); a lone file may spread its passes over the cores (0). With --vrt, the absolute
// paths the VRTs name their inputs from.
FileSettings file_settings(const BatchOptions& options, const Scaling& scaling,
                           const Gathered& gathered, const PreparedOutputs& outputs, int threads)
{
    return {
        .enhance = options.enhance,
        .dump_header = options.dump_header,
        .update = options.update,
        .threads = threads,
        .scaling = scaling,
        .layout = options.layout,
        .input_root = gathered.input_root.get(),
        .output_root = outputs.output_root.get(),
        .output_dir = gathered.output_dir,
        .made = &outputs.records.entries,
        .cancel = &abandon,
        .vrt = options.vrt,
        .input_real = options.vrt ? real_path(gathered.input_dir) : std::string(),
        .output_real = !options.vrt      ? std::string()
                       : options.dry_run ? gathered.output_dir
                                         : real_path(gathered.output_dir),
    };
}

// --dry-run: each file decided as the run decides it, nothing written.
int dry_run(const TaskList& tasks, const FileSettings& settings, std::vector<Outcome>& outcomes,
            std::size_t first_file, const std::string& range_line)
{
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        dry_run_task(tasks[i], settings, outcomes[first_file + i]);
    }
    return print_dry_run(outcomes, range_line);
}

// What is known before the first conversion comes first: the range, a change of settings, the
// folders that could not be read, the files that fail for want of a range; then the failures
// as they happen, and the summary last.
void announce(const std::string& range_line, const EarlierRecords& records,
              const std::vector<Outcome>& outcomes, FailureLines& failures, ProgressLine& progress)
{
    write_text(stderr, range_line);
    if (records.settings_changed) {
        write_text(stderr, std::string(program) +
                               ": settings changed since the last run: every file is converted\n");
    }
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].state == State::Failed) {
            failures.add(i);
        }
    }
    (void)failures.show(outcomes, progress);
}

// The conversions, with the record appended to as they go: first what an earlier record holds
// for these files, then the files as they are made.
void convert_files(std::size_t jobs, const TaskList& tasks, const FileSettings& settings,
                   const std::vector<std::string>& files, const PreparedOutputs& outputs,
                   const std::string& record_name, std::vector<Outcome>& outcomes,
                   std::size_t first_file, const SignalCatcher& signals, ProgressLine& progress,
                   FailureLines& failures, const std::vector<std::optional<RecordEntry>>& made)
{
    std::vector<RecordLine> first;
    for (const std::string& file : files) {
        if (const auto known = outputs.records.entries.find(file);
            known != outputs.records.entries.end() && known->second.tiff.changed) {
            first.emplace_back(&file, &known->second);
        }
    }
    RecordLog log(outputs.output_root.get(), settings.output_dir, record_name,
                  outputs.pixel_settings, std::move(first));
    RecordJournal journal(tasks.empty() ? nullptr : &log, files, made);
    try {
        run_workers(jobs, tasks, settings, outcomes, first_file, signals, progress, failures,
                    journal, made);
    } catch (const std::bad_alloc&) {
        // No memory to set the workers up: the files they did not reach fail as conversions
        // without memory do.
        for (std::size_t i = first_file; i < first_file + files.size(); ++i) {
            if (outcomes[i].state == State::NotReached && stop_signal.load() == 0) {
                outcomes[i].state = State::Failed;
                outcomes[i].out_of_memory = true;
                failures.add(i);
            }
        }
        (void)failures.show(outcomes, progress);
    }
    log.close();
}

// What the run writes at its end, and what it says of it. From here on memory that runs out
// costs the record or the report, never the summary: a line says what was not written, and the
// run ends with status 1.
struct Written {
    std::string errors;                // the lines of what could not be written
    bool unwritten = false;            // and no memory left to say what
    std::optional<std::string> report; // only a report that was written is named as the list
                                       // of every file

    void cannot_write(std::string_view what, const std::string& path, int error) noexcept
    {
        try {
            errors += std::string(program) + ": cannot write " + std::string(what) + " " +
                      escape(path) + ": " + std::strerror(error) + "\n";
        } catch (const std::bad_alloc&) {
            unwritten = true;
        }
    }
};

// The record of this run: the files now up to date, and those not reached that an earlier run
// made with these settings.
void write_run_record(const PreparedOutputs& outputs, const std::string& output_dir,
                      const std::string& record_name, const std::vector<std::string>& files,
                      const std::vector<std::optional<RecordEntry>>& made,
                      const std::vector<Outcome>& outcomes, std::size_t first_file,
                      Written& written) noexcept
{
    std::string name;
    bool done = false;
    int error = ENOMEM;
    try {
        std::vector<bool> not_reached(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            not_reached[i] = outcomes[first_file + i].state == State::NotReached;
        }
        const std::vector<RecordLine> entries =
            record_entries(files, made, outputs.records, not_reached);
        name = record_name;
        done = write_record(outputs.output_root.get(), output_dir, name, outputs.pixel_settings,
                            entries);
        error = errno;
    } catch (const std::bad_alloc&) {
    }
    if (!done) {
        try {
            const std::string folder = join_path(output_dir, record_folder);
            written.cannot_write("the record", name.empty() ? folder : join_path(folder, name),
                                 error);
        } catch (const std::bad_alloc&) {
            written.unwritten = true;
        }
    }
}

void write_run_report(OutputFile& report_file, const std::string& report_path,
                      const std::string& range_line, const std::vector<Outcome>& outcomes,
                      Written& written) noexcept
{
    bool done = false;
    int error = ENOMEM;
    try {
        done = write_report(report_file.fd(), range_line, outcomes) && commit_output(report_file);
        error = errno;
    } catch (const std::bad_alloc&) {
    }
    if (!done) {
        abandon_output(report_file);
        written.cannot_write("report", report_path, error);
        return;
    }
    try {
        written.report = report_path;
    } catch (const std::bad_alloc&) {
    }
}

// The end of a run: what could not be written, the count of the failures not shown, and the
// summary; a run stopped by a signal then dies of it.
int end_run(const Written& written, const FailureLines& failures,
            const std::vector<Outcome>& outcomes, ProgressLine& progress, Clock::time_point started,
            bool vrt)
{
    const int signal_number = stop_signal.load();
    progress.clear();
    write_text(stderr, written.errors);
    if (written.unwritten) {
        write_text(stderr, std::string_view(out_of_memory_unwritten));
    }
    try {
        write_text(stderr, unshown_line(failures.unshown(), written.report));
    } catch (const std::bad_alloc&) {
    }
    const Tally counts = tally(outcomes);
    write_summary_line(stderr, counts, seconds_since(started), signal_number,
                       vrt ? "described" : "converted");
    if (signal_number != 0) {
        die_of(signal_number);
    }
    return counts.failed > 0 || !written.errors.empty() || written.unwritten ? 1 : 0;
}

// The run, as its steps: gather the files, refuse collisions (then --info, --plan and --count
// part ways), choose the range, prepare the outputs, list the outcomes and the tasks, then the
// dry run or the conversions, and the record, the report and the summary.
int convert_batch(BatchOptions options, Clock::time_point started, RunSoFar& so_far)
{
    ignore_file_size_signal();
    const SignalCatcher signals;
    Gathered gathered = gather_files(options);
    const std::string& input_dir = gathered.input_dir;
    const std::string& output_dir = gathered.output_dir;
    const std::size_t jobs =
        jobs_within_descriptors(options.jobs != 0 ? options.jobs : usable_cores());
    if (options.info) {
        return info_table(gathered.input_root.get(), input_dir,
                          options.shard ? take_shard(gathered.files, *options.shard)
                                        : gathered.files,
                          gathered.unreadable, jobs, started, options.json);
    }
    const UniqueFd existing = refuse_collisions(options, gathered);
    // The run's records and counts, and a plan written among them, are never reached through a
    // link planted in OUTPUT_DIR.
    if (options.plan) {
        return write_plan(options, input_dir, output_dir, gathered.files, gathered.unreadable,
                          open_record_place(*options.plan));
    }
    refuse_record_links(existing.get(), output_dir,
                        options.count ? counts_name(*options.count, options.shard.value_or(Shard{}))
                                      : record_file_name(shard_of(options), options.vrt));
    const std::string id =
        gathered.from_plan ? run_id(gathered.plan_bytes, gathered.files) : std::string();
    if (options.count) {
        return count_step(options, id, gathered.files, gathered.input_root.get(), input_dir,
                          output_dir, jobs);
    }
    const ChosenRange range = choose_range(options, gathered, existing.get(), id, jobs);

    const RunFiles run_files = run_files_of(options, std::move(gathered.files));
    const std::vector<std::string>& files = run_files.files;
    if (!options.dry_run) {
        // From here on memory that runs out before the workers have their files fails them all.
        so_far = {.files = files.size() + gathered.unreadable.size(),
                  .excluded =
                      !options.shard || options.shard->index == 0 ? gathered.excluded.size() : 0,
                  .done = options.vrt ? "described" : "converted"};
    }

    PreparedOutputs outputs = prepare_outputs(options, output_dir, files, range.scaling);
    const std::size_t first_file = gathered.unreadable.size();
    std::vector<Outcome> outcomes = list_outcomes(options, gathered, files);
    std::vector<std::optional<RecordEntry>> made(files.size());
    TaskList tasks(files, output_dir, outputs.tree, made, outcomes, first_file);
    for (std::size_t i = 0; i < files.size() && !range.chosen.counted.empty(); ++i) {
        const std::size_t k = run_files.counted_place(i);
        tasks.set_counted(i, range.chosen.counted[k], range.chosen.changed[k]);
    }
    if (range.no_spread || range.out_of_memory) {
        fail_without_range(range, gathered, run_files, jobs, outcomes, first_file);
        tasks.clear();
    }
    ProgressLine progress = progress_of(options, tasks);
    const FileSettings settings = file_settings(options, range.scaling, gathered, outputs,
                                                std::min(jobs, tasks.size()) > 1 ? 1 : 0);
    if (options.dry_run) {
        return dry_run(tasks, settings, outcomes, first_file, range.range_line);
    }

    FailureLines failures(outcomes.size());
    announce(range.range_line, outputs.records, outcomes, failures, progress);
    const std::string record_name = record_file_name(shard_of(options), options.vrt);
    try {
        remove_stale_temporaries(
            outputs.output_root.get(), outputs.tree, files, options, record_name,
            {.root = gathered.input_root.get(),
             .files = run_files.all.empty() ? &run_files.files : &run_files.all,
             .excluded = &gathered.excluded});
    } catch (const std::bad_alloc&) {
        // Without memory to look, what killed runs left stays for the next run.
    }
    convert_files(jobs, tasks, settings, files, outputs, record_name, outcomes, first_file, signals,
                  progress, failures, made);
    so_far.files.reset(); // every file has its outcome

    Written written;
    if (!tasks.empty()) {
        write_run_record(outputs, output_dir, record_name, files, made, outcomes, first_file,
                         written);
    }
    if (outputs.report_file) {
        write_run_report(*outputs.report_file, *options.report_path, range.range_line, outcomes,
                         written);
    }
    return end_run(written, failures, outcomes, progress, started, options.vrt);
}

int answer(const std::string& text)
{
    write_text(stdout, text);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int run(int argc, char** argv)
{
    const Clock::time_point started = Clock::now();
    RunSoFar so_far;
    try {
        const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
        const Command command = parse_arguments(words);
        switch (command.action) {
        case Action::Help:
            return answer(help_text());
        case Action::Version:
            return answer(version_text());
        case Action::Convert:
            break;
        }
        return convert_batch(command.options, started, so_far);
    } catch (const Failure& failure) {
        return report(failure, Streams{});
    } catch (const std::bad_alloc&) {
        write_text(stderr, std::string_view(out_of_memory_line));
        if (so_far.files) {
            // The files of a conversion that could not start: each failed, and the run ends
            // with its summary as any other.
            Tally counts;
            counts.failed = *so_far.files;
            counts.excluded = so_far.excluded;
            write_summary_line(stderr, counts, seconds_since(started), stop_signal.load(),
                               so_far.done);
        }
        return 1;
    } catch (const std::exception& error) {
        // Nothing else is expected; the run still ends with a message and status 1.
        write_text(stderr, std::string(program) + ": " + error.what() + "\n");
        return 1;
    }
}

} // namespace kavro::batch
