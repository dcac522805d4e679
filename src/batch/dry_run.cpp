// What --dry-run prints: each file's fate as the run would decide it, and the count.
#include "base/fail.hpp"
#include "batch/batch.hpp"

#include <cstdio>
#include <string>

namespace kavro::batch {

// Turns the decided outcomes into one tab-separated line per file on standard output, in the order
// given, while the range line and the totals go to standard error, so a script can read the list
// alone. It converts nothing itself: it relies on each outcome's state being settled beforehand.
int print_dry_run(std::span<const Outcome> outcomes, std::string_view range_line)
{
    std::string lines;
    std::size_t counts[4] = {0, 0, 0, 0};
    for (const Outcome& outcome : outcomes) {
        switch (outcome.state) {
        case State::Converted:
            lines += "convert\t" + escape(outcome.input) + "\t" + escape(outcome.output) + "\n";
            ++counts[0];
            break;
        case State::Skipped:
            lines += "skip\t" + escape(outcome.input) + "\t" + escape(outcome.output) + "\n";
            ++counts[1];
            break;
        case State::Excluded:
            lines += "exclude\t" + escape(outcome.input) + "\t" + escape(outcome.output) + "\n";
            ++counts[2];
            break;
        // A file never reached shares the failed count, so two failed and one not reached give "3
        // to fail".
        case State::Failed:
        case State::NotReached:
            // The third column holds the reason here, not the output path.
            lines += "fail\t" + escape(outcome.input) + "\t" +
                     escape(fold_message(outcome.message)) + "\n";
            ++counts[3];
            break;
        }
    }
    write_text(stdout, lines);
    // Flushing before the standard error writes puts the list ahead of the summary when both share
    // a terminal.
    const bool flushed = std::fflush(stdout) == 0;
    write_text(stderr, range_line);
    write_text(stderr, std::string(program) + ": dry run: " + std::to_string(counts[0]) +
                           " to convert, " + std::to_string(counts[1]) + " to skip, " +
                           std::to_string(counts[2]) + " excluded, " + std::to_string(counts[3]) +
                           " to fail; nothing written\n");
    // Files counted as failing leave the result at 0; only a failed flush gives 1.
    return flushed ? 0 : 1;
}

} // namespace kavro::batch
