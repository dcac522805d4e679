// The seams through which tests reach into a batch run: hooks called at the moments a race
// would strike, and the cadence of the -u record. Production code reads them and sets none;
// only tests (and the test program that runs a batch with another cadence) set them.
#pragma once

#include <cstddef>
#include <string>

namespace kavro::batch::seam {

// Called by the walk with each folder's relative path just before it opens it, after its
// parent was read.
inline void (*walk_hook)(const std::string& relative) = nullptr;

// Called after each counting pass of --clip (the fine one with `fine` set).
inline void (*counting_hook)(bool fine) = nullptr;

// Called by a worker with a file's input path right after the file converted, before its
// outputs are recorded as made.
inline void (*converted_hook)(const std::string& input) = nullptr;

// How many files made the main thread appends to the -u record at once.
inline std::size_t record_every = 256;

} // namespace kavro::batch::seam
