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
int make_folders(const std::string& path);

// The folder part of a relative path ("" for a file at the top), and the name in that folder.
std::string parent_folder(const std::string& relative);
std::string base_name(const std::string& relative);

struct OutputTree {
    // The message of each output folder (relative) that could not be made or is a link: a
    // failure of every file that would go there.
    std::unordered_map<std::string, std::string> failures;
};

// Makes every output folder of `files` below the open folder `root` (OUTPUT_DIR, shown as
// `output_dir`), parents first, one component at a time, never through a link.
OutputTree make_output_tree(int root, const std::string& output_dir,
                            const std::vector<std::string>& files);

// Opens an output folder (relative, not empty) below `root` without following links; on
// failure an empty descriptor and the message for the file.
UniqueFd open_output_folder(int root, const std::string& folder, const std::string& output_dir,
                            std::string& message);

// Refuses (status 2, nothing written) a run whose records, counts or plan would be read or
// written through a link: OUTPUT_DIR/.kavro2tiff-batch a symbolic link, or a symbolic link in
// it. Nothing to refuse while OUTPUT_DIR (`output_root` -1) or that folder does not exist.
void refuse_record_links(int output_root, const std::string& output_dir);

// Whether `path` names a file in OUTPUT_DIR/.kavro2tiff-batch as it is written: its folder has
// that name and lies in OUTPUT_DIR (`output_root`, -1 when it does not exist).
bool names_record_file(const std::string& path, int output_root);

} // namespace kavro::batch
