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
#include <array>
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
// What --help prints: every switch. The usage text above stays as it is; scripts know it.
constexpr std::string_view help_text =
    "Usage: kavro2tiff -i <KAVRO File> -o <TIFF File> [-e] [-h] [-v]\n"
    "                  [--range MIN:MAX | --clip LOW:HIGH] [--db]\n"
    "       kavro2tiff --info -i <KAVRO File>\n"
    "       kavro2tiff --help | --version\n"
    "\n"
    "Converts one KAVRO radar image file into an 8-bit greyscale TIFF.\n"
    "\n"
    "  -i FILE          the KAVRO file to read\n"
    "  -o FILE          the TIFF file to create; an existing one is replaced once the new one\n"
    "                   is complete\n"
    "  -e               auto-contrast enhance\n"
    "  -h               dump the Valcrin (ASCII) header into the input's name + .hdr\n"
    "  -v               verbose: report each step on standard output\n"
    "  --range MIN:MAX  map MIN to grey level 0 and MAX to 255\n"
    "  --clip LOW:HIGH  map the LOW-th to the HIGH-th percentile of the samples\n"
    "  --db             map 20 log10 of each positive sample\n"
    "  --info           print the header values and sample statistics; convert nothing\n"
    "  --help           this text (as the only argument)\n"
    "  --version        the version (as the only argument)\n"
    "\n"
    "The word after -i or -o is the file name, even if it looks like a switch. --range and\n"
    "--clip also take their value after an equals sign (--range=0:1000). A switch given twice\n"
    "must have the same value both times, and a word that starts with -- must be one of the\n"
    "switches above; other words are ignored.\n"
    "\n"
    "Exit status: 0 done, 1 failure (or the usage text shown), 2 usage error.\n";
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

// One switch of the command line: how it is read, and what its first occurrence gave.
struct SwitchRead {
    SwitchRead(std::string_view switch_text, int arguments, bool joins = false)
        : name(switch_text), argument_count(arguments), value_may_join(joins)
    {
    }

    std::string_view name;
    int argument_count;  // 0 or 1
    bool value_may_join; // "--range=0:1" stands for "--range 0:1"
    std::optional<std::string> value;

    std::optional<std::string> read(int& argc, char** argv) const
    {
        return value_may_join ? read_long_switch(argc, argv, name)
                              : read_switch(argc, argv, name, argument_count);
    }
};

} // namespace

RunOptions read_options(int& argc, char** argv)
{
    if (argc < 2) {
        fail(std::string(usage_text));
    }
    SwitchRead input{"-i", 1};
    SwitchRead output{"-o", 1};
    SwitchRead dump_header{"-h", 0};
    SwitchRead enhance{"-e", 0};
    SwitchRead verbose{"-v", 0};
    SwitchRead range_switch{"--range", 1, true};
    SwitchRead clip_switch{"--clip", 1, true};
    SwitchRead db{"--db", 0};
    SwitchRead info{"--info", 0};
    // Order matters: each call removes what it consumed, so a path that looks like a switch
    // ("-i -v") is taken by the earlier call. A switch given again is looked for once the first
    // occurrences of its group are taken, so that the words consumed as arguments are the same
    // as without the repetition; the paths come first, as their words may be anything. A
    // repetition with another value is refused rather than dropped.
    const std::array<std::vector<SwitchRead*>, 2> groups{{
        {&input, &output},
        {&dump_header, &enhance, &verbose, &range_switch, &clip_switch, &db, &info},
    }};
    for (const std::vector<SwitchRead*>& group : groups) {
        for (SwitchRead* s : group) {
            s->value = s->read(argc, argv);
        }
        for (const SwitchRead* s : group) {
            if (!s->value) {
                continue; // absent: no occurrence is left either
            }
            while (const std::optional<std::string> again = s->read(argc, argv)) {
                if (*again != *s->value) {
                    fail("Error: " + std::string(s->name) +
                             " given twice with different values [" + *s->value + "] and [" +
                             *again + "]!\n",
                         Stream::Err, 2);
                }
            }
        }
    }
    // Stray words stay ignored, as scripts may pass them; a long switch of another program or
    // a misspelt one is refused, since the run would go on without what it asks for.
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i] != nullptr ? argv[i] : "";
        if (word == "--help" || word == "--version") {
            fail("Error: " + std::string(word) + " must be the only argument!\n", Stream::Err, 2);
        }
        if (word.starts_with("--")) {
            fail("Error: unknown switch [" + std::string(word) + "]!\n", Stream::Err, 2);
        }
    }

    RunOptions options;
    options.input_path = input.value;
    options.output_path = output.value;
    options.dump_header = dump_header.value.has_value();
    options.enhance = enhance.value.has_value();
    options.verbose = verbose.value.has_value();
    const std::optional<std::string>& range = range_switch.value;
    const std::optional<std::string>& clip = clip_switch.value;
    options.scaling.db = db.value.has_value();
    options.info = info.value.has_value();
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
    reader.cancel = options.cancel;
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
                          OutputPlace{header_file_name, options.output_folder, options.header_name,
                                      options.output_modified},
                          streams, verbose);
    }

    SampleReader reader = open_samples(input, header_info, streams, verbose);
    reader.cancel = options.cancel;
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
        output = OutputPlace{*options.output_path, options.output_folder, options.output_name,
                             options.output_modified};
    }
    TiffWriter writer = open_tiff(output, header_info, streams, verbose);
    // Rounds of one block per worker, made side by side into one buffer and written, as a whole,
    // while the next round is made. Not for one block, nor for a run that was asked to keep to
    // one thread (conversions side by side), nor where there is no memory for the rounds'
    // buffers: the levels are then written as they are made, the same bytes.
    const std::size_t block = reader.block_samples;
    std::optional<BackgroundAppender> rounds;
    if (block_count > 1 && options.threads != 1) {
        try {
            rounds.emplace(writer, block * static_cast<std::size_t>(workers));
        } catch (const std::bad_alloc&) {
        }
    }
    if (!rounds) {
        for_each_block(reader, [&](const unsigned char* bytes, std::int64_t, std::size_t n) {
            make_levels(header_info.kind, map, bytes, n, reader.levels.get());
            append_levels(writer, std::span<const std::uint8_t>(reader.levels.get(), n));
        });
    } else {
        BackgroundAppender& appender = *rounds;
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
        // A lone --help or --version answers; with any other word they are a usage error.
        if (argc == 2 && std::string_view(argv[1]) == "--help") {
            write_text(streams.out, help_text);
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
        // Anything else the library may throw (a thread that cannot be started, say), as a
        // failure of its own. The stack is unwound by now, so the owners of the temporary files
        // have removed them.
        return report(Failure{"Error: " + std::string(error.what()) + "!\n"}, streams);
    }
}

} // namespace kavro
