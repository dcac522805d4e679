// The run of one file, the same for both programs: open the input, probe its header, copy the
// header if asked, make the passes over the samples and write the TIFF. The samples are read in
// passes: the first finds the extremes (and what contrast enhancement needs), the last makes the
// grey levels block by block and hands them to the TIFF writer. A failing stage throws its
// Failure record up to the caller; the RAII owners release the rest.
#include "base/fail.hpp"
#include "convert/convert.hpp"
#include "input/input.hpp"
#include "output/output.hpp"
#include "output/safe_output.hpp"
#include "pipeline/batch_file.hpp"
#include "pipeline/copy_header.hpp"
#include "pipeline/describe.hpp"
#include "pipeline/layouts.hpp"
#include "pipeline/passes.hpp"
#include "pipeline/pool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace kavro {
namespace {

// Where the output (the TIFF or the VRT) and the header copy of this run go: the path as
// messages show it and, in a batch, the entry of the output folder, with the time the file gets
// and where the registry puts its identity. `seen` is what the run's own look-up found there.
OutputPlace place(const std::string& shown, const BatchFile& file, const std::string& name,
                  std::optional<FileIdentity>* identity, std::optional<SeenEntry> seen)
{
    return OutputPlace{.shown = shown,
                       .folder = file.output_folder,
                       .name = name,
                       .modified = file.output_modified,
                       .seen = std::move(seen),
                       .identity = identity};
}

OutputPlace output_place(const std::string& shown, const BatchFile& file,
                         std::optional<SeenEntry> seen = std::nullopt)
{
    return place(shown, file, file.output_name,
                 file.written != nullptr ? &file.written->output : nullptr, std::move(seen));
}

OutputPlace header_place(const std::string& shown, const BatchFile& file,
                         std::optional<SeenEntry> seen = std::nullopt)
{
    return place(shown, file, file.header_name,
                 file.written != nullptr ? &file.written->header : nullptr, std::move(seen));
}

constexpr std::string_view started_text = "\n\nKAVRO to TIFF conversion: started!\n\n";
constexpr std::string_view determining_text = "Determining input image/hdr information...\n";
constexpr std::string_view completed_text = "\n\nKAVRO to TIFF conversion: completed!\n\n";

// Replacing an output must never destroy the input: `-o`, or the header copy's path, naming the
// input file itself, through a link or a hard link, is refused before anything is written.
// A batch replaces links at its outputs instead of following them, so there only the name
// itself is looked at, and what that look-up found is handed to the output registry, which
// then need not look again.
struct SeenOutputs {
    std::optional<SeenEntry> tiff;
    std::optional<SeenEntry> header;
};

SeenOutputs refuse_self_overwrite(const InputFile& input, const RunOptions& options,
                                  const BatchFile& file, const std::string& header_path)
{
    SeenOutputs seen;
    if (!input.identity) {
        return seen;
    }
    const auto is_input = [&](const std::string& path, const std::string& name,
                              std::optional<SeenEntry>& entry) {
        struct stat out {};
        if (file.output_folder >= 0) {
            const int found = fstatat(file.output_folder, name.c_str(), &out, AT_SYMLINK_NOFOLLOW);
            if (found == 0 || errno == ENOENT) {
                entry = SeenEntry{found == 0, out};
            }
            return found == 0 && input.identity->first == out.st_dev &&
                   input.identity->second == out.st_ino;
        }
        return stat(path.c_str(), &out) == 0 && input.identity->first == out.st_dev &&
               input.identity->second == out.st_ino;
    };
    if (options.output_path && is_input(*options.output_path, file.output_name, seen.tiff)) {
        fail("Error: output file [" + *options.output_path + "] is the input file [" + input.path +
             "]!\n");
    }
    if (options.dump_header && is_input(header_path, file.header_name, seen.header)) {
        fail("Error: header file [" + header_path + "] is the input file [" + input.path + "]!\n");
    }
    return seen;
}

const char* kind_name(ImageKind kind)
{
    return kind == ImageKind::TargetChip        ? "target chip"
           : kind == ImageKind::FullsceneTarget ? "fullscene target"
                                                : "fullscene clutter";
}

InputFile open_run_input(const RunOptions& options, const BatchFile& file)
{
    if (file.input_folder >= 0) {
        return open_input_below(file.input_folder, file.input_relative,
                                options.input_path.value_or(""));
    }
    return open_input(options.input_path);
}

} // namespace

