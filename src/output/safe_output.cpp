// Output files written without a name, or beside their target, and linked in or renamed onto
// it when complete, or written in place where that is impossible; the clean-up after a failure, or
// after SIGINT, SIGTERM or SIGHUP, removes only files this process made.
#include "output/safe_output.hpp"
#include "output/testing.hpp"

#include "base/signals.hpp"
#include "random/splitmix64.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <span>
#include <utility>

namespace kavro {

std::atomic<bool> named_temporaries_only{false};
namespace {

constexpr std::size_t name_max = 255;

// The temporary files still being written, for the signal handler: each slot names one by its
// folder's descriptor and its name there. A slot is filled before its file is created and
// freed only after the file was renamed or removed, so a signal at any moment finds every
// temporary file that exists. The handler reads slots without locks while other threads fill
// them: a slot's state carries a generation, and the handler uses a name only if the state was
// the same armed one before and after it copied the name. The program that installs the
// handler says how many slots it needs; a file that finds none (or is written without the
// handler) is written all the same, and a signal may then leave it behind, as SIGKILL would.
constexpr std::uint64_t slot_free = 0;
constexpr std::uint64_t slot_filling = 1;
constexpr std::uint64_t slot_armed = 2;

// All zero to begin with: a slot's folder is read only while the slot is armed, after it was
// set.
struct Slot {
    std::atomic<std::uint64_t> state{0}; // generation << 2 | phase
    std::atomic<int> folder{0};
    std::array<std::atomic<char>, name_max + 1> name{};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<char>::is_always_lock_free);
static_assert(std::atomic<void*>::is_always_lock_free);

// The table, made when the handler is installed; its size is set before it is published.
std::atomic<Slot*> slot_table{nullptr};
std::atomic<std::size_t> slot_total{0};

// The table's slots; none before the handler is installed, or without memory for them.
std::span<Slot> temporary_slots() noexcept
{
    Slot* const table = slot_table.load();
    return table == nullptr ? std::span<Slot>() : std::span<Slot>(table, slot_total.load());
}

void make_slot_table(std::size_t slots) noexcept
{
    if (slots == 0 || slot_table.load() != nullptr) {
        return;
    }
    void* memory = mmap(nullptr, slots * sizeof(Slot), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return;
    }
    auto* const table = static_cast<Slot*>(memory);
    for (std::size_t i = 0; i < slots; ++i) {
        ::new (static_cast<void*>(table + i)) Slot{};
    }
    slot_total.store(slots);
    slot_table.store(table);
}

std::uint64_t next_state(std::uint64_t state, std::uint64_t phase)
{
    return ((state >> 2) + 1) << 2 | phase;
}

// Claims a slot and fills it with `name` in `folder`; -1 when every slot is taken, or there is no
// memory for the table.
int claim_slot(int folder, const std::string& name) noexcept
{
    const std::span<Slot> table = temporary_slots();
    for (std::size_t i = 0; i < table.size(); ++i) {
        Slot& slot = table[i];
        std::uint64_t state = slot.state.load();
        if ((state & 3) != slot_free ||
            !slot.state.compare_exchange_strong(state, next_state(state, slot_filling))) {
            continue;
        }
        slot.folder.store(folder, std::memory_order_relaxed);
        const std::size_t length = std::min(name.size(), name_max);
        for (std::size_t k = 0; k < length; ++k) {
            slot.name[k].store(name[k], std::memory_order_relaxed);
        }
        slot.name[length].store('\0', std::memory_order_relaxed);
        slot.state.store(next_state(slot.state.load(), slot_armed));
        return static_cast<int>(i);
    }
    return -1;
}

void free_slot(int index) noexcept
{
    Slot& slot = temporary_slots()[static_cast<std::size_t>(index)];
    slot.state.store(next_state(slot.state.load(), slot_free));
}

void remove_temporaries(int signal_number)
{
    for (Slot& slot : temporary_slots()) {
        const std::uint64_t state = slot.state.load();
        if ((state & 3) != slot_armed) {
            continue;
        }
        char name[name_max + 1];
        for (std::size_t k = 0; k <= name_max; ++k) {
            name[k] = slot.name[k].load(std::memory_order_relaxed);
            if (name[k] == '\0') {
                break;
            }
        }
        name[name_max] = '\0';
        const int folder = slot.folder.load(std::memory_order_relaxed);
        if (slot.state.load() == state) {
            (void)unlinkat(folder, name, 0);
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
        SplitMix64 random{static_cast<std::uint64_t>(now.tv_nsec) ^
                          static_cast<std::uint64_t>(now.tv_sec) << 30 ^
                          static_cast<std::uint64_t>(getpid()) << 20 ^ counter.fetch_add(1)};
        for (unsigned char& byte : bytes) {
            byte = static_cast<unsigned char>(random.next());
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

// A link in a sticky folder that anyone may write (/tmp) is followed only when it belongs to
// the caller or to the folder's owner: another user could have planted it there to lead the
// write to a file of the caller's. The kernel applies the same rule to links it follows.
bool may_follow(const std::string& link, const struct stat& link_status)
{
    if (link_status.st_uid == geteuid()) {
        return true;
    }
    const std::string folder = folder_prefix(link);
    struct stat status {};
    if (stat(folder.empty() ? "." : folder.c_str(), &status) != 0) {
        return false;
    }
    const bool shared = (status.st_mode & S_ISVTX) != 0 && (status.st_mode & S_IWOTH) != 0;
    return !shared || link_status.st_uid == status.st_uid;
}

// The file that opening `target` reaches: the symbolic links at its last component followed
// one by one, each relative link read from the folder of the link. Folders on the way are left
// to the kernel. Nothing when the path cannot be examined or a link may not be followed.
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
        if (!may_follow(destination.path, destination.status)) {
            errno = EACCES;
            return std::nullopt;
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

// The temporary file could not be made because the folder takes no new entry from this user;
// in place is then the only way. A full file system is not such a case: writing in place would
// only destroy the old file as well.
bool folder_takes_no_new_file(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

bool names_a_file(const std::string& name)
{
    return !name.empty() && name != "." && name != "..";
}

// Where a file made with O_TMPFILE can be linked in: the local file systems that make such
// files. Network and cluster file systems (NFS, Lustre, GPFS) get the named temporary file,
// whose create and rename they know well.
bool makes_unnamed_files(int folder)
{
    if (named_temporaries_only.load(std::memory_order_relaxed)) {
        return false;
    }
    struct statfs system {};
    if (fstatfs(folder, &system) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(system.f_type)) {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

// How an unnamed file is given its name. linkat with AT_EMPTY_PATH links the descriptor itself,
// but kernels before 6.10 allow that only to a process that may read any folder; the link
// through /proc/self/fd works for every user where /proc is mounted. Without either, outputs
// take named temporary files.
enum class LinkWay { unknown, descriptor, proc, none };
std::atomic<LinkWay> link_way{LinkWay::unknown};

LinkWay find_link_way(int fd, int folder)
{
    LinkWay way = link_way.load(std::memory_order_relaxed);
    if (way != LinkWay::unknown) {
        return way;
    }
    // "." always exists, so nothing is made: a link that may be made fails because the name is
    // taken (EEXIST), one that may not fails first because its source is refused (ENOENT).
    if (linkat(fd, "", folder, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST) {
        way = LinkWay::descriptor;
    } else if (access("/proc/self/fd", X_OK) == 0) {
        way = LinkWay::proc;
    } else {
        way = LinkWay::none;
    }
    link_way.store(way, std::memory_order_relaxed);
    return way;
}

// Renames `from` onto `to` in `folder`. The file it replaces is held open across the rename, so
// that its blocks are freed (and, on a mount with discard, trimmed on the device) when the hold
// is dropped, after the folder's lock is released, not inside the rename while the other
// writers of the folder wait.
bool rename_over(int folder, const char* from, const char* to)
{
    UniqueFd held(openat(folder, to, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (renameat(folder, from, folder, to) != 0) {
        const int error = errno;
        held.reset();
        errno = error;
        return false;
    }
    return true;
}

// Gives the unnamed file `fd` the name `name` in `folder`; linkat never replaces a name.
bool link_unnamed(int fd, int folder, const char* name)
{
    if (link_way.load(std::memory_order_relaxed) == LinkWay::descriptor) {
        return linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0;
    }
    char path[40];
    (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, path, folder, name, AT_SYMLINK_FOLLOW) == 0;
}

// A replacement takes the old file's owner where the user may set it, and its permission
// bits. Root keeps the owner; other users can at most keep the group. A set-user-ID or
// set-group-ID bit is not carried over to new content. A file system without permission bits
// refuses fchmod, and there the bits are the mount's anyway.
void take_owner_and_mode(int fd, const struct stat& replaced)
{
    if (fchown(fd, replaced.st_uid, replaced.st_gid) != 0) {
        (void)fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
    }
    (void)fchmod(fd, replaced.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO));
}

// Locks the temporary file just made as `name` in `folder`, the lock that tells a later run's
// clean-up that it is still being written; false when the name is not to be used: a clean-up
// took the lock in the moment before and removed the name, or someone else holds the lock (the
// file is then removed here, and another name is taken, rather than waiting for them). A file
// system without locks keeps the file as it is: its clean-up can take no lock either.
bool lock_own_file(int fd, int folder, const char* name)
{
    struct stat own {};
    struct stat named {};
    const auto still_named = [&] {
        return fstat(fd, &own) == 0 && fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               own.st_dev == named.st_dev && own.st_ino == named.st_ino;
    };
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return still_named();
    }
    if (errno != EWOULDBLOCK) {
        return true;
    }
    if (still_named()) {
        (void)unlinkat(folder, name, 0);
    }
    return false;
}

std::optional<FileIdentity> identity_from(const struct statx& status)
{
    constexpr unsigned needed = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
    if ((status.stx_mask & needed) != needed || !S_ISREG(status.stx_mode)) {
        return std::nullopt;
    }
    const auto time = [](const statx_timestamp& t) {
        return timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
    };
    FileIdentity identity;
    identity.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    identity.inode = status.stx_ino;
    identity.size = static_cast<std::int64_t>(status.stx_size);
    identity.modified = time(status.stx_mtime);
    identity.changed = time(status.stx_ctime);
    if ((status.stx_mask & STATX_BTIME) != 0) {
        identity.born = time(status.stx_btime);
    }
    return identity;
}

constexpr unsigned identity_fields = STATX_BASIC_STATS | STATX_BTIME;
// A network file system's client may hold the times from before a rename: they are asked of
// the server.
constexpr int identity_sync = AT_STATX_FORCE_SYNC;

} // namespace

std::optional<FileIdentity> identity_of(int fd)
{
    struct statx status {};
    if (fd < 0 || statx(fd, "", AT_EMPTY_PATH | identity_sync, identity_fields, &status) != 0) {
        return std::nullopt;
    }
    return identity_from(status);
}

std::optional<FileIdentity> identity_at(int folder, const char* name)
{
    struct statx status {};
    if (statx(folder, name, AT_SYMLINK_NOFOLLOW | identity_sync, identity_fields, &status) != 0) {
        return std::nullopt;
    }
    return identity_from(status);
}

std::optional<std::string_view> temporary_name_base(std::string_view entry)
{
    constexpr std::string_view end = ".tmp";
    if (entry.size() < 1 + 1 + suffix_length + end.size() + 1 || entry[0] != '.' ||
        !entry.ends_with(end)) {
        return std::nullopt;
    }
    entry.remove_suffix(end.size());
    const std::string_view suffix = entry.substr(entry.size() - suffix_length);
    entry.remove_suffix(suffix_length);
    if (!entry.ends_with('.') || !std::all_of(suffix.begin(), suffix.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        })) {
        return std::nullopt;
    }
    entry.remove_suffix(1);
    entry.remove_prefix(1);
    if (entry.empty() || entry.size() > name_room) {
        return std::nullopt;
    }
    return entry;
}

std::string_view temporary_base(std::string_view name)
{
    return name.substr(0, name_room);
}

bool temporary_name_for(std::string_view entry, std::string_view name)
{
    const std::optional<std::string_view> base = temporary_name_base(entry);
    return base && *base == temporary_base(name);
}

bool remove_stale_temporary(int folder, const char* entry)
{
    // Looked at before it is opened: a device of that name is never opened.
    struct stat seen {};
    if (fstatat(folder, entry, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
        seen.st_uid != geteuid()) {
        return false;
    }
    const UniqueFd fd(
        openat(folder, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat own {};
    if (!fd || fstat(fd.get(), &own) != 0 || own.st_dev != seen.st_dev ||
        own.st_ino != seen.st_ino || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    // Still the very file that was locked (not one put in its place meanwhile), removed while
    // the lock is held: a writer that locks it later sees its name gone and takes another.
    struct stat named {};
    return fstatat(folder, entry, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == own.st_dev &&
           named.st_ino == own.st_ino && unlinkat(folder, entry, 0) == 0;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), live_(std::exchange(other.live_, false)),
      in_place_(other.in_place_), created_(other.created_), regular_(other.regular_),
      unnamed_(other.unnamed_), replaces_(other.replaces_), device_(other.device_),
      inode_(other.inode_), target_(std::move(other.target_)),
      destination_(std::move(other.destination_)), folder_(std::move(other.folder_)),
      folder_fd_(std::exchange(other.folder_fd_, -1)), name_(std::move(other.name_)),
      temporary_(std::move(other.temporary_)), modified_(other.modified_),
      identity_(other.identity_), slot_(std::exchange(other.slot_, -1))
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
        unnamed_ = other.unnamed_;
        replaces_ = other.replaces_;
        device_ = other.device_;
        inode_ = other.inode_;
        target_ = std::move(other.target_);
        destination_ = std::move(other.destination_);
        folder_ = std::move(other.folder_);
        folder_fd_ = std::exchange(other.folder_fd_, -1);
        name_ = std::move(other.name_);
        temporary_ = std::move(other.temporary_);
        modified_ = other.modified_;
        identity_ = other.identity_;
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
    return temporary_.empty() ? std::string() : folder_prefix(destination_) + temporary_;
}

int OutputFile::at_folder() const
{
    return folder_fd_ >= 0 ? folder_fd_ : AT_FDCWD;
}

const char* OutputFile::at_name() const
{
    return folder_fd_ >= 0 ? name_.c_str() : destination_.c_str();
}

void OutputFile::note_identity(int fd) const
{
    if (identity_ != nullptr) {
        *identity_ = identity_of(fd);
    }
}

void OutputFile::release_slot() noexcept
{
    if (slot_ >= 0) {
        free_slot(slot_);
        slot_ = -1;
    }
}

// Gives a new temporary name beside the destination to `make` (which makes the file under it,
// or fails with errno set), until a name is free. Each name is held in a signal clean-up slot
// before the file exists, so that no moment leaves a file the handler does not know; on
// success the slot and the name are the caller's.
template <class Make> bool OutputFile::name_temporary(Make make)
{
    std::string base = name_;
    base.resize(std::min(base.size(), name_room)); // a long name must still leave room
    for (int attempt = 0; attempt < temporary_attempts; ++attempt) {
        std::string name = "." + base + "." + random_suffix() + ".tmp";
        const int slot = claim_slot(folder_fd_, name);
        if (!make(name)) {
            const int error = errno;
            if (slot >= 0) {
                free_slot(slot);
            }
            if (error == EEXIST) {
                continue;
            }
            errno = error;
            return false;
        }
        slot_ = slot;
        temporary_ = std::move(name);
        return true;
    }
    errno = EEXIST;
    return false;
}

bool OutputFile::open_temporary(const struct stat* replaced)
{
    // A replacement starts owner-only and then takes the old file's bits; a new file gets
    // what creating it gives.
    const mode_t mode = replaced != nullptr ? 0600 : 0666;
    int fd = -1;
    if (!name_temporary([&](const std::string& name) {
            fd = openat(folder_fd_, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
            if (fd < 0) {
                return false;
            }
            // Locked at once; a later run's clean-up that took the lock in the moment before
            // may have removed the name, and another name is taken then.
            if (!lock_own_file(fd, folder_fd_, name.c_str())) {
                (void)close(std::exchange(fd, -1));
                errno = EEXIST;
                return false;
            }
            return true;
        })) {
        return false;
    }
    fd_ = fd;
    live_ = true;
    in_place_ = false;
    if (replaced != nullptr) {
        take_owner_and_mode(fd, *replaced);
    }
    return true;
}

// A new file without a name in the folder: the inode is made without taking the folder's
// lock, and a kill at any moment before the commit leaves nothing. False (and nothing open)
// where the file system or the kernel cannot make or link one.
bool OutputFile::open_unnamed(const struct stat* replaced, bool exists)
{
    if (!makes_unnamed_files(folder_fd_)) {
        return false;
    }
    const mode_t mode = replaced != nullptr ? 0600 : 0666;
    const int fd = openat(folder_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) {
        return false;
    }
    // Locked before it ever has a name: the temporary name it may be linked in under is
    // never taken for a stale file.
    (void)flock(fd, LOCK_EX | LOCK_NB);
    if (find_link_way(fd, folder_fd_) == LinkWay::none) {
        (void)close(fd);
        return false;
    }
    fd_ = fd;
    live_ = true;
    in_place_ = false;
    unnamed_ = true;
    replaces_ = exists;
    if (replaced != nullptr) {
        take_owner_and_mode(fd, *replaced);
    }
    return true;
}

// Links the unnamed file in under a new temporary name, known to the signal handler before it
// exists, for the rename onto a file that is there.
bool OutputFile::link_temporary()
{
    return name_temporary(
        [&](const std::string& name) { return link_unnamed(fd_, folder_fd_, name.c_str()); });
}

bool OutputFile::commit_unnamed()
{
    const auto failed = [this] {
        const int error = errno;
        discard();
        errno = error;
        return false;
    };
    if (!replaces_) {
        if (link_unnamed(fd_, folder_fd_, name_.c_str())) {
            note_identity(fd_);
            // The name is this run's own, made by the link just now: a failing close takes it
            // away again.
            if (close(std::exchange(fd_, -1)) != 0) {
                const int error = errno;
                (void)unlinkat(folder_fd_, name_.c_str(), 0);
                discard();
                errno = error;
                return false;
            }
            live_ = false;
            return true;
        }
        if (errno != EEXIST) {
            return failed();
        }
        // A file came meanwhile: it is replaced as a file that was there from the start.
        struct stat existing {};
        if (fstatat(folder_fd_, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(existing.st_mode)) {
                take_owner_and_mode(fd_, existing);
            } else if (!S_ISLNK(existing.st_mode) && !S_ISDIR(existing.st_mode)) {
                errno = EEXIST; // a FIFO, device or socket is not this run's to replace
                return failed();
            }
        }
    }
    if (!link_temporary()) {
        return failed();
    }
    // Kept open through the rename: it keeps the temporary name locked, and the identity is
    // read from it once the file has its name.
    const UniqueFd kept(fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    if (close(std::exchange(fd_, -1)) != 0 ||
        !rename_over(folder_fd_, temporary_.c_str(), name_.c_str())) {
        return failed();
    }
    note_identity(kept.get());
    release_slot();
    temporary_.clear();
    live_ = false;
    return true;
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
    folder_.reset();
    folder_fd_ = -1;
    fd_ = fd;
    live_ = true;
    in_place_ = true;
    created_ = created;
    regular_ = S_ISREG(status.st_mode);
    device_ = status.st_dev;
    inode_ = status.st_ino;
    return true;
}

// In place in a held folder: only the very regular file that was looked at, never a link.
bool OutputFile::open_in_place_at(const struct stat& existing)
{
    const int fd = openat(folder_fd_, name_.c_str(),
                          O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_dev != existing.st_dev ||
        status.st_ino != existing.st_ino || ftruncate(fd, 0) != 0) {
        const int error = errno;
        (void)close(fd);
        errno = S_ISREG(status.st_mode) ? error : EEXIST;
        return false;
    }
    fd_ = fd;
    live_ = true;
    in_place_ = true;
    created_ = false;
    regular_ = true;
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
        if (fd_ >= 0) {
            (void)close(fd_);
        }
        if (!unnamed_ || !temporary_.empty()) {
            (void)unlinkat(folder_fd_, temporary_.c_str(), 0);
        }
        release_slot();
        temporary_.clear();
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
        if (fstatat(at_folder(), at_name(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(now.st_mode) && now.st_dev == device_ && now.st_ino == inode_) {
            (void)unlinkat(at_folder(), at_name(), 0);
        }
    }
    if (fd_ >= 0) {
        (void)close(fd_);
        fd_ = -1;
    }
}

std::optional<OutputFile> open_output(const OutputPlace& place)
{
    OutputFile file;
    file.target_ = place.shown;
    file.modified_ = place.modified;
    file.identity_ = place.identity;
    if (file.identity_ != nullptr) {
        file.identity_->reset();
    }
    if (place.folder >= 0) {
        // A folder the caller holds: the name is looked at and replaced, never followed.
        file.destination_ = place.shown;
        file.name_ = place.name;
        struct stat existing {};
        bool exists = true;
        if (place.seen) {
            exists = place.seen->exists;
            existing = place.seen->status;
        } else if (fstatat(place.folder, place.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                return std::nullopt;
            }
            exists = false;
        }
        const bool regular = exists && S_ISREG(existing.st_mode);
        if (!names_a_file(place.name) || (exists && !regular && !S_ISLNK(existing.st_mode))) {
            errno = EEXIST; // a folder, FIFO, device or socket is not this run's to replace
            return std::nullopt;
        }
        // Borrowed, not duplicated: the caller keeps it open while the file is written, and a
        // process of many threads takes its descriptor table's lock for every new descriptor.
        file.folder_fd_ = place.folder;
        if (file.open_unnamed(regular ? &existing : nullptr, exists) ||
            file.open_temporary(regular ? &existing : nullptr)) {
            return file;
        }
        if (regular && folder_takes_no_new_file(errno) && file.open_in_place_at(existing)) {
            return file;
        }
        return std::nullopt;
    }

    const std::optional<Destination> destination = follow_links(place.shown);
    if (!destination && errno == EACCES) {
        return std::nullopt; // a link that may not be followed
    }
    file.destination_ = destination ? destination->path : place.shown;
    file.name_ = last_component(file.destination_);
    if (destination && names_a_file(file.name_) &&
        (!destination->exists || S_ISREG(destination->status.st_mode))) {
        const std::string folder = folder_prefix(destination->path);
        file.folder_.reset(
            open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        file.folder_fd_ = file.folder_.get();
        const struct stat* replaced = destination->exists ? &destination->status : nullptr;
        if (file.folder_ &&
            (file.open_unnamed(replaced, destination->exists) || file.open_temporary(replaced))) {
            return file;
        }
        if (file.folder_ && !folder_takes_no_new_file(errno)) {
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

std::optional<std::string> output_destination(const std::string& target)
{
    const std::optional<Destination> destination = follow_links(target);
    return destination ? std::optional<std::string>(destination->path) : std::nullopt;
}

bool commit_output(OutputFile& file)
{
    if (!file.live_) {
        errno = EBADF;
        return false;
    }
    if (file.modified_ && (!file.in_place_ || file.regular_)) {
        const timespec times[2] = {{0, UTIME_OMIT}, *file.modified_};
        if (futimens(file.fd_, times) != 0) {
            const int error = errno;
            file.discard();
            errno = error;
            return false;
        }
    }
    if (file.unnamed_) {
        return file.commit_unnamed();
    }
    if (file.in_place_) {
        file.note_identity(file.fd_);
    }
    // Kept open through the rename: it keeps the temporary file locked, and the identity is
    // read from it once the file has its name.
    const UniqueFd kept(file.in_place_ ? -1 : fcntl(file.fd_, F_DUPFD_CLOEXEC, 0));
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
    if (!rename_over(file.folder_fd_, file.temporary_.c_str(), file.name_.c_str())) {
        const int error = errno;
        file.discard();
        errno = error;
        return false;
    }
    file.note_identity(kept.get());
    file.release_slot();
    file.temporary_.clear();
    file.live_ = false;
    return true;
}

void abandon_output(OutputFile& file) noexcept
{
    file.discard();
}

UniqueFd open_spool(const OutputFile& beside)
{
    constexpr int flags = O_TMPFILE | O_RDWR | O_CLOEXEC;
    if (beside.folder_fd_ >= 0) {
        if (const int fd = openat(beside.folder_fd_, ".", flags, 0600); fd >= 0) {
            return UniqueFd(fd);
        }
    }
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string folder = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    if (const int fd = open(folder.c_str(), flags, 0600); fd >= 0) {
        return UniqueFd(fd);
    }
    // No unnamed files there: a named one, removed at once.
    std::string name = folder + "/.kavro2tiff-spool.XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return UniqueFd();
    }
    (void)unlink(name.c_str());
    return UniqueFd(fd);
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

void install_output_signal_cleanup(std::size_t slots)
{
    ignore_file_size_signal();
    make_slot_table(slots);
    struct sigaction action {};
    action.sa_handler = remove_temporaries;
    sigemptyset(&action.sa_mask);
    for (const int s : stop_signals) {
        sigaddset(&action.sa_mask, s);
    }
    for (const int s : stop_signals) {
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

std::string open_failure_text(std::string_view what, std::string_view shown, int error)
{
    std::string text = "Error: unable to open ";
    text.append(what).append("[").append(shown).append("] for writing");
    if (error == EMFILE || error == ENFILE) {
        text.append(": ").append(std::strerror(error));
    }
    return text;
}

} // namespace kavro
