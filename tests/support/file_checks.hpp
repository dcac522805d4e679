// Looking at what a run left in a folder, for the tests of the output rules.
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

} // namespace kavro::test
