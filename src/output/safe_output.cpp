// Output files written beside their target and renamed onto it when complete, or written in
// place where that is impossible; the clean-up after a failure, or after SIGINT, SIGTERM or
// SIGHUP, removes only files this process made.
#include "kavro2tiff/safe_output.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace kavro {
namespace {

constexpr std::array<int, 3> cleanup_signals{SIGINT, SIGTERM, SIGHUP};

// The temporary files still being written, for the signal handler. A fixed table of atomic
// pointers: the handler reads it without locks while other threads claim and release slots.
// A file that finds no free slot is written all the same; a signal may then leave it behind,
// as SIGKILL would.
constexpr std::size_t slot_count = 64;
static_assert(std::atomic<const char*>::is_always_lock_free);
std::array<std::atomic<const char*>, slot_count> temporary_slots{};

int claim_slot(const char* path) noexcept
{
    for (std::size_t i = 0; i < slot_count; ++i) {
        const char* expected = nullptr;
        if (temporary_slots[i].compare_exchange_strong(expected, path)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void remove_temporaries(int signal_number)
{
    for (std::atomic<const char*>& slot : temporary_slots) {
        if (const char* path = slot.load()) {
            (void)unlink(path);
        }
    }
    // The signal stays blocked until the handler returns; then its default action ends the
    // process, and the exit status names the signal.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)sigaction(signal_number, &action, nullptr);
    (void)raise(signal_number);
}

// Keeps the clean-up signals away from this thread while a temporary file is created and
// registered, renamed or removed and released, so that no signal finds one half done.
class HeldSignals {
public:
    HeldSignals() noexcept
    {
        sigset_t held;
        sigemptyset(&held);
        for (const int s : cleanup_signals) {
            sigaddset(&held, s);
        }
        (void)pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~HeldSignals() { (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    sigset_t previous_{};
};

constexpr std::size_t name_max = 255;
constexpr std::size_t suffix_length = 12;
// ".NAME." before the suffix and ".tmp" after it.
constexpr std::size_t name_room = name_max - suffix_length - 6;
constexpr int temporary_attempts = 100;
constexpr int link_hops = 40; // as many as the kernel follows

std::string random_suffix()
{
    static constexpr std::string_view letters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<std::uint64_t> counter{0};
    std::array<unsigned char, suffix_length> bytes{};
    if (getrandom(bytes.data(), bytes.size(), GRND_NONBLOCK) !=
        static_cast<ssize_t>(bytes.size())) {
        // No entropy yet (early boot): the clock, the process and a counter still make names
        // that differ between attempts; O_EXCL keeps them from clashing.
        timespec now{};
        (void)clock_gettime(CLOCK_REALTIME, &now);
        std::uint64_t state = static_cast<std::uint64_t>(now.tv_nsec) ^
                              static_cast<std::uint64_t>(now.tv_sec) << 30 ^
                              static_cast<std::uint64_t>(getpid()) << 20 ^ counter.fetch_add(1);
        for (unsigned char& byte : bytes) {
            state += 0x9e3779b97f4a7c15U; // splitmix64
            std::uint64_t mixed = state;
            mixed = (mixed ^ mixed >> 30) * 0xbf58476d1ce4e5b9U;
            mixed = (mixed ^ mixed >> 27) * 0x94d049bb133111ebU;
            byte = static_cast<unsigned char>(mixed ^ mixed >> 31);
        }
    }
    std::string suffix;
    for (const unsigned char byte : bytes) {
        suffix += letters[byte % letters.size()];
    }
    return suffix;
}

// The folder part of `path` with its final slash ("" for a bare name), and the rest.
std::string folder_prefix(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string last_component(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> read_link(const std::string& path)
{
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

struct Destination {
    std::string path;
    bool exists = false;
    struct stat status {};
};

// The file that opening `target` reaches: the symbolic links at its last component followed
// one by one, each relative link read from the folder of the link. Folders on the way are left
// to the kernel. Nothing when the path cannot be examined.
std::optional<Destination> follow_links(const std::string& target)
{
    Destination destination{target};
    for (int hop = 0; hop <= link_hops; ++hop) {
        if (lstat(destination.path.c_str(), &destination.status) != 0) {
            if (errno != ENOENT) {
                return std::nullopt;
            }
            destination.exists = false;
            return destination;
        }
        if (!S_ISLNK(destination.status.st_mode)) {
            destination.exists = true;
            return destination;
        }
        const std::optional<std::string> link = read_link(destination.path);
        if (!link || link->empty()) {
            return std::nullopt;
        }
        destination.path = link->front() == '/' ? *link : folder_prefix(destination.path) + *link;
    }
    errno = ELOOP;
    return std::nullopt;
}

// The temporary file could not be made because the folder takes no new entry from this user
// (or the path cannot hold one); in place is then the only way. A full file system is not
// such a case: writing in place would only destroy the old file as well.
bool folder_takes_no_new_file(int error)
{
    return error == EACCES || error == EPERM || error == EROFS || error == ENOENT ||
           error == ENOTDIR || error == ENAMETOOLONG;
}

bool names_a_file(const std::string& path)
{
    const std::string name = last_component(path);
    return !name.empty() && name != "." && name != "..";
}

} // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), live_(std::exchange(other.live_, false)),
      in_place_(other.in_place_), created_(other.created_), regular_(other.regular_),
      device_(other.device_), inode_(other.inode_), target_(std::move(other.target_)),
      destination_(std::move(other.destination_)), temporary_(std::move(other.temporary_)),
      slot_(std::exchange(other.slot_, -1))
{
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept
{
    if (this != &other) {
        discard();
        fd_ = std::exchange(other.fd_, -1);
        live_ = std::exchange(other.live_, false);
        in_place_ = other.in_place_;
        created_ = other.created_;
        regular_ = other.regular_;
        device_ = other.device_;
        inode_ = other.inode_;
        target_ = std::move(other.target_);
        destination_ = std::move(other.destination_);
        temporary_ = std::move(other.temporary_);
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

OutputFile::~OutputFile()
{
    discard();
}

std::string OutputFile::temporary_path() const
{
    return temporary_ ? std::string(temporary_.get()) : std::string();
}

void OutputFile::release_slot() noexcept
{
    if (slot_ >= 0) {
        temporary_slots[static_cast<std::size_t>(slot_)].store(nullptr);
        slot_ = -1;
    }
}

bool OutputFile::open_temporary(const struct stat* replaced)
{
    const std::string folder = folder_prefix(destination_);
    std::string name = last_component(destination_);
    name.resize(std::min(name.size(), name_room)); // a long name must still leave room
    // A replacement starts owner-only and then takes the old file's bits; a new file gets
    // what creating it gives.
    const mode_t mode = replaced != nullptr ? 0600 : 0666;
    for (int attempt = 0; attempt < temporary_attempts; ++attempt) {
        const std::string path = folder + "." + name + "." + random_suffix() + ".tmp";
        auto owned = std::make_unique<char[]>(path.size() + 1);
        std::memcpy(owned.get(), path.c_str(), path.size() + 1);
        int fd = -1;
        int slot = -1;
        {
            HeldSignals held;
            fd = open(owned.get(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
            if (fd >= 0) {
                slot = claim_slot(owned.get());
            }
        }
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return false;
        }
        fd_ = fd;
        slot_ = slot;
        temporary_ = std::move(owned);
        live_ = true;
        in_place_ = false;
        if (replaced != nullptr) {
            // Root keeps the owner; other users can at most keep the group. A set-user-ID or
            // set-group-ID bit is not carried over to new content. A file system without
            // permission bits refuses fchmod, and there the bits are the mount's anyway.
            if (fchown(fd, replaced->st_uid, replaced->st_gid) != 0) {
                (void)fchown(fd, static_cast<uid_t>(-1), replaced->st_gid);
            }
            (void)fchmod(fd, replaced->st_mode & (S_IRWXU | S_IRWXG | S_IRWXO));
        }
        return true;
    }
    errno = EEXIST;
    return false;
}

bool OutputFile::open_in_place()
{
    // The path as given is opened, so that links only the kernel can follow (/dev/stdout to
    // a pipe) still work. A FIFO waits for its reader, as for any writer.
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
    bool created = false;
    int fd = open(target_.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        fd = open(target_.c_str(), flags | O_CREAT | O_EXCL, 0666);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST) { // a dangling link: its target is created
            fd = open(target_.c_str(), flags | O_CREAT, 0666);
        }
    }
    if (fd < 0) {
        return false;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || (S_ISREG(status.st_mode) && !created && ftruncate(fd, 0) != 0)) {
        const int error = errno;
        (void)close(fd);
        errno = error;
        return false;
    }
    fd_ = fd;
    live_ = true;
    in_place_ = true;
    created_ = created;
    regular_ = S_ISREG(status.st_mode);
    device_ = status.st_dev;
    inode_ = status.st_ino;
    return true;
}

void OutputFile::discard() noexcept
{
    if (!live_) {
        return;
    }
    live_ = false;
    if (!in_place_) {
        {
            HeldSignals held;
            if (fd_ >= 0) {
                (void)close(fd_);
            }
            (void)unlink(temporary_.get());
            release_slot();
        }
        temporary_.reset();
        fd_ = -1;
        return;
    }
    if (regular_) {
        // Emptied first: a folder that takes no new file often lets none be removed either,
        // and an empty file is never taken for a complete image.
        if (fd_ >= 0) {
            (void)ftruncate(fd_, 0);
        }
        // Removed only while the path still names the very file this run opened; the open
        // descriptor keeps its inode number from being reused meanwhile.
        struct stat now {};
        if (lstat(destination_.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
            now.st_dev == device_ && now.st_ino == inode_) {
            (void)unlink(destination_.c_str());
        }
    }
    if (fd_ >= 0) {
        (void)close(fd_);
        fd_ = -1;
    }
}

std::optional<OutputFile> open_output(const std::string& target)
{
    OutputFile file;
    file.target_ = target;
    const std::optional<Destination> destination = follow_links(target);
    file.destination_ = destination ? destination->path : target;
    if (destination && names_a_file(destination->path) &&
        (!destination->exists || S_ISREG(destination->status.st_mode))) {
        if (file.open_temporary(destination->exists ? &destination->status : nullptr)) {
            return file;
        }
        if (!folder_takes_no_new_file(errno)) {
            return std::nullopt;
        }
    }
    // No temporary file beside the target (a folder that takes no new file, a missing
    // folder), or a target that is no regular file: the target itself, in place.
    if (file.open_in_place()) {
        return file;
    }
    return std::nullopt;
}

bool commit_output(OutputFile& file)
{
    if (!file.live_) {
        errno = EBADF;
        return false;
    }
    // Some file systems (network, quotas) report a lost write only when the file is closed.
    if (close(std::exchange(file.fd_, -1)) != 0) {
        const int error = errno;
        file.discard();
        errno = error;
        return false;
    }
    if (file.in_place_) {
        file.live_ = false;
        return true;
    }
    {
        HeldSignals held;
        if (std::rename(file.temporary_.get(), file.destination_.c_str()) != 0) {
            const int error = errno;
            file.discard();
            errno = error;
            return false;
        }
        file.release_slot();
    }
    file.temporary_.reset();
    file.live_ = false;
    return true;
}

void abandon_output(OutputFile& file) noexcept
{
    file.discard();
}

bool write_all(int fd, const void* data, std::size_t size)
{
    // Linux moves at most about 2 GiB in one call; smaller pieces keep every count in range.
    constexpr std::size_t piece = std::size_t{1} << 30;
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t put = write(fd, bytes, std::min(size, piece));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (put == 0) {
            errno = EIO;
            return false;
        }
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

void install_output_signal_cleanup()
{
    ignore_file_size_signal();
    struct sigaction action {};
    action.sa_handler = remove_temporaries;
    sigemptyset(&action.sa_mask);
    for (const int s : cleanup_signals) {
        sigaddset(&action.sa_mask, s);
    }
    for (const int s : cleanup_signals) {
        // A run started under nohup, or in the background of a script, ignores some of these
        // on purpose; it keeps ignoring them.
        struct sigaction previous {};
        if (sigaction(s, nullptr, &previous) == 0 && !(previous.sa_flags & SA_SIGINFO) &&
            previous.sa_handler == SIG_IGN) {
            continue;
        }
        (void)sigaction(s, &action, nullptr);
    }
}

void ignore_file_size_signal()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    (void)sigaction(SIGXFSZ, &action, nullptr);
}

} // namespace kavro
