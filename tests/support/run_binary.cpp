/*
 * Commands run here as child processes under chosen conditions: user, limits, signals, terminal,
 * environment and working folder. start_command prepares everything the child needs, forks, and
 * learns through a close-on-exec pipe whether the set-up and the exec succeeded. The
 * RunningProcess it returns owns the child, its capture folder and the terminal's master end;
 * wait() turns them into a RunResult, and the destructor kills and reaps a child nobody waited
 * for. The remaining functions build command lines for the converter, the batch program and
 * Python, and find out whether a test's surroundings allow a run at all.
 */
#include "run_binary.hpp"

#include "kavro_fixture.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <utility>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace kavro::test {
namespace {

// The words of a command or an environment as execve takes them, made before the fork.
struct Words {
    std::vector<std::string> words;
    std::vector<char*> pointers;

    // The pointers are taken only after the list has moved into its final place, and they lead
    // into the strings of this object, so it must outlive the exec and must not be copied. The
    // closing null pointer is the end mark execve looks for.
    explicit Words(std::vector<std::string> list) : words(std::move(list))
    {
        for (std::string& word : words) {
            pointers.push_back(word.data());
        }
        pointers.push_back(nullptr);
    }
};

// Gives this process's environment with the changes laid over it. An inherited entry is dropped
// when a change has the same name before the "=", so "TZ=UTC" replaces "TZ=CET" instead of
// standing beside it; a change with a new name is simply added.
Words environment_with(const std::vector<std::string>& changes)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& change : changes) {
            replaced = replaced || change.substr(0, change.find('=')) == name;
        }
        if (!replaced) {
            entries.push_back(text);
        }
    }
    entries.insert(entries.end(), changes.begin(), changes.end());
    return Words(std::move(entries));
}

// A descriptor of the parent's, closed when it goes out of scope.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // The swap hands the old descriptor to the other object, whose destructor closes it; with a
    // temporary on the right that happens at the end of the statement.
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset()
    {
        if (fd_ >= 0) {
            (void)close(std::exchange(fd_, -1));
        }
    }

  private:
    int fd_ = -1;
};

// A descriptor closed on exec and numbered above the standard three, so that the child's dup2
// onto 0, 1 and 2 never meets it there (dup2 onto itself would keep close-on-exec).
Descriptor checked(int fd, const char* what)
{
    if (fd < 0) {
        throw std::runtime_error(std::string("cannot open ") + what + ": " + std::strerror(errno));
    }
    // Owned from here on, so that the descriptor is closed if moving it fails.
    Descriptor kept(fd);
    // If the test process runs with its standard input closed, for example, open may return 0, and
    // the copy then gets 3 or higher. The ends made by openpty lack close-on-exec and are moved
    // for that reason.
    if (fd < 3 || (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            throw std::runtime_error(std::string("cannot move ") + what + ": " +
                                     std::strerror(errno));
        }
        kept = Descriptor(moved);
    }
    return kept;
}

// The set-up steps of the child, as it reports the one that failed.
enum class Step : int {
    standard_streams,
    signals,
    session,
    controlling_terminal,
    supplementary_groups,
    group,
    user,
    process_limit,
    file_size_limit,
    address_space_limit,
    open_files_limit,
    capabilities,
    working_directory,
    exec,
};

// Sent through the pipe as raw bytes, which works because both ends are the same program. It is
// far below the size up to which a pipe write is atomic, so the parent gets it whole.
struct ChildFailure {
    Step step;
    int error;
};

// Everything the child uses, made before the fork: between fork and exec the child makes only
// system calls (no allocation: another thread of the test may have held the allocator's lock
// at the fork) and reports a failed step through `report`, which closes on a successful exec.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int in = -1;
    int out = -1;
    int err = -1;
    int report = -1;
    const ProcessOptions* options = nullptr;
};

[[noreturn]] void fail(const ChildPlan& plan, Step step)
{
    // errno is saved first, as the write may change it.
    const ChildFailure failure{step, errno};
    ssize_t written = -1;
    do {
        written = write(plan.report, &failure, sizeof failure);
    } while (written < 0 && errno == EINTR);
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be written twice. The caller never sees the 127: start_command throws
    // StartFailure instead.
    _exit(127);
}

