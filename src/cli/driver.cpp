// The driver of kavro2tiff: reads the switches into the options, runs the one file through the
// pipeline, and turns a failure into its message and exit status. A failing stage throws its
// Failure record up to run(), which prints it and returns the status; the RAII owners on the
// way up have released the rest.
#include "base/fail.hpp"
#include "cli/cli.hpp"
#include "convert/convert.hpp"
#include "kavro2tiff/kavro2tiff.hpp"
#include "output/output.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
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
// What --help prints: every switch. The usage text above stays as it is; scripts know it.
constexpr std::string_view help_text =
    "Usage: kavro2tiff -i <KAVRO File> -o <TIFF File> [-e] [-h] [-v]\n"
    "                  [--range MIN:MAX | --clip LOW:HIGH] [--db] [--bits 8|16]\n"
    "                  [--compress CODEC[:LEVEL]] [--predictor none|horizontal] [--tiles]\n"
    "                  [--mask]\n"
    "       kavro2tiff --info [--json] -i <KAVRO File>\n"
    "       kavro2tiff --vrt -i <KAVRO File> -o <VRT File> [-h] [-v]\n"
    "       kavro2tiff --help | --version\n"
    "\n"
    "Converts one KAVRO radar image file into an 8-bit (or 16-bit) greyscale TIFF.\n"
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
    "  --bits 8|16      levels 0..255 (the default) or 0..65535; -e needs 8\n"
    "  --compress CODEC[:LEVEL]  deflate, zstd, lzw or none (the default): compressed\n"
    "                   strips of about 64 KiB; deflate:1..9 and zstd:1..19 set the effort\n"
    "                   (deflate is deflate:6, zstd is zstd:1)\n"
    "  --predictor none|horizontal  with --compress deflate, zstd or lzw: the codec is\n"
    "                   handed the levels, or each one's difference from its left neighbour\n"
    "                   (the default for deflate and lzw; zstd's default is none)\n"
    "  --tiles          256 x 256 tiles and reduced images, each half the one before, down\n"
    "                   to a tile: the cloud-optimised layout\n"
    "  --mask           add a transparency mask (a TIFF mask subfile, and one beside each\n"
    "                   reduced image) that is 0 where a sample has no level: not finite,\n"
    "                   or <= 0 with --db; GDAL reads it as the mask band\n"
    "  --info           print the header values and sample statistics (unmapped: the\n"
    "                   samples with no level under --db); convert nothing; takes no\n"
    "                   -e, -h, -o or conversion switch\n"
    "  --json           with --info: the same fields as one JSON object on one line\n"
    "  --vrt            write a GDAL VRT that describes the raw samples of the input at -o;\n"
    "                   convert nothing\n"
    "  --help           this text (as the only argument)\n"
    "  --version        the version (as the only argument)\n"
    "\n"
    "Every output made with --range, --clip, --db, --bits 16, --compress, --tiles or --mask\n"
    "records its mapping, the scale and offset from a level back to its value, and the\n"
    "header values in GDAL's metadata tag (without -e; --compress none is the plain output).\n"
    "A chip whose samples are all non-finite has no mapping: KAVRO_MAPPING=none, with\n"
    "neither range nor scale and offset, and every level 0.\n"
    "\n"
    "-i, -o, -h, -e and -v are read as the format's own tool reads them, in that order: the\n"
    "first occurrence counts and a later one is ignored, and the word after -i or -o is the\n"
    "file name, even if it looks like a switch. The switches from --range on are looked for\n"
    "among the words left; --range, --clip, --bits, --compress and --predictor also take their\n"
    "value after an equals sign (--range=0:1000), and each may be given again only with the\n"
    "same value (for --compress, one that acts alike: deflate and deflate:6).\n"
    "Every other word is ignored without a message, so a mistyped switch converts without it.\n"
    "\n"
    "Exit status: 0 done, 1 failure (or the usage text shown), 2 usage error.\n";
// One long switch of the command line: how it is read, and what its first occurrence gave.
struct SwitchRead {
    std::string_view name;
    bool takes_value = false; // then also after an equals sign: "--range=0:1" is "--range 0:1"
    std::optional<std::string> value;

    std::optional<std::string> read(int& argc, char** argv) const
    {
        return takes_value ? read_long_switch(argc, argv, name) : read_switch(argc, argv, name, 0);
    }

    // Two values that act alike are one value: "deflate" and "deflate:6".
    bool same(const std::string& one, const std::string& other) const
    {
        return name == "--compress" ? compress_spelling(one) == compress_spelling(other)
                                    : one == other;
    }
};

// A value the validator took, or its refusal in kavro2tiff's frame: a usage error.
template <typename T> T accepted(Checked<T> checked)
{
    if (!checked.value) {
        fail("Error: " + checked.refusal + "!\n", Stream::Err, 2);
    }
    return *checked.value;
}

} // namespace

