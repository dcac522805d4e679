// Reading and writing the record of what a batch made (see record.hpp for its text).
#include "batch/record.hpp"

#include "batch/batch.hpp"
#include "batch/lines.hpp"
#include "batch/number.hpp"
#include "convert/convert.hpp"
#include "output/output.hpp"
#include "output/safe_output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace kavro::batch {
namespace {

// The reader takes these three prefixes off in the order in which record_head writes them, so a
// change to one of them or to their order makes existing records unreadable as records of the same
// settings. first_line holds its newline, while the other two are followed by a value and a
// newline.
constexpr std::string_view first_line = "# kavro2tiff-batch made 1\n";
constexpr std::string_view version_key = "# version ";
constexpr std::string_view settings_key = "# settings ";

// Lets a unique_ptr own the directory stream. closedir also closes the descriptor the stream was
// opened on, so that descriptor must not be closed a second time.
struct DirCloser {
    void operator()(DIR* dir) const noexcept { (void)closedir(dir); }
};

Time time_of(const timespec& t)
{
    return {static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)};
}

bool earlier(const Time& a, const Time& b)
{
    // The nanoseconds decide only between equal seconds: 5.900000000 is earlier than 6.100000000,
    // although its nanoseconds are the greater number.
    return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanoseconds < b.nanoseconds;
}

// Whether the line of an output changed at `a` is older than one of `b` (a line of the earlier
// form, with no change time, is older than any other).
bool older(const std::optional<Time>& a, const std::optional<Time>& b)
{
    // Strict in each case: two equal times, or two missing ones, are not older than each other.
    // Callers negate this to let a tie go to the newcomer.
    return !a ? b.has_value() : b && earlier(*a, *b);
}

// One line's entry, of the earlier form (9 fields) or the present one (15 fields).
bool parse_entry(const std::vector<std::string_view>& fields, RecordEntry& entry)
{
    // The path counts as field 0, so the earlier form has 8 tabs and the present one 14. The path
    // itself is left to read_record, which also checks how it was escaped.
    if (fields.size() != 9 && fields.size() != 15) {
        return false;
    }
    // A failure part of the way leaves some members of the entry set, so the caller must drop the
    // entry when this returns false.
    if (!parse_number(fields[1], entry.input.size) ||
        !parse_time(fields[2], entry.input.modified) ||
        !parse_number(fields[3], entry.tiff.inode) || !parse_number(fields[4], entry.tiff.size) ||
        !parse_time(fields[5], entry.tiff.modified) ||
        !parse_number(fields[6], entry.header.inode) ||
        !parse_number(fields[7], entry.header.size) ||
        !parse_time(fields[8], entry.header.modified)) {
        return false;
    }
    // Both `changed` members stay empty here, which is what marks the entry as one of the earlier
    // form everywhere else.
    if (fields.size() == 9) {
        return true;
    }
    // Reads the three fields that tell one inode from a later one with the same number. A "-"
    // leaves `born` empty, while any other text there must be a whole time or the line is refused.
    const auto identity = [](std::string_view device, std::string_view changed,
                             std::string_view born, OutputStamp& stamp) {
        Time time;
        if (!parse_number(device, stamp.device) || !parse_time(changed, time)) {
            return false;
        }
        stamp.changed = time;
        if (born == "-") {
            return true;
        }
        if (!parse_time(born, time)) {
            return false;
        }
        stamp.born = time;
        return true;
    };
    return identity(fields[9], fields[10], fields[11], entry.tiff) &&
           identity(fields[12], fields[13], fields[14], entry.header);
}

} // namespace

