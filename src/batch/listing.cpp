// The walk of the input tree: every regular file whose base name matches, found the way
// find -type f -name does it. Symbolic links are never followed, so a link to a folder cannot
// lead the walk out of the tree or round in a circle. The input folder itself may be a link.
#include "kavro2tiff/batch.hpp"
#include "kavro2tiff/fail.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kavro::batch {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const noexcept { (void)closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

std::string unreadable_message(int error)
{
    return "Error: unable to read folder: " + std::string(std::strerror(error)) + "\n";
}

// Opens a folder below the input folder without following a link put in its place.
Dir open_below(const std::string& path, int& error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    Dir dir(fdopendir(fd));
    if (!dir) {
        error = errno;
        (void)close(fd);
    }
    return dir;
}

} // namespace

Listing list_folder(const std::string& input_dir, const std::string& pattern)
{
    Listing listing;
    Dir root(opendir(input_dir.c_str()));
    if (!root) {
        fail(std::string(program) + ": cannot open folder " + escape(input_dir) + ": " +
                 std::strerror(errno) + "\n",
             Stream::Err, 2);
    }

    // Folders still to read, relative to the input folder; "" is the input folder.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        const std::string shown = folder.empty() ? input_dir : join_path(input_dir, folder);
        int error = 0;
        Dir dir = folder.empty() ? std::move(root) : open_below(shown, error);
        if (!dir) {
            listing.unreadable.push_back({shown, unreadable_message(error)});
            continue;
        }
        for (;;) {
            errno = 0;
            const dirent* entry = readdir(dir.get());
            if (entry == nullptr) {
                if (errno != 0) {
                    listing.unreadable.push_back({shown, unreadable_message(errno)});
                }
                break;
            }
            const std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) { // some file systems leave the type to a stat
                struct stat status {};
                if (fstatat(dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                    continue; // gone since the folder was read
                }
                type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
            }
            const std::string relative = folder.empty() ? name : folder + "/" + name;
            if (type == DT_DIR) {
                pending.push_back(relative);
            } else if (type == DT_REG && name_matches(pattern, name)) {
                listing.files.push_back(relative);
            }
        }
    }
    std::sort(listing.files.begin(), listing.files.end());
    std::sort(listing.unreadable.begin(), listing.unreadable.end(),
              [](const FolderFailure& a, const FolderFailure& b) { return a.path < b.path; });
    return listing;
}

} // namespace kavro::batch
