// kavro2tiff as a library: converts one KAVRO radar image file (an ASCII header, an optional
// native header, big-endian magnitude samples) into an 8-bit (or 16-bit) greyscale TIFF, or
// describes it.
// This is the whole interface: the options of a run, the run of one file and of a description,
// and the records that a failure and a description come in; then the library's calls (from
// "The library" on): a file's header, samples and levels, a conversion and a description by
// path, each failing with one exception type, Error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// ---------------------------------------------------------------------------------------------
// The library: libkavro2tiff, for programs of their own (find_package(kavro2tiff CONFIG) gives
// kavro2tiff::kavro2tiff; pkg-config kavro2tiff). Every call below keeps no state between calls
// and writes nothing to any stream; each failure is thrown as an Error, with the message that
// kavro2tiff prints for it.

// Why a call failed, for callers that tell causes apart (the Python module's exception classes).
enum class ErrorCause {
    Failed,           // any other failure: a read error, an output that cannot be written
    NotFound,         // the input, or a folder on its path, does not exist
    PermissionDenied, // the input may not be read
    IsDirectory,      // the input is a folder
    Damaged,          // the file is no convertible KAVRO file: its header, size or samples
    Usage,            // options that kavro2tiff refuses with status 2
    OutOfMemory,
};

// The one exception of the library's calls: the converter's failure record (its message, byte
// for byte as kavro2tiff prints it, the stream it goes to and the exit status), and its cause.
class Error : public std::exception {
  public:
    Error(Failure failure, ErrorCause cause) : failure_(std::move(failure)), cause_(cause) {}
    const char* what() const noexcept override { return failure_.text.c_str(); }
    const std::string& message() const noexcept { return failure_.text; }
    int status() const noexcept { return failure_.status; }
    Stream stream() const noexcept { return failure_.stream; }
    ErrorCause cause() const noexcept { return cause_; }
    const Failure& failure() const noexcept { return failure_; }

  private:
    Failure failure_;
    ErrorCause cause_;
};

// What a file holds: a target chip has 4-byte floats, a fullscene image 2-byte unsigned
// integers, both stored most significant byte first.
enum class FileKind { TargetChip = 0, FullsceneTarget = 1, FullsceneClutter = 2 };
enum class SampleType { Float32, UInt16 };

// The five values of the ASCII header.
struct FileHeader {
    std::int32_t header_length = 0;        // ValcrinHeaderLength
    std::int32_t native_header_length = 0; // native_header_length
    std::int32_t columns = 0;              // NumberOfColumns
    std::int32_t rows = 0;                 // NumberOfRows
    std::int32_t radar_mode = 0;           // RadarMode
};

// How levels are made: the switches -e, --range, --clip, --db and --bits of kavro2tiff.
// `threads` as for a conversion: 0 chooses by the image's size and the cores.
struct LevelOptions {
    bool enhance = false;
    Scaling scaling;
    int threads = 0;
};

// The options as kavro2tiff reads its switches: `range` as "--range" takes it ("MIN:MAX"),
// `clip` as "--clip" ("LOW:HIGH"), `bits` 8 or 16. Fails as the switches do, with their
// messages and status 2 (cause Usage).
LevelOptions level_options(bool enhance, bool db, std::optional<std::string_view> range,
                           std::optional<std::string_view> clip, int bits);
// The layout as "--compress" ("deflate", "zstd:9", "none", ...) and "--tiles" give it.
Layout layout_options(std::optional<std::string_view> compress, bool tiles);

// An open KAVRO file: its header probed and its data section checked against the file, as a
// conversion checks them. Opening fails as a conversion of the file would (a missing file, a
// bad header, a file too short for its samples). The calls on one file may run on several
// threads at once; each read sees the file as it is then.
class KavroFile {
  public:
    static KavroFile open(const std::string& path);
    KavroFile(KavroFile&&) noexcept;
    KavroFile& operator=(KavroFile&&) noexcept;
    ~KavroFile();

    const std::string& path() const;
    const FileHeader& header() const;
    FileKind kind() const;
    SampleType sample_type() const;
    std::int64_t rows() const;
    std::int64_t columns() const;
    std::size_t sample_size() const;  // 4 or 2 bytes
    std::int64_t data_offset() const; // where the first sample lies

    // The samples of rows first .. first + count - 1, decoded into the host's byte order:
    // count x columns floats or 16-bit integers into `out` (of exactly that many bytes,
    // aligned for the type). A file that shrank since it was opened fails with the short-data
    // message.
    void read_rows(std::int64_t first, std::int64_t count, void* out, std::size_t out_bytes) const;

    // The levels kavro2tiff writes into its TIFF for this file with these options, in file
    // order: one byte each, or with 16 bits one 16-bit level each in the host's order, into
    // `out` (of exactly rows x columns levels, aligned for them).
    void make_levels(const LevelOptions& options, void* out, std::size_t out_bytes) const;

    struct State; // the library's own record of the open file

  private:
    explicit KavroFile(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The levels kavro2tiff would write for samples held in memory, in the host's byte order:
// `count` floats for a target chip, 16-bit integers for a fullscene kind, into `out` (count
// levels, aligned for them).
void make_sample_levels(FileKind kind, const void* samples, std::size_t count,
                        const LevelOptions& options, void* out, std::size_t out_bytes);

// A conversion of `input` into the TIFF `output`, as kavro2tiff makes it with the same
// switches; `header_copy` is -h (the copy at `header_path`, or the input's path with ".hdr").
struct ConvertOptions {
    bool enhance = false;
    Scaling scaling;
    Layout layout;
    bool header_copy = false;
    std::optional<std::string> header_path;
    int threads = 0;
};
void convert_file(const std::string& input, const std::string& output,
                  const ConvertOptions& options = {});

// What "--info" prints of a file, field by field, and the line "--info --json" prints (without
// its newline).
std::vector<InfoField> describe_path(const std::string& path);
std::string describe_json(const std::string& path);

} // namespace kavro