RunOptions read_options(int& argc, char** argv)
{
    if (argc < 2) {
        fail(std::string(usage_text));
    }
    // The five switches of the format's own tool, read as it reads them and in its order: each
    // call takes the first occurrence and its argument out of the vector, so a path that looks
    // like a switch ("-i -v") belongs to the earlier call, and a later occurrence stays behind
    // and is ignored. Stored scripts rely on all of it.
    RunOptions options;
    options.input_path = read_switch(argc, argv, "-i", 1);
    options.output_path = read_switch(argc, argv, "-o", 1);
    options.dump_header = read_switch(argc, argv, "-h", 0).has_value();
    options.enhance = read_switch(argc, argv, "-e", 0).has_value();
    options.verbose = read_switch(argc, argv, "-v", 0).has_value();

    // Our own switches, only among the words the five left, so that none of them takes a word
    // the five read differently. No stored script gives one of them twice: a repetition with
    // another value is refused rather than dropped.
    std::array<SwitchRead, long_switches.size()> own;
    for (std::size_t i = 0; i < own.size(); ++i) {
        own[i] = SwitchRead{long_switches[i].name, !long_switches[i].value.empty(), std::nullopt};
        own[i].value = own[i].read(argc, argv);
    }
    for (const SwitchRead& s : own) {
        if (!s.value) {
            continue; // absent: no occurrence is left either
        }
        while (const std::optional<std::string> again = s.read(argc, argv)) {
            if (!s.same(*again, *s.value)) {
                fail("Error: " + std::string(s.name) + " given twice with different values [" +
                         *s.value + "] and [" + *again + "]!\n",
                     Stream::Err, 2);
            }
        }
    }
    const auto read = [&own](std::string_view name) -> const SwitchRead& {
        return *std::find_if(own.begin(), own.end(),
                             [name](const SwitchRead& s) { return s.name == name; });
    };
    const SwitchRead& range_switch = read("--range");
    const SwitchRead& clip_switch = read("--clip");
    const SwitchRead& db = read("--db");
    const SwitchRead& bits = read("--bits");
    const SwitchRead& info = read("--info");
    const SwitchRead& json = read("--json");
    const SwitchRead& vrt = read("--vrt");
    const SwitchRead& compress_switch = read("--compress");
    const SwitchRead& tiles = read("--tiles");
    const SwitchRead& predictor_switch = read("--predictor");
    const SwitchRead& mask = read("--mask");
    // Whatever is left (a stray file name, "--", a misspelt switch, a repeated -i) is ignored
    // without a message, as the format's own tool ignores it.

    const std::optional<std::string>& range = range_switch.value;
    const std::optional<std::string>& clip = clip_switch.value;
    options.scaling.db = db.value.has_value();
    options.info = info.value.has_value();
    options.json = json.value.has_value();
    options.vrt = vrt.value.has_value();
    if (options.json && !options.info) {
        fail("Error: --json goes with --info only!\n", Stream::Err, 2);
    }
    if (options.vrt) {
        // A VRT describes the samples as they are: every switch that shapes the conversion would
        // be ignored, and a run that ignores what it was asked is refused instead.
        if (options.enhance) {
            fail("Error: -e does not apply to --vrt, which converts nothing!\n", Stream::Err, 2);
        }
        for (const SwitchRead& s : own) {
            if (s.value && &s != &vrt) {
                fail("Error: " + std::string(s.name) +
                         " does not apply to --vrt, which converts nothing!\n",
                     Stream::Err, 2);
            }
        }
        if (!options.input_path || !options.output_path) {
            fail("Error: --vrt needs the KAVRO file after -i and the VRT file after -o!\n",
                 Stream::Err, 2);
        }
    }
    if (options.info) {
        // --info writes nothing: every switch that shapes a conversion or names an output would
        // be ignored, and a run that ignores what it was asked is refused instead, before any
        // value is looked at.
        const auto refuse = [](std::string_view name) {
            fail("Error: " + std::string(name) +
                     " does not apply to --info, which converts nothing!\n",
                 Stream::Err, 2);
        };
        if (options.enhance) {
            refuse("-e");
        }
        if (options.dump_header) {
            refuse("-h");
        }
        if (options.output_path) {
            refuse("-o");
        }
        for (const SwitchRead* s : {&range_switch, &clip_switch, &db, &bits, &compress_switch,
                                    &predictor_switch, &tiles, &mask}) {
            if (s->value) {
                refuse(s->name);
            }
        }
    }
    // Malformed values stop the run before any file is opened, like a missing argument.
    if (range) {
        options.scaling.range = accepted(check_range(*range));
    }
    if (clip) {
        options.scaling.clip = accepted(check_clip(*clip));
    }
    if (range && clip) {
        fail("Error: --range and --clip cannot be used together!\n", Stream::Err, 2);
    }
    if (const std::optional<std::string>& level_bits = bits.value) {
        options.scaling.sixteen_bits = accepted(check_bits(*level_bits));
    }
    if (options.enhance && options.scaling.sixteen_bits) {
        fail("Error: -e cannot be used with --bits 16!\n", Stream::Err, 2);
    }
    if (const std::optional<std::string>& compress = compress_switch.value) {
        const CompressChoice choice = accepted(check_compress(*compress));
        options.layout.codec = choice.codec;
        options.layout.level = choice.level;
    }
    if (const std::optional<std::string>& predictor = predictor_switch.value) {
        options.layout.predictor = accepted(check_predictor(*predictor));
    }
    options.layout.tiles = tiles.value.has_value();
    options.layout.mask = mask.value.has_value();
    if (predictor_switch.value && options.layout.codec == Codec::None) {
        fail("Error: --predictor goes with --compress deflate, zstd or lzw only!\n", Stream::Err,
             2);
    }
    return options;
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
