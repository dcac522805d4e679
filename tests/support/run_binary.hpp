// Runs programs for the tests as a user would: the built kavro2tiff and kavro2tiff-batch, and
// the few system tools some tests need. Standard output and standard error are captured
// separately (or together, on a pseudo-terminal); a run may have its environment, folder, user
// and limits changed, and may be started in the background to be signalled.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavro::test {

class TempDir;

struct RunResult {
    int status = -1; // the exit status, or 128 + signal when a signal ended the process
    bool signaled = false;
    std::string out; // with `on_terminal`, everything written to the terminal
    std::string err;
};

// How a program is run. Every field left as it is keeps what the test process has, except
// that a run always starts with the signals at their default actions and none blocked.
struct ProcessOptions {
    std::string working_directory{};        // empty: the test's own
    std::vector<std::string> environment{}; // NAME=VALUE entries that replace or add to the test's
    // Run as this user and group, with no supplementary groups (needs root). The working
    // directory is entered as that user.
    std::optional<uid_t> user{};
    std::optional<gid_t> group{};
    // RLIMIT_NPROC, set after the change of user: that user's processes and threads together,
    // on the whole machine, beyond which no thread can be created. Root is not bound by it.
    std::optional<long long> process_limit{};
    // RLIMIT_FSIZE in bytes. SIGXFSZ is ignored, so writes beyond the limit fail with EFBIG,
    // unless `default_file_size_signal` leaves it at its default action, as in a shell.
    std::optional<long long> file_size_limit{};
    bool default_file_size_signal = false;
    // RLIMIT_AS in bytes: a run that tries to obtain more memory sees its allocation fail.
    // Not applied in sanitizer builds, whose runtimes reserve far more address space up front.
    std::optional<long long> address_space_limit{};
    // RLIMIT_NOFILE, soft and hard: how many descriptors the run may hold open.
    std::optional<long long> open_files_limit{};
    // SIGPIPE ignored: a write to a pipe without reader fails with EPIPE.
    bool ignore_broken_pipe = false;
    // Run as root, the program loses the capabilities that override file permissions, so a
    // folder without write permission stops it as it stops other users.
    bool without_permission_override = false;
    // The program leads a session and process group of its own (setsid), so that a signal to
    // the group reaches it and everything it starts, as Ctrl-C does on a terminal.
    bool own_session = false;
    // Standard input, output and error on one pseudo-terminal that the program has as its
    // controlling terminal (output post-processing off, so the bytes arrive as written). What
    // it wrote there comes back in `out`, read when the run is waited for.
    bool on_terminal = false;
    // With `on_terminal`: its width in columns (0: the pseudo-terminal's own, none).
    unsigned short terminal_columns = 0;
    // start_kavro2tiff and run_kavro2tiff run the tests' own build of kavro2tiff that writes
    // every output through a named temporary file, as on a file system without unnamed files.
    bool named_temporaries = false;
};

// A program that could not be started: the set-up before exec or the exec itself failed. The
// message names the program, the step and the system's reason.
class StartFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A program running in the background. Destroying it before it has been waited for kills it
// (and its process group, with `own_session`) with SIGKILL and reaps it, so a failing test
// leaves nothing running.
class RunningProcess {
  public:
    RunningProcess(RunningProcess&& other) noexcept;
    RunningProcess& operator=(RunningProcess&&) = delete;
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;
    ~RunningProcess();

    pid_t pid() const { return pid_; }
    // False once the process has ended (it is reaped then; wait() returns at once).
    bool running();
    void send(int signal_number) const;
    // To the process group it leads (needs `own_session`), as a terminal's Ctrl-C.
    void send_to_group(int signal_number) const;
    RunResult wait();

  private:
    friend RunningProcess start_command(const std::vector<std::string>&, const ProcessOptions&);
    RunningProcess(pid_t pid, bool group, std::unique_ptr<TempDir> capture, int terminal);

    pid_t pid_ = -1;
    bool group_ = false;
    std::optional<int> wait_status_;
    std::unique_ptr<TempDir> capture_; // standard output and standard error, unless on a terminal
    int terminal_ = -1;                // the terminal's other end, with `on_terminal`
};

// Both throw StartFailure when the program cannot be started.
RunningProcess start_command(const std::vector<std::string>& command,
                             const ProcessOptions& options = {});
RunResult run_command(const std::vector<std::string>& command, const ProcessOptions& options = {});

// The commands that start the built programs: the binary, behind an emulator on a cross build.
std::vector<std::string> converter_command();
std::vector<std::string> converter_command(const std::vector<std::string>& arguments);
std::vector<std::string> batch_command();
std::vector<std::string> batch_command(const std::vector<std::string>& arguments);
// The tests' own builds of the programs that write every output through a named temporary
// file, as on a file system without unnamed files.
std::vector<std::string> named_converter_command(const std::vector<std::string>& arguments);
std::vector<std::string> named_batch_command(const std::vector<std::string>& arguments);

RunningProcess start_kavro2tiff(const std::vector<std::string>& arguments,
                                const ProcessOptions& options = {});
RunResult run_kavro2tiff(const std::vector<std::string>& arguments,
                         const ProcessOptions& options = {});
inline RunResult run_on_terminal(const std::vector<std::string>& command,
                                 unsigned short columns = 0)
{
    return run_command(command, {.on_terminal = true, .terminal_columns = columns});
}

// The system's Python, /usr/bin/python3 (where Debian's GDAL bindings are installed; a python3
// found earlier on PATH may lack them), running `script` with `arguments` as sys.argv[1:].
RunResult run_python(const std::string& script, const std::vector<std::string>& arguments = {},
                     const ProcessOptions& options = {});

// Why the system's Python cannot be used, or nothing when it can; with `gdal`, also GDAL's
// bindings and numpy. Tests that check outputs with them skip with this reason.
std::optional<std::string> why_no_python(bool gdal = false);

// Why an address-space limit (ProcessOptions::address_space_limit) does not bound the runs of
// this build, or nothing when it does: a sanitizer's runtime reserves far more up front, and an
// emulator's guest memory lies outside the limit. Tests of such limits skip with this reason.
inline std::optional<std::string> why_address_space_is_not_limited()
{
#ifdef KAVRO_SANITIZED
    return "no address-space limit in sanitizer builds";
#else
    if (converter_command().size() > 1) {
        return "an emulator's guest memory is not bounded by the address-space limit";
    }
    return std::nullopt;
#endif
}

// The unprivileged user that tests running as root hand their runs to ("nobody").
inline constexpr uid_t other_user = 65534;

// Why `user` cannot run both built programs from `folder` and create files there, or nothing
// when it can. Tests that run the programs as another user skip with this reason: the build
// may lie in a folder that only its owner can enter, or an emulator's libraries may be closed.
std::optional<std::string> why_user_cannot_run(uid_t user, const std::filesystem::path& folder);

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
                                                     const ProcessOptions& options = {});

} // namespace kavro::test
