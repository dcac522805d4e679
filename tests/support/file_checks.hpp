// Looking at what a run left behind: the files in a folder and the end of its messages.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kavro::test {

// The names in a folder, sorted.
std::vector<std::string> entries(const std::filesystem::path& folder);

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
