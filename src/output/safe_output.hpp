// Output files that never destroy what is not their own. A file is written unnamed (O_TMPFILE,
// on the local file systems that have it) or under a temporary name beside its target, and
// linked in, or renamed onto the target, only once it is complete, so the target is always
// either the old file or the whole new one; what cannot be replaced that way (a
// device, a FIFO, a socket, a file in a folder that takes no new entries) is written in place,
// and a failure then removes only a regular file this run opened itself.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

#include "base/records.hpp"
#include "base/unique_fd.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavro {

// What a look-up found at an output's name.
struct SeenEntry {
    bool exists = false;
    struct stat status {};
};

// Where an output goes. With `folder` at -1, the path `shown` as the user named it: a symbolic
// link at its last component is followed, and the file it leads to is what is replaced (a
// dangling link's target is created) while the link stays; in a sticky folder that anyone may
// write (/tmp), a link is followed only when it belongs to the caller or to the folder's owner,
// the kernel's own rule. With `folder` held open, the entry `name` of that folder: nothing is
// followed, and a link there is replaced by the new file as rename(2) replaces any name.
struct OutputPlace {
    std::string shown; // the path for messages
    int folder = -1;   // borrowed: it stays open until the output is committed or abandoned
    std::string name;  // with `folder`: one path component
    // The modification time the file gets when it is committed; none: the time of its writing.
    std::optional<timespec> modified = std::nullopt;
    // With `folder`: what the caller's own look-up of `name` (not following a link) found just
    // before, so that the registry need not look again; none: the registry looks. Only a hint:
    // a file that comes or goes meanwhile is still never destroyed.
    std::optional<SeenEntry> seen = std::nullopt;
    // Where commit_output puts the identity of the file it put in place, read from the file's
    // own descriptor after its link or rename (which change the inode's change time); left
    // empty where it cannot be read. None: not asked for.
    std::optional<FileIdentity>* identity = nullptr;
};

// The path as the user named it.
inline OutputPlace named_path(std::string path)
{
    return OutputPlace{std::move(path), -1, {}};
}

// An output file being written. Either a new file without a name in the destination's folder,
// which commit_output links in under the destination's name (or, where a file is there, under a
// temporary name that it renames onto the destination); or a new temporary file in that folder,
// created exclusively, which commit_output renames onto the destination; or the destination
// itself, opened in place. The folder is held by a descriptor from the start, so the length of
// the path never matters and the rename goes where the checks looked.
// Move-only; destroying an OutputFile that was not committed abandons it.
class OutputFile {
  public:
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // The descriptor to write to; -1 once committed or abandoned.
    int fd() const { return fd_; }
    // The path as the caller named it, for messages.
    const std::string& target() const { return target_; }
    // The file the output ends up as: the target with the links at its last component followed.
    const std::string& destination() const { return destination_; }
    bool in_place() const { return in_place_; }
    // A regular file: always, unless written in place over something else.
    bool regular() const { return !in_place_ || regular_; }
    // Written without a name until it is committed: nothing is left by a kill.
    bool unnamed() const { return unnamed_; }
    // In place: this run created the file (it did not exist before).
    bool created() const { return created_; }
    // The temporary file's path (the destination's folder and its name there); empty in place
    // and once committed or abandoned.
    std::string temporary_path() const;

  private:
    OutputFile() = default;
    bool open_temporary(const struct stat* replaced);
    bool open_unnamed(const struct stat* replaced, bool exists);
    bool link_temporary();
    template <class Make> bool name_temporary(Make make);
    bool commit_unnamed();
    bool open_in_place();
    bool open_in_place_at(const struct stat& existing);
    int at_folder() const;
    const char* at_name() const;
    void discard() noexcept;
    void release_slot() noexcept;
    void note_identity(int fd) const;

    friend std::optional<OutputFile> open_output(const OutputPlace& place);
    friend UniqueFd open_spool(const OutputFile& beside);
    friend bool commit_output(OutputFile& file);
    friend void abandon_output(OutputFile& file) noexcept;

    int fd_ = -1;
    bool live_ = false; // opened and neither committed nor abandoned
    bool in_place_ = false;
    bool created_ = false;
    bool regular_ = false;  // in place: the descriptor is a regular file
    bool unnamed_ = false;  // opened with O_TMPFILE
    bool replaces_ = false; // unnamed: a file was at the name when it was opened
    dev_t device_ = 0;      // in place, regular: what fstat said of the descriptor
    ino_t inode_ = 0;
    std::string target_;
    std::string destination_;
    UniqueFd folder_;       // the destination's folder, when this file opened it
    int folder_fd_ = -1;    // the destination's folder, owned or borrowed; -1 for a path in place
    std::string name_;      // the destination's name in `folder_`
    std::string temporary_; // the temporary file's name in `folder_`
    std::optional<timespec> modified_;
    std::optional<FileIdentity>* identity_ = nullptr;
    int slot_ = -1; // the signal clean-up slot naming the temporary file, -1 if none
};

