// The output-file rules in-process: a new or replaced file appears only complete, a symbolic
// link stays and its target is replaced, devices and FIFOs are written in place and never
// removed, a folder that takes no new file gets the file written in place, and the clean-up
// (after a failure or a signal) removes only what this run made.
#include "output/safe_output.hpp"
#include "output/testing.hpp"

#include "file_checks.hpp"
#include "kavro_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

bool put(OutputFile& file, std::string_view text)
{
    return write_all(file.fd(), text.data(), text.size());
}

// The two ways a new file is made: without a name where the file system has such files, and
// under a temporary name, as on every other file system. For one scope, the named way.
constexpr std::array<bool, 2> both_namings{false, true};
class Naming {
  public:
    explicit Naming(bool named) { named_temporaries_only = named; }
    ~Naming() { named_temporaries_only = false; }
    Naming(const Naming&) = delete;
    Naming& operator=(const Naming&) = delete;
};

// The local file systems that make unnamed files: outputs there are written without a name.
bool makes_unnamed_files(const fs::path& folder)
{
    struct statfs system {};
    if (statfs(folder.c_str(), &system) != 0) {
        return false;
    }
    const auto type = static_cast<unsigned long>(system.f_type);
    return type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC ||
           type == TMPFS_MAGIC || type == F2FS_SUPER_MAGIC;
}

OutputFile open_or_fail(const std::string& target)
{
    std::optional<OutputFile> file = open_output(target);
    if (!file) {
        throw std::runtime_error("cannot open " + target + ": " + std::strerror(errno));
    }
    return std::move(*file);
}

// Root is not stopped by permission bits; for one scope it is, as any other user.
class PermissionOverrideOff {
  public:
    PermissionOverrideOff()
    {
        if (geteuid() != 0 || syscall(SYS_capget, &header_, saved_.data()) != 0) {
            return;
        }
        std::array<__user_cap_data_struct, 2> reduced = saved_;
        for (const unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            reduced[cap / 32].effective &= ~(1U << cap % 32);
        }
        active_ = syscall(SYS_capset, &header_, reduced.data()) == 0;
    }
    ~PermissionOverrideOff()
    {
        if (active_) {
            (void)syscall(SYS_capset, &header_, saved_.data());
        }
    }
    PermissionOverrideOff(const PermissionOverrideOff&) = delete;
    PermissionOverrideOff& operator=(const PermissionOverrideOff&) = delete;

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, 2> saved_{};
    bool active_ = false;
};

// A folder without write permission for one scope.
class ReadOnly {
  public:
    explicit ReadOnly(fs::path folder) : folder_(std::move(folder))
    {
        fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
    }
    ~ReadOnly() { writable(); }
    void writable() { fs::permissions(folder_, fs::perms::owner_all); }
    ReadOnly(const ReadOnly&) = delete;
    ReadOnly& operator=(const ReadOnly&) = delete;

  private:
    fs::path folder_;
};

bool can_create_in(const fs::path& folder)
{
    const std::string probe = (folder / "probe").string();
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        return false;
    }
    (void)close(fd);
    (void)unlink(probe.c_str());
    return true;
}

struct ChildEnd {
    int signal_number = 0; // the signal that ended the child, 0 if it exited
    std::string report;    // empty: every check held; "skip: ..." when the host cannot run it
};

