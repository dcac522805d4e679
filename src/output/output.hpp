// TIFF output: one uncompressed 8-bit (or 16-bit) greyscale image in a single strip, written
// block by block as the last pass makes the grey levels.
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
};

// GDAL's metadata for a TIFF (the XML of its GDAL_METADATA tag): the mapping, the scale and
// offset that turn a level back into the value it stands for (value = level x scale + offset,
// in decibels for a decibel map), and the five header values.
std::string gdal_metadata(const MappingRecord& mapping, const HeaderInfo& header_info);

// What an output has beyond the format's own fields.
struct TiffFormat {
    bool sixteen_bits = false;
    std::string metadata; // the GDAL_METADATA field; empty: none
};

struct TiffFile; // the open output and its libtiff handle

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
TiffWriter open_tiff(const std::optional<OutputPlace>& output, const HeaderInfo& header_info,
                     const Streams& streams, bool verbose, const TiffFormat& format = {});

// Appends the next grey levels to strip 0: bytes, or 16-bit levels in the host's byte order
// (the order libtiff writes the file in).
void append_levels(TiffWriter& writer, std::span<const std::uint8_t> levels);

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
