#include "run_binary.hpp"

#include "kavro_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <stdexcept>

namespace kavro::test {

std::vector<std::string> converter_command()
{
    // A cross build names its emulator, program and arguments, as string literals each followed
    // by a comma; a native build names none.
    const std::initializer_list<const char*> emulator{KAVRO2TIFF_EMULATOR};
    std::vector<std::string> command(emulator.begin(), emulator.end());
    command.emplace_back(KAVRO2TIFF_PATH);
    return command;
}

RunResult run_command(const std::vector<std::string>& command, const RunLimits& limits)
{
    TempDir capture;
    const std::string out_path = capture / "stdout";
    const std::string err_path = capture / "stderr";

    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || null < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            dup2(null, 0) < 0) {
            _exit(125);
        }
        if (!limits.working_directory.empty() && chdir(limits.working_directory.c_str()) != 0) {
            _exit(125);
        }
        if (limits.file_size_limit) {
            signal(SIGXFSZ, SIG_IGN); // writes beyond the limit then fail with EFBIG
            const rlimit limit{static_cast<rlim_t>(*limits.file_size_limit),
                               static_cast<rlim_t>(*limits.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(125);
            }
        }
#ifndef KAVRO_SANITIZED
        if (limits.address_space_limit) {
            const rlimit limit{static_cast<rlim_t>(*limits.address_space_limit),
                               static_cast<rlim_t>(*limits.address_space_limit)};
            if (setrlimit(RLIMIT_AS, &limit) != 0) {
                _exit(125);
            }
        }
#endif
        execv(argv[0], argv.data());
        _exit(127);
    }

    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0) {
    }
    RunResult result;
    if (WIFSIGNALED(wait_status)) {
        result.signaled = true;
        result.status = 128 + WTERMSIG(wait_status);
    } else {
        result.status = WEXITSTATUS(wait_status);
    }
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

RunResult run_kavro2tiff(const std::vector<std::string>& arguments, const RunLimits& limits)
{
    std::vector<std::string> command = converter_command();
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_command(command, limits);
}

} // namespace kavro::test
