// kavro2tiff-batch --info: the table of every file (or with --json one JSON object a line),
// described as kavro2tiff --info describes one, and the files that cannot be described, listed
// as failures are.
#include "batch/info.hpp"

#include "base/fail.hpp"
#include "batch/batch.hpp"
#include "batch/signals.hpp"
#include "batch/worker.hpp"
#include "pipeline/describe.hpp"

#include <cstdio>

namespace kavro::batch {

// --info: one tab-separated row per file under a header line, on standard output; the files
// that cannot be described are listed on standard error as failures are.
int info_table(int input_root, const std::string& input_dir, const std::vector<std::string>& files,
               const std::vector<FolderFailure>& unreadable, std::size_t jobs,
               std::chrono::steady_clock::time_point started, bool json)
{
    std::vector<std::string> inputs;
    for (const std::string& file : files) {
        inputs.push_back(join_path(input_dir, file));
    }
    const std::vector<InfoRow> rows =
        describe_files(input_root, input_dir, files, jobs, stop_signal);
    std::string table;
    std::vector<Outcome> outcomes;
    for (const FolderFailure& folder : unreadable) {
        outcomes.push_back({folder.path, "", State::Failed, folder.message});
    }
    bool header = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const InfoRow& row = rows[i];
        if (!row.described) {
            outcomes.push_back(
                {inputs[i], "",
                 row.message.empty() && stop_signal.load() != 0 ? State::NotReached : State::Failed,
                 row.message});
            continue;
        }
        outcomes.push_back({inputs[i], "", State::Converted, ""});
        if (json) {
            table += info_json(inputs[i], row.fields);
            continue;
        }
        if (!header) {
            table += "path";
            for (const InfoField& field : row.fields) {
                table += '\t';
                table += field.name;
            }
            table += "\n";
            header = true;
        }
        table += escape(inputs[i]);
        for (const InfoField& field : row.fields) {
            table += '\t';
            table += escape(field.value);
        }
        table += "\n";
    }
    write_text(stdout, table);
    const bool flushed = std::fflush(stdout) == 0;
    const int signal_number = stop_signal.load();
    const Tally counts = tally(outcomes);
    if (counts.failed > 0 || counts.not_reached > 0) {
        write_text(
            stderr,
            summary_text(
                outcomes,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                signal_number, "described"));
    }
    if (signal_number != 0) {
        die_of(signal_number);
    }
    return counts.failed > 0 || !flushed ? 1 : 0;
}

} // namespace kavro::batch
