// Writing and reading a plan and the partial counts of its --clip (see plan_file.hpp for the
// texts).
#include "batch/plan_file.hpp"
#include "batch/number.hpp"

#include "base/fail.hpp"

#include <algorithm>
#include <cstdio>

namespace kavro::batch {
namespace {

// counts_text writes this line and parse_counts compares it exactly, so a file with another number
// after "counts" is refused before any of its counts are read.
constexpr std::string_view counts_first_line = "# kavro2tiff-batch counts 1";

// The lines of a text that ends with a newline; nothing when the last line has none.
std::optional<std::vector<std::string_view>> lines_of(std::string_view text)
{
    // The views point into `text`, so the caller keeps that text alive as long as the lines.
    // "a\n\nb\n" gives "a", "" and "b"; an empty text gives an empty list, which is not the same
    // as nothing.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string_view> fields_of(std::string_view line)
{
    // There is one field more than there are tabs, and empty fields are kept: "file\ta\t" gives
    // "file", "a" and "". Even an empty line gives one empty field, so callers may read fields[0]
    // without a check.
    std::vector<std::string_view> fields;
    for (std::size_t tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t')) {
        fields.push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
    }
    fields.push_back(line);
    return fields;
}

// A field as escape makes it: nothing else reads back as the same bytes.
std::optional<std::string> path_field(std::string_view field)
{
    // The field is unescaped and escaped again, and the two texts must match. Each path thus has a
    // single spelling in a plan, and comparisons of paths, such as the sort check, can't be misled
    // by a second one.
    std::string path = unescape(field);
    if (escape(path) != field) {
        return std::nullopt;
    }
    return path;
}

// Ends the run with status 2. `line` counts from 1 while the readers index lines from 0, hence the
// k + 1 at their calls.
[[noreturn]] void damaged(const std::string& name, std::size_t line, const std::string& why)
{
    fail(std::string(program) + ": " + escape(name) + ": line " + std::to_string(line) + ": " +
             why + ": not a plan this version can run\n",
         Stream::Err, 2);
}

std::string shard_text(Shard shard)
{
    return std::to_string(shard.index) + "/" + std::to_string(shard.count);
}

// In the order of the `tables` array in counts_text, which pairs the two by index; parse_counts
// looks the names up by the same places.
constexpr std::string_view table_names[3] = {"coarse", "low", "high"};

} // namespace

std::string plan_text(const Plan& plan)
{
    // read_plan finds the head by position: version, input, output and settings must stay at
    // indexes 1 to 4, with the files from index 5 on.
    std::string text = std::string(plan_first_line) + "\n# version " KAVRO_VERSION "\n# input " +
                       escape(plan.input_dir) + "\n# output " + escape(plan.output_dir) +
                       "\n# settings " + plan.settings + "\n";
    for (const std::string& file : plan.files) {
        text.append("file\t")
            .append(escape(file))
            .append("\t")
            .append(escape(output_name(file, plan.options.vrt)));
        // The fourth field is there only with dump_header, and read_plan_files demands exactly
        // that number of fields from the same option.
        if (plan.options.dump_header) {
            text.append("\t").append(escape(header_name(file)));
        }
        text.append("\n");
    }
    for (const FolderFailure& folder : plan.unreadable) {
        text.append("unreadable\t").append(escape(folder.path)).append("\t");
        text.append(escape(folder.message)).append("\n");
    }
    // The count covers the files and not the unreadable folders: two files and one such folder end
    // in "# end 2".
    return text + "# end " + std::to_string(plan.files.size()) + "\n";
}

namespace {

// The lines of a plan's text, once its first line, its bytes, its version and its end are
// those of a plan this version reads; `whole` keeps the text a cut last line was ended in.
std::vector<std::string_view> plan_lines(std::string_view text, const std::string& name,
                                         std::string& whole)
{
    if (!text.starts_with(std::string(plan_first_line) + "\n")) {
        fail(std::string(program) + ": " + escape(name) + ": not a plan of " +
                 std::string(program) + " (made with --plan)\n",
             Stream::Err, 2);
    }
    // No field of a plan holds a NUL: a path would be cut there when it is opened.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        damaged(name,
                static_cast<std::size_t>(std::count(text.begin(), text.begin() + nul, '\n')) + 1,
                "a NUL byte");
    }
    // A cut last line is told after the version, which says more about a plan of another kind.
    const bool cut = !text.ends_with('\n');
    // The returned views may point into `whole`, which is why the caller owns it: a string local
    // to this function would leave them dangling.
    if (cut) {
        whole = std::string(text) + "\n";
    }
    // The text ends with a newline by now, its own or the added one, so lines_of has a value and
    // can be dereferenced unchecked.
    std::vector<std::string_view> lines = *lines_of(cut ? std::string_view(whole) : text);
    const std::string_view version_key = "# version ";
    if (lines.size() < 2 || !lines[1].starts_with(version_key)) {
        damaged(name, 2, "no version");
    }
    if (const std::string_view version = lines[1].substr(version_key.size());
        version != KAVRO_VERSION) {
        fail(std::string(program) + ": " + escape(name) + ": a plan made by " +
                 std::string(program) + " " + quoted(version) + ", not by this version " +
                 KAVRO_VERSION + ": make the plan again with this version\n",
             Stream::Err, 2);
    }
    // The cut line is the last of `lines`, so their number is also its line number.
    if (cut) {
        damaged(name, lines.size(), "the last line is cut");
    }
    return lines;
}

// The settings as switches, given to the reader of the command line: they must be what the
// plan's own settings text is made of, and nothing else.
BatchOptions plan_options(const std::string& settings, const std::string& name)
{
    std::vector<std::string> words;
    if (settings != "plain") {
        // Splits at single spaces: "-e --clip 2:98" gives "-e", "--clip" and "2:98". For the last
        // word `space` is npos, and substr then takes all that is left.
        for (std::size_t start = 0;;) {
            const std::size_t space = settings.find(' ', start);
            words.push_back(settings.substr(start, space - start));
            if (space == std::string::npos) {
                break;
            }
            start = space + 1;
        }
    }
    // The settings hold switches alone, so two folders are added to make a full command line.
    // plan_run_options later sets both folders from the plan.
    words.insert(words.end(), {"--", "in", "out"});
    std::optional<Command> command;
    try {
        command = parse_arguments(words);
    } catch (const Failure&) {
    }
    if (!command || plan_settings(command->options) != acting_settings(settings)) {
        damaged(name, 5, "not settings of this version");
    }
    return command->options;
}

// The "file" and "unreadable" lines from line k on, into `plan`; the place of the line that
// ends them.
std::size_t read_plan_files(const std::vector<std::string_view>& lines, std::size_t k,
                            const std::string& name, Plan& plan)
{
    // Stops at the first "# end " line, or at lines.size() when there is none; read_plan tells the
    // two apart. `plan.options` must be set before the call, since the number of fields and the
    // output names depend on it.
    for (; k < lines.size() && !lines[k].starts_with("# end "); ++k) {
        const std::vector<std::string_view> fields = fields_of(lines[k]);
        if (fields[0] == "file") {
            if (fields.size() != (plan.options.dump_header ? 4u : 3u)) {
                damaged(name, k + 1, "a file line has the wrong number of fields");
            }
            const std::optional<std::string> file = path_field(fields[1]);
            if (!file || relative_path_fault(*file) != PathFault::None) {
                damaged(name, k + 1, "not a path below INPUT_DIR");
            }
            // The test is >=, so a file listed twice is refused as well as one out of order: after
            // "b", both "a" and "b" fail.
            if (!plan.files.empty() && plan.files.back() >= *file) {
                damaged(name, k + 1, "the files are not sorted");
            }
            // The outputs are worked out again from the file and the options, and must equal the
            // plan's. A field that is not properly escaped gives an empty optional, which equals
            // no name and so fails here too.
            if (path_field(fields[2]) != output_name(*file, plan.options.vrt) ||
                (plan.options.dump_header && path_field(fields[3]) != header_name(*file))) {
                damaged(name, k + 1, "outputs that are not the file's");
            }
            plan.files.push_back(*file);
        } else if (fields[0] == "unreadable" && fields.size() == 3) {
            // Only the escaping is checked: these folders are kept for reporting, with no rule on
            // their order, and they don't enter the count at the end.
            const std::optional<std::string> path = path_field(fields[1]);
            const std::optional<std::string> message = path_field(fields[2]);
            if (!path || !message) {
                damaged(name, k + 1, "not an escaped field");
            }
            plan.unreadable.push_back({*path, *message});
        } else {
            damaged(name, k + 1, "neither a file nor an unreadable folder");
        }
    }
    return k;
}

} // namespace