// Opens an output for writing. On failure returns nothing, with errno describing why; the
// caller prints its own message naming the target. A new file gets the permission bits that
// creating it gives (0666 less the umask); a replaced regular file's permission bits are kept,
// and so are its owner and group where the user may set them. On ext4, XFS, Btrfs, tmpfs and
// F2FS the file is made without a name; elsewhere (network and cluster file systems), where
// the kernel cannot link such a file in (or where a test asks for it, output/testing.hpp), it
// is named .NAME.XXXXXXXXXXXX.tmp beside the destination, and so is an
// unnamed file for the moment between its link and the rename that replaces an old file. Only a
// folder that takes no new entry (no permission, a read-only file system) makes a regular file be
// written in place; a name too long for a temporary name beside it is cut, never a reason to write
// in place.
std::optional<OutputFile> open_output(const OutputPlace& place);
inline std::optional<OutputFile> open_output(const std::string& target)
{
    return open_output(named_path(target));
}

// The path of the file that open_output writes for `target` as the user named it: the links
// at its last component followed as open_output follows them. Nothing when it cannot tell or a
// link may not be followed.
std::optional<std::string> output_destination(const std::string& target);

// Closes the descriptor (a failing close is a failure) and renames the temporary file onto the
// destination; an unnamed file is linked in under the destination's name, or, where a file is
// there, under a temporary name and renamed onto it; in place, only closes. Returns false with
// errno set on any failure, after removing the temporary file (in place: after the guarded removal
// of abandon_output). Nothing is synced to the disk.
bool commit_output(OutputFile& file);

// Closes the file and removes only what this run made: the temporary file. In place, a regular
// file is emptied through the descriptor and then removed if the path still names that very
// file (same device and inode) and the folder allows it; a device, FIFO, socket or symbolic
// link is never removed.
void abandon_output(OutputFile& file) noexcept;

// An unnamed temporary file for reading and writing, which vanishes when closed: in the
// output's folder when the file system there has them, else in $TMPDIR (or /tmp). Empty with
// errno on failure.
UniqueFd open_spool(const OutputFile& beside);

// Writes all `size` bytes, retrying short writes and interrupted calls; false with errno on
// failure.
bool write_all(int fd, const void* data, std::size_t size);

// The text of an output that open_output could not open, for the errno it left: "Error: unable
// to open " `what` "[" `shown` "] for writing", and the cause where it is no fault of the path
// (too many open files: ": " and its description). Each caller ends it as its message always
// ended.
std::string open_failure_text(std::string_view what, std::string_view shown, int error);

// A file's identity from its descriptor, or from the entry `name` of `folder` without following
// a link; nothing when it cannot be read.
std::optional<FileIdentity> identity_of(int fd);
std::optional<FileIdentity> identity_at(int folder, const char* name);

// Whether `entry` is a name this module gives a temporary file for the output `name`
// (".NAME.XXXXXXXXXXXX.tmp", NAME cut as a long name is cut).
bool temporary_name_for(std::string_view entry, std::string_view name);
// What of an output's name its temporary files' names keep (a long name is cut).
std::string_view temporary_base(std::string_view name);
// The NAME part of an entry of the temporary files' form, or nothing for any other entry.
std::optional<std::string_view> temporary_name_base(std::string_view entry);

// Removes the temporary file `entry` of `folder` that a run which ended without cleaning up
// (SIGKILL, a lost node) left: only a regular file of the caller's own whose lock can be taken.
// The writer of a temporary file holds its lock (flock) from the moment it is made until it is
// renamed or removed, so a file still being written, by this process or another, is never
// removed. True when it was removed.
bool remove_stale_temporary(int folder, const char* entry);

// The stop signals (SIGINT, SIGTERM and SIGHUP) remove the temporary files of this process that
// are still being written, then end the process with the signal's default action, so its
// status shows the signal. `slots` is the most temporary files the program writes at once (a
// file beyond them is written without this protection). A signal that is ignored when this is
// called stays ignored. Also ignores SIGXFSZ. Called once, early, by the converter's main.
void install_output_signal_cleanup(std::size_t slots);

// SIGXFSZ is ignored, so a write beyond the file-size limit fails with EFBIG and takes the
// normal failure path instead of ending the process.
void ignore_file_size_signal();

} // namespace kavro
