// The library's calls: a file opened as a conversion opens it, its samples read into the
// caller's buffer, its levels made by the pipeline's passes, conversions and descriptions by
// path. Each call turns the converter's Failure into an Error with its cause; the message is
// the one kavro2tiff prints.
#include "base/decode.hpp"
#include "base/fail.hpp"
#include "convert/convert.hpp"
#include "input/input.hpp"
#include "kavro2tiff/kavro2tiff.hpp"
#include "output/output.hpp"
#include "pipeline/batch_file.hpp"
#include "pipeline/describe.hpp"
#include "pipeline/passes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

namespace kavro {

struct KavroFile::State {
    InputFile input;
    HeaderInfo info;
    DataSection section;
    FileHeader header;
};

namespace {

const Streams quiet{nullptr, nullptr, true};

// Why `path` could not be opened: looked at again, since the open's message names no cause.
ErrorCause open_cause(const std::string& path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? ErrorCause::NotFound
               : errno == EACCES                   ? ErrorCause::PermissionDenied
                                                   : ErrorCause::Failed;
    }
    if (S_ISDIR(status.st_mode)) {
        return ErrorCause::IsDirectory;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno == EACCES || errno == EPERM ? ErrorCause::PermissionDenied
                                                 : ErrorCause::Failed;
    }
    (void)::close(fd);
    return ErrorCause::Failed;
}

// Runs `body`, and throws what it fails with as an Error of `cause`.
template <typename Body> auto failing_as(ErrorCause cause, Body&& body)
{
    try {
        return body();
    } catch (Failure& failure) {
        // The stages' own allocation failures keep the texts they always had ("Error: Unable
        // to malloc CHIP memory!"), which name the cause.
        const ErrorCause why = failure.status == 2 ? ErrorCause::Usage
                               : failure.text.find("Unable to malloc") != std::string::npos
                                   ? ErrorCause::OutOfMemory
                                   : cause;
        throw Error(std::move(failure), why);
    } catch (const std::bad_alloc&) {
        throw Error(Failure{std::string(out_of_memory_text)}, ErrorCause::OutOfMemory);
    } catch (const Abandoned&) {
        throw Error(Failure{"Error: the call was given up!\n"}, ErrorCause::Failed);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& error) {
        // As kavro2tiff reports anything else its libraries throw.
        throw Error(Failure{"Error: " + std::string(error.what()) + "!\n"}, ErrorCause::Failed);
    }
}

[[noreturn]] void fail_usage(std::string text)
{
    throw Error(Failure{std::move(text), Stream::Err, 2}, ErrorCause::Usage);
}

// A value the one validator took, or its refusal as kavro2tiff words it.
template <typename T> T accepted(Checked<T> checked)
{
    if (!checked.value) {
        fail_usage("Error: " + checked.refusal + "!\n");
    }
    return *checked.value;
}

ImageKind image_kind(FileKind kind)
{
    return kind == FileKind::TargetChip        ? ImageKind::TargetChip
           : kind == FileKind::FullsceneTarget ? ImageKind::FullsceneTarget
                                               : ImageKind::FullsceneClutter;
}

// A path that no file name can hold: the system would see only the part before the NUL.
void refuse_nul(const std::string& path)
{
    if (path.find('\0') != std::string::npos) {
        std::string shown;
        for (const char c : path) {
            shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        }
        fail_usage("Error: the path [" + shown + "] holds a NUL byte!\n");
    }
}

// The file opened and probed, with its data section checked; failures as a conversion's.
std::unique_ptr<KavroFile::State> open_state(const std::string& path)
{
    refuse_nul(path);
    auto state = std::make_unique<KavroFile::State>();
    try {
        state->input = open_input(path);
    } catch (Failure& failure) {
        throw Error(std::move(failure), open_cause(path));
    }
    // A file that cannot be read at an offset (a FIFO, a terminal) is no damaged file.
    const ErrorCause cause = state->input.size ? ErrorCause::Damaged : ErrorCause::Failed;
    failing_as(cause, [&] {
        state->info = probe_header(state->input, quiet, false);
        state->section = data_section(state->input, state->info);
    });
    const HeaderInfo& info = state->info;
    state->header = {info.header_length, info.native_header_length, info.columns, info.rows,
                     info.radar_mode};
    return state;
}

// A descriptor of the file's own for one call, so that a call that fails (and closes what it
// reads) leaves the file open for the others.
InputFile own_input(const KavroFile::State& state)
{
    UniqueFd fd(fcntl(state.input.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) {
        throw Error(Failure{"Error: unable to read [" + state.input.path +
                            "]: " + std::strerror(errno) + "!\n"},
                    ErrorCause::Failed);
    }
    return InputFile{std::move(fd), state.input.path, state.input.size, state.input.identity};
}

// The samples the file holds now from its first one, for the short-data message.
std::int64_t samples_now(const KavroFile::State& state)
{
    struct stat status {};
    if (fstat(state.input.fd.get(), &status) != 0 || status.st_size <= state.section.offset) {
        return 0;
    }
    return std::min<std::int64_t>(
        (static_cast<std::int64_t>(status.st_size) - state.section.offset) /
            static_cast<std::int64_t>(state.section.sample_size),
        state.section.count);
}

void check_buffer(std::size_t given, std::size_t wanted, const std::string& what)
{
    if (given != wanted) {
        fail_usage("Error: the buffer for " + what + " holds " + std::to_string(given) +
                   " bytes, not " + std::to_string(wanted) + "!\n");
    }
}

// Why a conversion that got past the checks of its input failed: samples without spread (the one
// failure kavro2tiff prints on standard output), an input that is damaged now (it shrank), or an
// output whose folder cannot be written.
ErrorCause conversion_cause(const Failure& failure, const std::string& input,
                            const std::string& output)
{
    if (failure.stream == Stream::Out) {
        return ErrorCause::Damaged;
    }
    try {
        (void)open_state(input);
    } catch (const Error& error) {
        return error.cause();
    }
    const std::size_t slash = output.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : output.substr(0, slash);
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? ErrorCause::NotFound
               : errno == EACCES || errno == EPERM ? ErrorCause::PermissionDenied
                                                   : ErrorCause::Failed;
    }
    return ErrorCause::Failed;
}

} // namespace

