// The one failure path of the converter. A stage that detects a failure calls fail(); the
// record travels up to main, which writes its text to the named stream and returns its status.
// Stages therefore stay callable in-process: tests and the fuzzer catch the record instead of
// losing the process.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kavro {

enum class Stream { Out, Err };

struct Failure {
    std::string text;
    Stream stream = Stream::Err;
    int status = 1;
};

[[noreturn]] inline void fail(std::string text, Stream stream = Stream::Err, int status = 1)
{
    throw Failure{std::move(text), stream, status};
}

inline void write_text(std::FILE* stream, std::string_view text)
{
    (void)std::fwrite(text.data(), 1, text.size(), stream);
}

// Writes a fixed text to standard output, byte for byte (some texts have no final newline).
inline void print_out(std::string_view text)
{
    write_text(stdout, text);
}

// Progress line: standard output, only in verbose mode.
inline void say(bool verbose, std::string_view text)
{
    if (verbose) {
        print_out(text);
    }
}

// Writes a failure to its stream and returns the exit status that goes with it.
inline int report(const Failure& failure)
{
    write_text(failure.stream == Stream::Out ? stdout : stderr, failure.text);
    return failure.status;
}

} // namespace kavro
