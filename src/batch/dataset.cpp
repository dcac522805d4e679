// The passes of a batch that look at every file before (or instead of) converting: the
// data-set-wide percentiles of --clip, and the --info table.
#include "batch/worker.hpp"

#include "base/fail.hpp"
#include "batch/testing.hpp"
#include "convert/convert.hpp"
#include "input/input.hpp"
#include "pipeline/batch_file.hpp"
#include "pipeline/pool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace kavro::batch {
namespace {

// One worker per file side by side, up to `jobs`.
int file_workers(std::size_t jobs, std::size_t n)
{
    return static_cast<int>(std::max<std::size_t>(1, std::min(jobs, n)));
}

const Streams silent{nullptr, nullptr};

struct OpenedFile {
    InputFile input;
    HeaderInfo header;
    SampleReader reader;
};

// Opens one file for its samples; nothing where a conversion of it would fail before them.
// Files counted side by side read their samples rather than map them, as a batch's
// conversions side by side do. Memory that runs out is std::bad_alloc: the file would have
// counted.
std::unique_ptr<OpenedFile> open_file(int root, const std::string& relative, SampleAccess access)
{
    try {
        auto file = std::make_unique<OpenedFile>();
        file->input = open_input_below(root, relative, relative);
        file->header = probe_header(file->input, silent, false);
        file->reader = open_samples(file->input, file->header, silent, false, 0, access);
        return file;
    } catch (const Failure&) {
        return nullptr;
    }
}

// Runs `count` (the counting of a data set or shard) with `jobs` workers, and with one alone
// when memory runs out for so many: each worker keeps tables of its own. Memory that runs out
// even then is std::bad_alloc.
template <typename Count> auto with_fewer_workers_if_needed(std::size_t jobs, const Count& count)
{
    if (jobs > 1) {
        try {
            return count(jobs);
        } catch (const std::bad_alloc&) {
        }
    }
    return count(1);
}

// One counting pass over `inputs` in the pool's workers, each worker into its own counts: the
// coarse pass, which notes each file as it opened it in `counted`, or the fine one (within the
// bins of `partial`), which finds each file as `counted` says. A file that differs, or changes
// while it is counted, is marked in `moved`; files marked in `skip` are left out.
void count_pass(Pool& pool, int input_root, const std::vector<std::string>& inputs,
                const Scaling& scaling, bool fine, std::vector<RankCounts>& partial,
                std::vector<std::optional<InputStamp>>& counted, const std::vector<bool>& skip,
                std::vector<char>& moved, const std::atomic<int>& stop)
{
    // A file whose counting runs out of memory ends the pass as std::bad_alloc, once every
    // worker is done.
    pool.for_each(inputs.size(), stop, [&](int worker, std::size_t i) {
        if (skip[i]) {
            return;
        }
        const std::unique_ptr<OpenedFile> file = open_file(
            input_root, inputs[i], pool.size() > 1 ? SampleAccess::Read : SampleAccess::Automatic);
        if (!file) {
            return;
        }
        const auto stamp_now = [&]() -> std::optional<InputStamp> {
            struct stat status {};
            if (fstat(file->input.fd.get(), &status) != 0) {
                return std::nullopt;
            }
            return input_stamp(status);
        };
        const std::optional<InputStamp> opened = stamp_now();
        if (!fine) {
            counted[i] = opened;
        } else if (opened != counted[i]) {
            moved[i] = 1;
            return;
        }
        RankCounts& counts = partial[static_cast<std::size_t>(worker)];
        const ImageKind kind = file->header.kind;
        try {
            for_each_block(file->reader,
                           [&](const unsigned char* bytes, std::int64_t, std::size_t n) {
                               fine ? count_fine(counts, kind, scaling.db, bytes, n, kernels())
                                    : count_coarse(counts, kind, scaling.db, bytes, n);
                           });
        } catch (const Failure&) {
            // The file shrank: its conversion will say so.
        }
        if (stamp_now() != opened) {
            moved[i] = 1;
        }
    });
    if (seam::counting_hook != nullptr) {
        seam::counting_hook(fine);
    }
}

} // namespace

