// Reading a batch's text files line by line as they arrive (see lines.hpp).
#include "batch/lines.hpp"

#include "base/fail.hpp"
#include "base/unique_fd.hpp"
#include "batch/batch.hpp"
#include "batch/folders.hpp"
#include "batch/signals.hpp"
#include "batch/worker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kavro::batch {

std::optional<std::string> read_lines(int fd, std::string_view shown, LineEnds ends,
                                      std::string_view first_line)
{
    // Whether what came so far can still begin with `first_line` and its newline.
    const auto may_start = [first_line](std::string_view bytes) {
        const std::size_t n = std::min(bytes.size(), first_line.size() + 1);
        return (std::string(first_line) + "\n").compare(0, n, bytes.substr(0, n)) == 0;
    };
    std::string bytes;
    std::size_t line = 1;   // the number of the line being read
    std::size_t length = 0; // its bytes so far
    bool named = false;     // it holds a byte other than NUL
    char buffer[65536];
    // A regular file's bytes are there at once. A FIFO, a pipe or a terminal may keep the run
    // waiting, or never end: a stop signal ends its reading.
    struct stat status {};
    const bool stream = fstat(fd, &status) != 0 || !S_ISREG(status.st_mode);
    for (;;) {
        if (stream) {
            wait_for_input(fd);
        }
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return bytes;
        }
        for (ssize_t k = 0; k < got; ++k) {
            const char c = buffer[k];
            if (c == '\n' || (c == '\0' && named && ends == LineEnds::NewlineOrNul)) {
                ++line;
                length = 0;
                named = false;
                continue;
            }
            named = named || c != '\0';
            if (++length > line_limit) {
                fail(std::string(program) + ": " + escape(shown) + ": line " +
                         std::to_string(line) + " is longer than " + std::to_string(line_limit) +
                         " bytes\n",
                     Stream::Err, 2);
            }
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
        if (!first_line.empty() && !may_start(bytes)) {
            return bytes;
        }
    }
}

std::string read_file_lines(const std::string& path, LineEnds ends, std::string_view first_line)
{
    // Without waiting for a FIFO's writer here: the wait for its first bytes is read_lines's,
    // which a stop signal ends.
    // In a folder of records, the file is opened there without following a link.
    const std::optional<RecordPlace> place = open_record_place(path);
    if (place && !place->folder) {
        fail_setup("cannot read " + escape(path), place->error);
    }
    UniqueFd fd;
    do {
        fd.reset(place ? openat(place->folder.get(), place->name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                       : open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    } while (!fd && errno == EINTR);
    if (!fd) {
        fail_setup("cannot read " + escape(path), errno);
    }
    std::optional<std::string> bytes = read_lines(fd.get(), path, ends, first_line);
    if (!bytes) {
        fail_setup("cannot read " + escape(path), errno);
    }
    return std::move(*bytes);
}

} // namespace kavro::batch
