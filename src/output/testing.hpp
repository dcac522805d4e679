// For tests only: the size beyond which an output is written as BigTIFF, which the writer
// compares with its bound on the output's size. Lowered, small outputs take the big format's
// road through every layout.
#pragma once

#include <cstdint>

namespace kavro {

// Sets the size (the classic format's furthest offset, 4 GiB less a byte, unless a test sets
// another) and returns the one before. For all outputs of the process from then on.
std::uint64_t set_classic_tiff_limit(std::uint64_t bytes);

} // namespace kavro
