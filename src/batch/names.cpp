// Which files a batch converts and what it names their outputs: patterns, output names, the
// entries of a file list, collisions between outputs, and the share of one shard.
#include "base/fail.hpp"
#include "batch/batch.hpp"
#include "batch/record.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <unordered_map>

namespace kavro::batch {

// fnmatch returns zero on a match and nonzero both for no match and for an error, so an error
// counts as no match.
bool name_matches(const std::string& pattern, const std::string& name)
{
    // No FNM_PERIOD: like find -name, "*" matches ".hidden" too. Base names hold no slash, so
    // FNM_PATHNAME would change nothing.
    return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

std::string trim_folder(std::string_view folder)
{
    // The size test keeps one slash, so "in//" becomes "in" but "/" and "///" both end as "/",
    // still the root folder.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.remove_suffix(1);
    }
    return std::string(folder);
}

// Only a folder that is exactly "/" goes without the added slash. "in/" would give "in//a", and an
// empty folder "/a", an absolute path, so a caller passes a trimmed folder that is not empty.
std::string join_path(std::string_view folder, std::string_view relative)
{
    std::string path(folder);
    if (path != "/") {
        path += '/';
    }
    path += relative;
    return path;
}

namespace {

// Cuts the last extension of the base name, if it has one, and appends the new one. "a/b.c.x" with
// ".tif" gives "a/b.c.tif".
std::string with_extension(std::string_view relative, std::string_view extension)
{
    const std::size_t slash = relative.rfind('/');
    const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    const std::size_t dot = relative.rfind('.');
    std::string name(relative);
    // A dot before the base name belongs to a folder, and one at its first byte marks a hidden
    // file; neither starts an extension. "a.b/c" has its dot at 1 and its base at 4, so it becomes
    // "a.b/c.tif", and ".x" becomes ".x.tif".
    if (dot != std::string_view::npos && dot > base) {
        name.resize(dot);
    }
    return name.append(extension);
}

} // namespace

std::string tiff_name(std::string_view relative)
{
    return with_extension(relative, ".tif");
}

std::string vrt_name(std::string_view relative)
{
    return with_extension(relative, ".vrt");
}

// Keeps the old extension, so "a.x" and "a.y", which share "a.tif", still get separate headers,
// "a.x.hdr" and "a.y.hdr".
std::string header_name(std::string_view relative)
{
    return std::string(relative) + ".hdr";
}

// One loop over the entries, each checked and tidied where it stands, so that a refusal names
// the entry as written.
std::vector<std::string> parse_file_list(std::string_view bytes, std::string_view list_name)
{
    // One NUL anywhere makes the whole list NUL-separated, and newlines are then ordinary bytes of
    // a name.
    const char separator = bytes.find('\0') != std::string_view::npos ? '\0' : '\n';
    const auto refuse = [&](std::string_view entry, std::string_view why) {
        fail(std::string(program) + ": " + escape(list_name) + ": " + quoted(entry) + " " +
                 std::string(why) + "\n",
             Stream::Err, 2);
    };

    std::vector<std::string> files;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find(separator, start);
        if (end == std::string_view::npos) {
            end = bytes.size();
        }
        const std::string_view entry = bytes.substr(start, end - start);
        // After a last entry without a separator this lies one past the end, which stops the loop.
        start = end + 1;
        if (entry.empty()) {
            continue;
        }
        std::string_view why;
        // The faults are judged on the raw entry. Untidy passes, because the loop below puts such
        // a path in order; the other faults end the run.
        switch (relative_path_fault(entry, true)) {
        case PathFault::None:
        case PathFault::Untidy:
            break;
        case PathFault::Nul: // a list with a NUL is split at it: no entry holds one
            why = "holds a NUL byte";
            break;
        case PathFault::Absolute:
            why = "is an absolute path; names must be relative to INPUT_DIR";
            break;
        case PathFault::Parent:
            why = "leads out of INPUT_DIR (a .. component)";
            break;
        case PathFault::Empty:
            why = "names no file";
            break;
        }
        if (!why.empty()) {
            refuse(entry, why);
        }
        // What is left to do: drop the empty and "." components.
        std::string relative;
        std::size_t at = 0;
        // The bound includes the size itself, so the empty component after a trailing slash is
        // visited and dropped: "a//./b/" becomes "a/b".
        while (at <= entry.size()) {
            std::size_t next = entry.find('/', at);
            if (next == std::string_view::npos) {
                next = entry.size();
            }
            const std::string_view component = entry.substr(at, next - at);
            at = next + 1;
            if (component.empty() || component == ".") {
                continue;
            }
            if (!relative.empty()) {
                relative += '/';
            }
            relative += component;
        }
        files.push_back(std::move(relative));
    }
    // Duplicates can be found only now that the names are tidy: "a/b" and "./a//b" are one file.
    // Left in twice, it would collide with itself in find_collisions. unique drops only
    // neighbours, so the sort must come first.
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

// Compares text only, so both paths must already be canonical. The result holds what to put before
// an input name and an output name to express both relative to the outer folder: "/data" and
// "/data/out" give "" and "out/". Nothing is returned for separate folders.
std::optional<Overlap> overlap_of(std::string_view input_dir, std::string_view output_dir)
{
    const auto below = [](std::string_view path, std::string_view folder) {
        // The closing slash keeps "/data2" from counting as below "/data". The root already ends
        // in one, and "//" would match no canonical path.
        const std::string base = folder == "/" ? "/" : std::string(folder) + "/";
        return path.size() > base.size() && path.starts_with(base)
                   ? std::optional<std::string>(std::string(path.substr(base.size())) + "/")
                   : std::nullopt;
    };
    if (input_dir == output_dir) {
        return Overlap{};
    }
    if (const std::optional<std::string> prefix = below(output_dir, input_dir)) {
        return Overlap{"", *prefix};
    }
    if (const std::optional<std::string> prefix = below(input_dir, output_dir)) {
        return Overlap{*prefix, ""};
    }
    return std::nullopt;
}

// Works on names alone and reads no disk. An output is checked against the inputs only when the
// folders overlap; otherwise outputs can clash just with each other.
std::vector<Collision> find_collisions(const std::vector<std::string>& files, bool dump_header,
                                       const std::optional<Overlap>& overlap, bool vrt)
{
    struct Claim {
        std::size_t file;
        bool is_input;
    };
    // Keyed by path in one frame: relative to the outer of the two folders when they overlap.
    std::unordered_map<std::string, Claim> claims;
    // The upper bound of the claims: one or two outputs for each file, and its input as well when
    // the folders overlap.
    claims.reserve(files.size() * (dump_header ? 2 : 1) * (overlap ? 2 : 1));
    if (overlap) {
        // Inputs are claimed before any output, so an output that lands on one is reported as
        // overwriting an input, whichever file comes first in the list.
        for (std::size_t i = 0; i < files.size(); ++i) {
            claims.emplace(overlap->input_prefix + files[i], Claim{i, true});
        }
    }
    const std::string output_prefix = overlap ? overlap->output_prefix : "";

    std::vector<Collision> collisions;
    const auto claim = [&](std::string output, std::size_t i) {
        // The first claim stays in place, so a third file with the same output is reported against
        // the first file, not the second. The prefix is only for the key; the collision keeps the
        // output relative to the output folder.
        const auto [at, fresh] = claims.try_emplace(output_prefix + output, Claim{i, false});
        if (!fresh) {
            collisions.push_back(
                Collision{std::move(output), files[at->second.file], files[i],
                          at->second.is_input ? Collision::Kind::Input : Collision::Kind::Shared});
        }
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        claim(output_name(files[i], vrt), i);
        if (dump_header) {
            claim(header_name(files[i]), i);
        }
    }
    return collisions;
}

// One line for each collision, then the count. The caller should pass at least one, since the
// closing line says that nothing was converted even for an empty list.
std::string collision_text(const std::vector<Collision>& collisions, std::string_view input_dir,
                           std::string_view output_dir)
{
    const std::string prefix = std::string(program) + ": ";
    std::string text;
    for (const Collision& c : collisions) {
        // These three joined forms suit the kinds whose fields are paths relative to the two
        // folders. Reports, plans and lists carry a path shown as it is, so those cases read the
        // raw field instead.
        const std::string first = escape(join_path(input_dir, c.first));
        const std::string second = escape(join_path(input_dir, c.second));
        const std::string output = escape(join_path(output_dir, c.output));
        switch (c.kind) {
        case Collision::Kind::Shared:
            text += prefix + first + " and " + second + " would both write " + output + "\n";
            break;
        case Collision::Kind::Input:
            text += prefix + second + " would overwrite the input " + first + "\n";
            break;
        case Collision::Kind::NotRegular:
            text += prefix + first + " would write " + output +
                    ", which is not a regular file or a link\n";
            break;
        case Collision::Kind::ReportIsInput:
            text += prefix + "the report " + escape(c.output) + " would overwrite the input " +
                    first + "\n";
            break;
        case Collision::Kind::ReportIsOutput:
            text += prefix + "the report " + escape(c.output) + " is also " +
                    escape(join_path(output_dir, c.second)) + ", the output of " + first + "\n";
            break;
        case Collision::Kind::PlanIsInput:
            text += prefix + "the plan " + escape(c.output) + " would overwrite the input " +
                    first + "\n";
            break;
        case Collision::Kind::RecordIsInput:
            text += prefix + output + " would overwrite the input " + first + "\n";
            break;
        case Collision::Kind::PlanIsOutput:
            text += prefix + "the plan " + escape(c.output) + " is also " +
                    escape(join_path(output_dir, c.second)) + ", the output of " + first + "\n";
            break;
        case Collision::Kind::WriteIsRecord:
            // Here first is a word for what is being written, not a path, and second is a name
            // inside the record folder.
            text += prefix + "the " + c.first + " " + escape(c.output) + " would overwrite " +
                    escape(join_path(join_path(output_dir, record_folder), c.second)) +
                    ", the record that -u reads\n";
            break;
        case Collision::Kind::ReportIsList:
            text += prefix + "the report " + escape(c.output) + " would overwrite the list " +
                    escape(c.second) + " that the run reads\n";
            break;
        }
    }
    text += prefix + std::to_string(collisions.size()) +
            (collisions.size() == 1 ? " output collision" : " output collisions") +
            ": nothing converted\n";
    return text;
}

// Takes every count-th file from index on: with 10 files, index 1 and count 3 it takes positions
// 1, 4 and 7. An index past the end gives an empty share. The count must be at least 1, as the
// loop advances by it alone. Shards divide the work without overlap only if each run sees the same
// files in the same order.
std::vector<std::string> take_shard(const std::vector<std::string>& files, Shard shard)
{
    std::vector<std::string> share;
    // Stepped so that a huge N cannot wrap the position around.
    for (std::size_t i = shard.index; i < files.size();) {
        share.push_back(files[i]);
        // At position 7 of 10 with count 3, 3 files or fewer remain, so no further step fits.
        // Comparing the remainder avoids an addition that could overflow.
        if (files.size() - i <= shard.count) {
            break;
        }
        i += shard.count;
    }
    return share;
}

namespace {

// The path with its "." components and repeated slashes dropped; "/" first when absolute.
std::string tidy_path(std::string_view path)
{
    // ".." components are kept, as dropping one with its parent could name another file where a
    // link is involved. "./a//b/" becomes "a/b", and "." becomes "".
    std::string tidy = path.starts_with('/') ? "/" : "";
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t next = path.find('/', at);
        if (next == std::string_view::npos) {
            next = path.size();
        }
        const std::string_view component = path.substr(at, next - at);
        at = next + 1;
        if (component.empty() || component == ".") {
            continue;
        }
        if (!tidy.empty() && tidy.back() != '/') {
            tidy += '/';
        }
        tidy += component;
    }
    return tidy;
}

// Expects a path from tidy_path. Whole components are compared, so "a..b" passes, while "a/../b"
// is refused although it ends up inside.
bool below_folder(std::string_view tidy)
{
    if (tidy.empty() || tidy.front() == '/') {
        return false;
    }
    for (std::size_t at = 0; at <= tidy.size();) {
        std::size_t next = tidy.find('/', at);
        if (next == std::string_view::npos) {
            next = tidy.size();
        }
        if (tidy.substr(at, next - at) == "..") {
            return false;
        }
        at = next + 1;
    }
    return true;
}

} // namespace