// One thread per large block run, up to a few: the passes are bound by memory bandwidth, which a
// handful of cores saturates. Small images, and runs that ask for one thread, stay on this one.
int pass_threads(int threads, const SampleReader& reader, std::int64_t block_count)
{
    if (reader.mapping() == nullptr) {
        return 1; // the reads share one buffer
    }
    if (threads > 0) {
        return static_cast<int>(std::min<std::int64_t>(threads, block_count));
    }
    constexpr std::int64_t blocks_per_thread = 16;
    const std::int64_t wanted = block_count / blocks_per_thread;
    if (wanted <= 1) {
        return 1; // without asking the system for its cores, which costs a file's reading
    }
    const auto cores = static_cast<std::int64_t>(usable_cores());
    return static_cast<int>(std::min<std::int64_t>(wanted, std::min<std::int64_t>(cores, 8)));
}

// A run held to one thread is one of several conversions side by side in one process (a batch's
// workers): it reads its samples rather than mapping them. Every map and unmap takes the
// process's address-space lock for writing, which the page faults of all the other workers then
// wait on (100 scenes of 1784 x 1476 on 15 workers: 75 ms mapped, 45 ms read).
SampleAccess sample_access(int threads)
{
    return threads == 1 ? SampleAccess::Read : SampleAccess::Automatic;
}

namespace {

// Compressing strips and tiles is bound by the processor, not by memory: one thread per core,
// or as many as the run asks for.
int encode_threads(const RunOptions& options, const BatchFile& file)
{
    const int wanted = file.threads > 0
                           ? file.threads
                           : static_cast<int>(std::min<std::size_t>(usable_cores(), 64));
    return codec_workers(options.layout, wanted);
}

} // namespace

// Every pass but the last: each of the first `limit` workers of the pool takes one contiguous
// run of blocks.
SampleBlocks pool_blocks(Pool& pool, SampleReader& reader, std::int64_t block_count, int limit)
{
    SampleBlocks blocks;
    blocks.workers = limit > 0 ? std::min(limit, pool.size()) : pool.size();
    blocks.pass = [&pool, &reader, block_count,
                   workers = blocks.workers](const BlockVisitor& visit) {
        if (workers == 1) {
            for_each_block(reader, [&](const unsigned char* bytes, std::int64_t, std::size_t n) {
                visit(0, bytes, n);
            });
            return;
        }
        pool.run([&](int w) {
            if (w >= workers) {
                return;
            }
            for_each_block(
                reader,
                [&](const unsigned char* bytes, std::int64_t, std::size_t n) {
                    visit(w, bytes, n);
                },
                block_count * w / workers, block_count * (w + 1) / workers);
        });
    };
    return blocks;
}

