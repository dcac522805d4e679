// The magnitude samples: 4-byte IEEE-754 floats for a target chip, 2-byte unsigned integers for
// a fullscene image, both most significant byte first. They are not brought into memory as a
// whole: the passes go over the data section block by block, read into one reused buffer or, for
// a large file, mapped, and decode each sample as they use it (decode.hpp).
#include "base/fail.hpp"
#include "input/input.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace kavro {
namespace {

constexpr std::string_view little_endian_text =
    "==> Little-Endian CPU detected: Will byteswap before scaling data!\n";
constexpr std::string_view big_endian_text = "==> Big-Endian CPU detected: No byteswap needed!\n";
constexpr std::string_view chip_memory_text = "Error: Unable to malloc CHIP memory!\n";
constexpr std::string_view scene_memory_text = "Error: Unable to malloc fullscene memory!\n";
constexpr std::string_view grey_memory_text = "Error: Unable to malloc output 8-bit memory!\n";
constexpr std::string_view reading_chip_text = "Reading KAVRO Chip magnitude data...\n";
constexpr std::string_view reading_scene_text = "Reading KAVRO fullscene magnitude data...\n";
constexpr std::string_view byteswap_text = "Performing auto-byteswap...\n";

constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// Samples per block: 1 MiB of floats. Small enough to stay in the cache between the read and
// the loop over it, large enough that the reads cost little.
constexpr std::size_t default_block_samples = std::size_t{1} << 18;

// From this size on the data section is mapped rather than read: every pass then reads the
// page cache in place instead of copying it out. Small files are cheaper to read.
constexpr std::int64_t map_threshold = std::int64_t{4} << 20;

} // namespace

ByteOrder host_byte_order()
{
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first != 0 ? ByteOrder::LittleEndian : ByteOrder::BigEndian;
}

DataSection data_section(InputFile& input, const HeaderInfo& header_info)
{
    const bool chip = header_info.kind == ImageKind::TargetChip;
    const std::int64_t sample_size = chip ? 4 : 2;
    const std::int64_t count = std::int64_t{header_info.columns} * header_info.rows;

    // Every size is checked before anything is read; the product of two 32-bit values cannot
    // overflow 64 bits. The sample count must fit in 32 bits; the data section need not (a
    // 32768 x 32768 scene holds 2 GiB of samples). The message is the one such images always had.
    if (header_info.columns <= 0 || header_info.rows <= 0 || count > int32_max) {
        fail_closing(input,
                     "Error: unsupported KAVRO image size [" + std::to_string(header_info.columns) +
                         " x " + std::to_string(header_info.rows) +
                         "]: both must be positive and the data at most 2147483647 bytes!\n");
    }
    const std::int64_t offset =
        std::int64_t{header_info.header_length} + header_info.native_header_length;
    if (input.size) {
        const std::int64_t available =
            *input.size > offset ? (*input.size - offset) / sample_size : 0;
        if (available < count) {
            fail_short(input, count, available);
        }
    }
    return DataSection{offset, count, static_cast<std::size_t>(sample_size)};
}

SampleReader open_samples(InputFile& input, const HeaderInfo& header_info, const Streams& streams,
                          bool verbose, std::size_t block_samples, SampleAccess access)
{
    const bool chip = header_info.kind == ImageKind::TargetChip;
    const DataSection section = data_section(input, header_info);
    const std::int64_t sample_size = static_cast<std::int64_t>(section.sample_size);
    const std::int64_t count = section.count;
    const std::int64_t offset = section.offset;

    const ByteOrder order = host_byte_order();
    say(streams, verbose, order == ByteOrder::LittleEndian ? little_endian_text : big_endian_text);

    SampleReader reader;
    reader.input = &input;
    reader.kind = header_info.kind;
    reader.offset = offset;
    reader.count = count;
    reader.sample_size = static_cast<std::size_t>(sample_size);
    reader.block_samples =
        std::min<std::size_t>(block_samples == 0 ? default_block_samples : block_samples,
                              static_cast<std::size_t>(count));
    const std::int64_t data_bytes = count * sample_size;
    std::unique_ptr<Mapping> mapping;
    if (input.size && (access == SampleAccess::Map ||
                       (access == SampleAccess::Automatic && data_bytes >= map_threshold))) {
        mapping = map_input(input);
    }
    if (mapping) {
        reader.samples = std::move(mapping);
    } else {
        std::unique_ptr<unsigned char[]> buffer(
            new (std::nothrow) unsigned char[reader.block_samples * reader.sample_size]);
        if (!buffer) {
            fail_closing(input, std::string(chip ? chip_memory_text : scene_memory_text));
        }
        reader.samples = std::move(buffer);
    }
    reader.levels.reset(new (std::nothrow) std::uint8_t[reader.block_samples]);
    if (!reader.levels) {
        reader.samples = {};
        fail_closing(input, std::string(grey_memory_text));
    }

    say(streams, verbose, chip ? reading_chip_text : reading_scene_text);
    if (order == ByteOrder::LittleEndian) {
        say(streams, verbose, byteswap_text);
    }
    return reader;
}

} // namespace kavro
