// The input file itself: opening it, its size, and reads at an offset. Every read names its
// offset (pread), so the header probe, the header dump and the passes over the samples never
// depend on a shared read position.
#include "base/fail.hpp"
#include "input/input.hpp"
#include "input/testing.hpp"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace kavro {
namespace {

// `error`: why the open failed, if it did. A run out of descriptors is no fault of the file,
// so that message names the cause.
[[noreturn]] void fail_unopenable(const std::optional<std::string>& path, int error = 0)
{
    if (error == EMFILE || error == ENFILE) {
        fail("\n\nError: Unable to open [" + path.value_or("") +
             "] for reading: " + std::strerror(error) + "!\n\n");
    }
    fail("\n\nError: Unable to open [" + path.value_or("") + "] for reading!\n\n");
}

} // namespace

void fail_closing(InputFile& input, std::string text)
{
    input.fd.reset();
    fail(std::move(text));
}

namespace {

std::string short_text(const InputFile& input, std::int64_t expected, std::int64_t available)
{
    return "Error: KAVRO data in [" + input.path + "] is too short: " + std::to_string(expected) +
           " samples expected, " + std::to_string(available) + " available!\n";
}

} // namespace

void fail_short(InputFile& input, std::int64_t expected, std::int64_t available)
{
    fail_closing(input, short_text(input, expected, available));
}

InputFile open_input(const std::optional<std::string>& path)
{
    if (!path) {
        fail_unopenable(path);
    }
    // Never waits: a FIFO opens at once and then fails where the format needs positioning.
    UniqueFd fd(::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        fail_unopenable(path, errno);
    }
    std::optional<std::int64_t> size;
    std::optional<std::pair<dev_t, ino_t>> identity;
    struct stat status {};
    if (fstat(fd.get(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            fail_unopenable(path); // opens, but holds no bytes to convert
        }
        if (S_ISREG(status.st_mode)) {
            size = static_cast<std::int64_t>(status.st_size);
        }
        identity.emplace(status.st_dev, status.st_ino);
    }
    return InputFile{std::move(fd), *path, size, identity};
}

void (*input_open_hook)(const std::string& relative) = nullptr;

InputFile open_input_below(int folder, const std::string& relative, const std::string& path)
{
    if (input_open_hook != nullptr) {
        input_open_hook(relative);
    }
    UniqueFd fd(open_beneath(folder, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        fail_unopenable(path, errno);
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        fail_unopenable(path);
    }
    return InputFile{std::move(fd), path, static_cast<std::int64_t>(status.st_size),
                     std::pair{status.st_dev, status.st_ino}};
}

std::size_t read_at(InputFile& input, std::int64_t offset, std::span<unsigned char> buffer)
{
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t got = ::pread(input.fd.get(), buffer.data() + done, buffer.size() - done,
                                    static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got > 0) {
            done += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == ESPIPE || errno == EINVAL)) {
            // A pipe or a terminal: the format needs reads at given offsets.
            fail_closing(input, "Error: unable to position in [" + input.path + "] at byte " +
                                    std::to_string(offset) + "!\n");
        }
        break; // the end of the file, or a read error: the caller sees the bytes it got
    }
    return done;
}

Mapping::~Mapping()
{
    if (data != nullptr) {
        (void)munmap(const_cast<unsigned char*>(data), length);
    }
}

std::unique_ptr<Mapping> map_input(const InputFile& input)
{
    if (!input.size || *input.size <= 0) {
        return nullptr;
    }
    const auto length = static_cast<std::size_t>(*input.size);
    void* data = mmap(nullptr, length, PROT_READ, MAP_SHARED, input.fd.get(), 0);
    if (data == MAP_FAILED) {
        return nullptr; // the reads work where a mapping does not
    }
    (void)madvise(data, length, MADV_SEQUENTIAL);
    auto mapping = std::make_unique<Mapping>();
    mapping->data = static_cast<const unsigned char*>(data);
    mapping->length = length;
    return mapping;
}

namespace {

// A file that shrinks while it is mapped turns each access beyond its new end into SIGBUS. The
// passes run under a guard: the handler sees that the fault lies in this thread's mapping and
// jumps back out of the pass, which then ends with the short-data message. The frames it leaves
// (the block loops and the lambdas around them) hold nothing that needs destroying.
struct Guard {
    const unsigned char* begin;
    const unsigned char* end;
    sigjmp_buf back;
};

thread_local Guard* active_guard = nullptr;

void on_bus_error(int signal_number, siginfo_t* info, void*)
{
    Guard* guard = active_guard;
    const auto* at = static_cast<const unsigned char*>(info->si_addr);
    if (guard != nullptr && at >= guard->begin && at < guard->end) {
        siglongjmp(guard->back, 1);
    }
    // Not ours: the default action, when the faulting access runs again.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    (void)sigaction(signal_number, &dfl, nullptr);
}

void install_bus_error_handler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        (void)sigaction(SIGBUS, &action, nullptr);
    });
}

} // namespace

bool run_guarded(const Mapping& mapping, void (*body)(void*), void* context)
{
    install_bus_error_handler();
    Guard guard{mapping.data, mapping.data + mapping.length, {}};
    Guard* const outer = active_guard;
    struct Restore {
        Guard* outer;
        ~Restore() { active_guard = outer; }
    } restore{outer};
    if (sigsetjmp(guard.back, 1) != 0) {
        return false;
    }
    active_guard = &guard;
    body(context);
    return true;
}

void fail_shrunk(const SampleReader& reader)
{
    struct stat status {};
    std::int64_t available = 0;
    if (fstat(reader.input->fd.get(), &status) == 0 && status.st_size > reader.offset) {
        available = (static_cast<std::int64_t>(status.st_size) - reader.offset) /
                    static_cast<std::int64_t>(reader.sample_size);
    }
    // Passes over a mapping may run on several threads at once: the input stays open for the
    // others and is closed by its owner.
    fail(short_text(*reader.input, reader.count, std::min(available, reader.count)));
}

} // namespace kavro
