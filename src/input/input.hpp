// Reading a KAVRO file: opening it, the probe of its ASCII header, the header dump, and the
// magnitude samples, handed over in blocks as they lie in the file (decode.hpp decodes them).
#pragma once

#include "base/decode.hpp"
#include "base/fail.hpp"
#include "base/records.hpp"
#include "base/unique_fd.hpp"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kavro {

// The open KAVRO file. `size` is known for regular files and lets the reader check the data
// section before it reads any sample.
struct InputFile {
    UniqueFd fd;
    std::string path;
    std::optional<std::int64_t> size;
    // The file's device and inode, as the open found them; none where fstat failed.
    std::optional<std::pair<dev_t, ino_t>> identity = std::nullopt;
};

// Opens `path` for reading; a missing path, an unopenable file or a directory fails with the
// input-open message.
InputFile open_input(const std::optional<std::string>& path);

// Opens `relative` below the folder `folder` without following any symbolic link, as a batch
// opens the files of its tree. Only a regular file is an input here: anything else, a link
// included, fails with the input-open message naming `path`. The open never waits (a FIFO
// put in a file's place is refused, not waited on).
InputFile open_input_below(int folder, const std::string& relative, const std::string& path);

// Reads up to buffer.size() bytes at `offset`, fewer only where the file ends (or a read
// fails). A file that cannot be read at an offset (a pipe) fails with the positioning message
// and closes the input.
std::size_t read_at(InputFile& input, std::int64_t offset, std::span<unsigned char> buffer);

// Closes the input, then fails with `text`.
[[noreturn]] void fail_closing(InputFile& input, std::string text);

// A "%d"-style parse of a header value; no digits or a value beyond 32 bits gives no value.
std::optional<std::int32_t> parse_decimal(std::string_view text);

// Finds the five keys in the first 2048 bytes (up to the first zero byte) and decides the kind.
HeaderInfo probe_header(InputFile& input, const Streams& streams, bool verbose);

enum class ByteOrder : int { LittleEndian = 0, BigEndian = 1 };

ByteOrder host_byte_order();

// A read-only mapping of a whole input file; unmapped when destroyed.
struct Mapping {
    const unsigned char* data = nullptr;
    std::size_t length = 0;
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
};

// Maps the whole file, or gives null where it cannot be mapped.
std::unique_ptr<Mapping> map_input(const InputFile& input);

// How the passes reach the samples: reads into a reused buffer, or a mapping of the file
// (cheaper for large files: no copy out of the page cache). `Automatic` maps large regular
// files.
enum class SampleAccess { Automatic, Read, Map };

// The data section of one file: `count` samples of `sample_size` bytes from `offset`, read
// block by block. The samples stay in the file's byte order; the passes over them decode each
// one as they use it.
struct SampleReader {
    InputFile* input = nullptr;
    ImageKind kind = ImageKind::TargetChip;
    std::int64_t offset = 0;
    std::int64_t count = 0;
    std::size_t sample_size = 4;
    std::size_t block_samples = 0; // samples per block
    // Where the passes find the samples: the mapped file, or one block read into a buffer.
    std::variant<std::unique_ptr<Mapping>, std::unique_ptr<unsigned char[]>> samples;
    std::unique_ptr<std::uint8_t[]> levels; // one block of grey levels, for the writer
    // The first sample of the block the read buffer holds, or -1: an image of one block is read
    // once, however many passes go over it.
    std::int64_t held = -1;
    // Set by the caller to give the conversion up: checked before each block, which then
    // throws Abandoned.
    const std::atomic<bool>* cancel = nullptr;

    const Mapping* mapping() const
    {
        const auto* mapped = std::get_if<std::unique_ptr<Mapping>>(&samples);
        return mapped != nullptr ? mapped->get() : nullptr;
    }
};

// Where the samples lie: `count` samples of `sample_size` bytes from `offset`, right after the
// ASCII header and the native header.
struct DataSection {
    std::int64_t offset = 0;
    std::int64_t count = 0;
    std::size_t sample_size = 4;
};

// The data section of the probed file, checked as every reader of the samples checks it: a
// size that is not positive or too large, or a file that holds fewer samples, fails (and
// closes the input).
DataSection data_section(InputFile& input, const HeaderInfo& header_info);

// Checks the image size and the data section against the file, reports the host byte order,
// obtains the block buffers and prints the reading lines. `block_samples` 0 takes the default.
SampleReader open_samples(InputFile& input, const HeaderInfo& header_info, const Streams& streams,
                          bool verbose, std::size_t block_samples = 0,
                          SampleAccess access = SampleAccess::Automatic);

[[noreturn]] void fail_short(InputFile& input, std::int64_t expected, std::int64_t available);

// The short-data failure for a file that shrank while it was read: the samples it holds now.
[[noreturn]] void fail_shrunk(const SampleReader& reader);

// Runs body(context) and returns true, or returns false if it touched a page of `mapping` that
// the file no longer backs (it shrank: the access raised SIGBUS, which is caught here).
bool run_guarded(const Mapping& mapping, void (*body)(void*), void* context);

// Calls `use(bytes, first, n)` for every block of the data section in order: `bytes` holds the
// n samples starting at sample index `first`, as stored in the file. A section that comes up
// short (the file shrank since it was checked) fails with the short-data message.
//
// With a block range, only blocks first_block <= b < end_block are visited; threads may visit
// different ranges of one reader at once, as long as each reads into its own `buffer` (the
// reader's own one serves the reads only when it is null).
inline void give_up_if_cancelled(const SampleReader& reader)
{
    if (reader.cancel != nullptr && reader.cancel->load(std::memory_order_relaxed)) {
        throw Abandoned{};
    }
}

template <typename Use>
void for_each_block(SampleReader& reader, Use&& use, std::int64_t first_block = 0,
                    std::int64_t end_block = -1, unsigned char* buffer = nullptr)
{
    const auto block = static_cast<std::int64_t>(reader.block_samples);
    const auto size = static_cast<std::int64_t>(reader.sample_size);
    const std::int64_t begin = std::min(first_block * block, reader.count);
    const std::int64_t end =
        end_block < 0 ? reader.count : std::min(end_block * block, reader.count);
    if (const Mapping* mapping = reader.mapping()) {
        auto pass = [&] {
            for (std::int64_t first = begin; first < end; first += block) {
                give_up_if_cancelled(reader);
                const auto n = static_cast<std::size_t>(std::min(block, end - first));
                use(mapping->data + reader.offset + first * size, first, n);
            }
        };
        using Pass = decltype(pass);
        if (!run_guarded(
                *mapping, [](void* p) { (*static_cast<Pass*>(p))(); }, &pass)) {
            fail_shrunk(reader);
        }
        return;
    }
    unsigned char* const into =
        buffer != nullptr ? buffer
                          : std::get<std::unique_ptr<unsigned char[]>>(reader.samples).get();
    for (std::int64_t first = begin; first < end; first += block) {
        give_up_if_cancelled(reader);
        const auto n = static_cast<std::size_t>(std::min(block, end - first));
        if (buffer != nullptr || reader.held != first) {
            reader.held = -1;
            const std::size_t wanted = n * reader.sample_size;
            const std::size_t got = read_at(*reader.input, reader.offset + first * size,
                                            std::span<unsigned char>(into, wanted));
            if (got != wanted) {
                fail_short(*reader.input, reader.count,
                           first + static_cast<std::int64_t>(got / reader.sample_size));
            }
            if (buffer == nullptr) {
                reader.held = first;
            }
        }
        use(static_cast<const unsigned char*>(into), first, n);
    }
}

} // namespace kavro