// The reader of one record, line by line (its definition stays whole: the head's checks decide
// how the lines that follow are taken, in or out of `entries` and `later`).
void read_record(std::string_view text, const std::string& settings,
                 std::unordered_map<std::string, RecordEntry>& entries, bool& same, bool& other,
                 std::unordered_map<std::string, Time>* later)
{
    // Text without this first line is not taken as a record at all: neither `same` nor `other` is
    // set, so it cannot count as a change of settings.
    if (!text.starts_with(first_line)) {
        return;
    }
    text.remove_prefix(first_line.size());
    // The version as it is, the settings as they act: a record that spells a codec without
    // its level ("--compress deflate") counts as one with it.
    const std::string version = std::string(version_key) + KAVRO_VERSION + "\n";
    // The search starts just past the length of the version line, so it finds the end of the
    // settings line when the version matches. The result is used as an offset only once `mine` has
    // proved both lines to be as expected.
    const std::size_t settings_end = text.find('\n', version.size());
    // The tests run from left to right and rely on it: the substr calls are reached only after the
    // text is known to start with the version line, and the settings are cut out only when their
    // newline was found.
    const bool mine =
        text.starts_with(version) && settings_end != std::string_view::npos &&
        text.substr(version.size()).starts_with(settings_key) &&
        acting_settings(text.substr(version.size() + settings_key.size(),
                                    settings_end - version.size() - settings_key.size())) ==
            acting_settings(settings);
    if (!mine) {
        other = true;
        // Without `later` nobody needs the entries of a record of other settings, and the flag
        // already says all there is to say.
        if (later == nullptr) {
            return;
        }
        // Past the version and settings lines, to the entries.
        for (int line = 0; line < 2 && !text.empty(); ++line) {
            const std::size_t end = text.find('\n');
            // A record cut within these two lines is emptied, so the loop below finds nothing to
            // read.
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        }
    } else {
        same = true;
        text.remove_prefix(settings_end + 1);
    }
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            return; // a cut last line says nothing
        }
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        std::vector<std::string_view> fields;
        // Each tab ends a field, and what follows the last tab is pushed after the loop. Empty
        // fields are kept, so the count of fields is the count of tabs plus one.
        for (std::size_t tab = line.find('\t'); tab != std::string_view::npos;
             tab = line.find('\t')) {
            fields.push_back(line.substr(0, tab));
            line.remove_prefix(tab + 1);
        }
        fields.push_back(line);
        // A fresh entry for each line, so that nothing from a line refused half way carries over
        // to the next.
        RecordEntry entry;
        if (!parse_entry(fields, entry)) {
            continue;
        }
        std::string relative = unescape(fields[0]);
        // Only the spelling that escape itself would write is accepted, so one path cannot appear
        // under two spellings. The check of the path then turns down those that
        // relative_path_fault finds fault with, before they can become a key.
        if (escape(relative) != fields[0] || relative_path_fault(relative) != PathFault::None) {
            continue;
        }
        if (!mine) {
            // Lines of the earlier form have no change time to compare, so they cannot drop a line
            // of the settings asked for now.
            if (entry.tiff.changed) {
                const auto [at, added] =
                    later->try_emplace(std::move(relative), *entry.tiff.changed);
                // Keeps the greatest time of each path over all such records: after 40, 70 and 60
                // seconds the map holds 70.
                if (!added && earlier(at->second, *entry.tiff.changed)) {
                    at->second = *entry.tiff.changed;
                }
            }
            continue;
        }
        // Of several lines of one output, the latest counts: a later line of one record, or
        // the line of the run that made it last.
        const auto [at, added] = entries.try_emplace(std::move(relative), entry);
        // A tie goes to the line read last. With a line changed at 100.000000000 in place, a
        // second one at the same time replaces it, while one at 99.999999999 does not. An entry of
        // the earlier form gives way to any line that has a change time.
        if (!added && !older(entry.tiff.changed, at->second.tiff.changed)) {
            at->second = entry;
        }
    }
}

bool parse_time(std::string_view text, Time& time)
{
    const std::size_t dot = text.find('.');
    // Ten characters from the dot on means the dot and exactly nine digits. "12.000000005" has 12
    // characters and its dot at index 2, which gives 12 seconds and 5 nanoseconds, while "12.5" is
    // refused rather than read as 5 nanoseconds. The last test turns down a negative fraction.
    return dot != std::string_view::npos && text.size() - dot == 10 &&
           parse_number(text.substr(0, dot), time.seconds) &&
           parse_number(text.substr(dot + 1), time.nanoseconds) && time.nanoseconds >= 0;
}

