// A move-only owner of a file descriptor; closing is silent (a close whose result matters is
// made explicitly where it matters).
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <cerrno>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kavro {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Opens `relative` (names joined by single slashes, none of them "." or "..") below the folder
// `root`, one component at a time, so that no symbolic link is followed, neither on the way nor
// at the end: a link in its path fails with ENOTDIR or ELOOP. The folders on the way are opened
// with O_PATH and need only search permission. `flags` apply to the last component. -1 with
// errno on failure.
inline int open_beneath(int root, std::string_view relative, int flags, mode_t mode = 0)
{
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
    // openat2 walks the same path in one call, with no descriptor per folder on the way (a
    // process of many threads takes its descriptor table's lock for each). A link anywhere, or
    // a kernel without the call, takes the walk below, which says precisely what it found.
    {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        const std::string path(relative);
        const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
        if (fd >= 0) {
            return static_cast<int>(fd);
        }
        if (errno != ENOSYS && errno != EPERM && errno != ELOOP && errno != EAGAIN &&
            errno != EXDEV && errno != EINVAL && errno != E2BIG) {
            return -1;
        }
    }
#endif
    UniqueFd folder;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        const std::string name(relative.substr(start, slash - start));
        const int at = folder ? folder.get() : root;
        if (slash == std::string_view::npos) {
            return ::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        }
        const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            return -1;
        }
        folder.reset(next);
        start = slash + 1;
    }
}

} // namespace kavro
