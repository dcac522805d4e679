// The steps of a plan's runs besides the conversion, which the story of a run (run.cpp) hands
// over to: --plan, --count, and the range of a plan's --clip from its shards' counts.
#pragma once

#include "batch/batch.hpp"
#include "batch/folders.hpp"
#include "batch/worker.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kavro::batch {

// --plan: the files and their settings written once, for the runs of the plan. The folders the
// walk could not read are named now, and again by every run, which fails them. A plan in a
// folder of records (`place`) is written from that folder's descriptor, never through a link.
int write_plan(const BatchOptions& options, const std::string& input_dir,
               const std::string& output_dir, const std::vector<std::string>& files,
               const std::vector<FolderFailure>& unreadable,
               const std::optional<RecordPlace>& place);

// --count: one counting pass over the files of the shard (of the plan's list `files`), into its
// partial counts in OUTPUT_DIR/.kavro2tiff-batch; `id` names the plan and the list.
int count_step(const BatchOptions& options, const std::string& id,
               const std::vector<std::string>& files, int input_root, const std::string& input_dir,
               const std::string& output_dir, std::size_t jobs);

// The range of a plan's --clip from every shard's counts below `existing` (OUTPUT_DIR, or -1):
// the sums of the counts a single run over the whole list `list` makes. Counts that are
// missing, damaged, of another plan or list, or of files that changed stop the run.
DatasetRange merged_range(const BatchOptions& options, const std::string& input_dir,
                          const std::string& output_dir, const std::vector<std::string>& list,
                          int existing, const std::string& id);

} // namespace kavro::batch
