/*
 * Starts a command as a child process and turns its exit and its output into a RunResult. The
 * argument and environment arrays are built before the fork, so the child only adjusts its own
 * state and execs. Background and foreground runs send output to files in a temporary directory,
 * which are read after the child is reaped; a terminal run collects the bytes from the
 * pseudo-terminal first and reaps afterwards. A failed step in the child shows up as an ordinary
 * exit status: 125 for the set-up, 127 for the exec.
 */
#include "run_program.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

extern char** environ;

namespace kavro::test {
namespace {

// Words kept alive for execve.
struct Words {
    std::vector<std::string> words;
    // Points into the strings of `words` and ends with a null pointer, as execve requires.
    // Changing `words` after construction would leave these dangling.
    std::vector<char*> pointers;

    explicit Words(std::vector<std::string> list) : words(std::move(list))
    {
        for (std::string& word : words) {
            pointers.push_back(word.data());
        }
        pointers.push_back(nullptr);
    }
};

// Inherited entries whose name appears in `changes` are dropped, then all changes are appended:
// with HOME=/root inherited and HOME=/tmp given, only HOME=/tmp remains.
Words environment_with(const std::vector<std::string>& changes)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& change : changes) {
            // Whole names are compared, up to the first '=', so a change to PATH leaves an
            // inherited PATHS alone.
            replaced = replaced || change.substr(0, change.find('=')) == name;
        }
        if (!replaced) {
            entries.push_back(text);
        }
    }
    entries.insert(entries.end(), changes.begin(), changes.end());
    return Words(std::move(entries));
}

// In the child: the stop signals as a fresh process gets them from a terminal session, whatever
// the test runner ignores or blocks.
void default_stop_signals()
{
    // Ignored signals and the blocked mask both survive an exec, so each has to be reset here,
    // before it.
    sigset_t set;
    sigemptyset(&set);
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        (void)signal(number, SIG_DFL);
        (void)sigaddset(&set, number);
    }
    (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// In the child: standard input from /dev/null, the two outputs into the files.
void redirect(const std::string& out_path, const std::string& err_path)
{
    // Opened before any change of user: a child that then runs as someone else keeps writing
    // through these descriptors, though the files are mode 0600.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || null < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        dup2(null, 0) < 0) {
        _exit(125);
    }
}

// SIGTERM (15) gives status 143 with `signaled` set; a program that itself exits with 143 gives
// the same status with `signaled` false.
RunResult result_of(int wait_status)
{
    RunResult result;
    if (WIFSIGNALED(wait_status)) {
        result.signaled = true;
        result.status = 128 + WTERMSIG(wait_status);
    } else {
        result.status = WEXITSTATUS(wait_status);
    }
    return result;
}

int wait_for(pid_t child)
{
    int wait_status = 0;
    // A signal handled in the test process can interrupt the wait, which is then repeated; other
    // errors throw.
    while (waitpid(child, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    return wait_status;
}

} // namespace

std::vector<std::string> batch_command()
{
    // The macro expands inside the braces to a list of words. When it expands to nothing the list
    // is empty, and the command is the program alone.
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

RunResult run_program(const std::vector<std::string>& command, const ProgramSpec& spec)
{
    TempDir capture;
    const std::string out_path = capture / "stdout";
    const std::string err_path = capture / "stderr";
    // Built before the fork, so that the child need not allocate memory for them. `command` needs
    // at least one word, since the first is what gets executed.
    Words argv(command);
    Words envp = environment_with(spec.environment);

    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        redirect(out_path, err_path);
        default_stop_signals();
        // Groups go first: once setuid has given up root, the process may no longer change them.
        if (spec.group && (setgroups(0, nullptr) != 0 || setgid(*spec.group) != 0)) {
            _exit(125);
        }
        if (spec.user && setuid(*spec.user) != 0) {
            _exit(125);
        }
        // After the change of user, which would otherwise mark the process as over the limit
        // and make the exec fail when that user already has as many processes.
        if (spec.process_limit) {
            const rlimit limit{static_cast<rlim_t>(*spec.process_limit),
                               static_cast<rlim_t>(*spec.process_limit)};
            if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
                _exit(125);
            }
        }
        // Entered after the change of user, so that user's permissions decide whether the folder
        // can be reached.
        if (!spec.working_directory.empty() && chdir(spec.working_directory.c_str()) != 0) {
            _exit(125);
        }
        // No PATH search takes place: the first word has to be a path to the program.
        execve(argv.pointers[0], argv.pointers.data(), envp.pointers.data());
        _exit(127);
    }
    // Waiting before reading cannot stall the child, because its output goes to files and not to a
    // pipe that could fill up.
    RunResult result = result_of(wait_for(child));
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

Started::Started(const std::vector<std::string>& command)
{
    const std::string out_path = capture_ / "stdout";
    const std::string err_path = capture_ / "stderr";
    Words argv(command);
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        redirect(out_path, err_path);
        default_stop_signals();
        execv(argv.pointers[0], argv.pointers.data());
        _exit(127);
    }
}

Started::~Started()
{
    // An empty `wait_status_` means the child has not been reaped, so its pid still belongs to it.
    // After reaping, the system may give that number to another process.
    if (!wait_status_) {
        (void)kill(pid_, SIGKILL);
        // An exception leaving a destructor would end the whole test process.
        try {
            (void)wait_for(pid_);
        } catch (const std::exception&) {
        }
    }
}

bool Started::running()
{
    if (wait_status_) {
        return false;
    }
    int wait_status = 0;
    if (waitpid(pid_, &wait_status, WNOHANG) == pid_) {
        // The system hands out a child's status only once, so it is kept for a later wait() and
        // tells the destructor that nothing is left to kill.
        wait_status_ = wait_status;
        return false;
    }
    return true;
}

void Started::signal_group(int number) const
{
    if (kill(-pid_, number) != 0) {
        throw std::runtime_error("kill failed");
    }
}

void Started::signal(int number) const
{
    if (kill(pid_, number) != 0) {
        throw std::runtime_error("kill failed");
    }
}

RunResult Started::wait()
{
    // Skipped when running() or an earlier call has already reaped the child, so calling this
    // again is allowed.
    if (!wait_status_) {
        wait_status_ = wait_for(pid_);
    }
    RunResult result = result_of(*wait_status_);
    result.out = read_file(capture_ / "stdout");
    result.err = read_file(capture_ / "stderr");
    return result;
}

// Both output streams arrive mixed in `out`, in the order written, and `err` stays empty.
RunResult run_on_terminal(const std::vector<std::string>& command)
{
    Words argv(command);
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child < 0) {
        throw std::runtime_error("forkpty failed");
    }
    if (child == 0) {
        // Set by the child itself before the exec, so the program's first byte already passes
        // through unchanged.
        termios settings{};
        if (tcgetattr(STDOUT_FILENO, &settings) == 0) {
            settings.c_oflag &= ~static_cast<tcflag_t>(OPOST); // no "\n" -> "\r\n"
            (void)tcsetattr(STDOUT_FILENO, TCSANOW, &settings);
        }
        default_stop_signals();
        execv(argv.pointers[0], argv.pointers.data());
        _exit(127);
    }
    // Read until the last writer has gone: the terminal then reports EIO.
    std::string bytes;
    char buffer[4096];
    for (;;) {
        // Read before waiting for the child: a terminal buffers only a limited amount, and a
        // program with more to write would block until someone reads it.
        const ssize_t got = read(terminal, buffer, sizeof buffer);
        if (got > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    (void)close(terminal);
    RunResult result = result_of(wait_for(child));
    result.out = std::move(bytes);
    return result;
}

} // namespace kavro::test