namespace {

// The format's own conversion, plain or with -e, keeps exactly the fields it always had; an
// output made with any other switch records how its levels were made.
// Every output made with a switch beyond -e, -h and -v records its mapping; the plain and -e
// conversions keep their fields as they have always been.
bool records_mapping(const RunOptions& options)
{
    return !options.scaling.is_default() || options.scaling.sixteen_bits ||
           !options.layout.is_plain() || options.layout.mask;
}

MappingRecord mapping_record(const Scaling& scaling, const LevelMap& map, bool enhanced)
{
    MappingRecord record;
    record.enhanced = enhanced;
    record.db = scaling.db;
    record.minimum = map.minimum;
    record.maximum = map.maximum;
    record.none = map.no_sample;
    record.sixteen_bits = scaling.sixteen_bits;
    // A batch's --clip reaches each file as the range its percentiles gave over the whole data
    // set, and the file records that range, as the single-file converter would with it.
    record.chosen_by = scaling.clip ? "clip" : scaling.range ? "range" : "extremes";
    if (scaling.clip) {
        record.clip_low = shown_percent(scaling.clip->low);
        record.clip_high = shown_percent(scaling.clip->high);
    }
    return record;
}

// --mask: the full image's mask, made side by side by the workers where the samples are mapped,
// each from its own rows, so that no byte of the mask is any other worker's; `without` gets
// the count of samples without a level. A pass of its own: the planning passes are not made
// for every scaling, and their blocks do not end on rows.
MaskImage make_mask(Pool& pool, SampleReader& reader, const HeaderInfo& header_info, bool db,
                    std::int64_t& without)
{
    MaskImage mask;
    mask.columns = static_cast<std::uint32_t>(header_info.columns);
    mask.rows = static_cast<std::uint32_t>(header_info.rows);
    const std::size_t row_bytes = mask.row_bytes();
    mask.bits.assign(row_bytes * mask.rows, 0);
    const int workers = reader.mapping() != nullptr ? pool.size() : 1;
    std::vector<std::int64_t> counts(static_cast<std::size_t>(workers), 0);
    const auto columns = static_cast<std::int64_t>(header_info.columns);
    const auto rows = static_cast<std::int64_t>(header_info.rows);
    const auto block = static_cast<std::int64_t>(reader.block_samples);
    const auto rows_of = [&](int w) {
        if (w >= workers) {
            return;
        }
        const std::int64_t begin = rows * w / workers * columns;
        const std::int64_t end = rows * (w + 1) / workers * columns;
        if (begin >= end) {
            return;
        }
        std::int64_t& count = counts[static_cast<std::size_t>(w)];
        for_each_block(
            reader,
            [&](const unsigned char* bytes, std::int64_t first, std::size_t n) {
                const std::int64_t hi = std::min(first + static_cast<std::int64_t>(n), end);
                for (std::int64_t at = std::max(first, begin); at < hi;) {
                    const std::int64_t y = at / columns;
                    const std::int64_t stop = std::min(hi, (y + 1) * columns);
                    count += mark_levelled(
                        header_info.kind, db,
                        bytes + static_cast<std::size_t>(at - first) * reader.sample_size,
                        static_cast<std::size_t>(stop - at),
                        mask.bits.data() + static_cast<std::size_t>(y) * row_bytes,
                        static_cast<std::uint64_t>(at - y * columns));
                    at = stop;
                }
            },
            begin / block, (end + block - 1) / block);
    };
    if (workers == 1) {
        rows_of(0);
    } else {
        pool.run(rows_of);
    }
    without = 0;
    for (const std::int64_t count : counts) {
        without += count;
    }
    return mask;
}

// The samples without a level, counted for verbose mode when no mask marks them.
std::int64_t unmapped_samples(ImageKind kind, bool db, const SampleBlocks& blocks)
{
    std::vector<std::int64_t> counts(static_cast<std::size_t>(blocks.workers), 0);
    blocks.pass([&](int worker, const unsigned char* bytes, std::size_t n) {
        counts[static_cast<std::size_t>(worker)] += count_unmapped(kind, db, bytes, n);
    });
    std::int64_t without = 0;
    for (const std::int64_t count : counts) {
        without += count;
    }
    return without;
}

// Copies the first `header_length` bytes of the input into the header copy. The copy goes
// through one bounded buffer, so a header length far beyond the file's size costs no memory;
// the file simply ends first, and the copy holds what there is.
void copy_header_bytes(InputFile& input, const HeaderInfo& header_info, const OutputPlace& place,
                       const Streams& streams, bool verbose)
{
    HeaderCopy copy = open_header_copy(place);
    const auto length = static_cast<std::int64_t>(header_info.header_length);
    const auto chunk = static_cast<std::size_t>(
        std::min<std::int64_t>(std::max<std::int64_t>(length, 1), std::int64_t{1} << 20));
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[chunk]);
    if (!buffer) {
        fail("Error: unable to allocate header memory!\n");
    }
    for (std::int64_t done = 0; done < length && copy.written;) {
        const auto wanted =
            static_cast<std::size_t>(std::min<std::int64_t>(length - done, std::int64_t(chunk)));
        const std::size_t got =
            read_at(input, done, std::span<unsigned char>(buffer.get(), wanted));
        append_header_copy(copy, std::span<const unsigned char>(buffer.get(), got));
        done += static_cast<std::int64_t>(got);
        if (got < wanted) {
            break;
        }
    }
    finish_header_copy(copy, streams, verbose);
}

// The folder part of `path` with every link resolved, or nothing (errno says why).
std::optional<std::string> real_folder(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    char* const resolved = realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::nullopt;
    }
    std::string real(resolved);
    std::free(resolved);
    return real;
}

