// The two trees of a batch, held by descriptors: the output folders made one component at a
// time below OUTPUT_DIR, and the checks, before anything is written, of what already lies at
// the outputs' paths. Inside both trees no symbolic link is ever followed: a link to a folder
// in OUTPUT_DIR fails the files below it, and a link at an output's own path is replaced.
#include "folders.hpp"

#include "batch/batch.hpp"
#include "output/safe_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_set>

namespace kavro::batch {
namespace {

constexpr int folder_flags = O_PATH | O_DIRECTORY;

// (device, inode) of a file, for telling whether two paths lead to one file.
struct Identity {
    dev_t device;
    ino_t inode;
    auto operator<=>(const Identity&) const = default;
};

Identity identity_of(const struct stat& status)
{
    return {status.st_dev, status.st_ino};
}

// Visits the entries `names` (relative paths) folder by folder, with each folder opened below
// `root` once and shown to `enter` first; folders that do not open (missing, a link) are left
// out.
template <typename Enter, typename Visit>
void for_each_in_folders(int root, const std::vector<std::string>& names, Enter enter, Visit visit)
{
    std::map<std::string, std::vector<std::size_t>> by_folder;
    for (std::size_t i = 0; i < names.size(); ++i) {
        by_folder[parent_folder(names[i])].push_back(i);
    }
    for (const auto& [folder, members] : by_folder) {
        UniqueFd opened;
        if (!folder.empty()) {
            opened.reset(open_beneath(root, folder, folder_flags));
            if (!opened) {
                continue;
            }
        }
        const int at = folder.empty() ? root : opened.get();
        enter(at, folder);
        for (const std::size_t i : members) {
            visit(at, base_name(names[i]), i);
        }
    }
}

std::string link_message(const std::string& path)
{
    return "Error: output folder [" + path +
           "] is a symbolic link; links inside OUTPUT_DIR are not followed!\n";
}

} // namespace

std::string parent_folder(const std::string& relative)
{
    const std::size_t slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string base_name(const std::string& relative)
{
    const std::size_t slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

std::vector<Collision> find_file_collisions(int input_root, int output_root,
                                            const std::vector<std::string>& files, bool dump_header,
                                            const std::optional<std::string>& report_path, bool vrt)
{
    // Every output path with the input it belongs to.
    std::vector<std::string> outputs;
    std::vector<std::size_t> owner;
    for (std::size_t i = 0; i < files.size(); ++i) {
        outputs.push_back(output_name(files[i], vrt));
        owner.push_back(i);
        if (dump_header) {
            outputs.push_back(header_name(files[i]));
            owner.push_back(i);
        }
    }

    std::vector<Collision> collisions;
    // What lies at the outputs now, and the folders they are in.
    std::map<Identity, std::size_t> regular_outputs; // -> index into outputs
    std::map<Identity, std::string> output_folders;  // -> relative folder
    if (output_root >= 0) {
        const auto enter = [&](int at, const std::string& folder) {
            struct stat status {};
            if (fstat(at, &status) == 0) {
                output_folders.emplace(identity_of(status), folder);
            }
        };
        for_each_in_folders(output_root, outputs, enter,
                            [&](int at, const std::string& name, std::size_t k) {
                                struct stat status {};
                                if (fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                                    S_ISLNK(status.st_mode)) {
                                    return;
                                }
                                if (S_ISREG(status.st_mode)) {
                                    regular_outputs.emplace(identity_of(status), k);
                                } else {
                                    collisions.push_back({outputs[k], files[owner[k]], "",
                                                          Collision::Kind::NotRegular});
                                }
                            });
    }

    // The report, as the user named it: where it ends up, and what is there now.
    std::optional<Identity> report_file;
    std::optional<std::pair<Identity, std::string>> report_place; // its folder and name
    if (report_path) {
        struct stat status {};
        if (stat(report_path->c_str(), &status) == 0) {
            report_file = identity_of(status);
        }
        if (const std::optional<std::string> destination = output_destination(*report_path)) {
            const std::size_t slash = destination->rfind('/');
            const std::string folder = slash == std::string::npos ? "."
                                       : slash == 0               ? "/"
                                                                  : destination->substr(0, slash);
            struct stat folder_status {};
            if (stat(folder.c_str(), &folder_status) == 0) {
                report_place.emplace(identity_of(folder_status),
                                     slash == std::string::npos ? *destination
                                                                : destination->substr(slash + 1));
            }
        }
    }

    // The inputs by identity, looked at only when an output or the report already exists.
    if (!regular_outputs.empty() || report_file) {
        std::map<Identity, std::size_t> inputs;
        for_each_in_folders(
            input_root, files, [](int, const std::string&) {},
            [&](int at, const std::string& name, std::size_t i) {
                struct stat status {};
                if (fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(status.st_mode)) {
                    inputs.emplace(identity_of(status), i);
                }
            });
        for (const auto& [id, k] : regular_outputs) {
            if (const auto input = inputs.find(id); input != inputs.end()) {
                collisions.push_back(
                    {outputs[k], files[input->second], files[owner[k]], Collision::Kind::Input});
            }
        }
        if (report_file) {
            if (const auto input = inputs.find(*report_file); input != inputs.end()) {
                collisions.push_back(
                    {*report_path, files[input->second], "", Collision::Kind::ReportIsInput});
            }
        }
    }
    if (report_place) {
        if (const auto folder = output_folders.find(report_place->first);
            folder != output_folders.end()) {
            const std::string relative = folder->second.empty()
                                             ? report_place->second
                                             : folder->second + "/" + report_place->second;
            for (std::size_t k = 0; k < outputs.size(); ++k) {
                if (outputs[k] == relative) {
                    collisions.push_back({*report_path, files[owner[k]], outputs[k],
                                          Collision::Kind::ReportIsOutput});
                    break;
                }
            }
        }
    }
    return collisions;
}

OutputTree make_output_tree(int root, const std::string& output_dir,
                            const std::vector<std::string>& files, bool make)
{
    std::vector<std::string> folders;
    for (const std::string& file : files) {
        std::string folder = parent_folder(file);
        if (!folder.empty() && (folders.empty() || folders.back() != folder)) {
            folders.push_back(std::move(folder));
        }
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());

    OutputTree tree;
    std::unordered_set<std::string> made;
    for (const std::string& folder : folders) {
        // Each component below the last one made, from its parent's descriptor.
        UniqueFd parent;
        std::size_t start = 0;
        for (;;) {
            const std::size_t slash = folder.find('/', start);
            const std::string prefix = folder.substr(0, slash);
            const std::string name = folder.substr(start, slash - start);
            if (const auto failed = tree.failures.find(prefix); failed != tree.failures.end()) {
                // The reason is the parent's: every folder below it fails with it.
                const std::string reason = failed->second;
                for (std::size_t rest = slash; rest != std::string::npos;
                     rest = folder.find('/', rest + 1)) {
                    tree.failures.emplace(folder.substr(0, folder.find('/', rest + 1)), reason);
                }
                break;
            }
            const int at = parent ? parent.get() : root;
            const std::string shown = join_path(output_dir, prefix);
            if (make && !made.contains(prefix) && mkdirat(at, name.c_str(), 0777) != 0 &&
                errno != EEXIST) {
                tree.failures.emplace(prefix, "Error: unable to create folder [" + shown +
                                                  "]: " + std::strerror(errno) + "\n");
                continue;
            }
            UniqueFd opened(openat(at, name.c_str(), folder_flags | O_NOFOLLOW | O_CLOEXEC));
            if (!opened && !make && errno == ENOENT) {
                break; // made by the run, with every folder below it
            }
            if (!opened) {
                const int error = errno;
                struct stat status {};
                tree.failures.emplace(
                    prefix, fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                                    S_ISLNK(status.st_mode)
                                ? link_message(shown)
                                : "Error: unable to create folder [" + shown + "]: " +
                                      std::strerror(error == ELOOP ? ENOTDIR : error) + "\n");
                continue;
            }
            made.insert(prefix);
            parent = std::move(opened);
            if (slash == std::string::npos) {
                break;
            }
            start = slash + 1;
        }
    }
    return tree;
}

UniqueFd open_output_folder(int root, const std::string& folder, const std::string& output_dir,
                            std::string& message)
{
    UniqueFd opened(open_beneath(root, folder, folder_flags));
    if (!opened) {
        const int error = errno;
        message = "Error: unable to open folder [" + join_path(output_dir, folder) +
                  "]: " + std::strerror(error) + "\n";
        errno = error;
    }
    return opened;
}

// How the two folders overlap, judged by their canonical paths; an output folder that does not
// exist yet holds nothing to overwrite.
std::optional<Overlap> folder_overlap(const std::string& input_dir, const std::string& output_dir)
{
    const auto canonical = [](const std::string& path) -> std::optional<std::string> {
        char* resolved = realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            return std::nullopt;
        }
        std::string text(resolved);
        std::free(resolved);
        return text;
    };
    const std::optional<std::string> input = canonical(input_dir);
    const std::optional<std::string> output = canonical(output_dir);
    return input && output ? overlap_of(*input, *output) : std::nullopt;
}

// mkdir -p for one folder; 0 or the error. Without `make`, what mkdir would meet: 0 also for
// a folder that is missing, which sets `missing` (the folders below it would be made too).
int make_folder(const std::string& path, bool make, bool& missing)
{
    struct stat status {};
    if (!make) {
        if (lstat(path.c_str(), &status) != 0) {
            missing = errno == ENOENT;
            return missing ? 0 : errno;
        }
    } else if (mkdir(path.c_str(), 0777) == 0) {
        return 0;
    } else if (errno != EEXIST) {
        return errno;
    }
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
}

int make_folders(const std::string& path, bool make)
{
    bool missing = false;
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos && !missing;
         slash = path.find('/', slash + 1)) {
        if (path[slash - 1] != '/') {
            if (const int error = make_folder(path.substr(0, slash), make, missing); error != 0) {
                return error;
            }
        }
    }
    return missing ? 0 : make_folder(path, make, missing);
}

} // namespace kavro::batch