LevelOptions level_options(bool enhance, bool db, std::optional<std::string_view> range,
                           std::optional<std::string_view> clip, int bits)
{
    // The words of kavro2tiff's switches, for the same mistakes.
    LevelOptions options;
    options.enhance = enhance;
    options.scaling.db = db;
    if (range) {
        options.scaling.range = accepted(check_range(*range));
    }
    if (clip) {
        options.scaling.clip = accepted(check_clip(*clip));
    }
    if (range && clip) {
        fail_usage("Error: --range and --clip cannot be used together!\n");
    }
    options.scaling.sixteen_bits = accepted(check_bits(std::to_string(bits)));
    if (enhance && options.scaling.sixteen_bits) {
        fail_usage("Error: -e cannot be used with --bits 16!\n");
    }
    return options;
}

Layout layout_options(std::optional<std::string_view> compress, bool tiles)
{
    Layout layout;
    if (compress) {
        const CompressChoice choice = accepted(check_compress(*compress));
        layout.codec = choice.codec;
        layout.level = choice.level;
    }
    layout.tiles = tiles;
    return layout;
}

KavroFile::KavroFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
KavroFile::KavroFile(KavroFile&&) noexcept = default;
KavroFile& KavroFile::operator=(KavroFile&&) noexcept = default;
KavroFile::~KavroFile() = default;

KavroFile KavroFile::open(const std::string& path)
{
    return failing_as(ErrorCause::Failed, [&] { return KavroFile(open_state(path)); });
}

const std::string& KavroFile::path() const
{
    return state_->input.path;
}
const FileHeader& KavroFile::header() const
{
    return state_->header;
}
FileKind KavroFile::kind() const
{
    return static_cast<FileKind>(state_->info.kind);
}
SampleType KavroFile::sample_type() const
{
    return state_->info.kind == ImageKind::TargetChip ? SampleType::Float32 : SampleType::UInt16;
}
std::int64_t KavroFile::rows() const
{
    return state_->info.rows;
}
std::int64_t KavroFile::columns() const
{
    return state_->info.columns;
}
std::size_t KavroFile::sample_size() const
{
    return state_->section.sample_size;
}
std::int64_t KavroFile::data_offset() const
{
    return state_->section.offset;
}

void KavroFile::read_rows(std::int64_t first, std::int64_t count, void* out,
                          std::size_t out_bytes) const
{
    const State& state = *state_;
    const std::int64_t rows = state.info.rows;
    if (first < 0 || count < 0 || first > rows || count > rows - first) {
        fail_usage("Error: " + std::to_string(count) + " rows from row " + std::to_string(first) +
                   " lie outside the " + std::to_string(rows) + " rows of [" + state.input.path +
                   "]!\n");
    }
    const std::size_t size = state.section.sample_size;
    const auto samples = static_cast<std::size_t>(count * state.info.columns);
    check_buffer(out_bytes, samples * size, "the samples of [" + state.input.path + "]");
    if (samples == 0) {
        return;
    }
    auto* bytes = static_cast<unsigned char*>(out);
    const std::int64_t start =
        state.section.offset + first * state.info.columns * static_cast<std::int64_t>(size);
    failing_as(ErrorCause::Damaged, [&] {
        // The file's own descriptor, lent for the read (an open file is one that reads at an
        // offset, so the read closes nothing); a short read fails on a descriptor of its own.
        InputFile lent{UniqueFd(state.input.fd.get()), state.input.path, state.input.size,
                       state.input.identity};
        struct Return {
            InputFile& input;
            ~Return() { (void)input.fd.release(); }
        } give_back{lent};
        const std::size_t got = read_at(lent, start, std::span<unsigned char>(bytes, out_bytes));
        if (got != out_bytes) {
            InputFile input = own_input(state);
            fail_short(input, state.section.count, samples_now(state));
        }
    });
    // In place, each sample read whole before its decoded value is stored over it.
    if (size == 4) {
        for (std::size_t i = 0; i < out_bytes; i += 4) {
            const std::uint32_t word = decode_be_uint32(bytes + i);
            std::memcpy(bytes + i, &word, 4);
        }
    } else {
        for (std::size_t i = 0; i < out_bytes; i += 2) {
            const std::uint16_t word = decode_be_uint16(bytes + i);
            std::memcpy(bytes + i, &word, 2);
        }
    }
}

