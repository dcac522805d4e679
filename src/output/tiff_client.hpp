// The procedures through which libtiff reads and writes a TIFF file of the writer: on the
// output's descriptor, or, for a small file, in memory until the file is complete; and the
// TIFFs that live in memory only, through which the codecs compress one strip or tile and the
// directories of a tiled file are laid out.
#pragma once

#include "output/output.hpp"

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace kavro {

// Runs the body of one of libtiff's procedures on `handle` (a file of the writer, or one in
// memory): whatever it throws becomes the failed call's result, and marks the handle failed, so
// that nothing is thrown into the library.
template <typename Result, typename Handle, typename Body>
Result guarded(Handle& handle, Result failed_result, const Body& body) noexcept
{
    try {
        return body();
    } catch (...) {
        handle.failed = true;
        return failed_result;
    }
}

// What libtiff's procedures work on. A small TIFF is put together in memory and written with
// one call when it is complete: the library writes its header, the strip and the directory in
// a dozen small writes and seeks, which cost more than the conversion of a small chip.
struct TiffClient {
    int fd = -1;
    bool failed = false;     // a read, write or seek went wrong
    bool discarding = false; // the output is being abandoned: nothing more needs to reach it
    bool buffered = false;   // the file is kept in `image` until it is flushed
    std::vector<unsigned char> image;
    std::size_t at = 0; // the position in `image`
    // Compressed strips: the library writes each strip as it is appended, a few dozen KiB at a
    // time; what it appends at the file's end is gathered here and written a few MiB at a
    // time. While bytes are gathered the descriptor stays at `gathered_at`, the file's end
    // without them; a read, a size or a seek anywhere but past them writes them first.
    bool gathering = false;
    std::vector<unsigned char> gathered;
    std::uint64_t gathered_at = 0;
    // The output is open for writing only. A file of two directories (an image and its mask)
    // has the library read the first directory back when it links the second to it: the
    // writes made while `remembering` (that first directory's) are kept, where they went, and
    // reads within them are answered from here.
    bool remembering = false;
    struct Written {
        std::uint64_t at = 0;
        std::vector<unsigned char> bytes;
    };
    std::vector<Written> remembered;
};

// libtiff's read, write, seek and size procedures on a TiffClient. None of them throws: libtiff
// is C, and an exception cannot pass through its frames. Whatever goes wrong, memory that runs
// out included, is a failed call (-1; a size of 0) and marks the client failed, so the writer
// reports the file as not written.
tmsize_t client_read(thandle_t handle, void* data, tmsize_t size) noexcept;
tmsize_t client_write(thandle_t handle, void* data, tmsize_t size) noexcept;
toff_t client_seek(thandle_t handle, toff_t offset, int whence) noexcept;
toff_t client_size(thandle_t handle) noexcept;

// A TIFF in memory. Bytes written at or beyond `kept` are not stored, only counted in `size`:
// the directories of a tiled file are laid out with the tiles' sizes alone, the tiles
// themselves waiting in their spool. Reads see zeros where nothing is stored.
struct MemoryFile {
    std::vector<unsigned char> bytes; // what is stored, from offset 0
    std::uint64_t at = 0;
    std::uint64_t size = 0;
    std::uint64_t kept = std::numeric_limits<std::uint64_t>::max();
    bool failed = false;
    bool out_of_memory = false; // libtiff said so of a call on this file
};

// Closes a TIFF and frees what libtiff holds for it, writing nothing more. libtiff's own close
// first writes whatever directory is pending, and after a failed call that directory may be half
// made (a field whose copy could not be allocated is a null pointer that the library would then
// write from). What a file needs is written by an explicit, checked TIFFFlush before this.
void close_unflushed(TIFF* tiff) noexcept;

struct TiffCloser {
    void operator()(TIFF* tiff) const noexcept { close_unflushed(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// A TIFF on which a field could not be set is never closed: when libtiff cannot grow its list
// of custom fields it still counts the field, and its clean-up then reads past the list. Such a
// handle is given up instead, a few hundred bytes lost once for a file that fails anyway.
inline void give_up(TiffHandle& tiff) noexcept
{
    (void)tiff.release();
}

// The codec's fields of a compressed layout: Compression, and the horizontal predictor where
// the layout has it. False if the library refuses one.
bool set_codec_fields(TIFF* tiff, const TiffLayout& layout);

// Opens libtiff on a MemoryFile ("w", "w8" or "r+"); its diagnostics are dropped, the caller
// reporting the failure. Null on failure.
TiffHandle open_memory_tiff(MemoryFile& file, const char* mode);

} // namespace kavro
