// The conversion driver: reads the switches, then runs the stages in their fixed order, from
// the KAVRO file to the finished TIFF. The samples are read in passes: the first finds the
// extremes (and what contrast enhancement needs), the last makes the grey levels block by block
// and hands them to the TIFF writer. A failing stage throws its Failure record up to run(),
// which prints it and returns the status; the RAII owners release the rest.
#include "kavro2tiff/cli.hpp"
#include "kavro2tiff/convert.hpp"
#include "kavro2tiff/fail.hpp"
#include "kavro2tiff/input.hpp"
#include "kavro2tiff/output.hpp"
#include "kavro2tiff/safe_output.hpp"
#include "pool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <thread>
#include <utility>

#ifndef KAVRO_VERSION
#define KAVRO_VERSION "unknown"
#endif

namespace kavro {
namespace {

constexpr std::string_view usage_text =
    "\n\nUsage: kavro2tiff -i <KAVRO File> -o <TIFF File> [-e] [-h] [-v]"
    "\n  Options: [-e] = Auto-contrast enhance [Def: none]"
    "\n           [-h] = Dump Valcrin (ASCII) header [Def: none]"
    "\n           [-v] = Verbose mode [Def: Quiet]\n\n";
constexpr std::string_view started_text = "\n\nKAVRO to TIFF conversion: started!\n\n";
constexpr std::string_view determining_text = "Determining input image/hdr information...\n";
constexpr std::string_view completed_text = "\n\nKAVRO to TIFF conversion: completed!\n\n";

// Replacing an output must never destroy the input: `-o`, or the header copy's path, naming the
// input file itself, through a link or a hard link, is refused before anything is written.
// A batch replaces links at its outputs instead of following them, so there only the name
// itself is looked at.
void refuse_self_overwrite(const InputFile& input, const RunOptions& options,
                           const std::string& header_path)
{
    struct stat in {};
    if (fstat(input.fd.get(), &in) != 0) {
        return;
    }
    const auto is_input = [&](const std::string& path, const std::string& name) {
        struct stat out {};
        const int found =
            options.output_folder >= 0
                ? fstatat(options.output_folder, name.c_str(), &out, AT_SYMLINK_NOFOLLOW)
                : stat(path.c_str(), &out);
        return found == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
    };
    if (options.output_path && is_input(*options.output_path, options.output_name)) {
        fail("Error: output file [" + *options.output_path + "] is the input file [" +
             input.path + "]!\n");
    }
    if (options.dump_header && is_input(header_path, options.header_name)) {
        fail("Error: header file [" + header_path + "] is the input file [" + input.path +
             "]!\n");
    }
}

InputFile open_run_input(const RunOptions& options)
{
    if (options.input_folder >= 0) {
        return open_input_below(options.input_folder, options.input_relative,
                                options.input_path.value_or(""));
    }
    return open_input(options.input_path);
}

// One thread per large block run, up to a few: the passes are bound by memory bandwidth, which a
// handful of cores saturates. Small images, and runs that ask for one thread, stay on this one.
int pass_threads(const RunOptions& options, const SampleReader& reader, std::int64_t block_count)
{
    if (reader.mapping() == nullptr) {
        return 1; // the reads share one buffer
    }
    if (options.threads > 0) {
        return static_cast<int>(std::min<std::int64_t>(options.threads, block_count));
    }
    constexpr std::int64_t blocks_per_thread = 16;
    const auto cores = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    return static_cast<int>(std::clamp<std::int64_t>(block_count / blocks_per_thread, 1,
                                                     std::min<std::int64_t>(cores, 8)));
}

// Every pass but the last: each worker of the pool takes one contiguous run of blocks.
SampleBlocks pool_blocks(Pool& pool, SampleReader& reader, std::int64_t block_count)
{
    SampleBlocks blocks;
    blocks.workers = pool.size();
    blocks.pass = [&pool, &reader, block_count](const BlockVisitor& visit) {
        const int workers = pool.size();
        if (workers == 1) {
            for_each_block(reader, [&](const unsigned char* bytes, std::int64_t, std::size_t n) {
                visit(0, bytes, n);
            });
            return;
        }
        pool.run([&](int w) {
            for_each_block(
                reader,
                [&](const unsigned char* bytes, std::int64_t, std::size_t n) { visit(w, bytes, n); },
                block_count * w / workers, block_count * (w + 1) / workers);
        });
    };
    return blocks;
}

} // namespace

RunOptions read_options(int& argc, char** argv)
{
    if (argc < 2) {
        fail(std::string(usage_text));
    }
    RunOptions options;
    // Order matters: each call removes what it consumed, so a path that looks like a switch
    // ("-i -v") is taken by the earlier call.
    options.input_path = read_switch(argc, argv, "-i", 1);
    options.output_path = read_switch(argc, argv, "-o", 1);
    options.dump_header = read_switch(argc, argv, "-h", 0).has_value();
    options.enhance = read_switch(argc, argv, "-e", 0).has_value();
    options.verbose = read_switch(argc, argv, "-v", 0).has_value();
    const std::optional<std::string> range = read_switch(argc, argv, "--range", 1);
    const std::optional<std::string> clip = read_switch(argc, argv, "--clip", 1);
    options.scaling.db = read_switch(argc, argv, "--db", 0).has_value();
    options.info = read_switch(argc, argv, "--info", 0).has_value();
    // Malformed values stop the run before any file is opened, like a missing argument.
    if (range) {
        options.scaling.range = parse_range(*range);
        if (!options.scaling.range) {
            fail("Error: --range wants MIN:MAX, two finite decimal numbers with MIN < MAX, not [" +
                     *range + "]!\n",
                 Stream::Err, 2);
        }
    }
    if (clip) {
        options.scaling.clip = parse_clip(*clip);
        if (!options.scaling.clip) {
            fail("Error: --clip wants LOW:HIGH, two percentages with 0 <= LOW < HIGH <= 100, "
                 "not [" +
                     *clip + "]!\n",
                 Stream::Err, 2);
        }
    }
    if (range && clip) {
        fail("Error: --range and --clip cannot be used together!\n", Stream::Err, 2);
    }
    return options;
}

std::vector<InfoField> describe_file(const RunOptions& options, const Streams& streams)
{
    const Streams quiet{nullptr, streams.err, streams.capture_tiff_diagnostics};
    InputFile input = open_run_input(options);
    const HeaderInfo info = probe_header(input, quiet, false);
    SampleReader reader = open_samples(input, info, quiet, false);
    const std::int64_t block_count =
        (reader.count + static_cast<std::int64_t>(reader.block_samples) - 1) /
        static_cast<std::int64_t>(reader.block_samples);
    Pool pool(pass_threads(options, reader, block_count));
    const SampleStatistics stats = sample_statistics(info.kind, pool_blocks(pool, reader, block_count));

    const char* kind = info.kind == ImageKind::TargetChip        ? "target chip"
                       : info.kind == ImageKind::FullsceneTarget ? "fullscene target"
                                                                 : "fullscene clutter";
    const auto number = [](double v) {
        char text[40];
        (void)std::snprintf(text, sizeof text, "%.9g", v);
        return std::string(text);
    };
    const bool some = stats.taking_part > 0;
    return {
        {"ValcrinHeaderLength", std::to_string(info.header_length)},
        {"native_header_length", std::to_string(info.native_header_length)},
        {"NumberOfColumns", std::to_string(info.columns)},
        {"NumberOfRows", std::to_string(info.rows)},
        {"RadarMode", std::to_string(info.radar_mode)},
        {"kind", kind},
        {"data_offset", std::to_string(reader.offset)},
        {"samples", std::to_string(reader.count)},
        {"file_size", input.size ? std::to_string(*input.size) : "unknown"},
        {"minimum", some ? number(stats.minimum) : "none"},
        {"maximum", some ? number(stats.maximum) : "none"},
        {"mean", some ? number(stats.mean) : "none"},
        {"non_finite", std::to_string(stats.non_finite)},
    };
}

void convert(const RunOptions& options, const Streams& streams)
{
    if (options.info) {
        std::string text;
        for (const InfoField& field : describe_file(options, streams)) {
            text += field.name + ": " + field.value + "\n";
        }
        write_text(streams.out, text);
        return;
    }
    const bool verbose = options.verbose;
    std::string header_file_name;
    if (options.dump_header) {
        if (options.header_path) {
            header_file_name = *options.header_path;
        } else if (options.input_path) {
            header_file_name = *options.input_path + ".hdr";
        }
    }
    say(streams, verbose, started_text);

    InputFile input = open_run_input(options);
    say(streams, verbose, determining_text);
    const HeaderInfo header_info = probe_header(input, streams, verbose);
    refuse_self_overwrite(input, options, header_file_name);
    if (options.dump_header) {
        write_header_dump(input, header_info,
                          OutputPlace{header_file_name, options.output_folder, options.header_name},
                          streams, verbose);
    }

    SampleReader reader = open_samples(input, header_info, streams, verbose);
    const std::int64_t block_count =
        (reader.count + static_cast<std::int64_t>(reader.block_samples) - 1) /
        static_cast<std::int64_t>(reader.block_samples);
    // As many workers as the system lets the pool start, down to this thread alone.
    Pool pool(pass_threads(options, reader, block_count));
    const int workers = pool.size();

    const SampleBlocks blocks = pool_blocks(pool, reader, block_count);
    const LevelMap map = plan_levels(header_info.kind, options.enhance, blocks, reader.count,
                                     streams, verbose, options.scaling);

    // The last pass: the levels, in file order, into the TIFF.
    std::optional<OutputPlace> output;
    if (options.output_path) {
        output = OutputPlace{*options.output_path, options.output_folder, options.output_name};
    }
    TiffWriter writer = open_tiff(output, header_info, streams, verbose);
    // One block, or a run that was asked to keep to one thread (conversions side by side): the
    // levels are written as they are made.
    if (block_count == 1 || options.threads == 1) {
        for_each_block(reader, [&](const unsigned char* bytes, std::int64_t, std::size_t n) {
            make_levels(header_info.kind, map, bytes, n, reader.levels.get());
            append_levels(writer, std::span<const std::uint8_t>(reader.levels.get(), n));
        });
    } else {
        // Rounds of one block per worker, made side by side into one buffer and written, as a
        // whole, while the next round is made.
        const std::size_t block = reader.block_samples;
        BackgroundAppender appender(writer, block * static_cast<std::size_t>(workers));
        for (std::int64_t round = 0; round < block_count; round += workers) {
            std::uint8_t* levels = appender.buffer();
            const std::int64_t end = std::min(round + workers, block_count);
            std::size_t made = 0;
            const auto make = [&](int w) {
                const std::int64_t b = round + w;
                if (b >= end) {
                    return;
                }
                for_each_block(
                    reader,
                    [&](const unsigned char* bytes, std::int64_t first, std::size_t n) {
                        make_levels(header_info.kind, map, bytes, n,
                                    levels + (first - round * static_cast<std::int64_t>(block)));
                    },
                    b, b + 1);
            };
            if (workers == 1) {
                make(0);
            } else {
                pool.run(make);
            }
            made = static_cast<std::size_t>(std::min(end * static_cast<std::int64_t>(block),
                                                     reader.count) -
                                            round * static_cast<std::int64_t>(block));
            appender.submit(made);
        }
        appender.finish();
    }
    finish_tiff(writer);
    say(streams, verbose, completed_text);
}

int run(int argc, char** argv)
{
    const Streams streams;
    try {
        // A lone --help or --version answers; with any other word they are ordinary words.
        if (argc == 2 && std::string_view(argv[1]) == "--help") {
            write_text(streams.out, usage_text);
            return 0;
        }
        if (argc == 2 && std::string_view(argv[1]) == "--version") {
            write_text(streams.out, "kavro2tiff " KAVRO_VERSION "\n");
            return 0;
        }
        convert(read_options(argc, argv), streams);
        return 0;
    } catch (const Failure& failure) {
        return report(failure, streams);
    } catch (const std::bad_alloc&) {
        write_text(streams.err, out_of_memory_text);
        return 1;
    } catch (const std::exception& error) {
        // Nothing else is expected here; it still ends the run as a failure, after the owners
        // on the way up have removed what the run had begun to write.
        return report(Failure{"Error: " + std::string(error.what()) + "!\n"}, streams);
    }
}

} // namespace kavro