std::string time_text(const Time& time)
{
    std::string nanoseconds = std::to_string(time.nanoseconds);
    // Pads on the left to nine digits, as parse_time demands: 5 nanoseconds become "000000005".
    // The min keeps the unsigned subtraction from wrapping round if the number were longer than
    // nine characters.
    return std::to_string(time.seconds) + "." +
           std::string(9 - std::min<std::size_t>(nanoseconds.size(), 9), '0') + nanoseconds;
}

timespec input_time(const InputStamp& stamp)
{
    return {static_cast<time_t>(stamp.modified.seconds),
            static_cast<long>(stamp.modified.nanoseconds)};
}

InputStamp input_stamp(const struct stat& status)
{
    return {static_cast<std::int64_t>(status.st_size), time_of(status.st_mtim)};
}

OutputStamp output_stamp(const FileIdentity& identity)
{
    // The values follow the order in which OutputStamp declares its members, so reordering that
    // struct would mix up the times without an error from the compiler.
    OutputStamp stamp{identity.inode,
                      identity.size,
                      time_of(identity.modified),
                      identity.device,
                      time_of(identity.changed),
                      std::nullopt};
    // Left empty where the file system gave no birth time, which record_line then writes as "-".
    if (identity.born) {
        stamp.born = time_of(*identity.born);
    }
    return stamp;
}

bool confirms(const OutputStamp& recorded, const std::optional<OutputStamp>& now)
{
    // All members must agree, the change time and birth time among them. A birth time known on one
    // side only counts as a difference, and an output that is not there now (`now` empty) confirms
    // nothing.
    return recorded.changed.has_value() && now && recorded == *now;
}

EarlierRecords read_records(int output_root, const std::string& output_dir,
                            const std::string& settings, bool vrt)
{
    EarlierRecords records;
    // O_NOFOLLOW refuses a link in place of the folder. A folder that cannot be opened, as before
    // the first run, gives no entries and leaves settings_changed false.
    const int folder = openat(output_root, std::string(record_folder).c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        return records;
    }
    // On success the stream owns the descriptor and closes it with itself. On failure fdopendir
    // leaves it with the caller, hence the close by hand below.
    const std::unique_ptr<DIR, DirCloser> dir(fdopendir(folder));
    if (!dir) {
        (void)close(folder);
        return records;
    }
    bool same = false;
    bool other = false;
    std::unordered_map<std::string, Time> later;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        // Takes "made" and names such as "made.2-of-8", so that a run reads the records of every
        // shard and not just its own. The second test keeps only the kind asked for:
        // "made.2-of-8.vrt" is read with `vrt` and passed over without it.
        if ((name != "made" && !name.starts_with("made.")) || name.ends_with(".vrt") != vrt) {
            continue;
        }
        // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO. The type is
        // then checked on the open descriptor, so the file checked is the file read.
        const UniqueFd fd(openat(dirfd(dir.get()), entry->d_name,
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
            continue;
        }
        const std::string shown = join_path(join_path(output_dir, record_folder), name);
        if (const std::optional<std::string> text = read_lines(fd.get(), shown)) {
            read_record(*text, settings, records.entries, same, other, &later);
        }
    }
    // An output that a run of other settings made at the time of this line or later was
    // replaced: this line no longer names it.
    for (const auto& [relative, changed] : later) {
        // This waits until all the records are read, because readdir gives them in no fixed order.
        // A line changed at 50 is dropped by another settings' time of 50 or 60 and kept against
        // 40, and a line of the earlier form is dropped by any time.
        const auto known = records.entries.find(relative);
        if (known != records.entries.end() && !older(changed, known->second.tiff.changed)) {
            records.entries.erase(known);
        }
    }
    // One record of the same settings is enough to leave this false, even when records of other
    // settings lie beside it.
    records.settings_changed = other && !same;
    return records;
}

