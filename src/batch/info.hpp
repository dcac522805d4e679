// kavro2tiff-batch --info.
#pragma once

#include "batch/batch.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace kavro::batch {

// One tab-separated row per file under a header line (with `json`, one JSON object a line, as
// kavro2tiff --info --json prints it), on standard output; the files that
// cannot be described are listed on standard error as failures are, under a summary. Returns
// the exit status.
int info_table(int input_root, const std::string& input_dir, const std::vector<std::string>& files,
               const std::vector<FolderFailure>& unreadable, std::size_t jobs,
               std::chrono::steady_clock::time_point started, bool json);

} // namespace kavro::batch
