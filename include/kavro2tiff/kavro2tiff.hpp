// kavro2tiff as a library: converts one KAVRO radar image file (an ASCII header, an optional
// native header, big-endian magnitude samples) into an 8-bit (or 16-bit) greyscale TIFF, or
// describes it.
// This is the whole interface: the options of a run, the run of one file and of a description,
// and the records that a failure and a description come in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro {

// A fixed input range for the linear map ("--range MIN:MAX"), as single-precision values.
struct ValueRange {
    float minimum = 0.0f;
    float maximum = 0.0f;
};

// Percentiles for the range ("--clip LOW:HIGH"), exact decimals counted in billionths of a
// percent: 2.5 is 2500000000.
struct ClipPercentiles {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
};

// How the samples are mapped onto the grey levels; nothing set is the default linear map from
// the image's own (seeded) extremes onto 0..255.
struct Scaling {
    bool db = false; // "--db": 20 log10 of each positive sample first
    std::optional<ValueRange> range;
    std::optional<ClipPercentiles> clip;
    bool sixteen_bits = false; // "--bits 16": levels 0..65535

    // MIN and MAX are the image's own extremes, seeds included.
    bool is_default() const { return !db && !range && !clip; }
    // The highest level.
    float top() const { return sixteen_bits ? 65535.0f : 255.0f; }
};

// How the TIFF's levels are stored ("--compress", "--tiles"). Nothing set is the plain layout:
// one uncompressed strip.
enum class Codec { None, Deflate, Zstd, Lzw };
// What the codec is handed ("--predictor"): the levels as they are, or each level's difference
// from the one on its left (horizontal). Default: the codec's own choice, horizontal for deflate
// and LZW, none for zstd.
enum class Predictor { Default, None, Horizontal };
struct Layout {
    Codec codec = Codec::None;
    int level = 0;      // the codec's effort ("deflate:6", "zstd:9"); 0: the codec's default
    bool tiles = false; // 256 x 256 tiles and reduced images, directories first
    Predictor predictor = Predictor::Default;
    // "--mask": a transparency mask beside each image, 0 where a sample has no level (not
    // finite, or not above 0 under --db). Not part of how the levels are stored: a plain layout
    // with a mask is still one uncompressed strip of levels.
    bool mask = false;

    bool is_plain() const { return codec == Codec::None && !tiles; }
};

struct RunOptions {
    std::optional<std::string> input_path;
    std::optional<std::string> output_path;
    bool dump_header = false; // "-h"
    bool enhance = false;     // "-e"
    bool verbose = false;     // "-v"
    // Where "-h" writes the header copy; absent: the input path with ".hdr" added.
    std::optional<std::string> header_path;
    Scaling scaling;
    bool info = false; // "--info": describe the file, convert nothing
    Layout layout;
    bool json = false; // "--json": with --info, the description as one JSON object
    // "--vrt": write a VRT at the output path that describes the raw samples; convert nothing.
    bool vrt = false;
    // How the VRT names its source file, and whether relative to the VRT's folder; absent: the
    // input path, relative when the input lies in the VRT's folder or below it.
    std::optional<std::string> vrt_source;
    bool vrt_source_relative = false;
};

// Where one conversion writes its messages. A null stream discards what would go to it, so
// that several conversions in one process can keep their messages apart.
struct Streams {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    // libtiff's diagnostics for this conversion's file go to `err` through per-handle
    // handlers instead of the library's process-wide ones.
    bool capture_tiff_diagnostics = false;
};

enum class Stream { Out, Err };

// What a run that ran out of memory outside the stages' own checks prints.
inline constexpr std::string_view out_of_memory_text = "Error: out of memory!\n";

struct Failure {
    std::string text;
    Stream stream = Stream::Err;
    int status = 1;
};

// The conversion proper, from the input file to the finished TIFF, with its messages on
// `streams` (with `info` the description, with `vrt` the VRT instead); fails through fail(). Keeps
// no state between calls, so several conversions may run at once in one process.
void convert(const RunOptions& options, const Streams& streams);

// One line of what --info tells about a file.
struct InfoField {
    std::string name;
    std::string value;
};

// What --info tells: the header values, the kind, where the samples lie, and their statistics;
// fails as a conversion would on a file that cannot be converted.
std::vector<InfoField> info_fields(const RunOptions& options, const Streams& streams);

} // namespace kavro