std::string settings_text(bool enhance, const Scaling& scaling, const Layout& layout)
{
    // Each switch adds a space before itself only when something is there already. The order of
    // the switches is part of the text, since the records are compared as strings: moving one
    // would make earlier records count as made with other settings.
    std::string text = enhance ? "-e" : "";
    if (scaling.range) {
        text += std::string(text.empty() ? "" : " ") + "--range " +
                shown_value(scaling.range->minimum) + ":" + shown_value(scaling.range->maximum);
    }
    if (scaling.db) {
        text += std::string(text.empty() ? "" : " ") + "--db";
    }
    // 8-bit levels name nothing, so the records of runs before --bits existed still match.
    if (scaling.sixteen_bits) {
        text += std::string(text.empty() ? "" : " ") + "--bits 16";
    }
    if (layout.codec != Codec::None) {
        std::string word(codec_name(layout.codec));
        // The level is added only when it is above zero, and compress_spelling then brings the
        // word to its one spelling, as acting_settings does for the text read back.
        if (layout.level > 0) {
            word.append(":").append(std::to_string(layout.level));
        }
        text.append(text.empty() ? "" : " ").append("--compress ").append(compress_spelling(word));
        // The predictor only where it is not the codec's own, so that the records of runs
        // before --predictor existed still match.
        const bool horizontal = horizontal_predictor(layout.codec, layout.predictor);
        if (horizontal != horizontal_predictor(layout.codec, Predictor::Default)) {
            text.append(" --predictor ")
                .append(predictor_name(horizontal ? Predictor::Horizontal : Predictor::None));
        }
    }
    if (layout.tiles) {
        text.append(text.empty() ? "" : " ").append("--tiles");
    }
    if (layout.mask) {
        text.append(text.empty() ? "" : " ").append("--mask");
    }
    // An empty text would leave nothing after the settings key, so a run without any of these
    // switches gets a word of its own.
    return text.empty() ? "plain" : text;
}

std::string acting_settings(std::string_view settings)
{
    std::string text;
    bool compress = false;
    // The bound is `<=` so that a trailing space still yields its last, empty word and the spacing
    // comes out as it went in. On the last word `space` is the size of the text, and `start` moves
    // one past it, which ends the loop.
    for (std::size_t start = 0; start <= settings.size();) {
        const std::size_t space = std::min(settings.find(' ', start), settings.size());
        const std::string_view word = settings.substr(start, space - start);
        text.append(start == 0 ? "" : " ").append(compress ? compress_spelling(word) : word);
        // Set after the word is appended, so it acts on the next word alone. In "-e --compress
        // deflate" only "deflate" is respelled, to "deflate:6".
        compress = word == "--compress";
        start = space + 1;
    }
    return text;
}

std::vector<RecordLine> record_entries(const std::vector<std::string>& files,
                                       const std::vector<std::optional<RecordEntry>>& made,
                                       const EarlierRecords& earlier,
                                       const std::vector<bool>& not_reached)
{
    // `made` and `not_reached` run parallel to `files`, index by index. The result holds pointers
    // into `files`, `made` and `earlier`, so these must outlive it and must not be changed in the
    // meantime.
    std::vector<RecordLine> entries;
    entries.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        // A new entry goes before an earlier one. A file that was reached but has no entry gets no
        // line at all, so a failed file does not keep its old line, and lines of the earlier form
        // are not carried on either.
        if (made[i]) {
            entries.emplace_back(&files[i], &*made[i]);
        } else if (const auto known = earlier.entries.find(files[i]);
                   known != earlier.entries.end() && not_reached[i] && known->second.tiff.changed) {
            entries.emplace_back(&files[i], &known->second);
        }
    }
    return entries;
}

std::string record_file_name(const std::optional<std::pair<std::size_t, std::size_t>>& shard,
                             bool vrt)
{
    // Shard 3 of 16 gives "made.3-of-16", or "made.3-of-16.vrt" for VRTs. read_records picks its
    // files by this prefix and suffix, so the two must change together.
    return (shard ? "made." + std::to_string(shard->first) + "-of-" + std::to_string(shard->second)
                  : std::string("made")) +
           (vrt ? ".vrt" : "");
}

