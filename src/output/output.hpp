// TIFF output: by default one uncompressed 8-bit (or 16-bit) greyscale image in a single strip,
// written block by block as the last pass makes the grey levels. Asked for, the levels go out
// compressed in strips of about 64 KiB, or in 256 x 256 tiles followed by reduced images, with
// every directory before the image data.
#pragma once

#include "base/records.hpp"
#include "output/safe_output.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro {

inline constexpr const char* tiff_description = "8-Bit TIFF image from KAVRO Magnitude data..";
inline constexpr const char* wide_tiff_description =
    "16-Bit TIFF image from KAVRO Magnitude data..";

// How the levels of an output were made from the samples, as the output records it.
struct MappingRecord {
    bool db = false;       // the levels map 20 log10 of the samples
    float minimum = 0.0f;  // MIN, the value of level 0 (in decibels with `db`)
    float maximum = 0.0f;  // MAX, the value of the top level
    std::string chosen_by; // "extremes", "range" or "clip"
    std::string clip_low;  // the percentiles, with a clip
    std::string clip_high;
    bool sixteen_bits = false;
    // The levels went through the contrast enhancement (-e) after the map: they follow no
    // linear map, so no scale and offset are recorded.
    bool enhanced = false;
    // No sample took part in the range (all of them non-finite): every level is 0 and stands
    // for no value, so neither the range nor a scale and offset are recorded.
    bool none = false;
};

// GDAL's metadata for a TIFF (the XML of its GDAL_METADATA tag): the mapping, the scale and
// offset that turn a level back into the value it stands for (value = level x scale + offset,
// in decibels for a decibel map; none for enhanced levels), and the five header values. A
// mapping from no sample says KAVRO_MAPPING=none, with neither range nor scale and offset.
std::string gdal_metadata(const MappingRecord& mapping, const HeaderInfo& header_info);

struct TiffFile; // the open output and its libtiff handle

// Whether the codec is handed horizontal differences: the predictor asked for, or the codec's
// own choice (deflate and LZW yes, zstd no). Never without a codec.
bool horizontal_predictor(Codec codec, Predictor predictor);

// How the levels are stored. The plain layout (no codec, no tiles, 8 bits) is the single
// uncompressed strip, field for field what it has always been.
struct TiffLayout {
    Codec codec = Codec::None;
    int level = 0; // the codec's effort; 0: its default
    bool tiles = false;
    int bits = 8;            // bits a level: 8, or 16 (two bytes in the host's order); 1 for a mask
    bool horizontal = false; // the codec is handed the levels' horizontal differences

    bool is_plain() const { return codec == Codec::None && !tiles && bits == 8; }
    std::size_t level_bytes() const { return bits == 16 ? 2 : 1; }
    // The bytes of a row of `columns` levels; a mask's rows end on a whole byte.
    std::uint64_t row_bytes(std::uint32_t columns) const
    {
        return bits == 1 ? (std::uint64_t{columns} + 7) / 8
                         : std::uint64_t{columns} * level_bytes();
    }
    // How a mask beside images of this layout is stored: deflate where the levels are
    // compressed (at their effort, when they are deflate's too), else as it stands.
    TiffLayout mask() const;
};

// The mask of the samples without a level, as the TIFF's transparency mask holds it: a bit a
// sample, 1 where the sample has a level, each row from a byte's highest bit on and padded to a
// whole byte with 0 bits.
struct MaskImage {
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    std::vector<std::uint8_t> bits;

    std::size_t row_bytes() const { return (std::size_t{columns} + 7) / 8; }
};

// What an output has beyond the format's own fields, and how its levels are stored.
struct TiffFormat {
    bool sixteen_bits = false;
    std::string metadata; // the GDAL_METADATA field; empty: none
    Codec codec = Codec::None;
    int level = 0;
    bool tiles = false;
    bool mask = false; // a transparency mask beside the image (and each reduced one)
    Predictor predictor = Predictor::Default;

    TiffLayout layout() const
    {
        return {codec, level, tiles, sixteen_bits ? 16 : 8, horizontal_predictor(codec, predictor)};
    }
};

