// The header copy (-h): the ASCII header's bytes written through the safe-output module, piece
// by piece as the caller reads them, and put in place only once the whole copy is there.
#include "base/fail.hpp"
#include "output/output.hpp"
#include "output/safe_output.hpp"

#include <cerrno>
#include <utility>

namespace kavro {

HeaderCopy open_header_copy(const OutputPlace& place)
{
    std::optional<OutputFile> file = open_output(place);
    if (!file) {
        fail(open_failure_text("header file ", place.shown, errno) + "!\n");
    }
    return HeaderCopy{place.shown, std::move(*file), true};
}

void append_header_copy(HeaderCopy& copy, std::span<const unsigned char> bytes)
{
    if (copy.written) {
        copy.written = write_all(copy.file.fd(), bytes.data(), bytes.size());
    }
}

void finish_header_copy(HeaderCopy& copy, const Streams& streams, bool verbose)
{
    // A header copy that lost bytes (full disk, file-size limit, a failing close) is not left
    // looking complete.
    if (!copy.written || !commit_output(copy.file)) {
        abandon_output(copy.file);
        fail("Error: unable to write header file [" + copy.shown + "]!\n");
    }
    say(streams, verbose, "Valcrin header written to [" + copy.shown + "]...\n");
}

} // namespace kavro
