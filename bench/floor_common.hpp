// What the floor programs share: the few header values they need, found the way a minimal
// reader would find them, and the smallest uncompressed 8-bit TIFF head of one strip. No
// library and no allocation, so the programs stay what they stand for: I/O and nothing else.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace floor_program {

[[noreturn]] inline void die(const char* text)
{
    (void)!write(2, text, std::strlen(text));
    std::_Exit(1);
}

// The number after KEY in the first SIZE bytes of TEXT. The probe ends a byte before the end of
// the text, so that strtol always stops at a non-digit inside it.
inline long header_value(const char* text, std::size_t size, const char* key)
{
    const std::size_t key_size = std::strlen(key);
    for (std::size_t i = 0; i + key_size < size; ++i) {
        if (std::memcmp(text + i, key, key_size) == 0) {
            long value = 0;
            for (std::size_t k = i + key_size; k < size && text[k] >= '0' && text[k] <= '9'; ++k) {
                if (value > 100000000) {
                    die("floor: header value too large\n");
                }
                value = value * 10 + (text[k] - '0');
            }
            return value;
        }
    }
    die("floor: key missing\n");
}

// Where the samples start and how many pixels the image has, from the ASCII header at the start
// of a file of FILE_SIZE bytes. PROBE holds its first bytes.
struct Image {
    std::size_t offset;
    std::uint32_t columns;
    std::uint32_t rows;
    std::size_t pixels;
};

inline Image image_of(const char* probe, std::size_t probe_size, std::size_t file_size)
{
    const long header = header_value(probe, probe_size, "ValcrinHeaderLength= ");
    const long native = header_value(probe, probe_size, "native_header_length= ");
    const long columns = header_value(probe, probe_size, "NumberOfColumns= ");
    const long rows = header_value(probe, probe_size, "NumberOfRows= ");
    if (columns <= 0 || rows <= 0) {
        die("floor: bad size\n");
    }
    const Image image{static_cast<std::size_t>(header + native),
                      static_cast<std::uint32_t>(columns), static_cast<std::uint32_t>(rows),
                      static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows)};
    if (image.pixels > UINT32_MAX || image.offset > file_size ||
        image.pixels > file_size - image.offset) {
        die("floor: bad size\n");
    }
    return image;
}

inline void put16(unsigned char* p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void put32(unsigned char* p, std::uint32_t v)
{
    put16(p, static_cast<std::uint16_t>(v));
    put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

// Little-endian TIFF: the 8-byte header, a directory of nine entries, then the one strip.
constexpr std::uint16_t tiff_entries = 9;
constexpr std::uint32_t tiff_head_size = 8 + 2 + tiff_entries * 12 + 4;

inline void tiff_head(unsigned char (&head)[tiff_head_size], const Image& image)
{
    std::memset(head, 0, sizeof head);
    head[0] = 'I';
    head[1] = 'I';
    head[2] = 42;
    put32(head + 4, 8);
    put16(head + 8, tiff_entries);
    const std::uint32_t fields[tiff_entries][3] = {
        {256, 4, image.columns},                            // ImageWidth, LONG
        {257, 4, image.rows},                               // ImageLength
        {258, 3, 8},                                        // BitsPerSample, SHORT
        {259, 3, 1},                                        // Compression: none
        {262, 3, 1},                                        // Photometric: min is black
        {273, 4, tiff_head_size},                           // StripOffsets
        {277, 3, 1},                                        // SamplesPerPixel
        {278, 4, image.rows},                               // RowsPerStrip
        {279, 4, static_cast<std::uint32_t>(image.pixels)}, // StripByteCounts
    };
    for (std::uint16_t k = 0; k < tiff_entries; ++k) {
        unsigned char* entry = head + 10 + 12 * k;
        put16(entry, static_cast<std::uint16_t>(fields[k][0]));
        put16(entry + 2, static_cast<std::uint16_t>(fields[k][1]));
        put32(entry + 4, 1);
        if (fields[k][1] == 3) {
            put16(entry + 8, static_cast<std::uint16_t>(fields[k][2]));
        } else {
            put32(entry + 8, fields[k][2]);
        }
    }
}

// The input and output names from the converter's switches (-i INPUT -o OUTPUT); any other word
// is ignored, so that the launchers that run the converter run a floor program unchanged.
struct Names {
    const char* input = nullptr;
    const char* output = nullptr;
};

inline Names names_of(int argc, char** argv, const char* usage)
{
    Names names;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-i") == 0) {
            names.input = argv[++i];
        } else if (std::strcmp(argv[i], "-o") == 0) {
            names.output = argv[++i];
        }
    }
    if (names.input == nullptr || names.output == nullptr) {
        die(usage);
    }
    return names;
}

} // namespace floor_program