Plan read_plan(std::string_view text, const std::string& name)
{
    std::string whole;
    const std::vector<std::string_view> lines = plan_lines(text, name, whole);
    // Takes the line at index k without its key. The check of the size comes first, so a plan that
    // stops within its head is reported and not read past its end.
    const auto header = [&](std::size_t k, std::string_view key) {
        if (lines.size() <= k || !lines[k].starts_with(key)) {
            damaged(name, k + 1, "'" + std::string(key) + "' expected");
        }
        return lines[k].substr(key.size());
    };
    const auto folder = [&](std::size_t k, std::string_view key) {
        const std::optional<std::string> path = path_field(header(k, key));
        if (!path || path->empty()) {
            damaged(name, k + 1, "not a folder");
        }
        return *path;
    };
    Plan plan;
    plan.input_dir = folder(2, "# input ");
    plan.output_dir = folder(3, "# output ");
    plan.settings = std::string(header(4, "# settings "));
    // Needs the settings just read, and must come before read_plan_files, which checks each file
    // line against these options.
    plan.options = plan_options(plan.settings, name);
    const std::size_t k = read_plan_files(lines, 5, name, plan);
    std::size_t count = 0;
    // "# end " is 6 characters long, and its line must be the last. With two files the end is at
    // index 7 of 8 lines. Without an end line k equals lines.size(), and the first test fails
    // before lines[k] is read.
    if (k + 1 != lines.size() || !parse_number(lines[k].substr(6), count) ||
        count != plan.files.size()) {
        // When the end line is missing, k + 1 is one past the last line, so the last line is named
        // instead.
        damaged(name, std::min(k + 1, lines.size()),
                "not the end of the plan with its count of files");
    }
    return plan;
}

