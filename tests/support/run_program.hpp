// Starts the built programs the ways the batch tests need beyond run_command: with a changed
// environment, as another user, in the background (to be signalled), or on a pseudo-terminal.
#pragma once

#include "kavro_fixture.hpp"
#include "run_binary.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kavro::test {

// The command that starts kavro2tiff-batch: the binary, behind an emulator on a cross build.
std::vector<std::string> batch_command();
std::vector<std::string> batch_command(const std::vector<std::string>& arguments);

struct ProgramSpec {
    std::vector<std::string> environment; // NAME=VALUE entries that replace or add to the test's
    std::string working_directory;        // empty: the test's own
    std::optional<uid_t> user;            // run as this user and group (needs root)
    std::optional<gid_t> group;
    // RLIMIT_NPROC, set once the user is changed: that user's processes and threads together,
    // on the whole machine, beyond which no thread can be created. Root is not bound by it.
    std::optional<long long> process_limit;
};

RunResult run_program(const std::vector<std::string>& command, const ProgramSpec& spec);

// A program running in the background with standard output and standard error in files, and
// the stop signals at their default actions. Killed and reaped by the destructor if need be.
class Started {
  public:
    explicit Started(const std::vector<std::string>& command);
    ~Started();
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    bool running();
    void signal(int number) const;
    // To the process group the program leads (started under setsid), as a terminal's Ctrl-C.
    void signal_group(int number) const;
    RunResult wait();

  private:
    TempDir capture_; // standard output and standard error
    pid_t pid_ = -1;
    std::optional<int> wait_status_;
};

// Runs the command with standard output and standard error on one pseudo-terminal (output
// post-processing off, so the bytes arrive as written) and returns what it wrote there in `out`.
RunResult run_on_terminal(const std::vector<std::string>& command);

} // namespace kavro::test
