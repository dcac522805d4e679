// The input file itself: opening it, its size, and reads at an offset. Every read names its
// offset (pread), so the header probe, the header dump and the passes over the samples never
// depend on a shared read position.
#include "kavro2tiff/fail.hpp"
#include "kavro2tiff/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kavro {
namespace {

[[noreturn]] void fail_unopenable(const std::optional<std::string>& path)
{
    fail("\n\nError: Unable to open [" + path.value_or("") + "] for reading!\n\n");
}

} // namespace

void fail_closing(InputFile& input, std::string text)
{
    input.fd.reset();
    fail(std::move(text));
}

void fail_short(InputFile& input, std::int64_t expected, std::int64_t available)
{
    fail_closing(input, "Error: KAVRO data in [" + input.path + "] is too short: " +
                            std::to_string(expected) + " samples expected, " +
                            std::to_string(available) + " available!\n");
}

InputFile open_input(const std::optional<std::string>& path)
{
    if (!path) {
        fail_unopenable(path);
    }
    UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        fail_unopenable(path);
    }
    std::optional<std::int64_t> size;
    struct stat status {};
    if (fstat(fd.get(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            fail_unopenable(path); // opens, but holds no bytes to convert
        }
        if (S_ISREG(status.st_mode)) {
            size = static_cast<std::int64_t>(status.st_size);
        }
    }
    return InputFile{std::move(fd), *path, size};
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

} // namespace kavro
