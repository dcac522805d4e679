// The run of one file, as both programs make it: the conversion from a KAVRO file to its TIFF,
// and the description that --info prints.
#pragma once

#include "kavro2tiff/records.hpp"

#include <string>
#include <vector>

namespace kavro {

// The conversion proper, from the input file to the finished TIFF, with its messages on
// `streams`; fails through fail(). Keeps no state between calls, so several conversions may run
// at once in one process.
void convert(const RunOptions& options, const Streams& streams);

// One line of what --info tells about a file.
struct InfoField {
    std::string name;
    std::string value;
};

// The header values, the kind, where the samples lie, and their statistics; fails as a
// conversion would on a file that cannot be converted.
std::vector<InfoField> describe_file(const RunOptions& options, const Streams& streams);

} // namespace kavro