// Runs `body` in a forked child (for signals, limits and namespaces that must not reach the
// test process) and returns what it reported, or the signal that ended it.
ChildEnd in_child(const std::function<std::string()>& body)
{
    int channel[2];
    if (pipe(channel) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        (void)close(channel[0]);
        std::string report;
        try {
            report = body();
        } catch (const std::exception& error) {
            report = std::string("exception: ") + error.what();
        }
        (void)write_all(channel[1], report.data(), report.size());
        _exit(0);
    }
    (void)close(channel[1]);
    ChildEnd end;
    char buffer[256];
    ssize_t got = 0;
    while ((got = read(channel[0], buffer, sizeof buffer)) != 0) {
        if (got > 0) {
            end.report.append(buffer, static_cast<std::size_t>(got));
        } else if (errno != EINTR) {
            break;
        }
    }
    (void)close(channel[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    if (WIFSIGNALED(status)) {
        end.signal_number = WTERMSIG(status);
    }
    return end;
}

#define EXPECT_CHILD_PASSES(end)                                                                   \
    do {                                                                                           \
        const ChildEnd child_end = (end);                                                          \
        if (child_end.report.rfind("skip: ", 0) == 0) {                                            \
            GTEST_SKIP() << child_end.report;                                                      \
        }                                                                                          \
        EXPECT_EQ(child_end.signal_number, 0);                                                     \
        EXPECT_EQ(child_end.report, "");                                                           \
    } while (false)

TEST(SafeOutput, NewFileAppearsOnlyWhenCommittedWithTheBitsCreationGives)
{
    for (const bool named : both_namings) {
        for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
            SCOPED_TRACE(std::string(named ? "named" : "unnamed") + ", umask " +
                         std::to_string(mask));
            const Naming naming(named);
            TempDir dir;
            const std::string target = dir / "out.tif";
            const Umask umask_for_run(mask);
            OutputFile file = open_or_fail(target);
            EXPECT_FALSE(file.in_place());
            EXPECT_EQ(file.target(), target);
            if (!named && makes_unnamed_files(dir.path())) {
                // Nothing in the folder until the commit, so nothing that a kill could leave.
                EXPECT_TRUE(file.unnamed());
                EXPECT_EQ(file.temporary_path(), "");
                EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
            } else {
                EXPECT_FALSE(file.unnamed());
                const fs::path temporary = file.temporary_path();
                EXPECT_EQ(temporary.parent_path(), dir.path());
                EXPECT_EQ(temporary.filename().string().rfind(".out.tif.", 0), 0U) << temporary;
                EXPECT_EQ(temporary.extension(), ".tmp");
                EXPECT_EQ(entries(dir.path()),
                          std::vector<std::string>{temporary.filename().string()});
            }

            ASSERT_TRUE(put(file, "new image"));
            EXPECT_FALSE(fs::exists(target)) << "the target appeared before the commit";
            ASSERT_TRUE(commit_output(file));
            EXPECT_EQ(file.fd(), -1);
            EXPECT_EQ(read_file(target), "new image");
            EXPECT_EQ(lstat_of(target).st_mode & 07777, 0666 & ~mask);
            EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.tif"});
        }
    }
}

// A file that comes to the name while an unnamed output is written is replaced at the commit
// as an old file is, keeping its bits; one that goes meanwhile leaves the name to the new file.
TEST(SafeOutput, AFileThatComesOrGoesDuringTheWriteIsReplacedWhole)
{
    for (const bool named : both_namings) {
        for (const bool comes : {true, false}) {
            SCOPED_TRACE(std::string(named ? "named" : "unnamed") + (comes ? ", comes" : ", goes"));
            const Naming naming(named);
            TempDir dir;
            const std::string target = dir / "out.tif";
            if (!comes) {
                write_file(target, "old image");
            }
            OutputFile file = open_or_fail(target);
            ASSERT_TRUE(put(file, "new image"));
            if (comes) {
                write_file(target, "other image");
                ASSERT_EQ(chmod(target.c_str(), 0604), 0);
            } else {
                fs::remove(target);
            }
            ASSERT_TRUE(commit_output(file));
            EXPECT_EQ(read_file(target), "new image");
            if (comes && !named && makes_unnamed_files(dir.path())) {
                EXPECT_EQ(lstat_of(target).st_mode & 07777, 0604U);
            }
            EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.tif"});
        }
    }
}

TEST(SafeOutput, ReplacementKeepsTheOldBitsAndHardLinksKeepTheOldContent)
{
    for (const bool named : both_namings) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        const Naming naming(named);
        TempDir dir;
        const std::string target = dir / "out.tif";
        write_file(target, "old image");
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        fs::create_hard_link(target, dir / "link");
        const bool root = geteuid() == 0;
        if (root) {
            ASSERT_EQ(chown(target.c_str(), 4321, 8765), 0);
        }
        const ino_t old_inode = lstat_of(target).st_ino;

        const Umask umask_for_run(077);
        OutputFile file = open_or_fail(target);
        EXPECT_FALSE(file.in_place());
        ASSERT_TRUE(put(file, "new image"));
        EXPECT_EQ(read_file(target), "old image") << "the old file changed before the commit";
        ASSERT_TRUE(commit_output(file));

        const struct stat replaced = lstat_of(target);
        EXPECT_EQ(read_file(target), "new image");
        EXPECT_EQ(replaced.st_mode & 07777, 0640U);
        EXPECT_NE(replaced.st_ino, old_inode);
        EXPECT_EQ(read_file(dir / "link"), "old image");
        if (root) {
            EXPECT_EQ(replaced.st_uid, 4321U);
            EXPECT_EQ(replaced.st_gid, 8765U);
        }
        EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"link", "out.tif"}));
    }
}

