// Reading the magnitude samples. They are stored most significant byte first: 4-byte IEEE-754
// floats for a target chip, 2-byte unsigned integers for a fullscene image. The whole data
// section is read in a few large requests, each brought into host byte order in place while it
// is still in the cache.
#include "input_detail.hpp"
#include "kavro2tiff/fail.hpp"
#include "kavro2tiff/input.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

[[noreturn]] void fail_short(Input& input, std::int64_t expected, std::int64_t available)
{
    fail_closing(input, "Error: KAVRO data in [" + input.path + "] is too short: " +
                            std::to_string(expected) + " samples expected, " +
                            std::to_string(available) + " available!\n");
}

// Bytes read and converted per request: a few large reads, each small enough to stay in the
// cache for the byte-order pass that follows it.
constexpr std::size_t read_chunk = std::size_t{8} << 20;

// A fresh buffer faults in one page at a time, 4 KiB each, which costs more than copying the
// data into it. Transparent huge pages, where the kernel offers them, fault in 2 MiB at once.
// Only the 2 MiB-aligned interior of the buffer can get them; the advice may be refused.
void advise_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t size)
{
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (start + size) & ~(huge - 1);
    if (end > begin) {
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#endif
}

// Uninitialised: every element is overwritten before it is read.
template <typename T>
std::unique_ptr<T[]> obtain(std::size_t count)
{
    std::unique_ptr<T[]> buffer(new (std::nothrow) T[count]);
    if (buffer) {
        advise_huge_pages(buffer.get(), count * sizeof(T));
    }
    return buffer;
}

// Reads `count` samples into `buffer` and brings them into host byte order. Returns the number of
// whole samples read, short of `count` only when the file ends early.
template <typename T>
std::size_t read_samples(std::FILE* stream, T* buffer, std::size_t count, ByteOrder order)
{
    const std::size_t per_chunk = read_chunk / sizeof(T);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t wanted = std::min(per_chunk, count - done);
        const std::size_t got = std::fread(buffer + done, sizeof(T), wanted, stream);
        samples_to_host(std::span<T>(buffer + done, got), order);
        done += got;
        if (got != wanted) {
            break;
        }
    }
    return done;
}

} // namespace

ByteOrder host_byte_order()
{
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first != 0 ? ByteOrder::LittleEndian : ByteOrder::BigEndian;
}

void samples_to_host(std::span<float> chip, ByteOrder order)
{
    if (order == ByteOrder::BigEndian) {
        return; // the file's bytes already are the host's representation
    }
    for (float& sample : chip) {
        unsigned char bytes[4];
        std::memcpy(bytes, &sample, 4);
        sample = decode_be_float32(bytes);
    }
}

void samples_to_host(std::span<std::uint16_t> scene, ByteOrder order)
{
    if (order == ByteOrder::BigEndian) {
        return;
    }
    for (std::uint16_t& sample : scene) {
        unsigned char bytes[2];
        std::memcpy(bytes, &sample, 2);
        sample = decode_be_uint16(bytes);
    }
}

Magnitudes read_magnitudes(Input& input, const HeaderInfo& header_info, bool verbose)
{
    const bool chip = header_info.kind == ImageKind::TargetChip;
    const std::int64_t sample_size = chip ? 4 : 2;
    const std::int64_t count = std::int64_t{header_info.columns} * header_info.rows;

    // Every size is checked before any buffer is obtained; the product of two positive 32-bit
    // values cannot overflow 64 bits.
    if (header_info.columns <= 0 || header_info.rows <= 0 || count > int32_max ||
        count * sample_size > int32_max) {
        fail_closing(input, "Error: unsupported KAVRO image size [" +
                                std::to_string(header_info.columns) + " x " +
                                std::to_string(header_info.rows) +
                                "]: both must be positive and the data at most 2147483647 bytes!\n");
    }
    const std::int64_t offset =
        std::int64_t{header_info.header_length} + header_info.native_header_length;
    if (input.size) {
        const std::int64_t available = *input.size > offset ? (*input.size - offset) / sample_size : 0;
        if (available < count) {
            fail_short(input, count, available);
        }
    }

    seek_input(input, offset);
    const ByteOrder order = host_byte_order();
    say(verbose, order == ByteOrder::LittleEndian ? little_endian_text : big_endian_text);

    const auto n = static_cast<std::size_t>(count);
    Magnitudes result;
    result.samples.count = n;
    if (chip) {
        result.samples.chip = obtain<float>(n);
    } else {
        result.samples.scene = obtain<std::uint16_t>(n);
    }
    if (!result.samples.chip && !result.samples.scene) {
        fail_closing(input, std::string(chip ? chip_memory_text : scene_memory_text));
    }
    // Every pixel is written by the scaling stage, so the image needs no zero fill.
    result.grey = GreyImage{header_info.columns, header_info.rows, obtain<std::uint8_t>(n)};
    if (!result.grey.pixels) {
        result.samples = Samples{};
        fail_closing(input, std::string(grey_memory_text));
    }

    say(verbose, chip ? reading_chip_text : reading_scene_text);
    if (order == ByteOrder::LittleEndian) {
        say(verbose, byteswap_text);
    }
    const std::size_t got =
        chip ? read_samples(input.stream.get(), result.samples.chip.get(), n, order)
             : read_samples(input.stream.get(), result.samples.scene.get(), n, order);
    if (got != n) {
        fail_short(input, count, static_cast<std::int64_t>(got));
    }
    return result;
}

} // namespace kavro
