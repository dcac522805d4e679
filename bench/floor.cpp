// The floor of a conversion: what any converter of a KAVRO file must at least spend. Reads the
// whole input with one read(2) into a fresh buffer, finds the image size in the ASCII header and
// writes a minimal uncompressed 8-bit TIFF of that size with write(2): a 130-byte header and
// directory, then width x height bytes taken from the sample section as they stand. No scaling,
// no library, linked statically. Takes the converter's switches, so the same launchers run it.
// With -H the input buffer is 2 MiB-aligned and advised to use transparent huge pages, the way
// kavro2tiff obtains its buffers: the floor of a program that knows that trick.
//   kavro_floor -i INPUT -o OUTPUT [-H] [-e] [-h] [-v]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void die(const char* text)
{
    (void)!write(2, text, std::strlen(text));
    std::_Exit(1);
}

long header_value(const char* text, std::size_t size, const char* key)
{
    const std::size_t key_size = std::strlen(key);
    for (std::size_t i = 0; i + key_size <= size; ++i) {
        if (std::memcmp(text + i, key, key_size) == 0) {
            return std::strtol(text + i + key_size, nullptr, 10);
        }
    }
    die("kavro_floor: key missing\n");
}

void put16(unsigned char* p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char* p, std::uint32_t v)
{
    put16(p, static_cast<std::uint16_t>(v));
    put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

} // namespace

int main(int argc, char** argv)
{
    const char* input = nullptr;
    const char* output = nullptr;
    bool huge_pages = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-H") == 0) {
            huge_pages = true;
        } else if (i + 1 == argc) {
            break;
        } else if (std::strcmp(argv[i], "-i") == 0) {
            input = argv[++i];
        } else if (std::strcmp(argv[i], "-o") == 0) {
            output = argv[++i];
        }
    }
    if (input == nullptr || output == nullptr) {
        die("usage: kavro_floor -i INPUT -o OUTPUT\n");
    }

    const int in = open(input, O_RDONLY);
    struct stat status {};
    if (in < 0 || fstat(in, &status) != 0) {
        die("kavro_floor: cannot open the input\n");
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    constexpr std::size_t huge = std::size_t{2} << 20;
    char* data = nullptr;
    if (huge_pages) {
        void* aligned = nullptr;
        const std::size_t rounded = (size + huge) / huge * huge;
        if (posix_memalign(&aligned, huge, rounded) == 0) {
            (void)madvise(aligned, rounded, MADV_HUGEPAGE);
            data = static_cast<char*>(aligned);
        }
    } else {
        data = static_cast<char*>(std::malloc(size + 1));
    }
    if (data == nullptr || read(in, data, size) != static_cast<ssize_t>(size)) {
        die("kavro_floor: cannot read the input\n");
    }
    (void)close(in);

    const std::size_t probe = size < 2048 ? size : 2048;
    const long header = header_value(data, probe, "ValcrinHeaderLength= ");
    const long native = header_value(data, probe, "native_header_length= ");
    const long columns = header_value(data, probe, "NumberOfColumns= ");
    const long rows = header_value(data, probe, "NumberOfRows= ");
    const std::size_t pixels = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
    if (columns <= 0 || rows <= 0 || header < 0 || native < 0 ||
        static_cast<std::size_t>(header + native) + pixels > size) {
        die("kavro_floor: bad size\n");
    }

    // Little-endian TIFF: 8-byte header, a directory of nine entries, then the strip.
    constexpr std::uint16_t entries = 9;
    constexpr std::uint32_t strip_offset = 8 + 2 + entries * 12 + 4;
    unsigned char head[strip_offset] = {'I', 'I', 42, 0};
    put32(head + 4, 8);
    put16(head + 8, entries);
    const std::uint32_t fields[entries][3] = {
        {256, 4, static_cast<std::uint32_t>(columns)}, // ImageWidth, LONG
        {257, 4, static_cast<std::uint32_t>(rows)},    // ImageLength
        {258, 3, 8},                                   // BitsPerSample, SHORT
        {259, 3, 1},                                   // Compression: none
        {262, 3, 1},                                   // Photometric: min is black
        {273, 4, strip_offset},                        // StripOffsets
        {277, 3, 1},                                   // SamplesPerPixel
        {278, 4, static_cast<std::uint32_t>(rows)},    // RowsPerStrip
        {279, 4, static_cast<std::uint32_t>(pixels)},  // StripByteCounts
    };
    for (std::uint16_t k = 0; k < entries; ++k) {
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

    const int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0 || write(out, head, sizeof head) != static_cast<ssize_t>(sizeof head) ||
        write(out, data + header + native, pixels) != static_cast<ssize_t>(pixels) ||
        close(out) != 0) {
        die("kavro_floor: cannot write the output\n");
    }
    std::free(data);
    return 0;
}