std::string last_component(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// How the VRT at `output` names the input at `input`, both as the user named them. The input's
// own last component is kept as named (a link there is the user's name for it); the VRT's
// folder is the one the output registry writes into, past a link at the VRT's name.
RawSourceName source_for(const std::string& input, const std::string& output)
{
    const std::optional<std::string> input_folder = real_folder(input);
    if (!input_folder) {
        fail("Error: unable to find the folder of [" + input + "]: " + std::strerror(errno) +
             "!\n");
    }
    const std::optional<std::string> vrt_folder =
        real_folder(output_destination(output).value_or(output));
    if (!vrt_folder) {
        fail("Error: unable to open VRT file [" + output + "] for writing!\n");
    }
    const std::string name = last_component(input);
    const std::string source = *input_folder == "/" ? "/" + name : *input_folder + "/" + name;
    return raw_source_name(source, *vrt_folder);
}

// --vrt: the header probed and its data section checked as a conversion checks them, then the
// VRT that describes the samples where they lie. No sample is read.
void write_raw_vrt(const RunOptions& options, const BatchFile& file, const Streams& streams)
{
    const bool verbose = options.verbose;
    if (!options.output_path) {
        fail("Error: --vrt needs the VRT file's path after -o!\n", Stream::Err, 2);
    }
    InputFile input = open_run_input(options, file);
    say(streams, verbose, determining_text);
    const HeaderInfo header_info = probe_header(input, streams, verbose);
    std::string header_file_name;
    if (options.dump_header) {
        header_file_name = options.header_path.value_or(input.path + ".hdr");
    }
    refuse_self_overwrite(input, options, file, header_file_name);
    const DataSection section = data_section(input, header_info);
    if (!input.size) {
        fail_closing(input, "Error: [" + input.path +
                                "] is not a regular file, whose samples a VRT could describe!\n");
    }
    RawSourceName source;
    if (options.vrt_source) {
        source = {*options.vrt_source, options.vrt_source_relative};
    } else {
        source = source_for(input.path, *options.output_path);
    }
    if (options.dump_header) {
        copy_header(input, header_info, header_place(header_file_name, file), streams, verbose);
    }
    input.fd.reset();

    RawBand band;
    band.source = std::move(source.name);
    band.relative = source.relative;
    band.offset = section.offset;
    band.columns = header_info.columns;
    band.rows = header_info.rows;
    band.sample_size = section.sample_size;
    band.metadata = {
        {"ValcrinHeaderLength", std::to_string(header_info.header_length)},
        {"native_header_length", std::to_string(header_info.native_header_length)},
        {"NumberOfColumns", std::to_string(header_info.columns)},
        {"NumberOfRows", std::to_string(header_info.rows)},
        {"RadarMode", std::to_string(header_info.radar_mode)},
        {"kind", kind_name(header_info.kind)},
    };
    write_vrt(output_place(*options.output_path, file), band);
    say(streams, verbose, "VRT file written to [" + *options.output_path + "]...\n");
}

// --info: the fields, as lines of "name: value" or as one JSON object, on standard output.
void print_info(const RunOptions& options, const BatchFile& file, const Streams& streams)
{
    const std::vector<InfoField> fields = info_fields(options, file, streams);
    std::string text;
    if (options.json) {
        text = info_json(options.input_path.value_or(""), fields);
    } else {
        for (const InfoField& field : fields) {
            text += field.name + ": " + field.value + "\n";
        }
    }
    write_text(streams.out, text);
}

// The conversion: the header (and its copy), the planning passes, the mask, and the last pass
// in the layout asked for, which finishes the TIFF.
void convert_to_tiff(const RunOptions& options, const BatchFile& file, const Streams& streams)
{
    const bool verbose = options.verbose;
    if (options.layout.codec != Codec::None && !codec_available(options.layout.codec)) {
        fail("Error: the TIFF library has no " + std::string(codec_name(options.layout.codec)) +
             " codec!\n");
    }
    std::string header_file_name;
    if (options.dump_header) {
        if (options.header_path) {
            header_file_name = *options.header_path;
        } else if (options.input_path) {
            header_file_name = *options.input_path + ".hdr";
        }
    }
    say(streams, verbose, started_text);

    InputFile input = open_run_input(options, file);
    say(streams, verbose, determining_text);
    const HeaderInfo header_info = probe_header(input, streams, verbose);
    const SeenOutputs seen = refuse_self_overwrite(input, options, file, header_file_name);
    if (options.dump_header) {
        copy_header(input, header_info, header_place(header_file_name, file, seen.header), streams,
                    verbose);
    }

    SampleReader reader =
        open_samples(input, header_info, streams, verbose, 0, sample_access(file.threads));
    reader.cancel = file.cancel;
    const std::int64_t block_count =
        (reader.count + static_cast<std::int64_t>(reader.block_samples) - 1) /
        static_cast<std::int64_t>(reader.block_samples);
    // As many workers as the system lets the pool start, down to this thread alone. The
    // compressed layouts have a worker per core for the codecs (fewer for zstd's large
    // contexts), which the passes before the last use too where the samples are mapped, since
    // they would otherwise wait; the plain conversion's passes keep to their own count.
    const int pass_workers = pass_threads(file.threads, reader, block_count);
    const bool plain = options.layout.is_plain();
    Pool pool(plain ? pass_workers : encode_threads(options, file));
    const int workers = pool.size();

    const SampleBlocks blocks = pool_blocks(
        pool, reader, block_count, plain || reader.mapping() == nullptr ? pass_workers : workers);
    const LevelMap map = plan_levels(header_info.kind, options.enhance, blocks, reader.count,
                                     streams, verbose, options.scaling);
    std::optional<MaskImage> mask;
    if (options.layout.mask) {
        std::int64_t without = 0;
        mask = make_mask(pool, reader, header_info, options.scaling.db, without);
    } else if (verbose) {
        const std::int64_t without = unmapped_samples(header_info.kind, options.scaling.db, blocks);
        if (without > 0) {
            say(streams, verbose,
                "==> " + std::to_string(without) +
                    (without == 1 ? " sample has no level (non-finite, or <= 0 with --db): "
                                    "--mask marks it\n"
                                  : " samples have no level (non-finite, or <= 0 with --db): "
                                    "--mask marks them\n"));
        }
    }

    // The last pass: the levels, in file order, into the TIFF.
    std::optional<OutputPlace> output;
    if (options.output_path) {
        output = output_place(*options.output_path, file, seen.tiff);
    }
    TiffFormat format;
    format.sixteen_bits = options.scaling.sixteen_bits;
    format.codec = options.layout.codec;
    format.level = options.layout.level;
    format.predictor = options.layout.predictor;
    format.tiles = options.layout.tiles;
    format.mask = options.layout.mask;
    if (records_mapping(options)) {
        format.metadata =
            gdal_metadata(mapping_record(options.scaling, map, options.enhance), header_info);
    }
    TiffWriter writer = open_tiff(output, header_info, streams, verbose, format);
    if (plain) {
        // Rounds of blocks on a helper writer only where the passes run on several threads, and
        // never in a run held to one thread (conversions side by side).
        write_plain(pool, reader, header_info, map, format.layout(), writer, mask,
                    block_count > 1 && workers > 1 && file.threads != 1);
    } else {
        write_laid_out(pool, reader, header_info, map, format.layout(), writer,
                       mask ? &*mask : nullptr);
    }
    say(streams, verbose, completed_text);
}

} // namespace