bool set_limit(int resource, long long value)
{
    // Soft and hard limit are set alike, so an unprivileged program cannot raise its limit again.
    const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    return setrlimit(resource, &limit) == 0;
}

// Runs in the child only and never returns: it ends in the exec or in fail(). The order of the
// steps matters, since some need rights that a later one gives up.
[[noreturn]] void run_child(const ChildPlan& plan)
{
    const ProcessOptions& options = *plan.options;
    // dup2 leaves close-on-exec off on the copies, so 0, 1 and 2 survive the exec while the
    // descriptors they came from are closed by it.
    if (dup2(plan.in, 0) < 0 || dup2(plan.out, 1) < 0 || dup2(plan.err, 2) < 0) {
        fail(plan, Step::standard_streams);
    }
    // A fresh process's signals, whatever the test process ignores or blocks.
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
        fail(plan, Step::signals);
    }
    // An ignored signal stays ignored across exec, as a blocked one stays blocked, so each number
    // is set back to its default explicitly.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (int number = 1; number < NSIG; ++number) {
        action.sa_handler = SIG_DFL;
        if (number == SIGPIPE && options.ignore_broken_pipe) {
            action.sa_handler = SIG_IGN;
        }
        if (number == SIGXFSZ && options.file_size_limit && !options.default_file_size_signal) {
            action.sa_handler = SIG_IGN; // writes beyond the limit then fail with EFBIG
        }
        // SIGKILL, SIGSTOP and the C library's own signals cannot be changed: no matter.
        (void)sigaction(number, &action, nullptr);
    }
    // setsid makes the child leader of a new session and of a process group whose number is its
    // own pid, which RunningProcess relies on to signal the group. It has to come before
    // TIOCSCTTY, as only a session leader can take a controlling terminal.
    if ((options.own_session || options.on_terminal) && setsid() < 0) {
        fail(plan, Step::session);
    }
    if (options.on_terminal && ioctl(0, TIOCSCTTY, 0) != 0) {
        fail(plan, Step::controlling_terminal);
    }
    // The groups change before the user, because after setuid to an ordinary user the process may
    // no longer change them.
    if (options.group) {
        if (setgroups(0, nullptr) != 0) {
            fail(plan, Step::supplementary_groups);
        }
        if (setgid(*options.group) != 0) {
            fail(plan, Step::group);
        }
    }
    if (options.user && setuid(*options.user) != 0) {
        fail(plan, Step::user);
    }
    // After the change of user, which would otherwise mark the process as over the limit and
    // make the exec fail when that user already has as many processes.
    if (options.process_limit && !set_limit(RLIMIT_NPROC, *options.process_limit)) {
        fail(plan, Step::process_limit);
    }
    if (options.file_size_limit && !set_limit(RLIMIT_FSIZE, *options.file_size_limit)) {
        fail(plan, Step::file_size_limit);
    }
#ifndef KAVRO_SANITIZED
    // With KAVRO_SANITIZED defined this step is left out, and address_space_limit then has no
    // effect.
    if (options.address_space_limit && !set_limit(RLIMIT_AS, *options.address_space_limit)) {
        fail(plan, Step::address_space_limit);
    }
#endif
    // A lower limit closes nothing that is already open, so the report pipe still works after
    // this.
    if (options.open_files_limit && !set_limit(RLIMIT_NOFILE, *options.open_files_limit)) {
        fail(plan, Step::open_files_limit);
    }
    // The effective user is asked for after setuid, so a child that has become an ordinary user
    // skips this step.
    if (options.without_permission_override && geteuid() == 0) {
        // Root's capabilities after exec are those of the bounding set.
        if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
            prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) {
            fail(plan, Step::capabilities);
        }
    }
    // Entered with the rights of the final user, so a folder closed to that user is reported as a
    // failure of this step.
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) {
        fail(plan, Step::working_directory);
    }
    // execve does not search PATH, so the first word of a command must be a path; a relative one
    // counts from the working directory just entered.
    execve(plan.program, plan.argv, plan.envp);
    fail(plan, Step::exec);
}

