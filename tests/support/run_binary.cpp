#include "run_binary.hpp"

#include "kavro_fixture.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace kavro::test {
namespace {

const char* const out_name = "stdout";
const char* const err_name = "stderr";

// In the child, between fork and exec: only calls that are safe there (no allocation: another
// thread of the test may have held the allocator's lock at the fork), and _exit on failure.
void set_up_child(const char* out_path, const char* err_path, const RunLimits& limits)
{
    const int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || null < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        dup2(null, 0) < 0) {
        _exit(125);
    }
    if (!limits.working_directory.empty() && chdir(limits.working_directory.c_str()) != 0) {
        _exit(125);
    }
    // The child starts from the default actions whatever the test process inherited.
    signal(SIGPIPE, limits.ignore_broken_pipe ? SIG_IGN : SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    if (limits.file_size_limit) {
        if (!limits.default_file_size_signal) {
            signal(SIGXFSZ, SIG_IGN); // writes beyond the limit then fail with EFBIG
        }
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
    if (limits.open_files_limit) {
        const rlimit limit{static_cast<rlim_t>(*limits.open_files_limit),
                           static_cast<rlim_t>(*limits.open_files_limit)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            _exit(125);
        }
    }
    if (limits.without_permission_override && geteuid() == 0) {
        // Root's capabilities after exec are those of the bounding set.
        if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
            prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) {
            _exit(125);
        }
    }
}

} // namespace

std::vector<std::string> converter_command()
{
    // A cross build names its emulator, program and arguments, as string literals each followed
    // by a comma; a native build names none.
    const std::initializer_list<const char*> emulator{KAVRO2TIFF_EMULATOR};
    std::vector<std::string> command(emulator.begin(), emulator.end());
    command.emplace_back(KAVRO2TIFF_PATH);
    return command;
}

RunningProcess::RunningProcess(pid_t pid, std::unique_ptr<TempDir> capture)
    : pid_(pid), capture_(std::move(capture))
{
}

RunningProcess::RunningProcess(RunningProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(other.reaped_),
      wait_status_(other.wait_status_), capture_(std::move(other.capture_))
{
}

RunningProcess::~RunningProcess()
{
    if (pid_ > 0 && !reaped_) {
        (void)kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

void RunningProcess::send(int signal_number) const
{
    if (pid_ > 0 && !reaped_) {
        (void)kill(pid_, signal_number);
    }
}

bool RunningProcess::finished()
{
    if (!reaped_) {
        const pid_t got = waitpid(pid_, &wait_status_, WNOHANG);
        if (got < 0 && errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
        reaped_ = got == pid_;
    }
    return reaped_;
}

RunResult RunningProcess::wait()
{
    while (!reaped_) {
        if (waitpid(pid_, &wait_status_, 0) == pid_) {
            reaped_ = true;
        } else if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    RunResult result;
    if (WIFSIGNALED(wait_status_)) {
        result.signaled = true;
        result.status = 128 + WTERMSIG(wait_status_);
    } else {
        result.status = WEXITSTATUS(wait_status_);
    }
    result.out = read_file(*capture_ / out_name);
    result.err = read_file(*capture_ / err_name);
    return result;
}

RunningProcess start_command(const std::vector<std::string>& command, const RunLimits& limits)
{
    auto capture = std::make_unique<TempDir>();
    const std::string out_path = *capture / out_name;
    const std::string err_path = *capture / err_name;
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
        set_up_child(out_path.c_str(), err_path.c_str(), limits);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return RunningProcess(child, std::move(capture));
}

RunningProcess start_kavro2tiff(const std::vector<std::string>& arguments, const RunLimits& limits)
{
    std::vector<std::string> command = converter_command();
    command.insert(command.end(), arguments.begin(), arguments.end());
    return start_command(command, limits);
}

RunResult run_command(const std::vector<std::string>& command, const RunLimits& limits)
{
    return start_command(command, limits).wait();
}

RunResult run_kavro2tiff(const std::vector<std::string>& arguments, const RunLimits& limits)
{
    std::vector<std::string> command = converter_command();
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_command(command, limits);
}

std::optional<DeviceRun> run_kavro2tiff_with_devices(const std::vector<std::string>& arguments,
                                                     const RunLimits& limits)
{
    const std::string describe = "stat -c '%n: %F %t:%T' /dev/null /dev/full";
    std::vector<std::string> converter = converter_command();
    converter.insert(converter.end(), arguments.begin(), arguments.end());
    if (geteuid() != 0) {
        if (access("/dev", W_OK) == 0) {
            return std::nullopt; // this user could remove the machine's nodes
        }
        DeviceRun run{run_command(converter, limits), ""};
        run.nodes_after = run_command({"/bin/sh", "-c", describe + " 2>&1"}).out;
        return run;
    }
    // The shell sets up the private /dev, runs the converter as its child and describes the
    // nodes afterwards, while the namespace still exists. It writes the description only when
    // the set-up succeeded.
    TempDir report;
    const std::string report_path = report / "nodes";
    std::vector<std::string> command{
        "/usr/bin/env", "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
        "report=$1; shift\n"
                    "{ mount -t tmpfs -o mode=0755 kavro-test-dev /dev &&\n"
                    "  mknod -m 0666 /dev/null c 1 3 && mknod -m 0666 /dev/full c 1 7 &&\n"
                    "  : >/dev/null; } 2>/dev/null || exit 125\n"
                    "\"$@\"\n"
                    "status=$?\n" +
            describe + " >\"$report\" 2>&1\n" + "exit $status\n",
        "sh", report_path};
    command.insert(command.end(), converter.begin(), converter.end());
    DeviceRun run{run_command(command, limits), ""};
    if (access(report_path.c_str(), F_OK) != 0) {
        return std::nullopt;
    }
    run.nodes_after = read_file(report_path);
    return run;
}

} // namespace kavro::test
