/*
 * Tests call these helpers to see what a converter run is doing to its output folder and what it
 * has left there. One group lists a folder, or takes a whole tree as a map that can be compared
 * before and after a run. The other finds an output in progress, either as a named temporary file
 * or as an unnamed file seen through /proc, and the waiting functions poll those checks together
 * with the state of the process. Nothing is kept between calls, so each answer holds only for the
 * moment it was taken.
 */
#include "file_checks.hpp"
#include "kavro_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace kavro::test {

std::vector<std::string> entries(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so tests can compare the list only once it is
    // sorted.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> temporary_files(const std::filesystem::path& folder,
                                         const std::string& name)
{
    constexpr std::size_t suffix = 12;
    const std::string tail = ".tmp";
    std::vector<std::string> found;
    std::error_code error; // a folder not made yet holds none
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string entry_name = entry.path().filename().string();
        if (entry_name.size() < 2 + 1 + suffix + tail.size() || entry_name[0] != '.' ||
            !entry_name.ends_with(tail)) {
            continue;
        }
        // Counted from the end, since NAME may hold dots itself. For ".out.tif.abcdefghijkl.tmp",
        // 25 characters, dot is 25 - 4 - 12 - 1 = 8, base is "out.tif" and random is the 12
        // characters from index 9.
        const std::size_t dot = entry_name.size() - tail.size() - suffix - 1;
        const std::string base = entry_name.substr(1, dot - 1);
        const std::string random = entry_name.substr(dot + 1, suffix);
        // A prefix of the name is enough, because a long NAME is cut short in the temporary file's
        // name.
        if (entry_name[dot] == '.' && name.starts_with(base) &&
            std::all_of(random.begin(), random.end(),
                        [](unsigned char c) { return std::isalnum(c) != 0; })) {
            found.push_back(entry_name);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> unnamed_files(pid_t pid, const std::filesystem::path& folder)
{
    // The kernel shows such a file as FOLDER/#INODE, marked deleted.
    std::error_code error;
    // The links in /proc show resolved paths, so the folder must be resolved too before the
    // prefixes can match.
    const std::string prefix = std::filesystem::weakly_canonical(folder, error).string() + "/#";
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        std::error_code unreadable; // a descriptor closed meanwhile
        const std::string target = std::filesystem::read_symlink(entry.path(), unreadable);
        if (!unreadable && target.starts_with(prefix) && target.ends_with(" (deleted)")) {
            found.push_back(target);
        }
    }
    return found;
}

bool writes_output(RunningProcess& run, const std::filesystem::path& folder,
                   const std::string& name)
{
    return !temporary_files(folder, name).empty() || !unnamed_files(run.pid(), folder).empty();
}

void wait_until_stopped(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    for (;;) {
        std::ifstream stat(path);
        std::string line;
        if (!std::getline(stat, line)) {
            return; // gone
        }
        // The state follows the command name in brackets, which may hold any character.
        const std::size_t close = line.rfind(')');
        // A space stands between the bracket and the state: in "123 (sh) S 1" the bracket is at 7
        // and the state at 9.
        if (close == std::string::npos || close + 2 >= line.size() ||
            std::strchr("TtZX", line[close + 2]) != nullptr) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& root)
{
    std::map<std::string, std::string> seen;
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = std::filesystem::relative(entry.path(), root).string();
        // Links come first, because is_regular_file and is_directory follow them and would record
        // the target instead.
        if (entry.is_symlink()) {
            seen[name] = "link to " + std::filesystem::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            seen[name] = "file " + read_file(entry.path());
        } else if (entry.is_directory()) {
            seen[name] = "folder";
        } else {
            seen[name] = "other";
        }
    }
    return seen;
}

bool wait_for_temporary_file(RunningProcess& run, const std::filesystem::path& folder,
                             const std::string& name)
{
    // running() also collects a child that has ended, which is what ends this loop when no output
    // ever appears. An output made and finished between two looks goes unseen.
    while (run.running()) {
        if (writes_output(run, folder, name)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return false;
}

void wait_until_temporary_file_gone(RunningProcess& run, const std::filesystem::path& folder,
                                    const std::string& name)
{
    while (run.running() && writes_output(run, folder, name)) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

struct stat lstat_of(const std::string& path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        ADD_FAILURE() << "cannot lstat " << path << ": " << std::strerror(errno);
    }
    return status;
}

void expect_ends_with(const std::string& text, const std::string& tail)
{
    // A shorter text leaves the function here; the subtraction below would otherwise wrap around.
    ASSERT_GE(text.size(), tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

} // namespace kavro::test
