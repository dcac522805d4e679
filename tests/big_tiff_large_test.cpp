// A real output beyond 4 GiB: a 40000 x 40000 scene (3.2 GB of samples) with 16-bit levels in
// LZW strips without a predictor, which make more bytes than the levels themselves. The file is
// BigTIFF, its last strips lie beyond the classic format's reach, and libtiff reads them back.
// It needs about 8 GB of disk for a while: built only with -DKAVRO_LARGE_TESTS=ON, label large.
#include "kavro_fixture.hpp"
#include "run_binary.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace kavro::test {
namespace {

constexpr std::uint32_t side = 40000;

// Sample i of the scene: 0 and 65535 first, then levels that hardly repeat.
std::uint16_t sample(std::uint64_t i)
{
    if (i < 2) {
        return i == 0 ? 0 : 65535;
    }
    return static_cast<std::uint16_t>((i * 0x9E3779B97F4A7C15ull) >> 48);
}

struct TiffClose {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

TEST(BigTiffLarge, AnLzwOutputBeyondFourGibIsBigTiffAndReadsBack)
{
    TempDir dir;
    {
        KavroFile head =
            scene_file(static_cast<std::int32_t>(side), static_cast<std::int32_t>(side), 4, {});
        std::ofstream out(dir / "big.kavro", std::ios::binary);
        out << head.bytes();
        std::string row(std::size_t{side} * 2, '\0');
        for (std::uint64_t y = 0; y < side; ++y) {
            for (std::uint64_t x = 0; x < side; ++x) {
                const std::uint16_t s = sample(y * side + x);
                row[2 * x] = static_cast<char>(s >> 8);
                row[2 * x + 1] = static_cast<char>(s & 0xff);
            }
            out.write(row.data(), static_cast<std::streamsize>(row.size()));
        }
        ASSERT_TRUE(out.flush());
    }
    // With the range of the levels themselves, each level is its sample.
    const RunResult r =
        run_kavro2tiff({"-i", dir / "big.kavro", "-o", dir / "big.tif", "--bits", "16", "--range",
                        "0:65535", "--compress", "lzw", "--predictor", "none"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::filesystem::remove(dir / "big.kavro");

    const std::unique_ptr<TIFF, TiffClose> tiff(TIFFOpen((dir / "big.tif").c_str(), "r"));
    ASSERT_TRUE(tiff);
    EXPECT_TRUE(TIFFIsBigTIFF(tiff.get()));
    const std::uint32_t strips = TIFFNumberOfStrips(tiff.get());
    std::uint32_t rows_per_strip = 0;
    ASSERT_EQ(TIFFGetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, &rows_per_strip), 1);
    std::uint64_t* offsets = nullptr;
    ASSERT_EQ(TIFFGetField(tiff.get(), TIFFTAG_STRIPOFFSETS, &offsets), 1);
    ASSERT_GT(std::filesystem::file_size(dir / "big.tif"), std::uint64_t{1} << 32);
    EXPECT_GT(offsets[strips - 1], std::uint64_t{UINT32_MAX});
    std::vector<std::uint16_t> levels(std::size_t{side} * rows_per_strip);
    for (const std::uint32_t strip : {0u, strips / 2, strips - 1}) {
        SCOPED_TRACE("strip " + std::to_string(strip));
        const tmsize_t got = TIFFReadEncodedStrip(tiff.get(), strip, levels.data(),
                                                  static_cast<tmsize_t>(levels.size() * 2));
        ASSERT_GT(got, 0);
        const std::uint64_t first = std::uint64_t{strip} * rows_per_strip * side;
        std::uint64_t wrong = 0;
        for (std::uint64_t k = 0; k < static_cast<std::uint64_t>(got) / 2; ++k) {
            wrong += levels[k] != sample(first + k);
        }
        EXPECT_EQ(wrong, 0u);
    }
}

} // namespace
} // namespace kavro::test
