// The output tree of a batch, made and opened below OUTPUT_DIR's descriptor.
#pragma once

#include "base/unique_fd.hpp"
#include "batch/batch.hpp"

#include <optional>

#include <string>
#include <unordered_map>
#include <vector>

namespace kavro::batch {

// How the two folders overlap, judged by their canonical paths; an output folder that does not
// exist yet holds nothing to overwrite.
std::optional<Overlap> folder_overlap(const std::string& input_dir, const std::string& output_dir);

// mkdir -p for OUTPUT_DIR, as the user named it (links on its way are followed); 0 or the error.
// Without `make` (a dry run) nothing is made: the error mkdir -p would meet, if any.
int make_folders(const std::string& path, bool make = true);

// The folder part of a relative path ("" for a file at the top), and the name in that folder.
std::string parent_folder(const std::string& relative);
std::string base_name(const std::string& relative);

struct OutputTree {
    // The message of each output folder (relative) that could not be made or is a link: a
    // failure of every file that would go there.
    std::unordered_map<std::string, std::string> failures;
};

// Makes every output folder of `files` below the open folder `root` (OUTPUT_DIR, shown as
// `output_dir`), parents first, one component at a time, never through a link. Without `make`
// (a dry run) nothing is made: a folder that is missing would be made, and the others fail as
// they fail when made.
OutputTree make_output_tree(int root, const std::string& output_dir,
                            const std::vector<std::string>& files, bool make = true);

// Opens an output folder (relative, not empty) below `root` without following links; on
// failure an empty descriptor and the message for the file, with errno.
UniqueFd open_output_folder(int root, const std::string& folder, const std::string& output_dir,
                            std::string& message);

// Refuses (status 2, nothing written) a run whose records, counts or plan would be read or
// written through a link: OUTPUT_DIR/.kavro2tiff-batch a symbolic link, or a symbolic link in
// it; and one whose record or counts (`written`, a name in that folder) could not be written
// there: the folder no folder, or `written` no regular file. Nothing to refuse while OUTPUT_DIR
// (`output_root` -1) or that folder does not exist.
void refuse_record_links(int output_root, const std::string& output_dir,
                         const std::string& written);

// A file in a folder named .kavro2tiff-batch (the records of an OUTPUT_DIR, where a plan is
// kept too): the folder, opened without following a link, and the file's name in it, for
// opening it there without following a link either. A link at the folder, or any link in it,
// is refused with status 2. Nothing when `path` names no file in a folder of that name; an
// empty folder descriptor, with the error, when the folder cannot be opened.
struct RecordPlace {
    UniqueFd folder;
    std::string name;
    int error = 0;
};
std::optional<RecordPlace> open_record_place(const std::string& path);

} // namespace kavro::batch
