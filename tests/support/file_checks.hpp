// Looking at what a run left behind: the files in a folder and the end of its messages.
#pragma once

#include "run_binary.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kavro::test {

// Every entry below `root` (links not followed): its type with its bytes or its link's target.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// The names in a folder, sorted.
std::vector<std::string> entries(const std::filesystem::path& folder);

// The temporary files beside the output `folder/name` that its run is writing or, killed, left:
// ".NAME.XXXXXXXXXXXX.tmp", with NAME cut short where the whole name leaves no room.
std::vector<std::string> temporary_files(const std::filesystem::path& folder,
                                         const std::string& name);

// The files without a name (O_TMPFILE) that the process `pid` holds open in `folder`: outputs
// being written on a file system that makes such files, which nothing but the link at their
// commit ever puts into the folder.
std::vector<std::string> unnamed_files(pid_t pid, const std::filesystem::path& folder);

// The run is writing the output `folder/name`: its temporary file is there, or the run holds an
// unnamed file open in that folder.
bool writes_output(RunningProcess& run, const std::filesystem::path& folder,
                   const std::string& name);

// Waits until process `pid` is stopped or has ended (its state in /proc/PID/stat: T, t, Z or X).
void wait_until_stopped(pid_t pid);

// Waits until the run writes the output `folder/name` (writes_output) or has ended; false if it
// ended first.
bool wait_for_temporary_file(RunningProcess& run, const std::filesystem::path& folder,
                             const std::string& name);

// Then waits until that temporary file has gone (renamed or linked into place, or removed) or
// the run has ended.
void wait_until_temporary_file_gone(RunningProcess& run, const std::filesystem::path& folder,
                                    const std::string& name);

// lstat of a path; a failure is reported to GoogleTest and gives a zeroed record.
struct stat lstat_of(const std::string& path);

// libtiff may print its own diagnostics first; the converter's message must close the output.
void expect_ends_with(const std::string& text, const std::string& tail);

// Sets the process's umask for one scope.
class Umask {
  public:
    explicit Umask(mode_t mask) : previous_(umask(mask)) {}
    ~Umask() { umask(previous_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t previous_;
};

} // namespace kavro::test
