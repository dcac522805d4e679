// The record of what a batch made, kept in OUTPUT_DIR/.kavro2tiff-batch, so that -u keeps an
// output only when it was made from the input as it is now and with the settings asked for now.
//
// Each run writes one file there: "made" for a whole run, "made.I-of-N" for shard I/N, so the
// tasks of an array never write the same file; a run of VRTs (--vrt) adds ".vrt" to the name
// and reads only the records so named, so VRTs and TIFFs in one OUTPUT_DIR stay apart. Its text:
//
//   # kavro2tiff-batch made 1
//   # version 1.0.0
//   # settings -e --range 0:100 --db
//   RELATIVE<TAB>INPUT_SIZE<TAB>INPUT_MTIME<TAB>TIFF<TAB>HEADER_COPY<TAB>TIFF_ID<TAB>HEADER_ID
//
// one line per input (its path relative to INPUT_DIR, escaped as in the report), with the size
// and modification time of the input as it was read, and each output as this run put it in
// place, read from the output's own descriptor after its link or rename (never looked up by
// name afterwards): INODE<TAB>SIZE<TAB>MTIME, and DEVICE<TAB>CTIME<TAB>BIRTH (the inode's change
// time, and its birth time or "-" where the file system keeps none); 0 0 0 and 0 0.000000000 -
// for a header copy that was not made. A batch gives its outputs the modification time of their
// input, as rsync -t does, so the inode number, the size and that time do not tell a file apart
// from a later one that gets the freed inode number; the change time and the birth time do,
// since every new inode, and every link or rename of one, sets them anew. A time is
// SECONDS.NANOSECONDS since 1970, the nanoseconds in nine digits. The settings are the switches
// that change pixels, with --clip as the range it chose.
//
// A run appends its lines as its files are made (a few hundred files or a few seconds at a
// time), so a run killed on the way leaves what it made recorded, and writes the record whole
// at its end. Lines of the earlier form, without the last six fields, still read, but confirm
// no output: their files are converted again. Where records of several runs name one output,
// the line with the latest change time is the one that counts, and a record of other settings
// that names an output later than this one's line drops that line: the output was replaced.
#pragma once

#include "base/records.hpp"
#include "base/unique_fd.hpp"
#include "batch/batch.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kavro::batch {

inline constexpr std::string_view record_folder = ".kavro2tiff-batch";

// A modification time, to the nanosecond.
struct Time {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0; // 0 to 999999999
    bool operator==(const Time&) const = default;
};

// An input as it was read.
struct InputStamp {
    std::int64_t size = -1;
    Time modified;
    bool operator==(const InputStamp&) const = default;
};

// An output as it was put in place.
struct OutputStamp {
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    Time modified;
    std::uint64_t device = 0;
    std::optional<Time> changed; // none: a line of the earlier form, which confirms nothing
    std::optional<Time> born;    // none where the file system keeps no birth time
    bool operator==(const OutputStamp&) const = default;
};

// Whether the output as it is now (`now`) is the very file that `recorded` names.
bool confirms(const OutputStamp& recorded, const std::optional<OutputStamp>& now);

struct RecordEntry {
    InputStamp input;
    OutputStamp tiff;
    OutputStamp header; // inode 0: no header copy
};

InputStamp input_stamp(const struct stat& status);
timespec input_time(const InputStamp& stamp); // its modification time
OutputStamp output_stamp(const FileIdentity& identity);

// The entries of every record in OUTPUT_DIR made with `settings` (the version included), by
// relative input path; and whether some record of other settings was found while none of
// these settings was.
struct EarlierRecords {
    std::unordered_map<std::string, RecordEntry> entries;
    bool settings_changed = false;
};
// With `vrt`, the records of the runs of VRTs (--vrt), which are kept apart from those of the
// TIFFs: their names end in ".vrt". A record with a line longer than any it can hold fails
// with status 2, naming it below `output_dir` (as shown).
EarlierRecords read_records(int output_root, const std::string& output_dir,
                            const std::string& settings, bool vrt = false);

// The entries of one record's text added to `entries` (a line of a path replaces what is there
// unless that names a later output), if it is a record made with `settings`: `same` is then
// set. `other` is set when it is a record of other settings or another version; with `later`,
// the latest change time of each output such a record names is kept there. A line that is no
// entry, and a cut last line, are passed over.
void read_record(std::string_view text, const std::string& settings,
                 std::unordered_map<std::string, RecordEntry>& entries, bool& same, bool& other,
                 std::unordered_map<std::string, Time>* later = nullptr);

// The settings that change pixels, as the record names them: "-e", "--range MIN:MAX" (with
// --clip, the range it chose), "--db", "--compress CODEC:LEVEL" (or "--compress lzw"), with
// "--predictor none|horizontal" where that is not the codec's own, and "--tiles", in that order,
// or "plain".
std::string settings_text(bool enhance, const Scaling& scaling, const Layout& layout = {});

// FileSettings as they act: each value of "--compress" in its one spelling ("deflate:6" for
// "deflate"), the rest as it stands.
std::string acting_settings(std::string_view settings);

// One line of a record: the input's relative path and its entry, both pointing into the lists
// they come from (a record of many files copies neither).
using RecordLine = std::pair<const std::string*, const RecordEntry*>;

// The settings of a plan: those of the record with --clip as it was asked ("--clip LOW:HIGH"),
// "-h" when header copies are made and "--vrt" for VRTs; read back as the switches they are.
std::string plan_settings(const BatchOptions& options);

// A time as the record writes it, and back.
std::string time_text(const Time& time);
bool parse_time(std::string_view text, Time& time);

// What this run's record holds: the files made or found up to date (`made`), and those not
// reached that an earlier record of the same settings holds.
std::vector<RecordLine> record_entries(const std::vector<std::string>& files,
                                       const std::vector<std::optional<RecordEntry>>& made,
                                       const EarlierRecords& earlier,
                                       const std::vector<bool>& not_reached);

// The record file's name for a run (a shard, or the whole list).
std::string record_file_name(const std::optional<std::pair<std::size_t, std::size_t>>& shard,
                             bool vrt = false);

// Writes OUTPUT_DIR/.kavro2tiff-batch/NAME (making the folder) through the safe-output module:
// false, with errno, on failure.
bool write_record_file(int output_root, const std::string& output_dir, const std::string& name,
                       const std::string& text);

// A record's first lines, with its version and `settings`, and one line of it.
std::string record_head(const std::string& settings);
std::string record_line(std::string_view relative, const RecordEntry& entry);

// Writes this run's record through the safe-output module: false, with errno, on failure.
// With `identity`, the identity of the record put in place goes there.
bool write_record(int output_root, const std::string& output_dir, const std::string& name,
                  const std::string& settings, const std::vector<RecordLine>& entries,
                  std::optional<FileIdentity>* identity = nullptr);

// This run's record as the run goes: put in place with its first lines (those an earlier record
// holds for the files of the run) once there is something to add, then appended to. Appending
// goes on only while the name is still the very file this run put there; a failure stops it
// (the record written at the run's end says why).
class RecordLog {
  public:
    RecordLog(int output_root, std::string output_dir, std::string name, std::string settings,
              std::vector<RecordLine> first);
    // Writes the lines of these files' entries.
    void append(const std::vector<RecordLine>& lines);
    void close() { fd_.reset(); }

  private:
    int output_root_;
    std::string output_dir_;
    std::string name_;
    std::string settings_;
    std::vector<RecordLine> first_;
    bool started_ = false;
    UniqueFd fd_;
};

} // namespace kavro::batch
