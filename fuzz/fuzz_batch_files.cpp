// libFuzzer target: the texts kavro2tiff-batch reads from files a user may have edited or
// damaged. The first byte of an input chooses the reader, the rest is its text:
//
//   0 a plan (--from-plan)           4 a record of what was made (-u)
//   1 a shard's coarse counts        5 an escaped field, and a time as the record writes it
//   2 a shard's fine counts          6 a command line, its words split at NUL bytes
//   3 a --files-from list, and the same as an --exclude-from list
//
// A reader that returns a value, returns nothing or fails through `fail` (a Failure with status
// 2 and a message) behaves; any other exception, a crash, a sanitizer report or a hang is a
// finding. What a reader takes, written again by the program's own writer, must read back as
// the same value; a plan the program would write for a command line or a file list must read
// back; and no path a reader takes leads out of its folder (a NUL, a leading slash, a "..").
#include "base/fail.hpp"
#include "batch/batch.hpp"
#include "batch/plan_file.hpp"
#include "batch/record.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using namespace kavro::batch;

// The identity and shard the counts are read for; the seeds are made with the same.
constexpr std::string_view counts_id = "0123456789abcdef";
constexpr Shard counts_shard{1, 3};

[[noreturn]] void finding(const std::string& what)
{
    std::fprintf(stderr, "kavro_fuzz_batch: %s\n", what.c_str());
    std::abort();
}

// A reader's failure must be a usage error that says why.
void check_failure(const kavro::Failure& failure, const char* reader)
{
    if (failure.status != 2 || failure.stream != kavro::Stream::Err || failure.text.empty() ||
        failure.text.back() != '\n') {
        finding(std::string(reader) + ": a failure that is not a usage error with a message");
    }
}

// Runs `read`, which may fail through `fail` only.
template <typename Read> void guarded(const char* reader, Read read)
{
    try {
        read();
    } catch (const kavro::Failure& failure) {
        check_failure(failure, reader);
    } catch (const std::exception& error) {
        finding(std::string(reader) + ": an exception other than Failure: " + error.what());
    } catch (...) {
        finding(std::string(reader) + ": an exception other than Failure");
    }
}

// Whether a relative path that a reader took would lead out of its folder when it is opened:
// cut at a NUL, from the root, or up through a ".." component. Judged here on its own terms, not
// by the readers' own check.
bool leaves_its_tree(std::string_view path)
{
    if (path.empty() || path.find('\0') != std::string_view::npos || path.front() == '/') {
        return true;
    }
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (path.substr(start, slash - start) == "..") {
            return true;
        }
        start = slash + 1;
    }
    return false;
}

// A plan read back from its own text must be the same plan.
void plan_again(const Plan& plan, const char* what)
{
    const std::string text = plan_text(plan);
    std::optional<Plan> again;
    try {
        again = read_plan(text, "again.plan");
    } catch (const kavro::Failure& failure) {
        finding(std::string(what) + " does not read back: " + failure.text);
    }
    if (plan_text(*again) != text) {
        finding(std::string(what) + " reads back as another plan");
    }
}

void fuzz_plan(std::string_view text)
{
    guarded("read_plan", [&] {
        const Plan plan = read_plan(text, "fuzz.plan");
        for (const std::string& file : plan.files) {
            if (leaves_its_tree(file)) {
                finding("read_plan: a file that leads out of INPUT_DIR: " + escape(file));
            }
        }
        if (plan.input_dir.find('\0') != std::string::npos ||
            plan.output_dir.find('\0') != std::string::npos) {
            finding("read_plan: a folder with a NUL byte");
        }
        plan_again(plan, "a plan");
    });
}

void fuzz_counts(std::string_view text, CountPass pass)
{
    guarded("parse_counts", [&] {
        const std::string id(counts_id);
        std::string why;
        const std::optional<PartialCounts> counts = parse_counts(text, id, pass, counts_shard, why);
        if (!counts) {
            if (why.empty()) {
                finding("parse_counts: refused counts without saying why");
            }
            return;
        }
        const std::string written = counts_text(*counts, id);
        const std::optional<PartialCounts> again =
            parse_counts(written, id, pass, counts_shard, why);
        if (!again) {
            finding("counts do not read back: " + why);
        }
        if (counts_text(*again, id) != written) {
            finding("counts read back as other counts");
        }
    });
}

void fuzz_file_list(std::string_view bytes)
{
    guarded("parse_file_list", [&] {
        const std::vector<std::string> files = parse_file_list(bytes, "fuzz.list");
        if (!std::is_sorted(files.begin(), files.end()) ||
            std::adjacent_find(files.begin(), files.end()) != files.end()) {
            finding("parse_file_list: entries not sorted, or repeated");
        }
        for (const std::string& file : files) {
            if (leaves_its_tree(file)) {
                finding("parse_file_list: an entry that leads out of INPUT_DIR: " + escape(file));
            }
        }
        // The list the entries make, NUL-separated, is the same list again.
        std::string list;
        for (const std::string& file : files) {
            list.append(file).push_back('\0');
        }
        if (parse_file_list(list, "again.list") != files) {
            finding("parse_file_list: the entries do not read back as themselves");
        }
        // And a plan of those files (as --plan writes one with --files-from) can be run.
        for (const bool header_copies : {false, true}) {
            Plan plan;
            plan.input_dir = "in";
            plan.output_dir = "out";
            plan.options.dump_header = header_copies;
            plan.settings = plan_settings(plan.options);
            plan.files = files;
            plan_again(plan, "a plan of a file list");
        }
    });
}