std::string plan_settings(const BatchOptions& options)
{
    // --clip as it was asked: the range it chooses is not known yet.
    Scaling pixels = options.scaling;
    pixels.clip.reset();
    std::string text = settings_text(options.enhance, pixels, options.layout);
    // "plain" stands for no switches at all and must not be followed by one, so it is taken away
    // here and put back at the end only if nothing was added.
    if (text == "plain") {
        text.clear();
    }
    const auto add = [&text](const std::string& word) { text += (text.empty() ? "" : " ") + word; };
    if (options.scaling.clip) {
        add("--clip " + shown_percent(options.scaling.clip->low) + ":" +
            shown_percent(options.scaling.clip->high));
    }
    if (options.dump_header) {
        add("-h");
    }
    if (options.vrt) {
        add("--vrt");
    }
    return text.empty() ? "plain" : text;
}

namespace {

// Writes OUTPUT_DIR/.kavro2tiff-batch/NAME (making the folder) through the safe-output module,
// its bytes put by `put` into the descriptor it is given.
template <typename Put>
bool put_record_file(int output_root, const std::string& output_dir, const std::string& name,
                     Put put, std::optional<FileIdentity>* identity = nullptr)
{
    const std::string folder_name(record_folder);
    // A folder that exists already is no failure. EEXIST also comes back for a file or a link of
    // that name, which the open below refuses.
    if (mkdirat(output_root, folder_name.c_str(), 0777) != 0 && errno != EEXIST) {
        return false;
    }
    // O_PATH is enough, since the descriptor serves only as the place that the file's name is
    // looked up from. Holding it keeps the write in this folder even if its name is changed
    // meanwhile.
    const UniqueFd folder(
        openat(output_root, folder_name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        return false;
    }
    OutputPlace place{join_path(join_path(output_dir, folder_name), name), folder.get(), name};
    place.identity = identity;
    std::optional<OutputFile> file = open_output(place);
    if (!file) {
        return false;
    }
    if (!put(file->fd()) || !commit_output(*file)) {
        // The caller reads the reason from errno, and the clean-up makes calls of its own that may
        // overwrite it.
        const int error = errno;
        abandon_output(*file);
        errno = error;
        return false;
    }
    return true;
}

} // namespace

bool write_record_file(int output_root, const std::string& output_dir, const std::string& name,
                       const std::string& text)
{
    return put_record_file(output_root, output_dir, name,
                           [&text](int fd) { return write_all(fd, text.data(), text.size()); });
}

std::string record_head(const std::string& settings)
{
    // These lines must be what read_record takes off again: the first line, the version, the
    // settings, each ending in a newline.
    return std::string(first_line) + std::string(version_key) + KAVRO_VERSION + "\n" +
           std::string(settings_key) + settings + "\n";
}

std::string record_line(std::string_view relative, const RecordEntry& entry)
{
    // The fields are written in the order parse_entry reads them by index: the path, two for the
    // input, three for each output, then three more for each output's identity.
    std::string line = escape(relative);
    const auto field = [&line](const std::string& text) { line.append("\t").append(text); };
    const auto output = [&field](const OutputStamp& stamp) {
        field(std::to_string(stamp.inode));
        field(std::to_string(stamp.size));
        field(time_text(stamp.modified));
    };
    const auto identity = [&field](const OutputStamp& stamp) {
        field(std::to_string(stamp.device));
        // A header copy that was not made has no change time and is written as 0.000000000. It
        // reads back as a time of zero rather than as none, so its inode number of 0 is what tells
        // that there is no copy.
        field(time_text(stamp.changed.value_or(Time{})));
        field(stamp.born ? time_text(*stamp.born) : std::string("-"));
    };
    field(std::to_string(entry.input.size));
    field(time_text(entry.input.modified));
    output(entry.tiff);
    output(entry.header);
    // A line of the earlier form is written as it was read.
    if (entry.tiff.changed) {
        // The TIFF's change time decides for both outputs, as a line has either 9 or 15 fields and
        // nothing between.
        identity(entry.tiff);
        identity(entry.header);
    }
    line.append("\n");
    return line;
}

bool write_record(int output_root, const std::string& output_dir, const std::string& name,
                  const std::string& settings, const std::vector<RecordLine>& entries,
                  std::optional<FileIdentity>* identity)
{
    // Written in pieces of about 64 KiB: a record of many files is never whole in memory.
    return put_record_file(
        output_root, output_dir, name,
        [&](int fd) {
            constexpr std::size_t piece = std::size_t{1} << 16;
            std::string text = record_head(settings);
            // The text starts with the head and is written out whenever it reaches 65536 bytes,
            // always after a whole line. A piece can therefore be longer than that by up to one
            // line.
            for (const auto& [relative, entry] : entries) {
                text += record_line(*relative, *entry);
                if (text.size() >= piece) {
                    if (!write_all(fd, text.data(), text.size())) {
                        return false;
                    }
                    text.clear();
                }
            }
            // Writes what is left over. With no entries this is the head alone, which is still a
            // record of these settings.
            return write_all(fd, text.data(), text.size());
        },
        identity);
}

RecordLog::RecordLog(int output_root, std::string output_dir, std::string name,
                     std::string settings, std::vector<RecordLine> first)
    : output_root_(output_root), output_dir_(std::move(output_dir)), name_(std::move(name)),
      settings_(std::move(settings)), first_(std::move(first))
{
}

void RecordLog::append(const std::vector<RecordLine>& lines)
{
    // A negative root turns the log off, and a call with no lines does not create the record.
    if (lines.empty() || output_root_ < 0) {
        return;
    }
    if (!started_) {
        // Put in place whole, with the lines so far; then opened again to append, only if the
        // name is still that very file.
        started_ = true;
        // The earlier lines go first, so that a new line of the same output comes after its old
        // one and wins a tie in read_record. The entries that `first_` points to must live until
        // this first call, after which the pointers are dropped.
        std::vector<RecordLine> all = first_;
        all.insert(all.end(), lines.begin(), lines.end());
        first_.clear();
        std::optional<FileIdentity> identity;
        // started_ is set already, so a failure here is not tried again: fd_ stays empty and later
        // calls return at once.
        if (!write_record(output_root_, output_dir_, name_, settings_, all, &identity) ||
            !identity) {
            return;
        }
        const UniqueFd folder(openat(output_root_, std::string(record_folder).c_str(),
                                     O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            return;
        }
        // Without O_CREAT a name that has gone is not made anew, and O_APPEND puts each write at
        // the end of the file as it is then.
        fd_.reset(openat(folder.get(), name_.c_str(),
                         O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        const std::optional<FileIdentity> opened = identity_of(fd_.get());
        // Device and inode number together name the file. If another run has put its own record
        // under this name, the descriptor is let go so that no line is added to that file.
        if (!opened || opened->device != identity->device || opened->inode != identity->inode) {
            fd_.reset();
        }
        return;
    }
    if (!fd_) {
        return;
    }
    // Whole lines in one write each piece, so that a kill leaves at most a cut last line.
    constexpr std::size_t piece = std::size_t{1} << 16;
    std::string text;
    for (const auto& [relative, entry] : lines) {
        text += record_line(*relative, *entry);
        if (text.size() >= piece) {
            if (!write_all(fd_.get(), text.data(), text.size())) {
                // A failed write may have left part of a line, and anything appended after it
                // would run on from there, so the log stops for good.
                fd_.reset();
                return;
            }
            text.clear();
        }
    }
    // The last piece is written before the call returns, so no line waits in memory for the next
    // call.
    if (!write_all(fd_.get(), text.data(), text.size())) {
        fd_.reset();
    }
}

} // namespace kavro::batch