namespace {

// The two passes of --clip over every file, tried again without the files that changed (a few
// times at most). One function, long as it is: each attempt's coarse pass, its choice of bins,
// its fine pass and its check for files that moved share the one pool and the workers' partial
// counts, which a split would only hand back and forth.
DatasetRange count_dataset(int input_root, const std::vector<std::string>& inputs,
                           const Scaling& scaling, std::size_t jobs, const std::atomic<int>& stop)
{
    Pool pool(file_workers(jobs, inputs.size()));
    const auto workers = static_cast<std::size_t>(pool.size());
    DatasetRange result;
    result.counted.assign(inputs.size(), std::nullopt);
    result.changed.assign(inputs.size(), false);
    std::vector<char> moved(inputs.size(), 0); // changed in this attempt (one byte per file)

    // Each file as it is opened, counted, and looked at again after its counting; a file that
    // differs from what the first pass saw is marked.
    std::vector<RankCounts> partial;
    const auto pass = [&](bool fine) {
        count_pass(pool, input_root, inputs, scaling, fine, partial, result.counted, result.changed,
                   moved, stop);
    };

    constexpr int attempts = 4;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        partial.assign(workers, RankCounts{});
        std::fill(moved.begin(), moved.end(), 0);
        result.samples = 0;
        result.range.reset();
        pass(false);
        for (std::size_t w = 1; w < workers; ++w) {
            merge_counts(partial[0], partial[w]);
            partial[w].coarse.assign(partial[w].coarse.size(), 0);
        }
        for (const std::uint64_t c : partial[0].coarse) {
            result.samples += c;
        }
        if (stop.load() != 0) {
            return result;
        }
        const bool some = choose_bins(partial[0], *scaling.clip);
        if (some) {
            for (std::size_t w = 1; w < workers; ++w) {
                partial[w].bin_low = partial[0].bin_low;
                partial[w].bin_high = partial[0].bin_high;
            }
            pass(true);
            for (std::size_t w = 1; w < workers; ++w) {
                merge_counts(partial[0], partial[w]);
            }
            if (stop.load() != 0) {
                return result;
            }
        }
        bool settled = true;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (moved[i] != 0) {
                result.changed[i] = true; // left out of the next attempt
                settled = false;
            }
        }
        if (settled) {
            if (some) {
                result.range = chosen_range(partial[0], scaling.db);
            }
            return result;
        }
    }
    result.unsettled = true;
    return result;
}

ShardCounts count_shard_files(int input_root, const std::vector<std::string>& inputs,
                              const Scaling& scaling, std::size_t jobs,
                              const std::atomic<int>& stop, const RankCounts* bins,
                              std::vector<std::optional<InputStamp>> counted)
{
    Pool pool(file_workers(jobs, inputs.size()));
    const auto workers = static_cast<std::size_t>(pool.size());
    std::vector<RankCounts> partial(workers);
    if (bins != nullptr) {
        for (RankCounts& counts : partial) {
            counts.bin_low = bins->bin_low;
            counts.bin_high = bins->bin_high;
        }
    }
    ShardCounts result;
    result.counted = std::move(counted);
    result.counted.resize(inputs.size());
    std::vector<char> moved(inputs.size(), 0);
    count_pass(pool, input_root, inputs, scaling, bins != nullptr, partial, result.counted,
               std::vector<bool>(inputs.size(), false), moved, stop);
    for (std::size_t w = 1; w < workers; ++w) {
        merge_counts(partial[0], partial[w]);
    }
    result.counts = std::move(partial[0]);
    result.changed.assign(moved.begin(), moved.end());
    return result;
}

} // namespace

DatasetRange dataset_range(int input_root, const std::vector<std::string>& inputs,
                           const Scaling& scaling, std::size_t jobs, const std::atomic<int>& stop)
{
    try {
        return with_fewer_workers_if_needed(jobs, [&](std::size_t workers) {
            return count_dataset(input_root, inputs, scaling, workers, stop);
        });
    } catch (const std::bad_alloc&) {
        DatasetRange result;
        result.out_of_memory = true;
        return result;
    }
}

ShardCounts count_shard(int input_root, const std::vector<std::string>& inputs,
                        const Scaling& scaling, std::size_t jobs, const std::atomic<int>& stop,
                        const RankCounts* bins, std::vector<std::optional<InputStamp>> counted)
{
    return with_fewer_workers_if_needed(jobs, [&](std::size_t workers) {
        return count_shard_files(input_root, inputs, scaling, workers, stop, bins, counted);
    });
}

std::vector<InfoRow> describe_files(int input_root, const std::string& input_dir,
                                    const std::vector<std::string>& files, std::size_t jobs,
                                    const std::atomic<int>& stop)
{
    std::vector<InfoRow> rows(files.size());
    Pool pool(file_workers(jobs, files.size()));
    pool.for_each(files.size(), stop, [&](int, std::size_t i) {
        InfoRow& row = rows[i];
        char* text = nullptr;
        std::size_t size = 0;
        std::FILE* err = open_memstream(&text, &size);
        RunOptions options;
        options.input_path = join_path(input_dir, files[i]);
        BatchFile file;
        file.input_folder = input_root;
        file.input_relative = files[i];
        file.threads = 1;
        try {
            row.fields = info_fields(options, file, Streams{nullptr, err, true});
            row.described = true;
        } catch (const Failure& failure) {
            row.message = failure.text;
        } catch (const std::bad_alloc&) {
            row.message = std::string(out_of_memory_text);
        }
        if (err != nullptr) {
            (void)std::fclose(err);
            if (!row.described && text != nullptr) {
                row.message = std::string(text, size) + row.message;
            }
            std::free(text);
        }
    });
    return rows;
}

} // namespace kavro::batch