struct FailedReplacement {
    const char* name;
    std::function<void(OutputFile&, const TempDir&)> end; // ends the output without success
};

TEST(SafeOutput, AReplacementThatDoesNotCompleteLeavesTheOldFile)
{
    for (const bool named : both_namings) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        const Naming naming(named);
        const std::vector<FailedReplacement> cases = {
            {"abandoned", [](OutputFile& file, const TempDir&) { abandon_output(file); }},
            {"destroyed uncommitted",
             [](OutputFile& file, const TempDir&) { const OutputFile gone = std::move(file); }},
            {"moved onto",
             [](OutputFile& file, const TempDir& dir) {
                 OutputFile other = open_or_fail(dir / "other.tif");
                 ASSERT_TRUE(put(other, "other image"));
                 other = std::move(file); // abandons `other`
                 abandon_output(other);
                 abandon_output(file); // the moved-from file holds nothing any more
             }},
            {"committed twice",
             [](OutputFile& file, const TempDir&) {
                 abandon_output(file);
                 errno = 0;
                 EXPECT_FALSE(commit_output(file));
                 EXPECT_EQ(errno, EBADF);
             }},
        };
        for (const FailedReplacement& c : cases) {
            SCOPED_TRACE(c.name);
            TempDir dir;
            write_file(dir / "out.tif", "old image");
            OutputFile file = open_or_fail(dir / "out.tif");
            ASSERT_TRUE(put(file, "half an ima"));
            c.end(file, dir);
            EXPECT_EQ(read_file(dir / "out.tif"), "old image");
            EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.tif"});
        }
    }
}

TEST(SafeOutput, AFailedRenameRemovesTheTemporaryFile)
{
    for (const bool named : both_namings) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        const Naming naming(named);
        TempDir dir;
        const std::string target = dir / "out.tif";
        OutputFile file = open_or_fail(target);
        ASSERT_TRUE(put(file, "new image"));
        fs::create_directory(target); // the rename cannot replace a folder
        errno = 0;
        EXPECT_FALSE(commit_output(file));
        EXPECT_EQ(errno, EISDIR);
        EXPECT_TRUE(fs::is_directory(target));
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.tif"});
    }
}

struct LinkCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links; // (link, what it points to)
    std::string target;                                     // what -o would name
    std::string destination;                                // the file that gets replaced
    bool exists;                                            // the destination is there before
};

TEST(SafeOutput, SymbolicLinksStayAndWhatTheyLeadToIsReplaced)
{
    for (const bool named : both_namings) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        const Naming naming(named);
        const std::vector<LinkCase> cases = {
            {"relative link into another folder",
             {{"a/out.tif", "../b/real.tif"}},
             "a/out.tif",
             "b/real.tif",
             true},
            {"absolute link", {{"a/out.tif", "DIR/b/real.tif"}}, "a/out.tif", "b/real.tif", true},
            {"chain of links, each relative to its own folder",
             {{"a/out.tif", "../b/next"}, {"b/next", "real.tif"}},
             "a/out.tif",
             "b/real.tif",
             true},
            {"dangling link: its target is created",
             {{"a/out.tif", "../b/new.tif"}},
             "a/out.tif",
             "b/new.tif",
             false},
            {"link through a linked folder",
             {{"c", "b"}, {"a/out.tif", "../c/real.tif"}},
             "a/out.tif",
             "c/real.tif",
             true},
        };
        for (const LinkCase& c : cases) {
            SCOPED_TRACE(c.name);
            TempDir dir;
            const std::string d = dir.path().string();
            fs::create_directory(dir / "a");
            fs::create_directory(dir / "b");
            write_file(dir / "b/real.tif", "old image");
            std::vector<std::pair<std::string, std::string>> links;
            for (auto [link, to] : c.links) {
                if (to.rfind("DIR", 0) == 0) {
                    to = d + to.substr(3);
                }
                fs::create_symlink(to, dir / link);
                links.emplace_back(link, to);
            }

            OutputFile file = open_or_fail(dir / c.target);
            EXPECT_FALSE(file.in_place());
            // The temporary file is made in the destination's folder, so that the rename is one
            // step within one file system.
            if (!file.unnamed()) {
                EXPECT_EQ(fs::canonical(fs::path(file.temporary_path()).parent_path()),
                          fs::canonical((dir.path() / c.destination).parent_path()));
            }
            ASSERT_TRUE(put(file, "new image"));
            ASSERT_TRUE(commit_output(file));

            for (const auto& [link, to] : links) {
                EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
                EXPECT_EQ(fs::read_symlink(dir / link).string(), to) << link;
            }
            EXPECT_EQ(read_file(dir / c.destination), "new image");
            if (!c.exists) {
                EXPECT_EQ(read_file(dir / "b/real.tif"), "old image");
            }
            EXPECT_EQ(entries(dir / "a"), std::vector<std::string>{"out.tif"});
        }
    }
}

