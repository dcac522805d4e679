// The steps of a plan's runs besides the conversion: the plan written once (--plan), one
// counting pass over a shard's files (--count), and the range of --clip added up from every
// shard's counts.
#include "batch/plan_steps.hpp"
#include "base/fail.hpp"
#include "base/records.hpp"
#include "batch/batch.hpp"
#include "batch/folders.hpp"
#include "batch/lines.hpp"
#include "batch/plan_file.hpp"
#include "batch/record.hpp"
#include "batch/signals.hpp"
#include "batch/worker.hpp"
#include "convert/convert.hpp"
#include "output/safe_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace kavro::batch {
namespace {

// Every shard's counts of one pass of a plan's --clip, added up: with their files as the coarse
// pass counted them (`counted`, by place in the run's list), the files that changed meanwhile,
// and the fine passes' bins. A shard whose counts are missing, damaged or of another plan or
// list stops the run (status 2): a range from part of the data set would be another range.
struct MergedCounts {
    RankCounts counts;
    bool some = true; // fine: some sample took part
    std::vector<std::optional<InputStamp>> counted;
    std::vector<std::size_t> changed;
    std::uint64_t totals[3] = {0, 0, 0}; // of the coarse table and the two fine ones
};

// Adds the totals of the tables of `from` to `merged`; false when a sum leaves 64 bits, which
// no counting of real files makes (every count would then fit, as each is at most its total).
bool add_totals(MergedCounts& merged, const RankCounts& from)
{
    const std::vector<std::uint64_t>* tables[3] = {&from.coarse, &from.fine_low, &from.fine_high};
    for (std::size_t t = 0; t < 3; ++t) {
        for (const std::uint64_t c : *tables[t]) {
            if (__builtin_add_overflow(merged.totals[t], c, &merged.totals[t])) {
                return false;
            }
        }
    }
    return true;
}

// Each shard's counts read and checked in turn (there, present, of this plan and list, the files
// of the shard, the same bins, sums that fit) before they are added: one loop, since each check
// needs what the shards before it gave.
MergedCounts merge_shard_counts(int output_root, const std::string& output_dir,
                                const std::string& id, CountPass pass, std::size_t shards,
                                std::size_t files)
{
    const std::string step = pass == CountPass::Coarse ? "coarse" : "fine";
    MergedCounts merged;
    merged.counted.assign(files, std::nullopt);
    const UniqueFd folder(output_root < 0 ? -1
                                          : openat(output_root, std::string(record_folder).c_str(),
                                                   O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (std::size_t i = 0; i < shards; ++i) {
        const Shard shard{i, shards};
        const std::string name = counts_name(pass, shard);
        const std::string shown = join_path(join_path(output_dir, record_folder), name);
        const std::string again = ": run --count " + step + " --shard " + std::to_string(i) + "/" +
                                  std::to_string(shards) + " again\n";
        const UniqueFd fd(!folder ? -1
                                  : openat(folder.get(), name.c_str(),
                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
            fail(std::string(program) + ": the " + step + " counts of shard " + std::to_string(i) +
                     "/" + std::to_string(shards) + " are missing (" + escape(shown) + ")" + again,
                 Stream::Err, 2);
        }
        const std::optional<std::string> text = read_lines(fd.get(), shown);
        if (!text) {
            fail_setup("cannot read " + escape(shown), errno);
        }
        std::string why;
        std::optional<PartialCounts> counts = parse_counts(*text, id, pass, shard, why);
        // The coarse counts name each file of their shard once, and no other.
        if (counts && pass == CountPass::Coarse) {
            const std::size_t expected = files > i ? (files - i + shards - 1) / shards : 0;
            bool good = counts->stamps.size() == expected;
            for (std::size_t j = 0; good && j < expected; ++j) {
                good = counts->stamps[j].first == i + j * shards;
            }
            if (!good) {
                why = "not the files of the shard";
                counts.reset();
            }
        }
        if (counts && i > 0 && pass == CountPass::Fine &&
            (counts->some != merged.some || counts->counts.bin_low != merged.counts.bin_low ||
             counts->counts.bin_high != merged.counts.bin_high)) {
            why = "counted in other bins than the other shards";
            counts.reset();
        }
        if (counts && !add_totals(merged, counts->counts)) {
            why = "damaged (its counts are larger than any data set's)";
            counts.reset();
        }
        if (!counts) {
            fail(std::string(program) + ": " + escape(shown) + ": " + why + again, Stream::Err, 2);
        }
        if (i == 0) {
            merged.some = counts->some;
            merged.counts.bin_low = counts->counts.bin_low;
            merged.counts.bin_high = counts->counts.bin_high;
        }
        merge_counts(merged.counts, counts->counts);
        for (const auto& [k, stamp] : counts->stamps) {
            merged.counted[k] = stamp;
        }
        for (const std::size_t k : counts->changed) {
            if (k < files) {
                merged.changed.push_back(k);
            }
        }
    }
    return merged;
}

[[noreturn]] void fail_changed(const std::string& input_dir, const std::vector<std::string>& files,
                               const std::vector<std::size_t>& changed)
{
    std::string text;
    for (const std::size_t k : changed) {
        text += std::string(program) + ": " + escape(join_path(input_dir, files[k])) +
                " changed while the data set's samples were counted\n";
    }
    fail(text + std::string(program) +
             ": the counts are not of one data set: run the counting passes again, coarse "
             "first\n",
         Stream::Err, 1);
}

} // namespace

// --plan: the files and their settings written once, for the runs of the plan. The folders the
// walk could not read are named now, and again by every run, which fails them.
// A plan in a folder of records (`place`) is written from that folder's descriptor, never
// through a link.
int write_plan(const BatchOptions& options, const std::string& input_dir,
               const std::string& output_dir, const std::vector<std::string>& files,
               const std::vector<FolderFailure>& unreadable,
               const std::optional<RecordPlace>& place)
{
    const Plan plan{input_dir, output_dir, plan_settings(options), options, files, unreadable};
    const std::string text = plan_text(plan);
    if (place && !place->folder) {
        fail_setup("cannot write the plan " + escape(*options.plan), place->error);
    }
    std::optional<OutputFile> file =
        place ? open_output(OutputPlace{*options.plan, place->folder.get(), place->name})
              : open_output(*options.plan);
    if (!file) {
        fail_setup("cannot write the plan " + escape(*options.plan), errno);
    }
    if (!write_all(file->fd(), text.data(), text.size()) || !commit_output(*file)) {
        const int error = errno;
        abandon_output(*file);
        fail_setup("cannot write the plan " + escape(*options.plan), error);
    }
    for (const FolderFailure& folder : unreadable) {
        write_text(stderr, failure_line({folder.path, "", State::Failed, folder.message}));
    }
    write_text(stderr, std::string(program) + ": plan of " + std::to_string(files.size()) +
                           " files written to " + escape(*options.plan) + "\n");
    return 0;
}

// --count: one counting pass over the files of the shard, into its partial counts. The fine
// pass takes its bins from every shard's coarse counts, and each file is counted only when it
// is as the coarse pass found it. The two passes differ in where their counts start from, but
// share the shard's place numbers and the writing of the counts, hence one function.
int count_step(const BatchOptions& options, const std::string& id,
               const std::vector<std::string>& files, int input_root, const std::string& input_dir,
               const std::string& output_dir, std::size_t jobs)
{
    const Shard shard = options.shard.value_or(Shard{});
    const std::vector<std::string> mine = take_shard(files, shard);
    if (const int error = make_folders(output_dir); error != 0) {
        fail_setup("cannot create folder " + escape(output_dir), error);
    }
    const UniqueFd output_root(open(output_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!output_root) {
        fail_setup("cannot open folder " + escape(output_dir), errno);
    }
    PartialCounts partial;
    partial.pass = *options.count;
    partial.shard = shard;
    const auto place = [&](std::size_t j) { return shard.index + j * shard.count; };
    if (partial.pass == CountPass::Coarse) {
        ShardCounts counted =
            count_shard(input_root, mine, options.scaling, jobs, stop_signal, nullptr, {});
        partial.counts = std::move(counted.counts);
        for (std::size_t j = 0; j < mine.size(); ++j) {
            partial.stamps.emplace_back(place(j), counted.counted[j]);
            if (counted.changed[j]) {
                partial.changed.push_back(place(j));
            }
        }
    } else {
        MergedCounts coarse = merge_shard_counts(output_root.get(), output_dir, id,
                                                 CountPass::Coarse, shard.count, files.size());
        if (!coarse.changed.empty()) {
            fail_changed(input_dir, files, coarse.changed);
        }
        partial.some = choose_bins(coarse.counts, *options.scaling.clip);
        partial.counts.bin_low = coarse.counts.bin_low;
        partial.counts.bin_high = coarse.counts.bin_high;
        if (partial.some) {
            std::vector<std::optional<InputStamp>> seen;
            for (std::size_t j = 0; j < mine.size(); ++j) {
                seen.push_back(coarse.counted[place(j)]);
            }
            ShardCounts counted = count_shard(input_root, mine, options.scaling, jobs, stop_signal,
                                              &coarse.counts, std::move(seen));
            partial.counts.fine_low = std::move(counted.counts.fine_low);
            partial.counts.fine_high = std::move(counted.counts.fine_high);
            for (std::size_t j = 0; j < mine.size(); ++j) {
                if (counted.changed[j]) {
                    partial.changed.push_back(place(j));
                }
            }
        }
    }
    if (const int signal_number = stop_signal.load(); signal_number != 0) {
        write_text(stderr, std::string(program) + ": counting stopped: nothing written\n");
        die_of(signal_number);
    }
    const std::string name = counts_name(partial.pass, shard);
    const std::string shown = join_path(join_path(output_dir, record_folder), name);
    if (!write_record_file(output_root.get(), output_dir, name, counts_text(partial, id))) {
        fail(std::string(program) + ": cannot write the counts " + escape(shown) + ": " +
                 std::strerror(errno) + "\n",
             Stream::Err, 1);
    }
    if (!partial.changed.empty()) {
        fail_changed(input_dir, files, partial.changed);
    }
    write_text(stderr, std::string(program) + ": " +
                           (partial.pass == CountPass::Coarse ? "coarse" : "fine") + " counts of " +
                           std::to_string(mine.size()) + " files in " + escape(shown) + "\n");
    return 0;
}

// The range from every shard's counts: the sums of the counts a single run makes.
DatasetRange merged_range(const BatchOptions& options, const std::string& input_dir,
                          const std::string& output_dir, const std::vector<std::string>& list,
                          int existing, const std::string& id)
{
    const std::size_t shards = options.shard ? options.shard->count : 1;
    const std::size_t files = list.size();
    MergedCounts coarse =
        merge_shard_counts(existing, output_dir, id, CountPass::Coarse, shards, files);
    const MergedCounts fine =
        merge_shard_counts(existing, output_dir, id, CountPass::Fine, shards, files);
    std::vector<std::size_t> changed = coarse.changed;
    changed.insert(changed.end(), fine.changed.begin(), fine.changed.end());
    if (!changed.empty()) {
        fail_changed(input_dir, list, changed);
    }
    const bool some = choose_bins(coarse.counts, *options.scaling.clip);
    // The fine pass counts exactly the samples of the two chosen coarse bins.
    if (some != fine.some ||
        (some && (fine.counts.bin_low != coarse.counts.bin_low ||
                  fine.counts.bin_high != coarse.counts.bin_high ||
                  fine.totals[1] != coarse.counts.coarse[coarse.counts.bin_low] ||
                  fine.totals[2] != coarse.counts.coarse[coarse.counts.bin_high]))) {
        fail(std::string(program) +
                 ": the fine counts were not made from these coarse counts: run --count "
                 "fine again\n",
             Stream::Err, 2);
    }
    DatasetRange chosen;
    for (const std::uint64_t c : coarse.counts.coarse) {
        chosen.samples += c;
    }
    chosen.counted = std::move(coarse.counted);
    chosen.changed.assign(files, false);
    if (some) {
        merge_fine(coarse.counts, fine.counts);
        chosen.range = chosen_range(coarse.counts, options.scaling.db);
    }
    return chosen;
}

} // namespace kavro::batch