void KavroFile::make_levels(const LevelOptions& options, void* out, std::size_t out_bytes) const
{
    const State& state = *state_;
    const std::size_t level_bytes = options.scaling.sixteen_bits ? 2 : 1;
    check_buffer(out_bytes, static_cast<std::size_t>(state.section.count) * level_bytes,
                 "the levels of [" + state.input.path + "]");
    failing_as(ErrorCause::Damaged, [&] {
        InputFile input = own_input(state);
        make_file_levels(input, state.info, options.enhance, options.scaling, options.threads,
                         nullptr,
                         std::span<std::uint8_t>(static_cast<std::uint8_t*>(out), out_bytes));
    });
}

void make_sample_levels(FileKind kind, const void* samples, std::size_t count,
                        const LevelOptions& options, void* out, std::size_t out_bytes)
{
    const std::size_t level_bytes = options.scaling.sixteen_bits ? 2 : 1;
    if (count == 0 || count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        fail_usage("Error: " + std::to_string(count) +
                   " samples: there must be at least 1 and at most 2147483647!\n");
    }
    check_buffer(out_bytes, count * level_bytes, "the levels of the samples");
    const ImageKind image = image_kind(kind);
    const std::size_t size = image == ImageKind::TargetChip ? 4 : 2;
    failing_as(ErrorCause::Damaged, [&] {
        // The passes read samples as a file stores them, most significant byte first.
        std::unique_ptr<unsigned char[]> stored(new unsigned char[count * size]);
        const auto* from = static_cast<const unsigned char*>(samples);
        const bool swap = host_byte_order() == ByteOrder::LittleEndian;
        for (std::size_t i = 0; i < count * size; i += size) {
            for (std::size_t b = 0; b < size; ++b) {
                stored[i + b] = from[i + (swap ? size - 1 - b : b)];
            }
        }
        constexpr std::size_t block = std::size_t{1} << 18;
        SampleBlocks blocks;
        blocks.pass = [&](const BlockVisitor& visit) {
            for (std::size_t first = 0; first < count; first += block) {
                visit(0, stored.get() + first * size, std::min(block, count - first));
            }
        };
        const LevelMap map =
            plan_levels(image, options.enhance, blocks, static_cast<std::int64_t>(count), quiet,
                        false, options.scaling);
        auto* levels = static_cast<std::uint8_t*>(out);
        for (std::size_t first = 0; first < count; first += block) {
            make_levels_into(image, map, stored.get() + first * size,
                             std::min(block, count - first), levels + first * level_bytes);
        }
    });
}

void convert_file(const std::string& input, const std::string& output,
                  const ConvertOptions& options)
{
    // The input first, as the library opens it, for the cause of a failure there; then the
    // conversion proper, which opens it again.
    refuse_nul(output);
    if (options.header_path) {
        refuse_nul(*options.header_path);
    }
    (void)open_state(input);
    RunOptions run;
    run.input_path = input;
    run.output_path = output;
    run.enhance = options.enhance;
    run.scaling = options.scaling;
    run.layout = options.layout;
    run.dump_header = options.header_copy;
    run.header_path = options.header_path;
    if (run.layout.codec != Codec::None && !codec_available(run.layout.codec)) {
        fail_usage("Error: --compress " + std::string(codec_name(run.layout.codec)) +
                   ": the TIFF library has no such codec!\n");
    }
    try {
        BatchFile placing;
        placing.threads = options.threads;
        failing_as(ErrorCause::Failed, [&] { convert(run, placing, quiet); });
    } catch (Error& error) {
        if (error.cause() != ErrorCause::Failed) {
            throw;
        }
        throw Error(error.failure(), conversion_cause(error.failure(), input, output));
    }
}

std::vector<InfoField> describe_path(const std::string& path)
{
    (void)open_state(path);
    RunOptions run;
    run.input_path = path;
    return failing_as(ErrorCause::Damaged, [&] { return info_fields(run, quiet); });
}

std::string describe_json(const std::string& path)
{
    std::string line = info_json(path, describe_path(path));
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

} // namespace kavro
