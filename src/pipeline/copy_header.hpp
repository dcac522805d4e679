// The header copy of one file's run (-h): the pipeline reads the input's first bytes and the
// output stage writes them.
#pragma once

#include "input/input.hpp"
#include "output/output.hpp"

namespace kavro {

// Copies the first `header_length` bytes of the input into the header copy, which is put in
// place only once it is complete. A failure closes the input before it goes on.
void copy_header(InputFile& input, const HeaderInfo& header_info, const OutputPlace& place,
                 const Streams& streams, bool verbose);

} // namespace kavro
