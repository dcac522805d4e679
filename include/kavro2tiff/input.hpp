// Reading a KAVRO file: the probe of its ASCII header, the header dump and the magnitude
// samples, brought into host byte order.
#pragma once

#include "kavro2tiff/records.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>

namespace kavro {

// Opens `path` as a byte stream; a missing path, an unopenable file or a directory fails with
// the input-open message.
Input open_input(const std::optional<std::string>& path);

// A "%d"-style parse of a header value; no digits or a value beyond 32 bits gives no value.
std::optional<std::int32_t> parse_decimal(std::string_view text);

// Finds the five keys in the first 2048 bytes (up to the first zero byte) and decides the kind.
// Leaves the read position at the start of the file.
HeaderInfo probe_header(Input& input, bool verbose);

// Copies the first `header_length` bytes of the input into a text file.
void write_header_dump(Input& input, const HeaderInfo& header_info,
                       const std::string& header_file_name, bool verbose);

enum class ByteOrder : int { LittleEndian = 0, BigEndian = 1 };

ByteOrder host_byte_order();

inline std::uint16_t decode_be_uint16(const unsigned char* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

inline float decode_be_float32(const unsigned char* bytes)
{
    const std::uint32_t bits = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                               std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
    return std::bit_cast<float>(bits);
}

// The magnitude samples in host values: floats for a target chip, 16-bit integers for the
// fullscene kinds (exactly one of the two buffers is set).
struct Samples {
    std::unique_ptr<float[]> chip;
    std::unique_ptr<std::uint16_t[]> scene;
    std::size_t count = 0;

    std::span<const float> chip_view() const { return {chip.get(), chip ? count : 0}; }
    std::span<const std::uint16_t> scene_view() const { return {scene.get(), scene ? count : 0}; }
};

struct Magnitudes {
    Samples samples;
    GreyImage grey;
};

// Converts samples that were read as file bytes into host values, in place.
void samples_to_host(std::span<float> chip, ByteOrder order);
void samples_to_host(std::span<std::uint16_t> scene, ByteOrder order);

// Reads the samples behind the two headers and obtains the grey image they become.
Magnitudes read_magnitudes(Input& input, const HeaderInfo& header_info, bool verbose);

} // namespace kavro
