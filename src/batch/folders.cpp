// The two trees of a batch, held by descriptors: the output folders made one component at a
// time below OUTPUT_DIR, and the checks, before anything is written, of what already lies at
// the outputs' paths. Inside both trees no symbolic link is ever followed: a link to a folder
// in OUTPUT_DIR fails the files below it, and a link at an output's own path is replaced.
#include "batch/folders.hpp"

#include "base/fail.hpp"
#include "batch/batch.hpp"
#include "batch/record.hpp"
#include "output/safe_output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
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

namespace {

// Which of the inputs a regular file that lies where the run writes already is, by device and
// inode. A file of one name can only be an input of the same base name, so only those are
// looked at; a file of more names (hard links) is compared with every input, each looked at
// once for the whole check.
class InputFinder {
  public:
    InputFinder(int root, const std::vector<std::string>& inputs) : root_(root), inputs_(inputs) {}

    // `status` of the file, and its name in its folder (none: not known).
    std::optional<std::size_t> find(const struct stat& status, const std::string* name)
    {
        if (!S_ISREG(status.st_mode)) {
            return std::nullopt;
        }
        const Identity id = identity_of(status);
        if (status.st_nlink == 1 && name != nullptr) {
            if (!named_) {
                named_.emplace();
                for (std::size_t i = 0; i < inputs_.size(); ++i) {
                    named_->emplace(base_name(inputs_[i]), i);
                }
            }
            const auto [first, last] = named_->equal_range(*name);
            for (auto at = first; at != last; ++at) {
                const UniqueFd fd(open_beneath(root_, inputs_[at->second], O_PATH));
                struct stat input {};
                if (fd && fstat(fd.get(), &input) == 0 && S_ISREG(input.st_mode) &&
                    identity_of(input) == id) {
                    return at->second;
                }
            }
            return std::nullopt;
        }
        if (!every_) {
            every_.emplace();
            for_each_in_folders(
                root_, inputs_, [](int, const std::string&) {},
                [&](int at, const std::string& input, std::size_t i) {
                    struct stat found {};
                    if (fstatat(at, input.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(found.st_mode)) {
                        every_->emplace(identity_of(found), i);
                    }
                });
        }
        const auto found = every_->find(id);
        return found == every_->end() ? std::nullopt : std::optional<std::size_t>(found->second);
    }

  private:
    int root_;
    const std::vector<std::string>& inputs_;
    std::optional<std::unordered_multimap<std::string, std::size_t>> named_;
    std::optional<std::map<Identity, std::size_t>> every_;
};

// A file named by the user (the report, the plan), links followed as its writing follows them:
// its status and its name in its folder, when a regular file is there.
std::optional<std::pair<struct stat, std::optional<std::string>>>
named_file(const std::string& path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    std::optional<std::string> name;
    if (const std::optional<std::string> destination = output_destination(path)) {
        name = base_name(*destination);
    }
    return std::pair{status, name};
}

} // namespace

namespace {

// Every output path of a run's files, with the file it belongs to.
struct OutputPaths {
    const std::vector<std::string>& files;
    std::vector<std::string> outputs;
    std::vector<std::size_t> owner; // per output: the index of its file
};

OutputPaths output_paths(const Writes& writes)
{
    static const std::vector<std::string> none;
    OutputPaths paths{
        .files = writes.files != nullptr ? *writes.files : none, .outputs = {}, .owner = {}};
    for (std::size_t i = 0; i < paths.files.size(); ++i) {
        paths.outputs.push_back(output_name(paths.files[i], writes.vrt));
        paths.owner.push_back(i);
        if (writes.dump_header) {
            paths.outputs.push_back(header_name(paths.files[i]));
            paths.owner.push_back(i);
        }
    }
    return paths;
}

// What lies at the outputs now below `output_root`: something that is not a regular file, or
// one of the inputs. Notes the folders the outputs are in (`output_folders`, by identity).
void find_output_collisions(int output_root, const OutputPaths& paths, InputFinder& finder,
                            const std::vector<std::string>& inputs,
                            std::map<Identity, std::string>& output_folders,
                            std::vector<Collision>& collisions)
{
    std::vector<std::pair<std::size_t, struct stat>> regular_outputs; // index into outputs
    const auto enter = [&](int at, const std::string& folder) {
        struct stat status {};
        if (fstat(at, &status) == 0) {
            output_folders.emplace(identity_of(status), folder);
        }
    };
    for_each_in_folders(output_root, paths.outputs, enter,
                        [&](int at, const std::string& name, std::size_t k) {
                            struct stat status {};
                            if (fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                                S_ISLNK(status.st_mode)) {
                                return;
                            }
                            if (S_ISREG(status.st_mode)) {
                                regular_outputs.emplace_back(k, status);
                            } else {
                                collisions.push_back({paths.outputs[k], paths.files[paths.owner[k]],
                                                      "", Collision::Kind::NotRegular});
                            }
                        });
    for (const auto& [k, status] : regular_outputs) {
        const std::string name = base_name(paths.outputs[k]);
        if (const std::optional<std::size_t> input = finder.find(status, &name)) {
            collisions.push_back({paths.outputs[k], inputs[*input], paths.files[paths.owner[k]],
                                  Collision::Kind::Input});
        }
    }
}

// The run's own files in OUTPUT_DIR/.kavro2tiff-batch that are inputs, the folder not followed
// if a link.
void find_record_collisions(int output_root, const std::vector<std::string>& records,
                            InputFinder& finder, const std::vector<std::string>& inputs,
                            std::vector<Collision>& collisions)
{
    const UniqueFd folder(openat(output_root, std::string(record_folder).c_str(),
                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (const std::string& name : records) {
        struct stat status {};
        if (!folder || fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (const std::optional<std::size_t> input = finder.find(status, &name)) {
            collisions.push_back({join_path(record_folder, name), inputs[*input], "",
                                  Collision::Kind::RecordIsInput});
        }
    }
}

// The file the user named at `path` (the report or the plan) when it is one of the inputs.
std::optional<std::size_t> named_input(const std::string& path, InputFinder& finder)
{
    const auto named = named_file(path);
    if (!named) {
        return std::nullopt;
    }
    return finder.find(named->first, named->second ? &*named->second : nullptr);
}

// The report, where it ends up, when that is one of the run's outputs.
// The folder a path the user named ends up in, after its links, and its last component.
std::optional<std::pair<std::string, std::string>> destination_folder(const std::string& path)
{
    const std::optional<std::string> destination = output_destination(path);
    if (!destination) {
        return std::nullopt;
    }
    const std::size_t slash = destination->rfind('/');
    return std::pair{slash == std::string::npos ? std::string(".")
                     : slash == 0               ? std::string("/")
                                                : destination->substr(0, slash),
                     base_name(*destination)};
}

// A report or plan (`what`) on a record of the batch in OUTPUT_DIR/.kavro2tiff-batch: the
// next -u would find no record of what was made.
void find_write_on_record(int output_root, const std::string& path, const char* what,
                          std::vector<Collision>& collisions)
{
    const auto place = destination_folder(path);
    struct stat records {};
    struct stat folder {};
    if (!place ||
        fstatat(output_root, std::string(record_folder).c_str(), &records, AT_SYMLINK_NOFOLLOW) !=
            0 ||
        stat(place->first.c_str(), &folder) != 0 || identity_of(folder) != identity_of(records)) {
        return;
    }
    if (place->second == "made" || place->second.starts_with("made.")) {
        collisions.push_back({path, what, place->second, Collision::Kind::WriteIsRecord});
    }
}

// The report on a list the run reads (the same file, by device and inode).
void find_report_on_list(const std::string& report, const std::vector<std::string>& lists,
                         std::vector<Collision>& collisions)
{
    struct stat written {};
    if (stat(report.c_str(), &written) != 0) {
        return;
    }
    for (const std::string& list : lists) {
        struct stat read {};
        if (stat(list.c_str(), &read) == 0 && identity_of(read) == identity_of(written)) {
            collisions.push_back({report, "", list, Collision::Kind::ReportIsList});
            return;
        }
    }
}

void find_report_in_outputs(const std::string& report_path, const OutputPaths& paths,
                            const std::map<Identity, std::string>& output_folders,
                            std::vector<Collision>& collisions,
                            Collision::Kind kind = Collision::Kind::ReportIsOutput)
{
    const auto place = destination_folder(report_path);
    if (!place) {
        return;
    }
    const std::string& folder = place->first;
    struct stat status {};
    const auto in_outputs = stat(folder.c_str(), &status) == 0
                                ? output_folders.find(identity_of(status))
                                : output_folders.end();
    if (in_outputs == output_folders.end()) {
        return;
    }
    const std::string& name = place->second;
    const std::string relative =
        in_outputs->second.empty() ? name : in_outputs->second + "/" + name;
    for (std::size_t k = 0; k < paths.outputs.size(); ++k) {
        if (paths.outputs[k] == relative) {
            collisions.push_back(
                {report_path, paths.files[paths.owner[k]], paths.outputs[k], kind});
            return;
        }
    }
}

} // namespace

std::vector<Collision> find_file_collisions(int input_root, int output_root,
                                            const std::vector<std::string>& inputs,
                                            const Writes& writes)
{
    const OutputPaths paths = output_paths(writes);
    std::vector<Collision> collisions;
    InputFinder finder(input_root, inputs);
    std::map<Identity, std::string> output_folders; // -> relative folder
    if (output_root >= 0) {
        find_output_collisions(output_root, paths, finder, inputs, output_folders, collisions);
        if (!writes.records.empty()) {
            find_record_collisions(output_root, writes.records, finder, inputs, collisions);
        }
    }
    // The report and the plan, as the user named them: what is there now, and where the
    // report ends up.
    if (writes.plan) {
        if (const std::optional<std::size_t> input = named_input(*writes.plan, finder)) {
            collisions.push_back({*writes.plan, inputs[*input], "", Collision::Kind::PlanIsInput});
        }
        find_report_in_outputs(*writes.plan, paths, output_folders, collisions,
                               Collision::Kind::PlanIsOutput);
        if (output_root >= 0) {
            find_write_on_record(output_root, *writes.plan, "plan", collisions);
        }
    }
    if (writes.report) {
        if (const std::optional<std::size_t> input = named_input(*writes.report, finder)) {
            collisions.push_back(
                {*writes.report, inputs[*input], "", Collision::Kind::ReportIsInput});
        }
        find_report_in_outputs(*writes.report, paths, output_folders, collisions);
        if (output_root >= 0) {
            find_write_on_record(output_root, *writes.report, "report", collisions);
        }
        find_report_on_list(*writes.report, writes.lists, collisions);
    }
    return collisions;
}

// Long for a reason: the folders are made and checked in one walk down the sorted list, each
// from its parent's descriptor, so that a folder is never reached through a link; a split
// would hand those descriptors between the parts.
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

namespace {

[[noreturn]] void refuse_link(const std::string& path)
{
    fail(std::string(program) + ": " + escape(path) +
             " is a symbolic link; links inside OUTPUT_DIR are not followed: nothing written\n",
         Stream::Err, 2);
}

// Refuses a symbolic link among the entries of the open folder `fd` (shown as `shown`): the
// first by name, if any.
void refuse_links_in(int fd, const std::string& shown)
{
    const int listed = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) {
        return; // what reads or writes there says why it cannot
    }
    DIR* const dir = fdopendir(listed);
    if (dir == nullptr) {
        (void)close(listed);
        return;
    }
    std::vector<std::string> links;
    while (const dirent* entry = readdir(dir)) {
        struct stat status {};
        if (entry->d_type == DT_LNK ||
            (entry->d_type == DT_UNKNOWN &&
             fstatat(dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISLNK(status.st_mode))) {
            links.emplace_back(entry->d_name);
        }
    }
    (void)closedir(dir);
    if (!links.empty()) {
        refuse_link(join_path(shown, *std::min_element(links.begin(), links.end())));
    }
}

// The folder part of a path as named, without its trailing slashes ("/" stays "/"); nothing
// for a bare name.
std::optional<std::string> folder_part(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    return slash == 0 ? std::string("/") : trim_folder(path.substr(0, slash));
}

} // namespace

void refuse_record_links(int output_root, const std::string& output_dir, const std::string& written)
{
    const std::string name(record_folder);
    struct stat status {};
    if (output_root < 0 || fstatat(output_root, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    const std::string shown = join_path(output_dir, name);
    if (S_ISLNK(status.st_mode)) {
        refuse_link(shown);
    }
    // Something else in the way is found now too, rather than once every file is converted.
    const auto refuse_in_the_way = [](const std::string& path, const char* is_not) {
        fail(std::string(program) + ": " + escape(path) + " is not " + is_not +
                 ": the run could not keep its record there: nothing written\n",
             Stream::Err, 2);
    };
    if (!S_ISDIR(status.st_mode)) {
        refuse_in_the_way(shown, "a folder");
    }
    const UniqueFd folder(
        openat(output_root, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder) {
        refuse_links_in(folder.get(), shown);
        if (!written.empty() &&
            fstatat(folder.get(), written.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(status.st_mode)) {
            refuse_in_the_way(join_path(shown, written), "a regular file");
        }
    }
}

std::optional<RecordPlace> open_record_place(const std::string& path)
{
    const std::optional<std::string> folder = folder_part(path);
    if (!folder || base_name(*folder) != record_folder) {
        return std::nullopt;
    }
    RecordPlace place;
    place.name = base_name(path);
    const std::string above = folder_part(*folder).value_or(".");
    const UniqueFd up(open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up) {
        place.error = errno;
        return place;
    }
    const std::string name(record_folder);
    place.folder.reset(
        openat(up.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!place.folder) {
        const int error = errno;
        struct stat status {};
        if (fstatat(up.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(status.st_mode)) {
            refuse_link(*folder);
        }
        place.error = error;
        return place;
    }
    refuse_links_in(place.folder.get(), *folder);
    return place;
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
