// Runs the built kavro2tiff as a user would, with standard output and standard error captured
// separately, and returns what it printed and its exit status.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavro::test {

class TempDir;

struct RunResult {
    int status = -1;   // the exit status, or 128 + signal when a signal ended the process
    bool signaled = false;
    std::string out;
    std::string err;
};

struct RunLimits {
    // RLIMIT_FSIZE in bytes. SIGXFSZ is ignored, so writes beyond the limit fail with EFBIG,
    // unless `default_file_size_signal` leaves it at its default action, as in a shell.
    std::optional<long long> file_size_limit;
    bool default_file_size_signal = false;
    std::string working_directory;            // empty: the test's own
    // RLIMIT_AS in bytes: a run that tries to obtain more memory sees its allocation fail.
    // Not applied in sanitizer builds, whose runtimes reserve far more address space up front.
    std::optional<long long> address_space_limit;
    // RLIMIT_NOFILE, soft and hard: how many descriptors the run may hold open.
    std::optional<long long> open_files_limit;
    // SIGPIPE ignored: a write to a pipe without reader fails with EPIPE.
    bool ignore_broken_pipe = false;
    // Run as root, the program loses the capabilities that override file permissions, so a
    // folder without write permission stops it as it stops other users.
    bool without_permission_override = false;
};

// The command that starts the converter: the binary, behind an emulator on a cross build.
std::vector<std::string> converter_command();

// A process started in the background. Destroying it before wait() kills it with SIGKILL and
// reaps it, so a failing test leaves nothing running.
class RunningProcess {
public:
    RunningProcess(pid_t pid, std::unique_ptr<TempDir> capture);
    RunningProcess(RunningProcess&& other) noexcept;
    RunningProcess& operator=(RunningProcess&&) = delete;
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;
    ~RunningProcess();

    pid_t pid() const { return pid_; }
    void send(int signal_number) const;
    // True once the process has ended (it is reaped then; wait() returns at once).
    bool finished();
    RunResult wait();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int wait_status_ = 0;
    std::unique_ptr<TempDir> capture_;
};

RunningProcess start_command(const std::vector<std::string>& command, const RunLimits& limits = {});
RunningProcess start_kavro2tiff(const std::vector<std::string>& arguments,
                                const RunLimits& limits = {});

RunResult run_command(const std::vector<std::string>& command, const RunLimits& limits = {});
RunResult run_kavro2tiff(const std::vector<std::string>& arguments, const RunLimits& limits = {});

// A run against /dev/null and /dev/full that no fault of the converter can remove from the
// machine: run as root, it happens in a private mount namespace whose /dev is a fresh tmpfs
// holding just these two nodes; run as another user, against the machine's /dev, which that
// user cannot change. `nodes_after` describes both nodes as the run left them, one line each:
// "/dev/null: character special file 1:3". Nothing when neither way is open here.
struct DeviceRun {
    RunResult result;
    std::string nodes_after;
};
inline const std::string device_nodes = "/dev/null: character special file 1:3\n"
                                        "/dev/full: character special file 1:7\n";
std::optional<DeviceRun> run_kavro2tiff_with_devices(const std::vector<std::string>& arguments,
                                                     const RunLimits& limits = {});

} // namespace kavro::test
