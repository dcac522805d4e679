#include "file_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kavro::test {

std::vector<std::string> entries(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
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
    ASSERT_GE(text.size(), tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

} // namespace kavro::test