BatchOptions plan_run_options(const Plan& plan, const BatchOptions& run)
{
    // Starts from the plan's options, so whatever is not copied from `run` below, such as the
    // scaling, stays as planned. A new option that belongs to a single run has to be added to the
    // list, or its value from the command line is lost.
    BatchOptions options = plan.options;
    options.input_dir = plan.input_dir;
    options.output_dir = plan.output_dir;
    options.jobs = run.jobs;
    options.update = run.update;
    options.shard = run.shard;
    options.exclude_from = run.exclude_from;
    options.report_path = run.report_path;
    options.progress = run.progress;
    options.progress_every = run.progress_every;
    options.dry_run = run.dry_run;
    options.from_plan = run.from_plan;
    options.count = run.count;
    return options;
}

std::string run_id(std::string_view plan_text, const std::vector<std::string>& files)
{
    // FNV-1a over the text and the files, each file ended by a NUL (which no path holds).
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // Each byte is mixed in by xor, then multiplication modulo 2^64. The cast matters: where char
    // is signed, a byte above 127 would otherwise be sign-extended and change the upper bits,
    // giving another id.
    const auto add = [&hash](std::string_view bytes) {
        for (const char c : bytes) {
            hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
        }
    };
    add(plan_text);
    for (const std::string& file : files) {
        add(file);
        // The length is given because a view made from "\0" alone would be empty. Without the
        // separator, the lists "ab", "c" and "a", "bc" would add the same bytes.
        add(std::string_view("\0", 1));
    }
    // 16 hexadecimal digits, padded with zeros, and the closing NUL.
    char text[17];
    (void)std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::string counts_name(CountPass pass, Shard shard)
{
    // Both the writer and merge_shard_counts take the name from here. Shards count from 0, so the
    // first of four has "coarse.0-of-4".
    return std::string(pass == CountPass::Coarse ? "coarse." : "fine.") +
           std::to_string(shard.index) + "-of-" + std::to_string(shard.count);
}

std::string counts_text(const PartialCounts& counts, const std::string& id)
{
    const bool coarse = counts.pass == CountPass::Coarse;
    std::string text = std::string(counts_first_line) + "\n# version " KAVRO_VERSION "\n# plan " +
                       id + "\n# pass " + (coarse ? "coarse" : "fine") + "\n# shard " +
                       shard_text(counts.shard) + "\n";
    // A fine file has this line even when no sample takes part, as parse_counts expects it right
    // after the head.
    if (!coarse) {
        text += counts.some ? "# bins " + std::to_string(counts.counts.bin_low) + " " +
                                  std::to_string(counts.counts.bin_high) + "\n"
                            : "# bins none\n";
    }
    // A file that could not be read still gets its line, with two dashes to keep four fields:
    // merge_shard_counts requires a stamp for every file of the shard.
    for (const auto& [k, stamp] : counts.stamps) {
        text += "stamp\t" + std::to_string(k) + "\t" +
                (stamp ? std::to_string(stamp->size) + "\t" + time_text(stamp->modified)
                       : std::string("-\t-")) +
                "\n";
    }
    for (const std::size_t k : counts.changed) {
        text += "changed\t" + std::to_string(k) + "\n";
    }
    const std::vector<std::uint64_t>* tables[3] = {&counts.counts.coarse, &counts.counts.fine_low,
                                                   &counts.counts.fine_high};
    for (std::size_t t = 0; t < 3; ++t) {
        for (std::size_t bin = 0; bin < tables[t]->size(); ++bin) {
            if ((*tables[t])[bin] != 0) {
                text += std::string(table_names[t]) + "\t" + std::to_string(bin) + "\t" +
                        std::to_string((*tables[t])[bin]) + "\n";
            }
        }
    }
    return text + "# end\n";
}

// The reader of one counts file, line by line: long because every check (the head's fields
// against the plan and the shard, then each stamp, change and count line) is on the line at
// hand, and each gives the one reason its caller prints.
std::optional<PartialCounts> parse_counts(std::string_view text, const std::string& id,
                                          CountPass pass, Shard shard, std::string& why)
{
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        why = "damaged at line " +
              std::to_string(std::count(text.begin(), text.begin() + nul, '\n') + 1) +
              " (a NUL byte)";
        return std::nullopt;
    }
    const std::optional<std::vector<std::string_view>> lines = lines_of(text);
    const bool coarse = pass == CountPass::Coarse;
    // The head as counts_text writes it for this plan, pass and shard. It is compared whole, line
    // by line, so the two functions must change together.
    const std::vector<std::string> expected{
        std::string(counts_first_line), "# version " KAVRO_VERSION, "# plan " + id,
        std::string("# pass ") + (coarse ? "coarse" : "fine"), "# shard " + shard_text(shard)};
    // At least six lines: the five of the head and "# end". The tests run in this order so that
    // back() is never called on an empty list.
    if (!lines || lines->size() < expected.size() + 1 || lines->back() != "# end") {
        why = "incomplete";
        return std::nullopt;
    }
    for (std::size_t k = 0; k < expected.size(); ++k) {
        if ((*lines)[k] != expected[k]) {
            why = k == 2 ? "made for another plan, or with other files left out"
                         : "not the counts of this pass and shard";
            return std::nullopt;
        }
    }
    PartialCounts counts;
    counts.pass = pass;
    counts.shard = shard;
    std::size_t k = expected.size();
    if (!coarse) {
        // After the k++, k is the bins line's number counted from 1, and the message below uses it
        // as it is. In "# bins 12 40" the numbers start at 7, the space is at 9, and the two parts
        // are "12" and "40".
        const std::string_view bins = (*lines)[k++];
        const std::size_t space = bins.find(' ', 7);
        if (bins == "# bins none") {
            counts.some = false;
        } else if (!bins.starts_with("# bins ") || space == std::string_view::npos ||
                   !parse_number(bins.substr(7, space - 7), counts.counts.bin_low) ||
                   !parse_number(bins.substr(space + 1), counts.counts.bin_high) ||
                   counts.counts.bin_low > 0xffff || counts.counts.bin_high > 0xffff) {
            why = "damaged at line " + std::to_string(k);
            return std::nullopt;
        }
    }
    // Runs up to, but not including, the last line, already known to be "# end".
    for (; k + 1 < lines->size(); ++k) {
        const std::vector<std::string_view> fields = fields_of((*lines)[k]);
        std::size_t place = 0;
        // Every kind of line has a number in its second field: a file's place for "stamp" and
        // "changed", a bin for a table.
        bool good = fields.size() >= 2 && parse_number(fields[1], place);
        if (good && fields[0] == "stamp" && coarse && fields.size() == 4) {
            std::optional<InputStamp> stamp;
            if (fields[2] != "-" || fields[3] != "-") {
                stamp.emplace();
                good =
                    parse_number(fields[2], stamp->size) && parse_time(fields[3], stamp->modified);
            }
            // The place is not compared with the list of files here; merge_shard_counts does that
            // before it uses a stamp's place as an index.
            counts.stamps.emplace_back(place, stamp);
        } else if (good && fields[0] == "changed" && fields.size() == 2) {
            counts.changed.push_back(place);
        } else if (good && fields.size() == 3) {
            // Stays null for an unknown name, and for a fine table in a coarse file; the line is
            // then damaged.
            std::vector<std::uint64_t>* table = nullptr;
            if (fields[0] == table_names[0]) {
                table = &counts.counts.coarse;
            } else if (fields[0] == table_names[1] && !coarse) {
                table = &counts.counts.fine_low;
            } else if (fields[0] == table_names[2] && !coarse) {
                table = &counts.counts.fine_high;
            }
            std::uint64_t n = 0;
            // The order matters: the table must exist and hold the bin before it is read. The last
            // test refuses a second line for a bin that already has a count, which would otherwise
            // replace the first.
            good = table != nullptr && place < table->size() && parse_number(fields[2], n) &&
                   (*table)[place] == 0;
            if (good) {
                (*table)[place] = n;
            }
        } else {
            good = false;
        }
        if (!good) {
            why = "damaged at line " + std::to_string(k + 1);
            return std::nullopt;
        }
    }
    return counts;
}

} // namespace kavro::batch
