// TIFF output: one uncompressed 8-bit greyscale image in a single strip, written block by block
// as the last pass makes the grey levels.
#pragma once

#include "kavro2tiff/records.hpp"
#include "kavro2tiff/safe_output.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kavro {

inline constexpr const char* tiff_description = "8-Bit TIFF image from KAVRO Magnitude data..";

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
                     const Streams& streams, bool verbose);

// Appends the next grey levels to strip 0.
void append_levels(TiffWriter& writer, std::span<const std::uint8_t> levels);

// Writes the directory, closes the file and puts it in place. Any write or close error fails
// with the TIFF-write message, and nothing incomplete is left.
void finish_tiff(TiffWriter& writer);

// Appends blocks of levels on a thread of its own, so that writing block k overlaps making
// block k + 1. Two buffers of `block` levels take turns; a write failure is raised again in the
// caller at its next submit or at finish. Where no thread can be started, submit writes each
// block itself: the same bytes, one after the other.
class BackgroundAppender {
public:
    BackgroundAppender(TiffWriter& writer, std::size_t block);
    BackgroundAppender(const BackgroundAppender&) = delete;
    BackgroundAppender& operator=(const BackgroundAppender&) = delete;
    ~BackgroundAppender();

    std::uint8_t* buffer(); // where the next block's levels go
    void submit(std::size_t n);
    void finish(); // waits until every block is written

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace kavro
