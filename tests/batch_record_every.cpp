// kavro2tiff-batch with another cadence of its -u record, for the tests that kill a run on the
// way: "batch_record_every N ARGUMENTS..." runs the batch on ARGUMENTS, appending to the record
// every N files made.
#include "batch/batch.hpp"
#include "batch/testing.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    std::size_t every = 0;
    const char* text = argc > 1 ? argv[1] : "";
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, every);
    if (error != std::errc() || stop != end || every == 0) {
        std::fputs("usage: batch_record_every N ARGUMENTS...\n", stderr);
        return 2;
    }
    kavro::batch::seam::record_every = every;
    // The count takes the place of the program's name, which the batch skips.
    return kavro::batch::run(argc - 1, argv + 1);
}