// "deflate", "zstd", "lzw", "none", or "deflate:LEVEL" (1 to 9) and "zstd:LEVEL" (1 to 19).
// A codec named without a level takes the one it uses: deflate 6, zstd 1.
struct CompressChoice {
    Codec codec = Codec::None;
    int level = 0;
};
std::optional<CompressChoice> parse_compress(std::string_view text);
std::string_view codec_name(Codec codec);
// The one spelling of a value of --compress as it acts: "deflate:6" for "deflate" and for
// "deflate:06", "zstd:1" for "zstd", "lzw", "none". A value parse_compress refuses stays as it is.
std::string compress_spelling(std::string_view text);
// "none" or "horizontal", the values of --predictor.
std::optional<Predictor> parse_predictor(std::string_view text);
std::string_view predictor_name(Predictor predictor);
// Whether the libtiff this program runs with has the codec built in.
bool codec_available(Codec codec);
// The validators of the layout's switches, one for both programs: --compress (a codec this
// libtiff has) and --predictor.
Checked<CompressChoice> check_compress(std::string_view text);
Checked<Predictor> check_predictor(std::string_view text);

inline constexpr std::uint32_t tile_size = 256;

// How many pieces may be compressed at once, of `wanted`: zstd from level 10 on keeps a window
// and tables sized for its level, not for the 64 KiB piece (some 60 to 80 MiB a context at
// levels 15 to 19), so at most three such contexts live at a time.
int codec_workers(const Layout& layout, int wanted);

// The rows of one strip of a compressed image: about 64 KiB of levels, at least one row.
std::uint32_t strip_rows(const TiffLayout& layout, std::uint32_t columns, std::uint32_t rows);

// The sizes of the full image and of each reduced image after it, each half the one before
// (rounded up), until neither side exceeds a tile.
struct ImageSize {
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
};
std::vector<ImageSize> pyramid(std::uint32_t columns, std::uint32_t rows);

// The most bytes a strip or tile of `bytes` levels can take once the layout's codec has stored
// it, whatever the levels: the levels themselves without a codec, and above the worst case that
// zlib, libdeflate and zstd document for deflate and zstd, and that 12-bit codes give LZW.
std::uint64_t piece_bound(const TiffLayout& layout, std::uint64_t bytes);

// Compresses strips or tiles one after the other as libtiff's codec of the layout stores them,
// in a TIFF of its own in memory whose one strip is written again and again, so that the
// codec's state is made once, not for every piece. What a piece becomes depends on its levels
// alone, never on the pieces before. One encoder per thread; several work side by side.
class LevelEncoder {
  public:
    LevelEncoder();
    LevelEncoder(LevelEncoder&&) noexcept;
    LevelEncoder& operator=(LevelEncoder&&) noexcept;
    ~LevelEncoder();

