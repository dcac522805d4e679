// The procedures through which libtiff reads and writes a TIFF file of the writer: on the
// output's descriptor, or, for a small file, in memory until the file is complete.
#pragma once

#include <tiffio.h>

#include <cstddef>
#include <vector>

namespace kavro {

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
};

// libtiff's read, write, seek and size procedures on a TiffClient. None of them throws: libtiff
// is C, and an exception cannot pass through its frames. Whatever goes wrong, memory that runs
// out included, is a failed call (-1; a size of 0) and marks the client failed, so the writer
// reports the file as not written.
tmsize_t client_read(thandle_t handle, void* data, tmsize_t size) noexcept;
tmsize_t client_write(thandle_t handle, void* data, tmsize_t size) noexcept;
toff_t client_seek(thandle_t handle, toff_t offset, int whence) noexcept;
toff_t client_size(thandle_t handle) noexcept;

} // namespace kavro
