// Stand-in for the stages' own message streams until they arrive: same record, same call.
#pragma once

#include "kavro2tiff/cli.hpp"

#include <cstdio>

namespace kavro {

struct Streams {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool capture_tiff_diagnostics = false;
};

inline void convert(const RunOptions& options, const Streams&)
{
    convert(options);
}

} // namespace kavro
