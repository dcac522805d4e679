// For tests only: the seams of the output stage. The size beyond which an output is written as
// BigTIFF, which the writer compares with its bound on the output's size (lowered, small
// outputs take the big format's road through every layout), and the named temporary files of
// a file system without unnamed ones, on any file system.
#pragma once

#include <atomic>
#include <cstdint>

namespace kavro {

// Set: every output takes the named temporary file beside its destination, as on a file system
// that makes no unnamed files. The tests' own builds of the programs set it for a whole run.
extern std::atomic<bool> named_temporaries_only;

// Sets the size (the classic format's furthest offset, 4 GiB less a byte, unless a test sets
// another) and returns the one before. For all outputs of the process from then on.
std::uint64_t set_classic_tiff_limit(std::uint64_t bytes);

} // namespace kavro
