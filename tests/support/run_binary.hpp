// Runs the built kavro2tiff as a user would, with standard output and standard error captured
// separately, and returns what it printed and its exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kavro::test {

struct RunResult {
    int status = -1;   // the exit status, or 128 + signal when a signal ended the process
    bool signaled = false;
    std::string out;
    std::string err;
};

struct RunLimits {
    std::optional<long long> file_size_limit; // RLIMIT_FSIZE in bytes; SIGXFSZ is ignored
    std::string working_directory;            // empty: the test's own
    // RLIMIT_AS in bytes: a run that tries to obtain more memory sees its allocation fail.
    // Not applied in sanitizer builds, whose runtimes reserve far more address space up front.
    std::optional<long long> address_space_limit;
};

// The command that starts the converter: the binary, behind an emulator on a cross build.
std::vector<std::string> converter_command();

RunResult run_command(const std::vector<std::string>& command, const RunLimits& limits = {});
RunResult run_kavro2tiff(const std::vector<std::string>& arguments, const RunLimits& limits = {});

} // namespace kavro::test