// A line may be written relative to the input folder or with that folder in front, and both
// readings are kept. With input folder "in", the line "in/a" yields the names "in/a" and "a".
std::vector<ExcludeLine> parse_exclude_list(std::string_view bytes, std::string_view input_dir)
{
    const bool nul = bytes.find('\0') != std::string_view::npos;
    // The folder as the lines written from the current folder begin: "" for ".", which they
    // do not name.
    std::string folder = tidy_path(input_dir);
    if (!folder.empty() && folder != "/") {
        folder += '/';
    }
    std::vector<ExcludeLine> lines;
    std::size_t number = 0;
    for (std::size_t start = 0; start < bytes.size();) {
        std::size_t end = bytes.find(nul ? '\0' : '\n', start);
        if (end == std::string_view::npos) {
            end = bytes.size();
        }
        std::string_view text = bytes.substr(start, end - start);
        start = end + 1;
        // Counted before empty lines are skipped, so the number matches the line's place in the
        // file.
        ++number;
        // Drops the carriage return of a CRLF line end; in a NUL-separated list it is part of the
        // name.
        if (!nul && text.ends_with('\r')) {
            text.remove_suffix(1);
        }
        if (text.empty()) {
            continue;
        }
        ExcludeLine line{number, std::string(text), {}};
        const std::string tidy = tidy_path(text);
        if (below_folder(tidy)) {
            line.names.push_back(tidy);
        }
        if (!folder.empty() && tidy.size() > folder.size() && tidy.starts_with(folder)) {
            std::string rest = tidy.substr(folder.size());
            if (below_folder(rest)) {
                line.names.push_back(std::move(rest));
            }
        }
        // A line that yields no name, such as "../x", is still returned with its number and text,
        // so the caller can tell it apart from an empty line.
        lines.push_back(std::move(line));
    }
    return lines;
}

} // namespace kavro::batch
