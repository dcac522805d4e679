// The command line of kavro2tiff-batch: one table of options, each with the routine that takes
// its value, and a reader that walks the words in the usual Unix way (grouped short options,
// "--name=value", "--" to end the options).
#include "base/fail.hpp"
#include "batch/batch.hpp"
#include "batch/number.hpp"
#include "convert/convert.hpp"
#include "output/output.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

#ifndef KAVRO_VERSION
// Used when the build defines no KAVRO_VERSION. Whatever the build supplies has to expand to
// something version_text can append to a std::string, so a quoted literal and not a bare 1.2.
#define KAVRO_VERSION "unknown"
#endif

namespace kavro::batch {
namespace {

// Every usage error prints this block after its message, and help_text prints it first. It is
// plain text with no link to the table of switches, so an option added or dropped there has to be
// changed here by hand.
constexpr std::string_view synopsis =
    "Usage: kavro2tiff-batch [-j JOBS] [-e] [-h] [-u] [-x PATTERN] [--shard I/N]\n"
    "                        [--files-from LIST] [--exclude-from LIST] [--report FILE]\n"
    "                        [--range MIN:MAX | --clip LOW:HIGH] [--db] [--bits 8|16]\n"
    "                        [--compress CODEC[:LEVEL]] [--predictor none|horizontal]\n"
    "                        [--tiles] [--mask] [--progress | --no-progress]\n"
    "                        [--progress-every SECONDS] [--dry-run] INPUT_DIR OUTPUT_DIR\n"
    "       kavro2tiff-batch --vrt [-j JOBS] [-h] [-u] [-x PATTERN] [--shard I/N]\n"
    "                        [--files-from LIST] [--exclude-from LIST] [--report FILE]\n"
    "                        [--progress | --no-progress] [--progress-every SECONDS]\n"
    "                        [--dry-run] INPUT_DIR OUTPUT_DIR\n"
    "       kavro2tiff-batch --plan PLAN [-e] [-h] [-x PATTERN] [--files-from LIST]\n"
    "                        [--range MIN:MAX | --clip LOW:HIGH] [--db] [--bits 8|16] [--vrt]\n"
    "                        INPUT_DIR OUTPUT_DIR\n"
    "       kavro2tiff-batch --from-plan PLAN [--shard I/N] [--count coarse|fine] [-j JOBS]\n"
    "                        [-u] [--exclude-from LIST] [--report FILE] [--progress |\n"
    "                        --no-progress] [--progress-every SECONDS] [--dry-run]\n"
    "       kavro2tiff-batch --info [--json] [-j JOBS] [-x PATTERN] [--shard I/N]\n"
    "                        [--files-from LIST] INPUT_DIR\n";

// Printed only by help_text. The leading newline makes the blank line after the synopsis. Limits
// quoted here, such as 1 to 86400 seconds, are checked by separate code, so the two have to change
// together.
constexpr std::string_view explanation =
    "\n"
    "Converts every KAVRO file under INPUT_DIR into an 8-bit (or 16-bit) greyscale TIFF under\n"
    "OUTPUT_DIR, at the same relative path with .tif in place of the last extension.\n"
    "\n"
    "  -j JOBS            conversions at once (default: one per core)\n"
    "  -e                 auto-contrast enhance every image\n"
    "  -h                 copy each ASCII header beside its TIFF, as the input's name + .hdr\n"
    "  -u                 skip a file whose outputs an earlier run made, with the same\n"
    "                     settings, from the input as it is now\n"
    "  -x PATTERN         names to convert, a find -name pattern (default: *.kavro)\n"
    "  --shard I/N        only the files at positions I, I+N, I+2N, ... of the sorted\n"
    "                     list (0 <= I < N)\n"
    "  --files-from LIST  the files LIST names, relative to INPUT_DIR, separated by NUL\n"
    "                     bytes, or by newlines when LIST holds no NUL\n"
    "  --exclude-from LIST  leave out the files LIST names, relative to INPUT_DIR or as\n"
    "                     the run prints them, counted as excluded\n"
    "  --report FILE      one tab-separated line per file: input, output, state, message\n"
    "  --range MIN:MAX    map MIN to grey level 0 and MAX to 255 in every file\n"
    "  --db               map 20 log10 of each positive sample\n"
    "  --clip LOW:HIGH    map the LOW-th to the HIGH-th percentile of all files' samples\n"
    "                     together (counted in two passes over every file first)\n"
    "  --bits 8|16        levels 0..255 (the default) or 0..65535; -e needs 8\n"
    "  --compress CODEC[:LEVEL]  deflate, zstd, lzw or none (the default): compressed\n"
    "                     strips of about 64 KiB; deflate:1..9 and zstd:1..19 set the effort\n"
    "                     (deflate is deflate:6, zstd is zstd:1)\n"
    "  --predictor none|horizontal  with --compress deflate, zstd or lzw: the codec is\n"
    "                     handed the levels, or each one's difference from its left\n"
    "                     neighbour (the default for deflate and lzw; zstd's is none)\n"
    "  --tiles            256 x 256 tiles and reduced images, each half the one before,\n"
    "                     down to a tile: the cloud-optimised layout\n"
    "  --mask             a transparency mask in each TIFF (and beside each reduced image),\n"
    "                     0 where a sample has no level: not finite, or <= 0 with --db\n"
    "  --info             a tab-separated table of every file's header values and sample\n"
    "                     statistics on standard output; nothing is converted\n"
    "  --json             with --info: one JSON object a line instead of the table\n"
    "  --vrt              a GDAL VRT of each file's raw samples, with .vrt in place of the\n"
    "                     last extension, instead of its TIFF; nothing is converted\n"
    "  --dry-run          what each file would come to (convert, skip, exclude, fail), one\n"
    "                     line each on standard output; nothing is written\n"
    "  --plan PLAN        walk INPUT_DIR and check the outputs once, and write the files,\n"
    "                     their outputs and the settings to PLAN; nothing is converted\n"
    "  --from-plan PLAN   convert the files of PLAN, with its folders and settings, without\n"
    "                     walking INPUT_DIR\n"
    "  --count coarse|fine  with --from-plan and a plan with --clip: one counting pass over\n"
    "                     the files (of the shard), into OUTPUT_DIR/.kavro2tiff-batch; coarse\n"
    "                     first, fine once every shard's coarse counts are there, then the\n"
    "                     conversion takes the range from every shard's counts\n"
    "  --progress         progress on standard error even when it is no terminal: there,\n"
    "                     a whole line at the start and then every 30 seconds\n"
    "  --progress-every SECONDS  the seconds between those lines (1 to 86400)\n"
    "  --no-progress      no progress line\n"
    "  --help             this text\n"
    "  --version          the version\n"
    "\n"
    "An option given twice must have the same value both times (for --compress, one that\n"
    "acts alike: deflate and deflate:6).\n"
    "Exit status: 0 nothing failed, 1 some file failed, 2 usage error,\n"
    "ended by the signal itself after SIGINT, SIGTERM or SIGHUP (a shell shows 128 + N).\n";

// Throws through fail() and so does not return: the checks below use a value right after an "if
// (bad) usage_error(...)" without an else. Status 2 keeps a wrong command line apart from fail()'s
// default status of 1.
[[noreturn]] void usage_error(const std::string& text)
{
    fail(std::string(program) + ": " + text + "\n" + std::string(synopsis), Stream::Err, 2);
}

// A whole decimal number without sign, or nothing.
std::optional<std::size_t> parse_count(std::string_view text)
{
    // Zero is a valid result and differs from "nothing": take_shard needs that for the first
    // shard, index 0, while take_jobs turns zero down itself.
    std::size_t value = 0;
    if (!parse_number(text, value)) {
        return std::nullopt;
    }
    return value;
}

// The limits are tested on the parsed number, and the message quotes the user's own text. "-j 0"
// parses but is below 1, so it ends in a usage error.
void take_jobs(BatchOptions& options, const std::string& value)
{
    const std::optional<std::size_t> jobs = parse_count(value);
    // The test for an empty result has to come first, since the two comparisons after it
    // dereference the optional.
    if (!jobs || *jobs < 1 || *jobs > max_jobs) {
        usage_error("-j needs a whole number from 1 to " + std::to_string(max_jobs) + ", not '" +
                    value + "'");
    }
    options.jobs = *jobs;
}

// Whole seconds between two progress lines when standard error is no terminal: at most one a
// second, at least one a day.
void take_progress_every(BatchOptions& options, const std::string& value)
{
    const std::optional<std::size_t> seconds = parse_count(value);
    // Both ends are allowed: 1 and 86400 pass, 0 and 86401 are refused.
    if (!seconds || *seconds < 1 || *seconds > 86400) {
        usage_error("--progress-every needs whole seconds from 1 to 86400, not '" + value + "'");
    }
    options.progress_every = *seconds;
}

// Splits at the first slash and needs a number on both sides. "2/8" gives index 2 and count 8;
// "8/8" is refused, because positions count from 0 and the last shard of eight is 7/8.
void take_shard(BatchOptions& options, const std::string& value)
{
    const std::size_t slash = value.find('/');
    // Without a slash both halves stay empty, so a bare "3" gets the same message as a malformed
    // number.
    const std::optional<std::size_t> index =
        slash == std::string::npos ? std::nullopt : parse_count(value.substr(0, slash));
    const std::optional<std::size_t> count =
        slash == std::string::npos ? std::nullopt : parse_count(value.substr(slash + 1));
    // The comparison also rules out a count of zero, since no index is below 0: "0/0" is refused.
    // A stored Shard therefore has a count of at least 1.
    if (!index || !count || *index >= *count) {
        usage_error("--shard needs I/N with 0 <= I < N, not '" + value + "'");
    }
    options.shard = Shard{*index, *count};
}

// Only the two exact words are taken. Setting options.count at all is what check_from_plan and
// check_conversion test later, whichever pass it names.
void take_count(BatchOptions& options, const std::string& value)
{
    if (value == "coarse") {
        options.count = CountPass::Coarse;
    } else if (value == "fine") {
        options.count = CountPass::Fine;
    } else {
        usage_error("--count needs coarse or fine, not '" + value + "'");
    }
}

// A value the one validator took, or its refusal in the batch's frame: a usage error.
template <typename T> T taken(Checked<T> checked)
{
    if (!checked.value) {
        usage_error(checked.refusal);
    }
    // Reached only with a value present, because usage_error throws.
    return *checked.value;
}

// Does not look at --clip, which may still follow on the command line; parse_arguments refuses the
// pair once all words are read.
void take_range(BatchOptions& options, const std::string& value)
{
    options.scaling.range = taken(check_range(value));
}

void take_clip(BatchOptions& options, const std::string& value)
{
    options.scaling.clip = taken(check_clip(value));
}

// One value fills two fields, codec and level, and both come from the same checked choice. The
// predictor is left alone, so --predictor may stand before or after --compress.
void take_compress(BatchOptions& options, const std::string& value)
{
    const CompressChoice choice = taken(check_compress(value));
    options.layout.codec = choice.codec;
    options.layout.level = choice.level;
}

// Whether a codec goes with it cannot be told yet, as --compress may come later; check_conversion
// decides that.
void take_predictor(BatchOptions& options, const std::string& value)
{
    options.layout.predictor = taken(check_predictor(value));
}

// The option counts as given even when its value is the default: "--bits 8" with --vrt is refused
// just like "--bits 16", because the refusals look at what was given and not at the resulting
// setting.
void take_bits(BatchOptions& options, const std::string& value)
{
    options.scaling.sixteen_bits = taken(check_bits(value));
}

// An entry of the table has either a letter or a long name, not both; option_name, list_name and
// refuse depend on that. The take member is a plain function pointer, so the table's lambdas must
// not capture anything. For an option without a value it is called with an empty string. The
// array's size is written out in the table and has to grow with it.
struct Switch {
    char short_name;            // '\0': long only
    std::string_view long_name; // empty: short only
    bool takes_value;
    void (*take)(Command& command, const std::string& value);
};

// One line per option; a new option is a new line here and a field in BatchOptions.
const std::array<Switch, 29> switches{{
    {'j', "", true, [](Command& c, const std::string& v) { take_jobs(c.options, v); }},
    {'e', "", false, [](Command& c, const std::string&) { c.options.enhance = true; }},
    {'h', "", false, [](Command& c, const std::string&) { c.options.dump_header = true; }},
    {'u', "", false, [](Command& c, const std::string&) { c.options.update = true; }},
    {'x', "", true, [](Command& c, const std::string& v) { c.options.pattern = v; }},
    {'\0', "shard", true, [](Command& c, const std::string& v) { take_shard(c.options, v); }},
    {'\0', "files-from", true, [](Command& c, const std::string& v) { c.options.files_from = v; }},
    {'\0', "exclude-from", true,
     [](Command& c, const std::string& v) { c.options.exclude_from = v; }},
    {'\0', "report", true, [](Command& c, const std::string& v) { c.options.report_path = v; }},
    {'\0', "progress", false,
     [](Command& c, const std::string&) { c.options.progress = Progress::On; }},
    {'\0', "progress-every", true,
     [](Command& c, const std::string& v) { take_progress_every(c.options, v); }},
    {'\0', "no-progress", false,
     [](Command& c, const std::string&) { c.options.progress = Progress::Off; }},
    {'\0', "range", true, [](Command& c, const std::string& v) { take_range(c.options, v); }},
    {'\0', "clip", true, [](Command& c, const std::string& v) { take_clip(c.options, v); }},
    {'\0', "db", false, [](Command& c, const std::string&) { c.options.scaling.db = true; }},
    {'\0', "bits", true, [](Command& c, const std::string& v) { take_bits(c.options, v); }},
    {'\0', "compress", true, [](Command& c, const std::string& v) { take_compress(c.options, v); }},
    {'\0', "predictor", true,
     [](Command& c, const std::string& v) { take_predictor(c.options, v); }},
    {'\0', "tiles", false, [](Command& c, const std::string&) { c.options.layout.tiles = true; }},
    {'\0', "mask", false, [](Command& c, const std::string&) { c.options.layout.mask = true; }},
    {'\0', "info", false, [](Command& c, const std::string&) { c.options.info = true; }},
    {'\0', "json", false, [](Command& c, const std::string&) { c.options.json = true; }},
    {'\0', "vrt", false, [](Command& c, const std::string&) { c.options.vrt = true; }},
    {'\0', "dry-run", false, [](Command& c, const std::string&) { c.options.dry_run = true; }},
    {'\0', "plan", true, [](Command& c, const std::string& v) { c.options.plan = v; }},
    {'\0', "from-plan", true, [](Command& c, const std::string& v) { c.options.from_plan = v; }},
    {'\0', "count", true, [](Command& c, const std::string& v) { take_count(c.options, v); }},
    {'\0', "help", false, [](Command& c, const std::string&) { c.action = Action::Help; }},
    {'\0', "version", false, [](Command& c, const std::string&) { c.action = Action::Version; }},
}};

// Returns a pointer into the table itself. take() works out the option's index from that address,
// so a copy of the entry would not do.
const Switch* find_short(char name)
{
    for (const Switch& s : switches) {
        // Long-only entries hold '\0' as their letter; without the first test a NUL character in a
        // word would match the first of them, shard.
        if (s.short_name != '\0' && s.short_name == name) {
            return &s;
        }
    }
    return nullptr;
}

// Matches whole names only, so an abbreviation such as "--prog" is unknown and not a guess between
// progress and progress-every.
const Switch* find_long(std::string_view name)
{
    for (const Switch& s : switches) {
        // Short-only entries have an empty long name. The word "--=5" yields an empty name, which
        // without this test would match the first entry, -j.
        if (!s.long_name.empty() && s.long_name == name) {
            return &s;
        }
    }
    return nullptr;
}

// The option as the user writes it, for messages.
std::string option_name(const Switch& s)
{
    // The braces build a string of two characters, the dash and the letter. With parentheses the
    // same arguments would mean a repeat count and a character.
    return s.short_name != '\0' ? std::string{'-', s.short_name} : "--" + std::string(s.long_name);
}

// Hands a value to its option. An option given again must have the same value: a run never
// quietly takes one of two different ones.
void take(Command& command, std::array<std::optional<std::string>, switches.size()>& given,
          const Switch& s, const std::string& value)
{
    // The slot's index is the entry's position in the table, so `s` has to be an element of
    // switches. The comparison below is on the text as typed: "-j 8 -j 08" is refused although
    // both may mean eight.
    std::optional<std::string>& earlier = given[static_cast<std::size_t>(&s - switches.data())];
    // Two values of --compress that act alike are one value: "deflate" and "deflate:6".
    const bool same =
        !earlier || *earlier == value ||
        (s.long_name == "compress" && compress_spelling(*earlier) == compress_spelling(value));
    // Only reached as different when an earlier value exists, which is why the message can
    // dereference it.
    if (!same) {
        usage_error(option_name(s) + " given twice with different values '" + *earlier + "' and '" +
                    value + "'");
    }
    // Options without a value store an empty string here. The slot is then set, which is how
    // refuse and refuse_all_but see that a bare switch was given.
    earlier = value;
    s.take(command, value);
}

using Given = std::array<std::optional<std::string>, switches.size()>;

// Refuses the first of the options `names` (a letter for a short one) that was given: `why`
// follows its name in the message.
void refuse(const Given& given, std::initializer_list<std::string_view> names,
            const std::string& why)
{
    // The outer loop runs over the names, so with several offenders the one listed first is
    // reported, whatever the order typed. A name has to be spelled as in the table, without
    // dashes; one that matches no entry refuses nothing.
    for (const std::string_view wanted : names) {
        for (std::size_t k = 0; k < switches.size(); ++k) {
            const Switch& s = switches[k];
            const bool same = wanted.size() == 1 ? s.short_name == wanted[0] && s.long_name.empty()
                                                 : s.long_name == wanted;
            // A slot is set by take() whatever the value, so this asks whether the option was
            // typed, not what it was set to.
            if (same && given[k]) {
                usage_error(option_name(s) + " " + why);
            }
        }
    }
}

// The long option `word` ("--name" or "--name=value"), its value taken from the next word when
// it needs one and has none after "=".
void read_long(Command& command, Given& given, std::span<const std::string> words, std::size_t& i)
{
    // Refers to the element, not to the index, so it still names the option after `i` moves on to
    // the value below.
    const std::string& word = words[i];
    const std::size_t equals = word.find('=');
    // For "--range=0:5" the sign is at 7, so the name is the 5 characters from position 2,
    // "range", and the value starts at 8. Only the first "=" splits: "--report=a=b" has the value
    // "a=b".
    const std::string name =
        word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const Switch* s = find_long(name);
    if (s == nullptr) {
        usage_error("unknown option --" + name);
    }
    std::string value;
    // An "=" with nothing after it counts as an empty value; the next word is then not used up.
    if (equals != std::string::npos) {
        if (!s->takes_value) {
            usage_error("--" + name + " takes no value");
        }
        value = word.substr(equals + 1);
    } else if (s->takes_value) {
        // Keeps the step to the next word from running past the end when the option is the last
        // word.
        if (i + 1 == words.size()) {
            usage_error("--" + name + " needs a value");
        }
        // The next word is taken whatever it looks like: "--report --db" names a report file
        // "--db" and does not turn on --db. Moving the caller's `i` keeps read_words from reading
        // that word again.
        value = words[++i];
    }
    take(command, given, *s, value);
}

// The short options of `word`, grouped ("-eu"); one that takes a value takes the rest of the
// word ("-j8"), or the next word.
void read_short(Command& command, Given& given, std::span<const std::string> words, std::size_t& i)
{
    const std::string& word = words[i];
    for (std::size_t k = 1; k < word.size(); ++k) {
        // Letters are handled one by one, so those before an unknown one have already been stored
        // when the error is thrown; the command is then dropped with the exception.
        const Switch* s = find_short(word[k]);
        if (s == nullptr) {
            usage_error("unknown option -" + word.substr(k, 1));
        }
        if (!s->takes_value) {
            take(command, given, *s, "");
            continue;
        }
        // In "-ej8" the letter j is at 2 and its value is "8". An "=" has no meaning here: "-x=a"
        // gives the pattern "=a".
        std::string value = word.substr(k + 1);
        if (value.empty()) {
            if (i + 1 == words.size()) {
                usage_error("-" + word.substr(k, 1) + " needs a value");
            }
            value = words[++i];
        }
        take(command, given, *s, value);
        // The value used up the rest of the word, so no letters are left to read.
        return;
    }
}

// The words as options and folders; false when --help or --version answers at once, whatever
// follows.
bool read_words(std::span<const std::string> words, Command& command, Given& given,
                std::vector<std::string>& folders)
{
    bool options_ended = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // The length test comes before the look at the first character and also makes the empty
        // word and a lone "-" folders. Folders and options may be mixed: "in out -e" works like
        // "-e in out".
        if (options_ended || word.size() < 2 || word[0] != '-') {
            folders.push_back(word);
        } else if (word == "--") {
            // Only the first "--" is dropped; a later one is a folder name, like every word after
            // it.
            options_ended = true;
        } else if (word[1] == '-') {
            read_long(command, given, words, i);
        } else {
            read_short(command, given, words, i);
        }
        // Checked after each word, so what stands before still counts: "--help --bogus" gives the
        // help, "--bogus --help" a usage error. Of --help and --version, the first one typed wins.
        if (command.action != Action::Convert) {
            return false;
        }
    }
    return true;
}

// The option of the table's entry `s` as a name of the lists below: its letter, or its long
// name.
std::string list_name(const Switch& s)
{
    // Unlike option_name it adds no dashes: -j is "j" here and --shard is "shard", the spelling
    // the lists of kept options use.
    return s.short_name != '\0' ? std::string(1, s.short_name) : std::string(s.long_name);
}

// Refuses every option given that is not one of `kept`: `why` follows its name in the message.
void refuse_all_but(const Given& given, std::span<const std::string_view> kept,
                    const std::string& why)
{
    for (std::size_t k = 0; k < switches.size(); ++k) {
        // Being a list of what is allowed, it refuses a newly added option until someone adds it
        // to `kept`; the lists handed to refuse work the other way and let a new option through
        // until it is named there.
        if (given[k] && std::find(kept.begin(), kept.end(), list_name(switches[k])) == kept.end()) {
            usage_error(option_name(switches[k]) + " " + why);
        }
    }
}

// --info converts nothing: the switches that only shape a conversion would be ignored, and a
// run that ignores what it was asked is refused instead.
void check_info(Command& command, const Given& given, const std::vector<std::string>& folders)
{
    // A list of refused options, so a new switch that shapes the conversion has to be added here.
    // It includes plan and from-plan, which is why parse_arguments can return straight after this
    // check.
    refuse(given,
           {"e", "h", "u", "range", "db", "clip", "bits", "report", "progress", "progress-every",
            "no-progress", "vrt", "plan", "from-plan", "count", "compress", "predictor", "tiles",
            "mask"},
           "does not apply to --info, which converts nothing");
    if (folders.size() != 1) {
        usage_error("--info takes one INPUT_DIR, not " + std::to_string(folders.size()) +
                    " folders");
    }
    // The output folder stays as Command set it up, since this mode takes none.
    command.options.input_dir = folders[0];
}

// A plan holds what every run of it shares; what each run does is given to that run.
void refuse_plan_runs(const Given& given)
{
    // Runs before the other checks of a plan, so "--plan P --from-plan Q" and "--plan P --count
    // fine" stop here and get this message.
    refuse(given,
           {"from-plan", "count", "shard", "j", "u", "exclude-from", "report", "progress",
            "progress-every", "no-progress", "dry-run"},
           "does not apply to --plan: give it to the runs of the plan (--from-plan)");
}

// The plan's settings are the run's, so that every shard of it converts alike: a run of it
// takes only what each run decides for itself.
void check_from_plan(const Command& command, const Given& given,
                     const std::vector<std::string>& folders)
{
    // Names as list_name spells them: letters without the dash, long names without the two dashes.
    constexpr std::string_view run_switches[] = {
        "j",       "u",         "shard",          "exclude-from",
        "report",  "progress",  "progress-every", "no-progress",
        "dry-run", "from-plan", "count"};
    // Also turns down -x and --files-from: the choice of files was made when the plan was written,
    // and a run narrows it with --shard or --exclude-from.
    refuse_all_but(given, run_switches,
                   "does not apply to --from-plan: the plan holds the settings");
    if (!folders.empty()) {
        usage_error("--from-plan takes no folders: the plan names INPUT_DIR and OUTPUT_DIR");
    }
    // These three are allowed for other runs of a plan, so they pass the list above and are
    // refused only when a counting pass was asked for. The pass still takes -j and --shard.
    if (command.options.count) {
        refuse(given, {"u", "report", "dry-run"},
               "does not apply to --count, which converts nothing");
    }
}

// A conversion, a run of VRTs or a plan of either: the checks of what goes together, and the
// two folders.
void check_conversion(Command& command, const Given& given, const std::vector<std::string>& folders)
{
    const BatchOptions& options = command.options;
    // Only a run without --from-plan gets here, and --plan has already refused --count, so this
    // catches an ordinary conversion.
    if (options.count) {
        usage_error("--count counts the files of a plan: it needs --from-plan");
    }
    if (options.vrt) {
        // A VRT describes the samples as they are: every option that shapes the conversion
        // would be ignored. What it keeps are the options of the run itself.
        constexpr std::string_view kept[] = {"j",
                                             "h",
                                             "u",
                                             "x",
                                             "shard",
                                             "files-from",
                                             "exclude-from",
                                             "report",
                                             "progress",
                                             "progress-every",
                                             "no-progress",
                                             "dry-run",
                                             "vrt",
                                             "plan"};
        refuse_all_but(given, kept, "does not apply to --vrt, which converts nothing");
    }
    // Can only be judged with all words read, since the two options may come in either order.
    // Default means no predictor was chosen, and that goes with any codec.
    if (options.layout.predictor != Predictor::Default && options.layout.codec == Codec::None) {
        usage_error("--predictor goes with --compress deflate, zstd or lzw only");
    }
    // Separate from the case of too many folders so that none or one gets a message naming what is
    // needed, rather than a count.
    if (folders.size() < 2) {
        usage_error("INPUT_DIR and OUTPUT_DIR are needed");
    }
    if (folders.size() > 2) {
        usage_error("one INPUT_DIR and one OUTPUT_DIR, not " + std::to_string(folders.size()) +
                    " folders");
    }
    // The order typed decides the roles: the first folder is read, the second written to.
    command.options.input_dir = folders[0];
    command.options.output_dir = folders[1];
}

} // namespace