// Called in the parent, since building strings allocates memory, which the child must not do.
std::string describe(Step step, const ProcessOptions& options)
{
    const auto id = [](const auto& value) { return value ? std::to_string(*value) : "?"; };
    switch (step) {
    case Step::standard_streams:
        return "cannot set up standard input, output and error";
    case Step::signals:
        return "cannot unblock the signals";
    case Step::session:
        return "cannot start a session";
    case Step::controlling_terminal:
        return "cannot take the terminal as controlling terminal";
    case Step::supplementary_groups:
        return "cannot drop the supplementary groups";
    case Step::group:
        return "cannot become group " + id(options.group);
    case Step::user:
        return "cannot become user " + id(options.user);
    case Step::process_limit:
        return "cannot set the process limit";
    case Step::file_size_limit:
        return "cannot set the file-size limit";
    case Step::address_space_limit:
        return "cannot set the address-space limit";
    case Step::open_files_limit:
        return "cannot set the open-files limit";
    case Step::capabilities:
        return "cannot drop the permission-override capabilities";
    case Step::working_directory:
        return "cannot enter " + options.working_directory;
    case Step::exec:
        return "cannot execute it";
    }
    return "unknown step";
}

int wait_for(pid_t pid)
{
    int wait_status = 0;
    // A signal handled by the test process may interrupt the wait, which then starts again.
    while (waitpid(pid, &wait_status, 0) != pid) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed: " + std::string(std::strerror(errno)));
        }
    }
    return wait_status;
}

// File names inside the capture folder: start_command creates the files and RunningProcess::wait
// reads them back.
const char* const out_name = "stdout";
const char* const err_name = "stderr";

} // namespace

RunningProcess::RunningProcess(pid_t pid, bool group, std::unique_ptr<TempDir> capture,
                               int terminal)
    : pid_(pid), group_(group), capture_(std::move(capture)), terminal_(terminal)
{
}

// The source is left with pid -1 and no terminal, so its destructor does nothing. It must not be
// used otherwise: to kill, -1 means every process the caller may signal.
RunningProcess::RunningProcess(RunningProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), group_(other.group_),
      wait_status_(std::exchange(other.wait_status_, std::nullopt)),
      capture_(std::move(other.capture_)), terminal_(std::exchange(other.terminal_, -1))
{
}

RunningProcess::~RunningProcess()
{
    // A stored status means the child has been reaped and its number may belong to another process
    // by now, so nothing is signalled then.
    if (pid_ > 0 && !wait_status_) {
        // The group first, while its unreaped leader still holds the number.
        if (group_) {
            (void)kill(-pid_, SIGKILL);
        }
        (void)kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (terminal_ >= 0) {
        (void)close(terminal_);
    }
}

// Asks without blocking, and reaps the child when it has ended. The status can be had only once,
// so it is kept for wait() and for later calls. A stopped child, or an interrupted call, counts as
// running.
bool RunningProcess::running()
{
    if (wait_status_) {
        return false;
    }
    int wait_status = 0;
    const pid_t got = waitpid(pid_, &wait_status, WNOHANG);
    if (got < 0 && errno != EINTR) {
        throw std::runtime_error("waitpid failed: " + std::string(std::strerror(errno)));
    }
    if (got == pid_) {
        wait_status_ = wait_status;
        return false;
    }
    return true;
}

void RunningProcess::send(int signal_number) const
{
    // A child that has ended but is not yet reaped still accepts the signal without an error; once
    // its status is stored, nothing is sent.
    if (!wait_status_ && kill(pid_, signal_number) != 0) {
        throw std::runtime_error("kill failed: " + std::string(std::strerror(errno)));
    }
}

void RunningProcess::send_to_group(int signal_number) const
{
    if (!group_) {
        throw std::logic_error("the process leads no group of its own");
    }
    if (!wait_status_ && kill(-pid_, signal_number) != 0) {
        throw std::runtime_error("kill failed: " + std::string(std::strerror(errno)));
    }
}

// Gives the result once the child has ended. The terminal is emptied before waitpid: a child with
// much to print would otherwise block on a full terminal buffer and never end.
RunResult RunningProcess::wait()
{
    std::string terminal_bytes;
    if (terminal_ >= 0) {
        // Read until the last writer has gone: the terminal then reports EIO.
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(terminal_, buffer, sizeof buffer);
            if (got > 0) {
                terminal_bytes.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                break;
            }
        }
        (void)close(std::exchange(terminal_, -1));
    }
    // An earlier running() may have taken the status already, and a second waitpid for the same
    // child would fail.
    if (!wait_status_) {
        wait_status_ = wait_for(pid_);
    }
    RunResult result;
    if (WIFSIGNALED(*wait_status_)) {
        result.signaled = true;
        // The shells' convention: a child ended by SIGKILL, signal 9, gives 137. The signaled flag
        // tells it from a program that exited with 137 itself.
        result.status = 128 + WTERMSIG(*wait_status_);
    } else {
        result.status = WEXITSTATUS(*wait_status_);
    }
    if (capture_) {
        result.out = read_file(*capture_ / out_name);
        result.err = read_file(*capture_ / err_name);
    } else {
        // A terminal carries both streams mixed in the order they were written, so all of it goes
        // to out and err stays empty.
        result.out = std::move(terminal_bytes);
    }
    return result;
}

