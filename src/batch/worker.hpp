// The part of a batch that runs in the worker threads: one file, from the up-to-date check to
// its outcome.
#pragma once

#include "kavro2tiff/batch.hpp"

#include <string>

namespace kavro::batch {

struct FileTask {
    std::string input;                           // as shown and as opened
    std::string output;                          // the TIFF
    std::string header;                          // the header copy, written with -h
    const std::string* folder_failure = nullptr; // its output folder could not be made
};

struct Settings {
    bool enhance = false;
    bool dump_header = false;
    bool update = false;
    int threads = 0; // for the passes over one file; 0: the conversion chooses
};

// Converts one file (or skips it, with -u) and records the result in `outcome`, whose paths the
// caller has filled in. Never throws.
void convert_file(const FileTask& task, const Settings& settings, Outcome& outcome) noexcept;

} // namespace kavro::batch