// Works in two steps: read_words stores each option and checks it alone, then the checks here look
// at combinations, so the order of the options does not matter. A wrong command line leaves as a
// Failure with status 2. The caller has to look at the action first, and for --from-plan the
// folders are not filled in here.
Command parse_arguments(std::span<const std::string> words)
{
    // read_words stops as soon as the action is not Convert, so Convert has to be the action a
    // fresh Command starts with.
    Command command;
    Given given;
    std::vector<std::string> folders;
    if (!read_words(words, command, given, folders)) {
        // For --help or --version the options read so far come back without the checks below; only
        // the action means anything then.
        return command;
    }
    const BatchOptions& options = command.options;
    // The checks up to --json come before the split by mode, so a bad pair is reported as such
    // even where the mode would refuse either option alone.
    if (options.scaling.range && options.scaling.clip) {
        usage_error("--range and --clip cannot be used together");
    }
    if (options.enhance && options.scaling.sixteen_bits) {
        usage_error("-e cannot be used with --bits 16");
    }
    // Tests whether a pattern was given, not what it says: even "-x '*.kavro'", the default, is
    // refused beside --files-from.
    if (options.pattern && options.files_from) {
        usage_error("-x does not apply to the files of --files-from");
    }
    if (options.json && !options.info) {
        usage_error("--json goes with --info only");
    }
    if (options.info) {
        check_info(command, given, folders);
        return command;
    }
    // No return follows: a plan is written for a conversion or for VRTs, so it goes on to
    // check_conversion, which also requires its two folders.
    if (options.plan) {
        refuse_plan_runs(given);
    }
    if (options.from_plan) {
        check_from_plan(command, given, folders);
    } else {
        check_conversion(command, given, folders);
    }
    return command;
}

// Gives the names as typed, with their dashes ("-j", "--shard"), in the order of the table, so a
// new entry shows up here by itself.
std::vector<std::string> option_names()
{
    std::vector<std::string> names;
    for (const Switch& s : switches) {
        names.push_back(option_name(s));
    }
    return names;
}

std::string help_text()
{
    return std::string(synopsis) + std::string(explanation);
}

std::string version_text()
{
    // Starting from a std::string is what lets the literals and the version macro be joined with
    // plus signs.
    return std::string(program) + " " + KAVRO_VERSION + "\n";
}

} // namespace kavro::batch