TEST(SafeOutput, FifoIsWrittenInPlaceAndNeverRemoved)
{
    for (const bool through_link : {false, true}) {
        for (const bool commit : {false, true}) {
            SCOPED_TRACE(std::string(through_link ? "through a link, " : "") +
                         (commit ? "committed" : "abandoned"));
            TempDir dir;
            const std::string fifo = dir / "fifo";
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            std::string target = fifo;
            if (through_link) {
                target = dir / "link";
                fs::create_symlink("fifo", target);
            }
            // A reader is there first, so opening for writing does not wait.
            const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);

            OutputFile file = open_or_fail(target);
            EXPECT_TRUE(file.in_place());
            EXPECT_FALSE(file.created());
            ASSERT_TRUE(put(file, "streamed"));
            if (commit) {
                EXPECT_TRUE(commit_output(file));
            } else {
                abandon_output(file);
            }
            char got[16] = {};
            EXPECT_EQ(read(reader, got, sizeof got), 8);
            EXPECT_EQ(std::string(got), "streamed");
            (void)close(reader);
            EXPECT_TRUE(S_ISFIFO(lstat_of(fifo).st_mode));
            if (through_link) {
                EXPECT_TRUE(fs::is_symlink(target));
            }
        }
    }
}

TEST(SafeOutput, DeviceNodesAreWrittenInPlaceAndNeverRemoved)
{
    // The nodes live on a tmpfs of a private mount namespace, so nothing here can reach the
    // machine's own /dev.
    TempDir dir;
    const std::string dev = dir / "dev";
    fs::create_directory(dev);
    EXPECT_CHILD_PASSES(in_child([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("kavro-test-dev", dev.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
            mknod((dev + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
            mknod((dev + "/full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0 ||
            symlink("full", (dev + "/link").c_str()) != 0) {
            return std::string("skip: no private device nodes here: ") + std::strerror(errno);
        }
        const int probe = open((dev + "/null").c_str(), O_WRONLY);
        if (probe < 0) {
            return std::string("skip: device nodes cannot be opened: ") + std::strerror(errno);
        }
        (void)close(probe);

        std::string report;
        for (const char* name : {"null", "full", "link"}) {
            std::optional<OutputFile> file = open_output(dev + "/" + name);
            if (!file || !file->in_place()) {
                report += std::string(name) + ": not opened in place; ";
                continue;
            }
            const bool written = put(*file, "image");
            if (written != (std::string(name) == "null")) {
                report += std::string(name) + ": unexpected write result; ";
            }
            if (written) {
                if (!commit_output(*file)) {
                    report += std::string(name) + ": commit failed; ";
                }
            } else {
                abandon_output(*file);
            }
        }
        struct stat status {};
        for (const char* name : {"null", "full"}) {
            if (lstat((dev + "/" + name).c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) {
                report += std::string(name) + " is gone; ";
            }
        }
        if (lstat((dev + "/link").c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            report += "the link is gone; ";
        }
        return report;
    }));
}

TEST(SafeOutput, AFileSystemWithoutRoomForANewFileKeepsTheOldOne)
{
    // A tmpfs of a private mount namespace with no inode left: writing in place instead would
    // destroy the old file for an output that would not fit either.
    TempDir dir;
    const std::string small = dir / "small";
    fs::create_directory(small);
    EXPECT_CHILD_PASSES(in_child([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("kavro-test-small", small.c_str(), "tmpfs", 0, "nr_inodes=2,size=64k") != 0) {
            return std::string("skip: no private tmpfs here: ") + std::strerror(errno);
        }
        const std::string target = small + "/out.tif";
        write_file(target, "old image");
        const int probe = open((small + "/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (probe >= 0) {
            return "skip: the tmpfs still has inodes";
        }
        errno = 0;
        if (open_output(target)) {
            return "opened although no new file fits";
        }
        std::string report;
        if (errno != ENOSPC) {
            report += std::string("errno ") + std::strerror(errno) + "; ";
        }
        if (read_file(target) != "old image") {
            report += "the old file changed; ";
        }
        return report;
    }));
}

TEST(SafeOutput, AFolderThatTakesNoNewFileGetsTheFileWrittenInPlace)
{
    TempDir dir;
    const fs::path folder = dir.path() / "ro";
    fs::create_directory(folder);
    const std::string target = (folder / "out.tif").string();
    write_file(folder / "keep", "unrelated");
    const PermissionOverrideOff as_any_user;
    {
        const ReadOnly probe(folder);
        if (can_create_in(folder)) {
            GTEST_SKIP() << "permission bits do not stop this user";
        }
    }

    struct Case {
        const char* name;
        std::string via; // the path opened: the file itself or a link to it
        // What happens between the write and the end; returns the expected entries of the
        // folder after abandon_output.
        std::function<std::vector<std::string>(ReadOnly&)> between;
        bool commit;
        std::string left; // the content of `target` at the end
    };
    const std::vector<Case> cases = {
        {"committed", target, nullptr, true, "new image"},
        {"committed through a link from a writable folder", dir / "link", nullptr, true,
         "new image"},
        {"failed: emptied, as the folder lets nothing be removed", target, nullptr, false, ""},
        {"failed after the folder became writable: removed", target,
         [&](ReadOnly& ro) {
             ro.writable();
             return std::vector<std::string>{"keep"};
         },
         false, ""},
        {"failed after the file was swapped for another: the other stays", target,
         [&](ReadOnly& ro) {
             ro.writable();
             write_file(folder / "swap", "someone else's");
             fs::rename(folder / "swap", target);
             return std::vector<std::string>{"keep", "out.tif"};
         },
         false, "someone else's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(target, "old image");
        std::error_code ignored;
        fs::remove(dir / "link", ignored);
        fs::create_symlink(target, dir / "link");
        const ino_t inode = lstat_of(target).st_ino;
        std::vector<std::string> expected{"keep", "out.tif"};
        {
            ReadOnly ro(folder);
            OutputFile file = open_or_fail(c.via);
            EXPECT_TRUE(file.in_place());
            EXPECT_FALSE(file.created());
            ASSERT_TRUE(put(file, "new image"));
            if (c.between) {
                expected = c.between(ro);
            }
            if (c.commit) {
                EXPECT_TRUE(commit_output(file));
            } else {
                abandon_output(file);
            }
        }
        EXPECT_EQ(entries(folder), expected);
        if (fs::exists(target)) {
            EXPECT_EQ(read_file(target), c.left);
        }
        if (c.commit) {
            EXPECT_EQ(lstat_of(target).st_ino, inode) << "not written in place";
        }
        EXPECT_TRUE(fs::is_symlink(dir / "link"));
        EXPECT_EQ(read_file(folder / "keep"), "unrelated");
    }
}

TEST(SafeOutput, NewFileInAFolderThatTakesNoneIsRefused)
{
    TempDir dir;
    const PermissionOverrideOff as_any_user;
    const fs::path folder = dir.path() / "ro";
    fs::create_directory(folder);
    write_file(folder / "out.tif", "old image");
    ReadOnly ro(folder);
    if (can_create_in(folder)) {
        GTEST_SKIP() << "permission bits do not stop this user";
    }
    errno = 0;
    EXPECT_FALSE(open_output((folder / "new.tif").string()));
    EXPECT_EQ(errno, EACCES);
    ro.writable();
    EXPECT_EQ(entries(folder), std::vector<std::string>{"out.tif"});
}

struct UnusablePath {
    const char* name;
    std::string path; // relative to the test's folder
    int error;
};

TEST(SafeOutput, PathsThatCannotBeOpenedCreateNothing)
{
    const std::vector<UnusablePath> cases = {
        {"a folder", "folder", EISDIR},
        {"a folder with a final slash", "folder/", EISDIR},
        {"a missing folder", "missing/out.tif", ENOENT},
        {"below a file", "file/out.tif", ENOTDIR},
        {"a loop of links", "loop", ELOOP},
        {"a socket", "socket", ENXIO},
    };
    for (const UnusablePath& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directory(dir / "folder");
        write_file(dir / "file", "a file");
        fs::create_symlink("loop", dir / "loop");
        const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(listening, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socket_path = dir / "socket";
        ASSERT_LT(socket_path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
        ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        errno = 0;
        EXPECT_FALSE(open_output(dir / c.path));
        EXPECT_EQ(errno, c.error);
        (void)close(listening);
        EXPECT_EQ(entries(dir.path()),
                  (std::vector<std::string>{"file", "folder", "loop", "socket"}));
        EXPECT_TRUE(fs::is_empty(dir / "folder"));
        EXPECT_TRUE(fs::is_socket(socket_path));
    }
}

TEST(SafeOutput, LongestNameStillGetsATemporaryFile)
{
    TempDir dir;
    const std::string name(255, 'n');
    OutputFile file = open_or_fail(dir / name);
    EXPECT_FALSE(file.in_place());
    EXPECT_LE(fs::path(file.temporary_path()).filename().string().size(), 255U);
    ASSERT_TRUE(put(file, "image"));
    ASSERT_TRUE(commit_output(file));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{name});
}

volatile sig_atomic_t interruptions = 0;

void count_interruption(int)
{
    interruptions = interruptions + 1;
}

// The byte count of the write to `fd` that thread `id` of this process is blocked in, as the
// kernel shows it ("NUMBER FD BUFFER COUNT ..." in hexadecimal), or nothing while it runs or
// waits in anything else.
std::optional<unsigned long long> blocked_write_count(pid_t id, int fd)
{
    std::ifstream file("/proc/self/task/" + std::to_string(id) + "/syscall");
    std::string number;
    std::string descriptor;
    std::string buffer;
    std::string count;
    if (!(file >> number >> descriptor >> buffer >> count) || number == "running" ||
        std::stoull(descriptor, nullptr, 16) != static_cast<unsigned long long>(fd)) {
        return std::nullopt;
    }
    return std::stoull(count, nullptr, 16);
}

TEST(SafeOutput, WriteAllCompletesInterruptedAndShortWrites)
{
    // A pipe of one page, and a reader that signals the writing thread (a handler without
    // SA_RESTART) only while it waits in a write with the pipe full, where the kernel's answer
    // is certain: a write that has moved bytes returns short, one that has moved none fails
    // with EINTR. The write the thread waits in next shows how write_all went on, and every
    // byte must arrive once, in order.
    if (!fs::exists("/proc/self/task/" + std::to_string(gettid()) + "/syscall")) {
        GTEST_SKIP() << "this kernel does not show a thread's system call";
    }
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const int read_end = ends[0];
    const int write_end = ends[1];
    const int capacity = fcntl(write_end, F_SETPIPE_SZ, 1); // rounded up to a page
    ASSERT_GT(capacity, 0);
    ASSERT_EQ(fcntl(read_end, F_SETFL, O_NONBLOCK), 0);
    constexpr int cycles = 8;
    // Enough that no write of the cycles can complete: each lets one pipeful through.
    std::string data(static_cast<std::size_t>(capacity) * (cycles + 8) + 777, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>((i * 2654435761U) >> 13); // no period a page could hide
    }
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = count_interruption;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    interruptions = 0;

    std::string received;
    std::string chunk(static_cast<std::size_t>(capacity), '\0');
    const auto read_once = [&] { // at most a pipeful: what it holds now
        const ssize_t got = read(read_end, chunk.data(), chunk.size());
        received.append(chunk, 0, got > 0 ? static_cast<std::size_t>(got) : 0);
        return got > 0;
    };
    const auto drain = [&] {
        while (read_once()) {
        }
    };
    std::atomic<pid_t> writer_id{0};
    std::atomic<bool> done{false};
    bool written = false;
    std::thread writer([&] {
        writer_id = gettid();
        written = write_all(write_end, data.data(), data.size());
        done = true;
    });
    // However the test ends, the writer is let finish and everything is put back.
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        while (!done) {
            drain();
            std::this_thread::yield();
        }
        writer.join();
        (void)sigaction(SIGUSR1, &previous, nullptr);
        (void)close(read_end);
        (void)close(write_end);
    }};

    // The count of the write the writer waits in with the pipe full; nothing once it has ended.
    const auto waiting_write = [&]() -> std::optional<unsigned long long> {
        while (!done) {
            int queued = 0;
            if (writer_id != 0 && ioctl(read_end, FIONREAD, &queued) == 0 && queued == capacity) {
                if (const auto count = blocked_write_count(writer_id, write_end)) {
                    return count;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return std::nullopt;
    };
    const auto interrupt = [&] { // and wait until the handler has run
        const int before = interruptions;
        EXPECT_EQ(pthread_kill(writer.native_handle(), SIGUSR1), 0);
        while (interruptions == before && !done) {
            std::this_thread::yield();
        }
    };

    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // The pipe was empty when the writer last found room: this write has moved a pipeful.
        const std::optional<unsigned long long> moving = waiting_write();
        ASSERT_TRUE(moving) << "write_all gave up";
        interrupt();
        const std::optional<unsigned long long> after_short = waiting_write();
        ASSERT_TRUE(after_short) << "write_all gave up after a short write";
        EXPECT_EQ(*after_short, *moving - static_cast<unsigned long long>(capacity))
            << "not continued where the short write stopped";
        // The pipe has stayed full: this write has moved nothing, and fails with EINTR.
        interrupt();
        const std::optional<unsigned long long> after_eintr = waiting_write();
        ASSERT_TRUE(after_eintr) << "write_all gave up after EINTR";
        EXPECT_EQ(*after_eintr, *after_short) << "not the same write again after EINTR";
        EXPECT_TRUE(read_once()); // room for exactly one pipeful more
    }
    for (bool finished = false; !finished;) {
        finished = done; // then everything it wrote is in the pipe
        drain();
        std::this_thread::yield();
    }
    EXPECT_TRUE(written);
    EXPECT_TRUE(received == data) << received.size() << " of " << data.size()
                                  << " bytes, or not in order";
}

TEST(SafeOutputSignals, EachCleanupSignalRemovesTheTemporaryFileAndEndsTheRun)
{
    for (const bool named : both_namings) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        const Naming naming(named);
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(strsignal(signal_number));
            TempDir dir;
            write_file(dir / "old.tif", "old image");
            const ChildEnd end = in_child([&]() -> std::string {
                install_output_signal_cleanup(2);
                OutputFile done = open_or_fail(dir / "done.tif");
                if (!put(done, "complete") || !commit_output(done)) {
                    return "the first file failed";
                }
                OutputFile replacing = open_or_fail(dir / "old.tif");
                OutputFile moved = std::move(replacing); // its path must stay registered
                // Unnamed, the replacement is nowhere in the folder before its commit.
                if (!put(moved, "half") ||
                    (moved.unnamed() ? !moved.temporary_path().empty()
                                     : !fs::exists(moved.temporary_path()))) {
                    return "no temporary file, or one of an unnamed file";
                }
                (void)raise(signal_number);
                return "the signal did not end the process";
            });
            EXPECT_EQ(end.report, "");
            EXPECT_EQ(end.signal_number, signal_number);
            EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"done.tif", "old.tif"}));
            EXPECT_EQ(read_file(dir / "old.tif"), "old image");
            EXPECT_EQ(read_file(dir / "done.tif"), "complete");
        }
    }
}

TEST(SafeOutputSignals, TheCleanUpHasTheSlotsItsProgramAskedFor)
{
    // One slot: the first temporary file is removed at the signal; a second one written at the
    // same time finds none, is written all the same, and is left, as after SIGKILL.
    const Naming naming(true);
    TempDir dir;
    const ChildEnd end = in_child([&]() -> std::string {
        install_output_signal_cleanup(1);
        OutputFile first = open_or_fail(dir / "first.tif");
        OutputFile second = open_or_fail(dir / "second.tif");
        if (!put(first, "first") || !put(second, "second") || !fs::exists(first.temporary_path()) ||
            !fs::exists(second.temporary_path())) {
            return "the temporary files are not there";
        }
        (void)raise(SIGTERM);
        return "the signal did not end the process";
    });
    EXPECT_EQ(end.report, "");
    EXPECT_EQ(end.signal_number, SIGTERM);
    const std::vector<std::string> left = entries(dir.path());
    ASSERT_EQ(left.size(), 1U);
    EXPECT_TRUE(left[0].starts_with(".second.tif.")) << left[0];
}

TEST(SafeOutputSignals, ASignalIgnoredBeforehandStaysIgnored)
{
    // nohup ignores SIGHUP for the converter; the clean-up must not make it fatal again.
    TempDir dir;
    EXPECT_CHILD_PASSES(in_child([&]() -> std::string {
        (void)signal(SIGHUP, SIG_IGN);
        install_output_signal_cleanup(1);
        OutputFile file = open_or_fail(dir / "out.tif");
        (void)raise(SIGHUP);
        if (!put(file, "image") || !commit_output(file)) {
            return "the write did not go on";
        }
        return "";
    }));
    EXPECT_EQ(read_file(dir / "out.tif"), "image");
}

TEST(SafeOutputSignals, EveryCommitAndAbandonFreesItsSlot)
{
    for (const bool named : both_namings) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        const Naming naming(named);
        // Far more files than the handler has slots, from several threads at once: a slot that is
        // not given back would leave the last file unprotected.
        TempDir dir;
        const ChildEnd end = in_child([&]() -> std::string {
            install_output_signal_cleanup(8);
            std::vector<std::thread> threads;
            std::array<std::string, 8> reports;
            for (std::size_t t = 0; t < reports.size(); ++t) {
                threads.emplace_back([&, t] {
                    for (int i = 0; i < 40; ++i) {
                        std::string name = "t";
                        name += std::to_string(t * 100 + static_cast<std::size_t>(i));
                        if (!named) {
                            // Unnamed, a file takes a slot only to replace an old one.
                            write_file(dir / name, "old");
                        }
                        std::optional<OutputFile> file = open_output(dir / name);
                        if (!file || !put(*file, name)) {
                            reports[t] = "cannot write " + name;
                            return;
                        }
                        if (i % 2 == 0) {
                            abandon_output(*file);
                        } else if (!commit_output(*file)) {
                            reports[t] = "cannot commit " + name;
                            return;
                        }
                    }
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
            for (const std::string& report : reports) {
                if (!report.empty()) {
                    return report;
                }
            }
            // A name of another length than all before, so that its path cannot land in memory
            // that a stale slot still points to.
            OutputFile last = open_or_fail(dir / std::string(200, 'l'));
            (void)raise(SIGTERM);
            return "the signal did not end the process";
        });
        EXPECT_EQ(end.report, "");
        EXPECT_EQ(end.signal_number, SIGTERM);
        const std::vector<std::string> left = entries(dir.path());
        EXPECT_EQ(left.size(), named ? 8U * 20U : 8U * 40U);
        for (const std::string& name : left) {
            EXPECT_EQ(name[0], 't') << name;
        }
    }
}

TEST(SafeOutputSignals, WriteBeyondTheFileSizeLimitFailsInsteadOfEndingTheRun)
{
    TempDir dir;
    write_file(dir / "old.tif", "old image");
    EXPECT_CHILD_PASSES(in_child([&]() -> std::string {
        ignore_file_size_signal();
        const rlimit limit{100, 100};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return "cannot set the limit";
        }
        std::string report;
        for (const char* name : {"new.tif", "old.tif"}) {
            OutputFile file = open_or_fail(dir / name);
            const std::string image(1000, 'x');
            errno = 0;
            if (write_all(file.fd(), image.data(), image.size()) || errno != EFBIG) {
                report += std::string(name) + ": no EFBIG; ";
            }
            abandon_output(file);
        }
        return report;
    }));
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"old.tif"});
    EXPECT_EQ(read_file(dir / "old.tif"), "old image");
}

} // namespace
} // namespace kavro::test
