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

#include <sys/stat.h>

#include <new>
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
constexpr std::string_view out_of_memory_text = "Error: out of memory!\n";

// Replacing the output must never destroy the input: `-o` naming the input file itself, or a
// link to it, is refused before anything is written.
void refuse_self_overwrite(const InputFile& input, const std::optional<std::string>& output_path)
{
    struct stat in {};
    struct stat out {};
    if (!output_path || fstat(input.fd.get(), &in) != 0 || stat(output_path->c_str(), &out) != 0) {
        return;
    }
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        fail("Error: output file [" + *output_path + "] is the input file [" + input.path +
             "]!\n");
    }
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
    return options;
}

void convert(const RunOptions& options, const Streams& streams)
{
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

    InputFile input = open_input(options.input_path);
    say(streams, verbose, determining_text);
    const HeaderInfo header_info = probe_header(input, streams, verbose);
    refuse_self_overwrite(input, options.output_path);
    if (options.dump_header) {
        write_header_dump(input, header_info, header_file_name, streams, verbose);
    }

    SampleReader reader = open_samples(input, header_info, streams, verbose);
    const SampleBlocks blocks = [&reader](const BlockVisitor& visit) {
        for_each_block(reader, [&](const unsigned char* bytes, std::int64_t, std::size_t n) {
            visit(bytes, n);
        });
    };
    const LevelMap map = plan_levels(header_info.kind, options.enhance, blocks, reader.count,
                                     streams, verbose);

    TiffWriter writer = open_tiff(options.output_path, header_info, streams, verbose);
    for_each_block(reader, [&](const unsigned char* bytes, std::int64_t, std::size_t n) {
        make_levels(header_info.kind, map, bytes, n, reader.levels.get());
        append_levels(writer, std::span<const std::uint8_t>(reader.levels.get(), n));
    });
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
    }
}

} // namespace kavro