    // `rows` rows of `columns` levels into `encoded` (replaced), a piece of a layout whose full
    // pieces have `piece_rows` rows: a shorter one (the last strip) is compressed as the short
    // strip of a TIFF made for full ones, whichever pieces the encoder had before, since
    // libtiff's codec may store a strip that fills its TIFF otherwise. The levels may serve as
    // scratch. False when the codec fails.
    bool encode(const TiffLayout& layout, std::uint32_t columns, std::uint32_t rows,
                std::uint32_t piece_rows, std::span<std::uint8_t> levels,
                std::vector<std::uint8_t>& encoded);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// An open TIFF whose thirteen fields are set and whose strip is being appended. Destroying it
// before finish_tiff abandons the output: nothing of it is left under the output's name.
struct TiffWriter {
    std::unique_ptr<TiffFile> file;
    TiffWriter();
    TiffWriter(TiffWriter&&) noexcept;
    TiffWriter& operator=(TiffWriter&&) noexcept;
    ~TiffWriter();
};

// Prints the set-up line, creates the output and sets the fields, prints the writing line.
// A tiled layout is spooled: its directories and tiles are written by finish_tiff.
TiffWriter open_tiff(const std::optional<OutputPlace>& output, const HeaderInfo& header_info,
                     const Streams& streams, bool verbose, const TiffFormat& format = {});

// Plain layout: appends the next grey levels to strip 0: bytes, or 16-bit levels in the host's
// byte order (the order libtiff writes the file in).
void append_levels(TiffWriter& writer, std::span<const std::uint8_t> levels);

// Compressed strips: appends the next strip, as encode_levels made it.
void append_strip(TiffWriter& writer, std::span<const std::uint8_t> encoded);

// Tiles gathered for one write, at `at` of the output or of its spool.
struct TileWrite {
    int fd = -1;
    std::uint64_t at = 0;
    std::vector<unsigned char> bytes;
};

// Tiled layout: the next tiles of image `image` (0 the full one, then the reduced ones), in
// order, row of tiles by row of tiles, as encode_levels made them. The tiles are gathered and
// written a few MiB at a time; given `later`, what is gathered is handed out there (a few
// writes at a time, beyond which it is written here) for write_tiles_out, so that the next
// tiles can be appended, by another thread, while it is written.
void append_tiles(TiffWriter& writer, std::size_t image,
                  std::span<const std::vector<std::uint8_t>> encoded,
                  std::vector<TileWrite>* later = nullptr);
// Writes tiles that append_tiles handed out; on any thread, beside append_tiles.
void write_tiles_out(TiffWriter& writer, TileWrite& write);

// Compressed tiles: once every reduced image's tiles are appended, and before any of the full
// image's, fixes where the full image's tiles go, behind the head and the reduced images, so
// that they are written straight to their place rather than spooled. False, and the full
// image is spooled as well, where its place cannot be known yet (an output that takes its
// bytes in order, a file that may need the big format).
bool place_full_image(TiffWriter& writer);
// Once place_full_image has placed the full image: copies the spooled reduced images to their
// places, on any thread, beside the full image's appends (else finish_tiff does).
void copy_reduced_images(TiffWriter& writer);

// Strips: once every strip of the levels is appended, writes the image's directory and sets up
// the mask's, a mask subfile that GDAL and the readers built on it take for the image's mask;
// returns the rows of each of its strips (all of them beside the plain layout's one strip),
// which append_mask_strip then appends, as LevelEncoder makes them with the layout's mask().
// Tiles take their masks as images of their own, after the levels' images (append_tiles with
// image `images + k` for the mask of image k).
std::uint32_t begin_mask(TiffWriter& writer, std::uint32_t columns, std::uint32_t rows);
void append_mask_strip(TiffWriter& writer, std::span<const std::uint8_t> encoded);

// The TIFF-write failure of this writer's file, for a codec that failed.
[[noreturn]] void fail_tiff_write(const TiffWriter& writer);

// Writes the directory, closes the file and puts it in place. Any write or close error fails
// with the TIFF-write message, and nothing incomplete is left.
void finish_tiff(TiffWriter& writer);

// The header copy (-h), written in pieces: opened (or failing with the header-open message),
// appended to as its bytes are read (a failed write is remembered), and finished, which puts it
// in place, says so in verbose mode, or fails with the header-write message and leaves nothing.
struct HeaderCopy {
    std::string shown;
    OutputFile file;
    bool written = true;
};
HeaderCopy open_header_copy(const OutputPlace& place);
void append_header_copy(HeaderCopy& copy, std::span<const unsigned char> bytes);
void finish_header_copy(HeaderCopy& copy, const Streams& streams, bool verbose);

// The raw samples of a KAVRO file as a VRT describes them: `columns` x `rows` samples of
// `sample_size` bytes (4: Float32, 2: UInt16), most significant byte first, from `offset` in
// `source`, row after row. `source` is named relative to the VRT's folder when `relative`.
struct RawBand {
    std::string source;
    bool relative = false;
    std::int64_t offset = 0;
    std::int32_t columns = 0;
    std::int32_t rows = 0;
    std::size_t sample_size = 4;
    std::vector<std::pair<std::string, std::string>> metadata; // shown as the dataset's items
};

// A text as XML character data, for an element or a quoted attribute: markup characters, tab,
// line feed and carriage return as references. Nothing for a text that is not UTF-8 or holds
// another control character, which an XML file cannot carry.
std::optional<std::string> xml_text(std::string_view text);

// The VRT's XML.
std::string vrt_text(const RawBand& band);

// Writes the VRT at `place`. A source name that XML cannot carry fails before anything is
// opened; an output that cannot be opened or written fails with the VRT messages, and leaves
// nothing behind.
void write_vrt(const OutputPlace& place, const RawBand& band);

} // namespace kavro
