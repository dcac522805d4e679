// The mapped floor of a conversion: what a converter that reads its input where it lies and
// writes through a small buffer must at least spend. Maps the input read-only, reads every byte
// of it once (a sum, which also fills the output, so that nothing is optimised away), pre-sizes
// the output with fallocate and writes a minimal uncompressed 8-bit TIFF of the image's size
// with write(2): the TIFF head, then width x height bytes from one 256 KiB buffer written again
// and again. No scaling, no library, linked statically. Takes the converter's switches, so the
// same launchers run it.
//   kavro_mapped_floor -i INPUT -o OUTPUT [-e] [-h] [-v]
#include "floor_common.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

using namespace floor_program;

namespace {

// The sum of the input as 64-bit words, the tail byte by byte: every byte is loaded once.
std::uint64_t sum_of(const unsigned char* data, std::size_t size)
{
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + i, 8);
        sum += word;
    }
    for (; i < size; ++i) {
        sum += data[i];
    }
    return sum;
}

void write_all(int out, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(out, data, size);
        if (written <= 0) {
            die("kavro_mapped_floor: cannot write the output\n");
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

unsigned char buffer[256 * 1024];

} // namespace

int main(int argc, char** argv)
{
    const Names names = names_of(argc, argv, "usage: kavro_mapped_floor -i INPUT -o OUTPUT\n");

    const int in = open(names.input, O_RDONLY);
    struct stat status {};
    if (in < 0 || fstat(in, &status) != 0 || status.st_size <= 0) {
        die("kavro_mapped_floor: cannot open the input\n");
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in, 0);
    if (mapping == MAP_FAILED) {
        die("kavro_mapped_floor: cannot map the input\n");
    }
    (void)close(in);
    const auto* data = static_cast<const unsigned char*>(mapping);

    const Image image =
        image_of(reinterpret_cast<const char*>(data), size < 2048 ? size : 2048, size);
    const std::size_t used = image.pixels < sizeof buffer ? image.pixels : sizeof buffer;
    std::memset(buffer, static_cast<int>(sum_of(data, size) & 0xff), used);
    (void)munmap(mapping, size);

    unsigned char head[tiff_head_size];
    tiff_head(head, image);
    const int out = open(names.output, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) {
        die("kavro_mapped_floor: cannot create the output\n");
    }
    const auto total = static_cast<off_t>(sizeof head + image.pixels);
    if (fallocate(out, 0, 0, total) != 0 && errno != EOPNOTSUPP) {
        die("kavro_mapped_floor: cannot allocate the output\n");
    }
    write_all(out, head, sizeof head);
    for (std::size_t left = image.pixels; left > 0;) {
        const std::size_t chunk = left < sizeof buffer ? left : sizeof buffer;
        write_all(out, buffer, chunk);
        left -= chunk;
    }
    if (close(out) != 0) {
        die("kavro_mapped_floor: cannot write the output\n");
    }
    return 0;
}
