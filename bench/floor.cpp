// The read floor of a conversion: what any converter of a KAVRO file must at least spend when it
// reads the file into memory. Reads the whole input with one read(2) into a fresh buffer, finds
// the image size in the ASCII header and writes a minimal uncompressed 8-bit TIFF of that size
// with write(2): the TIFF head, then width x height bytes taken from the sample section as they
// stand. No scaling, no library, linked statically. Takes the converter's switches, so the same
// launchers run it. With -H the input buffer is 2 MiB-aligned and advised to use transparent
// huge pages: the floor of a program that reads into huge pages.
//   kavro_floor -i INPUT -o OUTPUT [-H] [-e] [-h] [-v]
#include "floor_common.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

using namespace floor_program;

int main(int argc, char** argv)
{
    const Names names = names_of(argc, argv, "usage: kavro_floor -i INPUT -o OUTPUT [-H]\n");
    bool huge_pages = false;
    for (int i = 1; i < argc; ++i) {
        huge_pages = huge_pages || std::strcmp(argv[i], "-H") == 0;
    }

    const int in = open(names.input, O_RDONLY);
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

    const Image image = image_of(data, size < 2048 ? size : 2048, size);
    unsigned char head[tiff_head_size];
    tiff_head(head, image);
    const int out = open(names.output, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0 || write(out, head, sizeof head) != static_cast<ssize_t>(sizeof head) ||
        write(out, data + image.offset, image.pixels) != static_cast<ssize_t>(image.pixels) ||
        close(out) != 0) {
        die("kavro_floor: cannot write the output\n");
    }
    std::free(data);
    return 0;
}
