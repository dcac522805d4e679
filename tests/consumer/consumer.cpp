// Writes a 4 x 1 chip, opens it through the library, and prints what a user of the library
// would look at: the header, the samples, the default and the 16-bit levels, and the message of
// a missing file.
#include <kavro2tiff/kavro2tiff.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Builds a small chip file in the folder given as its argument and takes it through the library's
// calls: open, read_rows, make_levels with default and with 16-bit options, and an open that
// fails. The exit status is 2 for a wrong argument count, 1 when the chip cannot be written and 0
// at the end.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer FOLDER\n");
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/chip.kavro";
    std::string header = "ValcrinHeaderLength= 512\nnative_header_length= 0\n"
                         "NumberOfColumns= 4\nNumberOfRows= 1\nRadarMode= 2\n";
    // Pads the text to the 512 bytes that ValcrinHeaderLength announces, because the samples are
    // written right behind it.
    header.resize(512, ' ');
    const unsigned char samples[16] = {0,    0, 0, 0, 0x3f, 0x80, 0, 0,
                                       0x40, 0, 0, 0, 0x40, 0x40, 0, 0};
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // fclose ends the chain and counts as a write: buffered bytes may reach the file only then,
    // and open needs it complete.
    if (file == nullptr || std::fwrite(header.data(), 1, header.size(), file) != header.size() ||
        std::fwrite(samples, 1, sizeof samples, file) != sizeof samples || std::fclose(file) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }

    const kavro::KavroFile chip = kavro::KavroFile::open(path);
    std::printf("%d x %d at %lld, chip %d\n", chip.header().columns, chip.header().rows,
                static_cast<long long>(chip.data_offset()),
                chip.kind() == kavro::FileKind::TargetChip ? 1 : 0);
    std::vector<float> values(4);
    chip.read_rows(0, 1, values.data(), values.size() * sizeof(float));
    std::printf("samples %g %g %g %g\n", values[0], values[1], values[2], values[3]);
    std::vector<std::uint8_t> levels(4);
    chip.make_levels({}, levels.data(), levels.size());
    std::printf("levels %d %d %d %d\n", levels[0], levels[1], levels[2], levels[3]);
    std::vector<std::uint16_t> wide(4);
    // The buffer size is given in bytes, so four 16-bit levels take 8.
    chip.make_levels(kavro::level_options(false, false, std::nullopt, std::nullopt, 16),
                     wide.data(), wide.size() * 2);
    std::printf("wide %d %d %d %d\n", wide[0], wide[1], wide[2], wide[3]);
    try {
        (void)kavro::KavroFile::open(path + ".missing");
    } catch (const kavro::Error& error) {
        std::printf("status %d, not found %d: %s", error.status(),
                    error.cause() == kavro::ErrorCause::NotFound ? 1 : 0,
                    std::strchr(error.what(), 'E'));
    }
    return 0;
}
