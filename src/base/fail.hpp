// The one failure path of the converter. A stage that detects a failure calls fail(); the
// record travels up to the caller of the conversion (main, or the batch converter), which writes
// its text to the named stream and returns its status. Stages therefore stay callable
// in-process: tests and the fuzzer catch the record instead of losing the process.
#pragma once

#include "base/records.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace kavro {

// A conversion given up on request (a second stop signal in a batch): it has no message, and
// its outputs are abandoned as the owners unwind. The input stage throws it between blocks.
struct Abandoned {};

[[noreturn]] inline void fail(std::string text, Stream stream = Stream::Err, int status = 1)
{
    throw Failure{std::move(text), stream, status};
}

// Writes a fixed text byte for byte (some texts have no final newline); a null stream discards.
inline void write_text(std::FILE* stream, std::string_view text)
{
    if (stream != nullptr) {
        (void)std::fwrite(text.data(), 1, text.size(), stream);
    }
}

// Progress line: standard output, only in verbose mode.
inline void say(const Streams& streams, bool verbose, std::string_view text)
{
    if (verbose) {
        write_text(streams.out, text);
    }
}

// Writes a failure to its stream and returns the exit status that goes with it.
inline int report(const Failure& failure, const Streams& streams)
{
    write_text(failure.stream == Stream::Out ? streams.out : streams.err, failure.text);
    return failure.status;
}

} // namespace kavro
