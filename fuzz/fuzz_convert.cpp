// libFuzzer target: one input is the bytes of a KAVRO file. It is written to a temporary file
// and converted in-process, with the header copy, once plain and once enhanced, in a layout and
// scaling chosen by the input's length; then described (--info, and --json for every other
// length) and given a VRT (--vrt). A run that stops with the converter's own message is a
// normal outcome; a crash, a sanitizer report or a broken promise about the files left on disk
// is a finding.
#include "base/fail.hpp"
#include "base/records.hpp"
#include "cli/cli.hpp"

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

fs::path work_dir; // one per fuzzing process, so parallel jobs never share files

void remove_work_dir()
{
    std::error_code ignored;
    fs::remove_all(work_dir, ignored);
}

[[noreturn]] void finding(const char* what)
{
    std::fprintf(stderr, "kavro_fuzz: %s\n", what);
    std::abort();
}

bool write_input(const fs::path& path, const std::uint8_t* data, std::size_t size)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Progress lines and "done scaling" go nowhere; the fuzzer reports on standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        finding("cannot send standard output to /dev/null");
    }
    // Write errors are expected to be reported by the converter itself, not by the library.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);

    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kavro-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        finding("cannot create a temporary folder");
    }
    work_dir = pattern;
    std::atexit(remove_work_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path input = work_dir / "in.kavro";
    const fs::path output = work_dir / "out.tif";
    const fs::path header_copy = work_dir / "in.kavro.hdr";
    if (!write_input(input, data, size)) {
        finding("cannot write the input file");
    }

    for (const bool enhance : {false, true}) {
        std::error_code ignored;
        fs::remove(output, ignored);
        fs::remove(header_copy, ignored);

        kavro::RunOptions options;
        options.input_path = input.string();
        options.output_path = output.string();
        options.dump_header = true;
        options.enhance = enhance;
        options.verbose = true;
        // Every input also goes through one of the analyst scalings, chosen by its length.
        switch (size % 4) {
        case 1:
            options.scaling.db = true;
            break;
        case 2:
            options.scaling.clip = kavro::ClipPercentiles{2'000'000'000u, 98'000'000'000u};
            options.scaling.db = size % 8 == 2;
            break;
        case 3:
            options.scaling.range = kavro::ValueRange{-10.0f, 1000.0f};
            break;
        default:
            break;
        }
        // And a third of those without -e with 16-bit levels.
        options.scaling.sixteen_bits = !enhance && size % 3 == 0;
        // Every codec, with and without tiles, at the codec's default effort or a low one.
        constexpr kavro::Codec codecs[] = {kavro::Codec::None, kavro::Codec::Deflate,
                                           kavro::Codec::Zstd, kavro::Codec::Lzw};
        options.layout.codec = codecs[size / 4 % 4];
        options.layout.tiles = size / 16 % 2 == 1;
        options.layout.level =
            size / 32 % 2 == 1 && options.layout.codec != kavro::Codec::Lzw ? 1 : 0;
        // And a fifth with the mask of the samples without a level.
        options.layout.mask = size % 5 == 0;
        bool converted = false;
        try {
            kavro::convert(options, kavro::Streams{nullptr, nullptr});
            converted = true;
        } catch (const kavro::Failure& failure) {
            // Every failure of a conversion ends the run with status 1 and says why.
            if (failure.status != 1 || failure.text.empty()) {
                finding("a failure without text or with a status other than 1");
            }
        }
        if (converted != fs::exists(output)) {
            finding(converted ? "a successful run left no TIFF" : "a failed run left a TIFF");
        }
    }

    // A description fails as a conversion would, and writes nothing.
    kavro::RunOptions describe;
    describe.input_path = input.string();
    describe.info = true;
    describe.json = size % 2 == 1;
    try {
        kavro::convert(describe, kavro::Streams{nullptr, nullptr});
    } catch (const kavro::Failure& failure) {
        if (failure.status != 1 || failure.text.empty()) {
            finding("a failed description without text or with a status other than 1");
        }
    }

    // A VRT of the raw samples: there after a run that succeeds, and only then.
    const fs::path vrt = work_dir / "out.vrt";
    std::error_code ignored;
    fs::remove(vrt, ignored);
    kavro::RunOptions raw;
    raw.input_path = input.string();
    raw.output_path = vrt.string();
    raw.vrt = true;
    bool described = false;
    try {
        kavro::convert(raw, kavro::Streams{nullptr, nullptr});
        described = true;
    } catch (const kavro::Failure& failure) {
        if (failure.status != 1 || failure.text.empty()) {
            finding("a failed VRT run without text or with a status other than 1");
        }
    }
    if (described != fs::exists(vrt)) {
        finding(described ? "a successful VRT run left no VRT" : "a failed VRT run left a VRT");
    }
    return 0;
}