// Returns only once the command itself is running; a set-up step or an exec that fails becomes a
// StartFailure. The options need to live only for this call.
RunningProcess start_command(const std::vector<std::string>& command, const ProcessOptions& options)
{
    if (command.empty()) {
        throw std::invalid_argument("no command to run");
    }
    Words argv(command);
    Words envp = environment_with(options.environment);

    std::unique_ptr<TempDir> capture;
    Descriptor in;
    Descriptor out;
    Descriptor err;
    Descriptor terminal;
    if (options.on_terminal) {
        int master = -1;
        int slave = -1;
        winsize size{};
        size.ws_row = 24;
        // The size is passed to openpty only when terminal_columns is not 0; otherwise the
        // terminal keeps the one it is created with.
        size.ws_col = options.terminal_columns;
        if (openpty(&master, &slave, nullptr, nullptr,
                    options.terminal_columns != 0 ? &size : nullptr) != 0) {
            throw std::runtime_error("openpty failed: " + std::string(std::strerror(errno)));
        }
        terminal = checked(master, "the terminal");
        in = checked(slave, "the terminal");
        termios settings{};
        if (tcgetattr(in.get(), &settings) == 0) {
            settings.c_oflag &= ~static_cast<tcflag_t>(OPOST); // no "\n" -> "\r\n"
            (void)tcsetattr(in.get(), TCSANOW, &settings);
        }
        // Each Descriptor closes its own number, so the three streams need three descriptors,
        // though all lead to the same terminal.
        out = checked(fcntl(in.get(), F_DUPFD_CLOEXEC, 3), "the terminal");
        err = checked(fcntl(in.get(), F_DUPFD_CLOEXEC, 3), "the terminal");
    } else {
        // Files take output of any length, so nobody has to read while the child runs, as a pipe
        // would require.
        capture = std::make_unique<TempDir>();
        in = checked(open("/dev/null", O_RDONLY | O_CLOEXEC), "/dev/null");
        out = checked(
            open((*capture / out_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
            "the capture of standard output");
        err = checked(
            open((*capture / err_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
            "the capture of standard error");
    }
    int report_ends[2];
    if (pipe2(report_ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed: " + std::string(std::strerror(errno)));
    }
    Descriptor report_in(report_ends[0]);
    Descriptor report_out = checked(report_ends[1], "the report pipe");

    // The plan only borrows: the words, descriptors and options it points to stay alive in this
    // function until the child has left them behind by its exec.
    ChildPlan plan;
    plan.program = argv.pointers[0];
    plan.argv = argv.pointers.data();
    plan.envp = envp.pointers.data();
    plan.in = in.get();
    plan.out = out.get();
    plan.err = err.get();
    plan.report = report_out.get();
    plan.options = &options;

    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed: " + std::string(std::strerror(errno)));
    }
    if (child == 0) {
        run_child(plan);
    }
    // Only the child holds the terminal's end and the pipe's writing end now: the pipe reads
    // as empty once its exec has closed them, or carries the step that failed.
    report_out.reset();
    in.reset();
    out.reset();
    err.reset();
    ChildFailure failure{};
    ssize_t got = -1;
    do {
        // Blocks until the child's exec or its end closes the pipe, or a report arrives. A missing
        // program, for example, sends Step::exec with ENOENT, which becomes "cannot execute it: No
        // such file or directory".
        got = read(report_in.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    // No RunningProcess owns the child yet, so it is reaped here before the throw.
    if (got != 0) {
        (void)wait_for(child);
        if (got != static_cast<ssize_t>(sizeof failure)) {
            throw StartFailure("cannot start " + command.front() + ": no word from its set-up");
        }
        throw StartFailure("cannot start " + command.front() + ": " +
                           describe(failure.step, options) + ": " + std::strerror(failure.error));
    }
    // The group flag must follow the same condition as the setsid in run_child, or signals to the
    // group would go to a number that names none. release() passes the terminal on, or -1 where
    // there is none.
    return RunningProcess(child, options.own_session || options.on_terminal, std::move(capture),
                          terminal.release());
}

RunResult run_command(const std::vector<std::string>& command, const ProcessOptions& options)
{
    return start_command(command, options).wait();
}

std::vector<std::string> converter_command()
{
    // A cross build names its emulator, program and arguments, as string literals each followed
    // by a comma; a native build names none.
    const std::initializer_list<const char*> emulator{KAVRO2TIFF_EMULATOR};
    std::vector<std::string> command(emulator.begin(), emulator.end());
    command.emplace_back(KAVRO2TIFF_PATH);
    return command;
}

std::vector<std::string> converter_command(const std::vector<std::string>& arguments)
{
    std::vector<std::string> command = converter_command();
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

RunResult run_python(const std::string& script, const std::vector<std::string>& arguments,
                     const ProcessOptions& options)
{
    // Python puts what follows the script into sys.argv from index 1 on.
    std::vector<std::string> command{"/usr/bin/python3", "-c", script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_command(command, options);
}

// Gives the reason why a Python test cannot run, or nothing when it can. The bindings are tried by
// importing them in a fresh interpreter, and only if the test asks for them.
std::optional<std::string> why_no_python(bool gdal)
{
    if (access("/usr/bin/python3", X_OK) != 0) {
        return "no /usr/bin/python3";
    }
    if (gdal && run_python("from osgeo import gdal; import numpy").status != 0) {
        return "no GDAL bindings or numpy for /usr/bin/python3 (python3-gdal, python3-numpy)";
    }
    return std::nullopt;
}

std::vector<std::string> batch_command()
{
    const std::initializer_list<const char*> emulator{KAVRO2TIFF_EMULATOR};
    std::vector<std::string> command(emulator.begin(), emulator.end());
    command.emplace_back(KAVRO2TIFF_BATCH_PATH);
    return command;
}

std::vector<std::string> batch_command(const std::vector<std::string>& arguments)
{
    std::vector<std::string> command = batch_command();
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

namespace {

std::vector<std::string> program_command(const char* program,
                                         const std::vector<std::string>& arguments)
{
    const std::initializer_list<const char*> emulator{KAVRO2TIFF_EMULATOR};
    std::vector<std::string> command(emulator.begin(), emulator.end());
    command.emplace_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

} // namespace

std::vector<std::string> named_converter_command(const std::vector<std::string>& arguments)
{
    return program_command(KAVRO2TIFF_NAMED_PATH, arguments);
}

std::vector<std::string> named_batch_command(const std::vector<std::string>& arguments)
{
    return program_command(KAVRO2TIFF_BATCH_NAMED_PATH, arguments);
}

RunningProcess start_kavro2tiff(const std::vector<std::string>& arguments,
                                const ProcessOptions& options)
{
    // named_temporaries picks another program file, built under KAVRO2TIFF_NAMED_PATH; the
    // arguments stay the same.
    return start_command(options.named_temporaries ? named_converter_command(arguments)
                                                   : converter_command(arguments),
                         options);
}

RunResult run_kavro2tiff(const std::vector<std::string>& arguments, const ProcessOptions& options)
{
    return run_command(options.named_temporaries ? named_converter_command(arguments)
                                                 : converter_command(arguments),
                       options);
}

// Gives the reason why runs as this user would fail, or nothing when both programs start and the
// folder is writable. The user number serves as group number too. A failed set-up, such as a test
// process that may not change its user, also comes back as a reason, not as an exception.
std::optional<std::string> why_user_cannot_run(uid_t user, const std::filesystem::path& folder)
{
    const ProcessOptions as_user{.working_directory = folder.string(), .user = user, .group = user};
    const std::string who = "user " + std::to_string(user);
    try {
        for (const auto& [name, command] :
             {std::pair{"kavro2tiff", converter_command({"--version"})},
              std::pair{"kavro2tiff-batch", batch_command({"--version"})}}) {
            const RunResult r = run_command(command, as_user);
            if (r.status != 0) {
                return who + " cannot run " + name + " --version: status " +
                       std::to_string(r.status) + ", " + r.err;
            }
        }
        if (run_command({"/bin/sh", "-c", "test -w ."}, as_user).status != 0) {
            return who + " cannot create files in " + folder.string();
        }
    } catch (const StartFailure& failure) {
        return who + ": " + failure.what();
    }
    return std::nullopt;
}

std::optional<DeviceRun> run_kavro2tiff_with_devices(const std::vector<std::string>& arguments,
                                                     const ProcessOptions& options)
{
    // Prints type and device numbers, in hexadecimal, such as "/dev/null: character special file
    // 1:3", so a node replaced by a plain file shows up in the text.
    const std::string describe_nodes = "stat -c '%n: %F %t:%T' /dev/null /dev/full";
    const std::vector<std::string> converter = converter_command(arguments);
    // Without root no private /dev can be mounted, so the converter runs against the real one, and
    // only where file permissions keep this user from removing its nodes.
    if (geteuid() != 0) {
        if (access("/dev", W_OK) == 0) {
            return std::nullopt; // this user could remove the machine's nodes
        }
        DeviceRun run{run_command(converter, options), ""};
        run.nodes_after = run_command({"/bin/sh", "-c", describe_nodes + " 2>&1"}).out;
        return run;
    }
    // The shell sets up the private /dev, runs the converter as its child and describes the
    // nodes afterwards, while the namespace still exists. It writes the description only when
    // the set-up succeeded.
    TempDir report;
    const std::string report_path = report / "nodes";
    // env is there to find unshare on the PATH, and private propagation keeps the mount away from
    // the machine's own /dev. In the script "sh" is $0 and the report path $1; after the shift,
    // "$@" is exactly the converter's command. Its status is saved before stat overwrites $?.
    std::vector<std::string> command{
        "/usr/bin/env",
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        "report=$1; shift\n"
        "{ mount -t tmpfs -o mode=0755 kavro-test-dev /dev &&\n"
        "  mknod -m 0666 /dev/null c 1 3 && mknod -m 0666 /dev/full c 1 7 &&\n"
        "  : >/dev/null; } 2>/dev/null || exit 125\n"
        "\"$@\"\n"
        "status=$?\n" +
            describe_nodes + " >\"$report\" 2>&1\n" + "exit $status\n",
        "sh",
        report_path};
    command.insert(command.end(), converter.begin(), converter.end());
    // The options apply to the whole chain, so limits bind the shell as well. A converter killed
    // by a signal appears as the shell's exit with 128 plus the signal number, so signaled stays
    // false here.
    DeviceRun run{run_command(command, options), ""};
    // The missing report decides, not status 125, which the converter could also return. It covers
    // a failed unshare as well as a failed mount or mknod.
    if (access(report_path.c_str(), F_OK) != 0) {
        return std::nullopt;
    }
    run.nodes_after = read_file(report_path);
    return run;
}

} // namespace kavro::test