// The lines of an --exclude-from list, read for INPUT_DIR "data": each name lies below the
// folder, and the lines come in order.
void fuzz_exclude_list(std::string_view bytes)
{
    guarded("parse_exclude_list", [&] {
        std::size_t last = 0;
        for (const ExcludeLine& line : parse_exclude_list(bytes, "./data/")) {
            if (line.number <= last || line.text.empty()) {
                finding("parse_exclude_list: lines out of order, or an empty one");
            }
            last = line.number;
            for (const std::string& name : line.names) {
                const std::string path = "/" + name + "/";
                if (name.empty() || path.find("//") != std::string::npos ||
                    path.find("/./") != std::string::npos ||
                    path.find("/../") != std::string::npos) {
                    finding("parse_exclude_list: a name that is not a path below the folder");
                }
            }
        }
    });
}

void fuzz_record(std::string_view text)
{
    // The settings the record is read for: those it names, so that its entries are read.
    std::string settings = "plain";
    if (const std::size_t at = text.find("\n# settings "); at != std::string_view::npos) {
        const std::size_t start = at + 12;
        settings = std::string(text.substr(start, text.find('\n', start) - start));
    }
    guarded("read_record", [&] {
        std::unordered_map<std::string, RecordEntry> entries;
        bool same = false;
        bool other = false;
        read_record(text, settings, entries, same, other);
        if (same && other) {
            finding("read_record: a record of these settings and of others at once");
        }
        if (!same && !entries.empty()) {
            finding("read_record: entries from a record of other settings");
        }
        if (!same) {
            return;
        }
        for (const auto& [relative, entry] : entries) {
            if (leaves_its_tree(relative)) {
                finding("read_record: an entry that leads out of INPUT_DIR: " + escape(relative));
            }
        }
        // The entries written again as one record read back as the same entries.
        const std::map<std::string, RecordEntry> sorted(entries.begin(), entries.end());
        std::string written = record_head(settings);
        for (const auto& [relative, entry] : sorted) {
            written += record_line(relative, entry);
        }
        std::unordered_map<std::string, RecordEntry> again;
        bool same_again = false;
        bool other_again = false;
        read_record(written, settings, again, same_again, other_again);
        if (!same_again || other_again || again.size() != entries.size()) {
            finding("read_record: a record written again does not read back whole");
        }
        for (const auto& [relative, entry] : entries) {
            const auto found = again.find(relative);
            if (found == again.end() || !(found->second.input == entry.input) ||
                !(found->second.tiff == entry.tiff) || !(found->second.header == entry.header)) {
                finding("read_record: an entry written again reads back as another");
            }
        }
    });
}

void fuzz_fields(std::string_view bytes)
{
    guarded("unescape", [&] {
        if (unescape(escape(bytes)) != bytes) {
            finding("unescape(escape(bytes)) is not the bytes");
        }
        const std::string escaped = escape(unescape(bytes));
        if (unescape(escaped) != unescape(bytes)) {
            finding("an unescaped field escaped again reads back as other bytes");
        }
        if (escaped.find_first_of("\t\n\r") != std::string::npos) {
            finding("escape left a tab, newline or carriage return in a field");
        }
        kavro::batch::Time time;
        if (parse_time(bytes, time)) {
            kavro::batch::Time again;
            if (time.nanoseconds > 999'999'999 || !parse_time(time_text(time), again) ||
                !(again == time)) {
                finding("a time read back from its own text is another time");
            }
        }
    });
}

void fuzz_arguments(std::string_view bytes)
{
    std::vector<std::string> words;
    for (std::size_t start = 0; start <= bytes.size();) {
        const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
        words.emplace_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    guarded("parse_arguments", [&] {
        const Command command = parse_arguments(words);
        if (command.action != Action::Convert) {
            return;
        }
        // The settings of this command line, as --plan writes them, are read back by
        // --from-plan as the same settings.
        Plan plan;
        plan.input_dir = "in";
        plan.output_dir = "out";
        plan.options = command.options;
        plan.settings = plan_settings(command.options);
        plan_again(plan, "a plan of a command line's settings");
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 7) {
    case 0:
        fuzz_plan(text);
        break;
    case 1:
        fuzz_counts(text, CountPass::Coarse);
        break;
    case 2:
        fuzz_counts(text, CountPass::Fine);
        break;
    case 3:
        fuzz_file_list(text);
        fuzz_exclude_list(text);
        break;
    case 4:
        fuzz_record(text);
        break;
    case 5:
        fuzz_fields(text);
        break;
    default:
        fuzz_arguments(text);
        break;
    }
    return 0;
}
