// The passes of a batch that look at every file before (or instead of) converting: the
// data-set-wide percentiles of --clip, and the --info table.
#include "worker.hpp"

#include "kavro2tiff/convert.hpp"
#include "kavro2tiff/fail.hpp"
#include "kavro2tiff/input.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>

namespace kavro::batch {
namespace {

// Calls task(worker, i) for every i below n, spread over up to `jobs` threads; each thread keeps
// to its own worker number. New files are not started once `stop` is set.
void for_each_file(std::size_t jobs, std::size_t n, const std::atomic<int>& stop,
                   const std::function<void(std::size_t worker, std::size_t i)>& task)
{
    std::atomic<std::size_t> next{0};
    const auto work = [&](std::size_t worker) {
        for (std::size_t i = next.fetch_add(1); i < n && stop.load() == 0; i = next.fetch_add(1)) {
            task(worker, i);
        }
    };
    const std::size_t wanted = std::max<std::size_t>(1, std::min(jobs, n));
    std::vector<std::thread> threads;
    {
        const SignalBlock blocked;
        try {
            for (std::size_t w = 1; w < wanted; ++w) {
                threads.emplace_back(work, w);
            }
        } catch (const std::exception&) {
            // Fewer threads: the ones there are share the files.
        }
    }
    work(0);
    for (std::thread& t : threads) {
        t.join();
    }
}

const Streams silent{nullptr, nullptr};

// Opens one file for its samples; nothing where a conversion of it would fail before them.
struct OpenedFile {
    InputFile input;
    HeaderInfo header;
    SampleReader reader;
};

std::unique_ptr<OpenedFile> open_file(int root, const std::string& relative)
{
    try {
        auto file = std::make_unique<OpenedFile>();
        file->input = open_input_below(root, relative, relative);
        file->header = probe_header(file->input, silent, false);
        file->reader = open_samples(file->input, file->header, silent, false);
        return file;
    } catch (const Failure&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

DatasetRange dataset_range(int input_root, const std::vector<std::string>& inputs,
                           const Scaling& scaling, std::size_t jobs, const std::atomic<int>& stop)
{
    const std::size_t workers = std::max<std::size_t>(1, std::min(jobs, inputs.size()));
    std::vector<RankCounts> partial(workers);
    const auto pass = [&](bool fine) {
        for_each_file(jobs, inputs.size(), stop, [&](std::size_t worker, std::size_t i) {
            const std::unique_ptr<OpenedFile> file = open_file(input_root, inputs[i]);
            if (!file) {
                return;
            }
            RankCounts& counts = partial[worker];
            const ImageKind kind = file->header.kind;
            try {
                for_each_block(file->reader,
                               [&](const unsigned char* bytes, std::int64_t, std::size_t n) {
                                   fine ? count_fine(counts, kind, scaling.db, bytes, n)
                                        : count_coarse(counts, kind, scaling.db, bytes, n);
                               });
            } catch (const Failure&) {
                // The file shrank: its conversion will say so.
            }
        });
    };

    DatasetRange result;
    pass(false);
    for (std::size_t w = 1; w < workers; ++w) {
        merge_counts(partial[0], partial[w]);
        partial[w].coarse.assign(partial[w].coarse.size(), 0);
    }
    for (const std::uint64_t c : partial[0].coarse) {
        result.samples += c;
    }
    if (stop.load() != 0 || !choose_bins(partial[0], *scaling.clip)) {
        return result;
    }
    for (std::size_t w = 1; w < workers; ++w) {
        partial[w].bin_low = partial[0].bin_low;
        partial[w].bin_high = partial[0].bin_high;
    }
    pass(true);
    for (std::size_t w = 1; w < workers; ++w) {
        merge_counts(partial[0], partial[w]);
    }
    if (stop.load() == 0) {
        result.range = chosen_range(partial[0], scaling.db);
    }
    return result;
}

std::vector<InfoRow> describe_files(int input_root, const std::string& input_dir,
                                    const std::vector<std::string>& files, std::size_t jobs,
                                    const std::atomic<int>& stop)
{
    std::vector<InfoRow> rows(files.size());
    for_each_file(jobs, files.size(), stop, [&](std::size_t, std::size_t i) {
        InfoRow& row = rows[i];
        char* text = nullptr;
        std::size_t size = 0;
        std::FILE* err = open_memstream(&text, &size);
        RunOptions options;
        options.input_path = join_path(input_dir, files[i]);
        options.input_folder = input_root;
        options.input_relative = files[i];
        options.threads = 1;
        try {
            row.fields = describe_file(options, Streams{nullptr, err, true});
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
