// The walk of the input tree: every regular file whose base name matches, found the way
// find -type f -name does it. Symbolic links are never followed, so a link to a folder cannot
// lead the walk out of the tree or round in a circle; each folder is opened from its parent's
// descriptor, so not even a folder swapped for a link during the walk is. The input folder
// itself may be a link.
#include "base/fail.hpp"
#include "batch/batch.hpp"
#include "batch/testing.hpp"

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

struct Walk {
    const std::string& input_dir;
    const std::string& pattern;
    Listing& listing;

    std::string shown(const std::string& folder) const
    {
        return folder.empty() ? input_dir : join_path(input_dir, folder);
    }

    // Reads the folder `fd` (relative path `folder`) whole, then descends into the folders it
    // holds, each opened from this one's descriptor: a folder replaced by a link meanwhile
    // fails to open as a folder and is passed over, as links are.
    void folder(int fd, const std::string& folder)
    {
        Dir dir(fdopendir(fd));
        if (!dir) {
            listing.unreadable.push_back({shown(folder), unreadable_message(errno)});
            (void)close(fd);
            return;
        }
        std::vector<std::string> below;
        for (;;) {
            errno = 0;
            const dirent* entry = readdir(dir.get());
            if (entry == nullptr) {
                if (errno != 0) {
                    listing.unreadable.push_back({shown(folder), unreadable_message(errno)});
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
                below.push_back(name);
            } else if (type == DT_REG && name_matches(pattern, name)) {
                listing.files.push_back(relative);
            }
        }
        for (const std::string& name : below) {
            const std::string relative = folder.empty() ? name : folder + "/" + name;
            if (seam::walk_hook != nullptr) {
                seam::walk_hook(relative);
            }
            const int child = openat(dirfd(dir.get()), name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                if (errno != ELOOP && errno != ENOTDIR && errno != ENOENT) {
                    listing.unreadable.push_back({shown(relative), unreadable_message(errno)});
                }
                continue;
            }
            this->folder(child, relative);
        }
    }
};

} // namespace

Listing list_folder(int root, const std::string& input_dir, const std::string& pattern)
{
    Listing listing;
    const int fd = fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        listing.unreadable.push_back({input_dir, unreadable_message(errno)});
        return listing;
    }
    Walk{input_dir, pattern, listing}.folder(fd, "");
    std::sort(listing.files.begin(), listing.files.end());
    std::sort(listing.unreadable.begin(), listing.unreadable.end(),
              [](const FolderFailure& a, const FolderFailure& b) { return a.path < b.path; });
    return listing;
}

PathFault relative_path_fault(std::string_view path, bool lenient)
{
    if (path.find('\0') != std::string_view::npos) {
        return PathFault::Nul;
    }
    if (path.starts_with('/')) {
        return PathFault::Absolute;
    }
    bool untidy = false;
    bool named = false;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, slash - start);
        start = slash + 1;
        if (part == "..") {
            return PathFault::Parent;
        }
        if (part.empty() || part == ".") {
            untidy = true;
        } else {
            named = true;
        }
    }
    if (!named) {
        return PathFault::Empty;
    }
    return untidy && !lenient ? PathFault::Untidy : PathFault::None;
}

UniqueFd open_input_folder(const std::string& input_dir)
{
    UniqueFd root(open(input_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        fail(std::string(program) + ": cannot open folder " + escape(input_dir) + ": " +
                 std::strerror(errno) + "\n",
             Stream::Err, 2);
    }
    return root;
}

Listing list_folder(const std::string& input_dir, const std::string& pattern)
{
    const UniqueFd root = open_input_folder(input_dir);
    return list_folder(root.get(), input_dir, pattern);
}

} // namespace kavro::batch
