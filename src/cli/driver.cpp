// The conversion driver: reads the switches, then runs the stages in their fixed order, one
// pass from the KAVRO file to the finished TIFF. A failing stage throws its Failure record up
// to run(), which prints it and returns the status; the RAII owners release the rest.
#include "kavro2tiff/cli.hpp"
#include "kavro2tiff/convert.hpp"
#include "kavro2tiff/fail.hpp"
#include "kavro2tiff/input.hpp"
#include "kavro2tiff/output.hpp"

#include <utility>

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

void convert(const RunOptions& options)
{
    const bool verbose = options.verbose;
    std::string header_file_name;
    if (options.dump_header && options.input_path) {
        header_file_name = *options.input_path + ".hdr";
    }
    say(verbose, started_text);

    HeaderInfo header_info;
    GreyImage grey_image;
    {
        Input input = open_input(options.input_path);
        say(verbose, determining_text);
        header_info = probe_header(input, verbose);
        if (options.dump_header) {
            write_header_dump(input, header_info, header_file_name, verbose);
        }
        Magnitudes magnitudes = read_magnitudes(input, header_info, verbose);
        grey_image = std::move(magnitudes.grey);
        scale_to_grey(header_info.kind, std::move(magnitudes.samples), grey_image, verbose);
    } // the input is closed here, before the image is enhanced and written

    if (options.enhance) {
        enhance_contrast(header_info.kind, grey_image, verbose);
    }
    write_tiff(options.output_path, header_info, grey_image, verbose);
    grey_image.pixels.reset();
    say(verbose, completed_text);
}

int run(int argc, char** argv)
{
    try {
        convert(read_options(argc, argv));
        return 0;
    } catch (const Failure& failure) {
        return report(failure);
    }
}

} // namespace kavro
