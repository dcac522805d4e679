// kavro2tiff-batch with another cadence of its -u record, for the tests that kill a run on the
// way: "batch_record_every N named|unnamed ARGUMENTS..." runs the batch on ARGUMENTS, appending
// to the record every N files made, and with "named" every output on its named temporary file,
// as on a file system that makes no unnamed files.
#include "batch/batch.hpp"
#include "batch/testing.hpp"
#include "output/testing.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char** argv)
{
    std::size_t every = 0;
    const char* text = argc > 2 ? argv[1] : "";
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, every);
    const std::string_view temporaries = argc > 2 ? argv[2] : "";
    if (error != std::errc() || stop != end || every == 0 ||
        (temporaries != "named" && temporaries != "unnamed")) {
        std::fputs("usage: batch_record_every N named|unnamed ARGUMENTS...\n", stderr);
        return 2;
    }
    kavro::batch::seam::record_every = every;
    kavro::named_temporaries_only = temporaries == "named";
    // The second word takes the place of the program's name, which the batch skips.
    return kavro::batch::run(argc - 2, argv + 2);
}
