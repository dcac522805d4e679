// Output files that never destroy what is not their own. A file is written under a temporary
// name beside its target and renamed onto the target only once it is complete, so the target
// is always either the old file or the whole new one; what cannot be replaced that way (a
// device, a FIFO, a socket, a file in a folder that takes no new entries) is written in place,
// and a failure then removes only a regular file this run opened itself.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace kavro {

// An output file being written. Either a new temporary file in the target's folder, created
// exclusively, which commit_output renames onto the target; or the target itself, opened in
// place. A symbolic link at the target is followed: the file it leads to is what is replaced
// (a dangling link's target is created), and the link stays as it is.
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
    // In place: this run created the file (it did not exist before).
    bool created() const { return created_; }
    // The temporary file's path; empty in place and once committed or abandoned.
    std::string temporary_path() const;

private:
    OutputFile() = default;
    bool open_temporary(const struct stat* replaced);
    bool open_in_place();
    void discard() noexcept;
    void release_slot() noexcept;

    friend std::optional<OutputFile> open_output(const std::string& target);
    friend bool commit_output(OutputFile& file);
    friend void abandon_output(OutputFile& file) noexcept;

    int fd_ = -1;
    bool live_ = false; // opened and neither committed nor abandoned
    bool in_place_ = false;
    bool created_ = false;
    bool regular_ = false; // in place: the descriptor is a regular file
    dev_t device_ = 0;     // in place, regular: what fstat said of the descriptor
    ino_t inode_ = 0;
    std::string target_;
    std::string destination_;
    // Signal handlers read this path, so it lives on the heap and never moves with the object.
    std::unique_ptr<char[]> temporary_;
    int slot_ = -1; // the signal clean-up slot holding `temporary_`, -1 if none
};

// Opens `target` for writing. On failure returns nothing, with errno describing why; the caller
// prints its own message naming the target. A new file gets the permission bits that creating
// it gives (0666 less the umask); a replaced regular file's permission bits are kept, and so
// are its owner and group where the user may set them.
std::optional<OutputFile> open_output(const std::string& target);

// Closes the descriptor (a failing close is a failure) and renames the temporary file onto the
// destination; in place, only closes. Returns false with errno set on any failure, after
// removing the temporary file (in place: after the guarded removal of abandon_output). Nothing
// is synced to the disk.
bool commit_output(OutputFile& file);

// Closes the file and removes only what this run made: the temporary file. In place, a regular
// file is emptied through the descriptor and then removed if the path still names that very
// file (same device and inode) and the folder allows it; a device, FIFO, socket or symbolic
// link is never removed.
void abandon_output(OutputFile& file) noexcept;

// Writes all `size` bytes, retrying short writes and interrupted calls; false with errno on
// failure.
bool write_all(int fd, const void* data, std::size_t size);

// SIGINT, SIGTERM and SIGHUP remove the temporary files of this process that are still being
// written, then end the process with the signal's default action, so its status shows the
// signal. A signal that is ignored when this is called stays ignored. Also ignores SIGXFSZ.
// Called once, early, by the converter's main.
void install_output_signal_cleanup();

// SIGXFSZ is ignored, so a write beyond the file-size limit fails with EFBIG and takes the
// normal failure path instead of ending the process.
void ignore_file_size_signal();

} // namespace kavro