void copy_header(InputFile& input, const HeaderInfo& header_info, const OutputPlace& place,
                 const Streams& streams, bool verbose)
{
    try {
        copy_header_bytes(input, header_info, place, streams, verbose);
    } catch (const Failure&) {
        input.fd.reset(); // a failed copy closes the input at once
        throw;
    }
}

std::vector<InfoField> info_fields(const RunOptions& options, const BatchFile& file,
                                   const Streams& streams)
{
    const Streams quiet{nullptr, streams.err, streams.capture_tiff_diagnostics};
    InputFile input = open_run_input(options, file);
    const HeaderInfo info = probe_header(input, quiet, false);
    SampleReader reader = open_samples(input, info, quiet, false, 0, sample_access(file.threads));
    reader.cancel = file.cancel;
    const std::int64_t block_count =
        (reader.count + static_cast<std::int64_t>(reader.block_samples) - 1) /
        static_cast<std::int64_t>(reader.block_samples);
    Pool pool(pass_threads(file.threads, reader, block_count));
    const SampleStatistics stats =
        sample_statistics(info.kind, pool_blocks(pool, reader, block_count));

    const char* kind = kind_name(info.kind);
    const auto number = [](double v) {
        char text[40];
        (void)std::snprintf(text, sizeof text, "%.9g", v);
        return std::string(text);
    };
    const bool some = stats.taking_part > 0;
    return {
        {"ValcrinHeaderLength", std::to_string(info.header_length)},
        {"native_header_length", std::to_string(info.native_header_length)},
        {"NumberOfColumns", std::to_string(info.columns)},
        {"NumberOfRows", std::to_string(info.rows)},
        {"RadarMode", std::to_string(info.radar_mode)},
        {"kind", kind},
        {"data_offset", std::to_string(reader.offset)},
        {"samples", std::to_string(reader.count)},
        {"file_size", input.size ? std::to_string(*input.size) : "unknown"},
        {"minimum", some ? number(stats.minimum) : "none"},
        {"maximum", some ? number(stats.maximum) : "none"},
        {"mean", some ? number(stats.mean) : "none"},
        {"non_finite", std::to_string(stats.non_finite)},
        {"unmapped", std::to_string(stats.unmapped)},
    };
}

std::vector<InfoField> info_fields(const RunOptions& options, const Streams& streams)
{
    return info_fields(options, BatchFile{}, streams);
}

void convert(const RunOptions& options, const BatchFile& file, const Streams& streams)
{
    if (options.info) {
        print_info(options, file, streams);
    } else if (options.vrt) {
        write_raw_vrt(options, file, streams);
    } else {
        convert_to_tiff(options, file, streams);
    }
}

void convert(const RunOptions& options, const Streams& streams)
{
    convert(options, BatchFile{}, streams);
}

} // namespace kavro
