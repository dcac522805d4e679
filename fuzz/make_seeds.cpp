// Writes the fuzzer's seed corpus: small KAVRO files of every kind that convert, and one file
// for each way a conversion can stop, built by the test suite's fixture writer.
//   make_fuzz_seeds FOLDER
#include "kavro_fixture.hpp"

#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using kavro::test::chip_file;
using kavro::test::header_text;
using kavro::test::KavroFile;
using kavro::test::scene_file;

// `file` with the first occurrence of `from` in its header replaced by `to`.
KavroFile edited(KavroFile file, const std::string& from, const std::string& to)
{
    // The file is taken by value, so the shared chip or target stays intact and calls can be
    // nested. Only the header text changes, not `header_length`. If `from` is absent the file
    // comes back unedited, so a mistyped pattern silently yields a copy of the original seed.
    const std::size_t at = file.header.find(from);
    if (at != std::string::npos) {
        file.header.replace(at, from.size(), to);
    }
    return file;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: make_fuzz_seeds FOLDER\n", stderr);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);

    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The edits below search for this chip's "NumberOfColumns= 4" and "NumberOfRows= 3", so other
    // dimensions here would turn those seeds into plain copies.
    const KavroFile chip = chip_file(4, 3, {0, 1, 2, 3, 10, 20, 30, 40, 500, 600, 700, 800});
    const KavroFile clutter = scene_file(3, 3, 4, {0, 9, 9, 9, 9, 9, 100, 200, 65535});
    const KavroFile target = scene_file(4, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8});

    KavroFile long_header = chip;
    // The length is set both in the field and in the header text, and the two must agree.
    long_header.header_length = 3000;
    long_header.header = header_text(3000, 0, 4, 3, 2);
    KavroFile beyond_probe = chip;
    beyond_probe.header_length = 4096;
    // The 2048 blanks fill the whole stretch that the probe reads, so every key starts just behind
    // it.
    beyond_probe.header = std::string(2048, ' ') + header_text(4096, 0, 4, 3, 2);
    KavroFile zero_in_key = chip;
    // "NumberOfRows" becomes "Number", a zero byte and "fRows"; the probe stops at that zero. The
    // explicit length 2 is needed because the literal would otherwise end at its first character.
    // Here a missing "OfRows" makes replace() throw.
    zero_in_key.header.replace(zero_in_key.header.find("OfRows"), 2, std::string("\0f", 2));
    KavroFile zero_padded = chip;
    zero_padded.pad = '\0';

    // Several seeds sit right at a limit. 46341 x 46341 is 2147488281 samples, above the 32-bit
    // maximum of 2147483647; 32768 x 32768 samples fit, but at two bytes each they take
    // 2147483648, one too many. These are header text alone, so the files stay tiny. The
    // overflowing pair of header lengths adds 2 to 2147483647, and 200000 and 300000 both lie
    // above the minimum's seed of 100000.
    const std::vector<std::pair<std::string, std::string>> seeds = {
        {"chip", chip.bytes()},
        {"clutter", clutter.bytes()},
        {"target", target.bytes()},
        {"chip-one-pixel-row", chip_file(5, 1, {1, 2, 3, 4, 5}).bytes()},
        {"chip-not-finite", chip_file(2, 2, {nan, inf, -inf, 5}).bytes()},
        {"chip-extreme-spread", chip_file(2, 1, {-3.0e38f, 3.0e38f}).bytes()},
        {"chip-above-seed", chip_file(2, 1, {200000, 300000}).bytes()},
        {"chip-zero-padded-header", zero_padded.bytes()},
        {"chip-long-header", long_header.bytes()},
        {"chip-no-spread", chip_file(2, 1, {5, 5}).bytes()},
        {"scene-no-spread", scene_file(2, 1, 1, {7, 7}).bytes()},
        {"chip-short", chip_file(2, 2, {1, 2, 3}).bytes()},
        {"scene-short-odd-byte", scene_file(2, 2, 4, {1, 2, 3}).bytes() + "x"},
        {"no-header-length", edited(chip, "ValcrinHeaderLength= ", "ValcrinHeaderLength=").bytes()},
        {"no-native-length", edited(chip, "native_header_length= ", "native_length= ").bytes()},
        {"no-columns", edited(chip, "NumberOfColumns= ", "NumberOfCols= ").bytes()},
        {"no-rows", edited(chip, "NumberOfRows= ", "NumberOfRow= ").bytes()},
        {"no-radar-mode", edited(chip, "RadarMode= ", "Radar= ").bytes()},
        {"value-not-a-number", edited(chip, "NumberOfColumns= 4", "NumberOfColumns= x4").bytes()},
        {"value-beyond-32-bits",
         edited(chip, "NumberOfColumns= 4", "NumberOfColumns= 99999999999").bytes()},
        {"negative-header-length",
         edited(chip, "ValcrinHeaderLength= 512", "ValcrinHeaderLength= -512").bytes()},
        {"negative-native-length",
         edited(target, "native_header_length= 256", "native_header_length= -256").bytes()},
        {"header-lengths-overflow",
         edited(edited(target, "ValcrinHeaderLength= 512", "ValcrinHeaderLength= 2147483647"),
                "native_header_length= 256", "native_header_length= 2")
             .bytes()},
        {"zero-columns", edited(chip, "NumberOfColumns= 4", "NumberOfColumns= 0").bytes()},
        {"negative-rows", edited(chip, "NumberOfRows= 3", "NumberOfRows= -3").bytes()},
        {"count-beyond-32-bits", header_text(512, 0, 46341, 46341, 2)},
        {"scene-bytes-beyond-32-bits", header_text(512, 8, 32768, 32768, 1)},
        {"header-beyond-file", header_text(4096, 0, 1, 1, 2)},
        {"keys-beyond-probe", beyond_probe.bytes()},
        {"zero-in-key", zero_in_key.bytes()},
        {"only-zeros", std::string(2100, '\0')},
        {"empty", ""},
    };
    // A seed's length matters too, since the fuzz target picks the scaling from it: the 2100 zeros
    // give 2100 % 4 = 0, no extra scaling, and 2100 % 3 = 0, 16-bit levels in the plain run.
    for (const auto& [name, bytes] : seeds) {
        kavro::test::write_file(folder / (name + ".kavro"), bytes);
    }
    return 0;
}
