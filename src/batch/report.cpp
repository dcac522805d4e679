// What a batch tells its user: the report lines, the summary with its failure lines, and the
// progress line. Every name is escaped the same way, so a newline in a file name can neither
// split a line nor forge one.
#include "base/fail.hpp"
#include "batch/batch.hpp"
#include "output/safe_output.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace kavro::batch {
namespace {

// The pattern must take exactly one double and give fewer than 64 characters, because the length
// snprintf returns is used as it stands. A negative length, its sign of an error, gives an empty
// string.
std::string format(const char* pattern, double value)
{
    char text[64];
    const int length = std::snprintf(text, sizeof text, pattern, value);
    return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// The name of a stop signal; null for any other, which is shown by its number.
const char* signal_name(int number)
{
    switch (number) {
    case 1:
        return "SIGHUP";
    case 2:
        return "SIGINT";
    case 15:
        return "SIGTERM";
    default:
        return nullptr;
    }
}

// Whole seconds as M:SS, or H:MM:SS from an hour on.
std::string clock_text(double seconds)
{
    // The cap of 3.6e8 seconds, 100,000 hours, comes before the cast, so that a tiny rate cannot
    // give a number too large for the integer. Rounding up turns 59.2 into 60, shown as 1:00.
    const auto total = static_cast<long long>(std::ceil(std::min(seconds, 3.6e8)));
    char text[48];
    const int length =
        total >= 3600 ? std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600,
                                      total / 60 % 60, total % 60)
                      : std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// The message of a file as it is shown.
std::string_view message_of(const Outcome& outcome)
{
    return outcome.out_of_memory ? out_of_memory_text : std::string_view(outcome.message);
}

bool is_blank_line(std::string_view line)
{
    return line.find_first_not_of(" \t\r\v\f") == std::string_view::npos;
}

} // namespace

// The backslash is doubled as well, so that unescape can tell a backslash followed by a t in a
// name from a tab. Other bytes pass through unchanged.
std::string escape(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\\':
            escaped += "\\\\";
            break;
        case '\t':
            escaped += "\\t";
            break;
        case '\n':
            escaped += "\\n";
            break;
        case '\r':
            escaped += "\\r";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string unescape(std::string_view field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash that ends the field has nothing to escape and is kept as it is.
        if (field[i] != '\\' || i + 1 == field.size()) {
            text += field[i];
            continue;
        }
        const char c = field[++i];
        // After a backslash, a character other than t, n or r stands for itself, which is also how
        // a doubled backslash becomes one again.
        text += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return text;
}

std::string quoted(std::string_view text)
{
    constexpr std::size_t shown = 200;
    return text.size() > shown ? escape(text.substr(0, shown)) + "..." : escape(text);
}

// Joins the lines that are not blank with "; ", so that "a", an empty line and "b" become "a; b".
// A message of blank lines only gives an empty string.
std::string fold_message(std::string_view message)
{
    std::string folded;
    std::size_t start = 0;
    // A start equal to the size is still valid for substr and gives an empty last line, which is
    // dropped as blank. The next start is then past the size and ends the loop.
    while (start <= message.size()) {
        std::size_t end = message.find('\n', start);
        if (end == std::string_view::npos) {
            end = message.size();
        }
        const std::string_view line = message.substr(start, end - start);
        start = end + 1;
        if (is_blank_line(line)) {
            continue;
        }
        if (!folded.empty()) {
            folded += "; ";
        }
        folded += line;
    }
    return folded;
}

std::string_view state_name(State state)
{
    switch (state) {
    case State::Converted:
        return "converted";
    case State::Skipped:
        return "skipped";
    case State::Failed:
        return "failed";
    case State::Excluded:
        return "excluded";
    case State::NotReached:
        break;
    }
    return "not-reached";
}

// The message is escaped but not folded, so its line breaks stay in the report as \n and the four
// fields stay on one line.
std::string report_line(const Outcome& outcome)
{
    return escape(outcome.input) + "\t" + escape(outcome.output) + "\t" +
           std::string(state_name(outcome.state)) + "\t" + escape(message_of(outcome)) + "\n";
}

Tally tally(std::span<const Outcome> outcomes)
{
    Tally counts;
    for (const Outcome& outcome : outcomes) {
        switch (outcome.state) {
        case State::Converted:
            ++counts.converted;
            break;
        case State::Skipped:
            ++counts.skipped;
            break;
        case State::Failed:
            ++counts.failed;
            break;
        case State::NotReached:
            ++counts.not_reached;
            break;
        case State::Excluded:
            ++counts.excluded;
            break;
        }
    }
    return counts;
}

namespace {

// The summary line, made without memory from the heap, so that a run that has run out of it
// still ends with its summary. The room holds any counts, signal and time a run can have.
struct SummaryText {
    char text[320];
    std::size_t size = 0;

    // printf's rules, which the compiler checks against each call's literal pattern.
    [[gnu::format(printf, 2, 3)]] void add(const char* pattern, ...)
    {
        const std::size_t room = sizeof text - size;
        std::va_list values;
        va_start(values, pattern);
        const int length = std::vsnprintf(text + size, room, pattern, values);
        va_end(values);
        if (length > 0) {
            size += std::min(static_cast<std::size_t>(length), room - 1);
        }
    }
};

SummaryText summary_of(const Tally& counts, double seconds, int signal_number,
                       std::string_view done)
{
    SummaryText line;
    line.add("%.*s: %zu %.*s, %zu skipped, ", static_cast<int>(program.size()), program.data(),
             counts.converted, static_cast<int>(done.size()), done.data(), counts.skipped);
    if (counts.excluded > 0) {
        line.add("%zu excluded, ", counts.excluded);
    }
    line.add("%zu failed, ", counts.failed);
    if (signal_number != 0) {
        line.add("%zu not reached, ", counts.not_reached);
    }
    // As a 64-byte piece, however large the time.
    char time[64];
    const int length = std::snprintf(time, sizeof time, "%.2f s", seconds);
    line.add("%.*s", std::clamp(length, 0, static_cast<int>(sizeof time) - 1), time);
    if (const char* name = signal_name(signal_number)) {
        line.add("; stopped by %s", name);
    } else if (signal_number != 0) {
        line.add("; stopped by signal %d", signal_number);
    }
    line.add("\n");
    return line;
}

} // namespace

std::string summary_line(const Tally& counts, double seconds, int signal_number,
                         std::string_view done)
{
    const SummaryText line = summary_of(counts, seconds, signal_number, done);
    return std::string(line.text, line.size);
}

void write_summary_line(std::FILE* stream, const Tally& counts, double seconds, int signal_number,
                        std::string_view done) noexcept
{
    const SummaryText line = summary_of(counts, seconds, signal_number, done);
    write_text(stream, std::string_view(line.text, line.size));
}

std::string failure_line(const Outcome& outcome)
{
    // Folding comes before escaping because it splits at real newlines, which escape would have
    // replaced.
    const std::string message = fold_message(message_of(outcome));
    return escape(outcome.input) + ": " + (message.empty() ? "(no message)" : escape(message)) +
           "\n";
}

std::string unshown_line(std::size_t unshown, const std::optional<std::string>& report_path)
{
    if (unshown == 0) {
        return "";
    }
    return std::string(program) + ": " + std::to_string(unshown) +
           (unshown == 1 ? " more failure" : " more failures") + " not shown; " +
           (report_path ? "the report " + escape(*report_path) + " lists every file"
                        : std::string("--report FILE lists every file")) +
           "\n";
}

std::string summary_text(std::span<const Outcome> outcomes, double seconds, int signal_number,
                         std::string_view done, const std::optional<std::string>& report_path)
{
    std::string text;
    std::size_t failures = 0;
    for (const Outcome& outcome : outcomes) {
        // The count goes on past the limit, since failures beyond it are still needed for the line
        // on those not shown.
        if (outcome.state == State::Failed && ++failures <= shown_failures) {
            text += failure_line(outcome);
        }
    }
    // Taking the smaller number keeps the unsigned subtraction from wrapping when there are fewer
    // failures than the limit.
    text += unshown_line(failures - std::min(failures, shown_failures), report_path);
    return text + summary_line(tally(outcomes), seconds, signal_number, done);
}

std::string progress_line(const Tally& so_far, std::size_t total, double seconds)
{
    const std::size_t done = so_far.converted + so_far.skipped + so_far.failed;
    // The percentage is cut, not rounded, so 199 of 200 files show as 99%. An empty run counts as
    // complete, which also avoids a division by zero.
    const std::size_t percent = total == 0
                                    ? 100
                                    : static_cast<std::size_t>(static_cast<double>(done) * 100.0 /
                                                               static_cast<double>(total));
    std::string line = std::to_string(done) + "/" + std::to_string(total) + " files, " +
                       std::to_string(percent) + "%, " + std::to_string(so_far.converted) +
                       " converted, " + std::to_string(so_far.skipped) + " skipped, " +
                       std::to_string(so_far.failed) + " failed";
    // The rate and what is left are those of conversions: skipped files cost next to nothing,
    // so a run that resumes after many of them would otherwise promise too early an end.
    const std::size_t worked = so_far.converted + so_far.failed;
    // Both must be above zero, or the rate would be zero or undefined and the time left could not
    // be divided by it.
    if (worked > 0 && seconds > 0) {
        const double rate = static_cast<double>(worked) / seconds;
        line += format(rate < 10 ? ", %.1f files/s" : ", %.0f files/s", rate);
        // With 100 files, 10 skipped and 30 converted in 60 seconds, the rate is 0.5 and the 60
        // files left give 2:00.
        line +=
            ", " + clock_text(static_cast<double>(total - std::min(done, total)) / rate) + " left";
    }
    return line;
}

namespace {

// The report's text handed to `put` in pieces of about `piece` bytes (a line longer than that
// is a piece of its own); false as soon as `put` is.
template <typename Put>
bool put_report(std::string_view range_line, std::span<const Outcome> outcomes, std::size_t piece,
                const Put& put)
{
    std::string text;
    if (!range_line.empty()) {
        text += "# ";
        text += range_line.substr(program.size() + 2);
    }
    for (const Outcome& outcome : outcomes) {
        text += report_line(outcome);
        if (text.size() >= piece) {
            if (!put(text)) {
                return false;
            }
            text.clear();
        }
    }
    return text.empty() || put(text);
}

} // namespace

std::string report_text(std::string_view range_line, std::span<const Outcome> outcomes)
{
    std::string text;
    (void)put_report(range_line, outcomes, std::string::npos, [&](std::string_view all) {
        text = all;
        return true;
    });
    return text;
}

bool write_report(int fd, std::string_view range_line, std::span<const Outcome> outcomes)
{
    constexpr std::size_t piece = std::size_t{64} << 10;
    return put_report(range_line, outcomes, piece, [fd](std::string_view text) {
        return write_all(fd, text.data(), text.size());
    });
}

} // namespace kavro::batch
