// The choice between classic TIFF and BigTIFF, in every layout: an output whose bound on its
// size passes the classic format's reach is BigTIFF and reads back level for level as the
// classic one does; one within it stays classic. The reach is lowered through the writer's
// test seam, so that small outputs take the big format's road; conversions run in-process.
#include "kavro2tiff/kavro2tiff.hpp"
#include "kavro_fixture.hpp"
#include "output/testing.hpp"
#include "tiff_reader.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavro::test {
namespace {

// The reach, set for one scope and put back after it, also when a check fails.
class ClassicLimit {
  public:
    explicit ClassicLimit(std::uint64_t bytes) : before_(set_classic_tiff_limit(bytes)) {}
    ~ClassicLimit() { set_classic_tiff_limit(before_); }
    ClassicLimit(const ClassicLimit&) = delete;
    ClassicLimit& operator=(const ClassicLimit&) = delete;

  private:
    std::uint64_t before_;
};

// A scene of odd sizes, speckled enough that no codec shrinks it to nothing, smooth enough
// that each does shrink it.
KavroFile scene()
{
    std::vector<std::uint16_t> samples(std::size_t{1000} * 700);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::uint16_t>(200 + (i % 1000) * 2 + (i * 7919) % 61);
    }
    return scene_file(1000, 700, 4, samples);
}

struct LayoutCase {
    std::string name;
    Layout layout;
    bool sixteen_bits = false;
};

const std::vector<LayoutCase> layouts = {
    {"plain", {}, false},
    {"plain 16 bits", {}, true},
    {"deflate strips", {Codec::Deflate, 6, false, Predictor::Default}, false},
    {"zstd strips, 16 bits", {Codec::Zstd, 1, false, Predictor::Default}, true},
    {"lzw strips", {Codec::Lzw, 0, false, Predictor::Default}, false},
    {"lzw strips without predictor", {Codec::Lzw, 0, false, Predictor::None}, true},
    {"tiles", {Codec::None, 0, true, Predictor::Default}, false},
    {"tiles, 16 bits", {Codec::None, 0, true, Predictor::Default}, true},
    {"deflate tiles, 16 bits", {Codec::Deflate, 1, true, Predictor::Default}, true},
    {"zstd tiles", {Codec::Zstd, 3, true, Predictor::Default}, false},
    {"lzw tiles", {Codec::Lzw, 0, true, Predictor::Default}, false},
    {"plain with a mask", {.mask = true}, false},
    {"deflate strips with a mask", {.codec = Codec::Deflate, .level = 6, .mask = true}, true},
    {"tiles with a mask", {.tiles = true, .mask = true}, false},
};

void convert_to(const std::string& input, const std::string& output, const LayoutCase& c)
{
    RunOptions options;
    options.input_path = input;
    options.output_path = output;
    options.layout = c.layout;
    options.scaling.sixteen_bits = c.sixteen_bits;
    convert(options, Streams{nullptr, nullptr});
}

// 42 for classic TIFF, 43 for BigTIFF: the version after the byte order.
int tiff_version(const std::string& path)
{
    const std::string bytes = read_file(path);
    if (bytes.size() < 4 || (bytes.substr(0, 2) != "II" && bytes.substr(0, 2) != "MM")) {
        return 0;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    return bytes[0] == 'I' ? byte(2) | byte(3) << 8 : byte(2) << 8 | byte(3);
}

// Every image of `path` holds what the same image of `reference` holds.
void expect_same_images(const std::string& path, const std::string& reference)
{
    const std::optional<std::vector<TiffImage>> images = read_images(path);
    const std::optional<std::vector<TiffImage>> expected = read_images(reference);
    ASSERT_TRUE(images);
    ASSERT_TRUE(expected);
    ASSERT_EQ(images->size(), expected->size());
    for (std::size_t i = 0; i < images->size(); ++i) {
        SCOPED_TRACE("image " + std::to_string(i));
        const TiffImage& image = (*images)[i];
        const TiffImage& want = (*expected)[i];
        EXPECT_EQ(image.width, want.width);
        EXPECT_EQ(image.length, want.length);
        EXPECT_EQ(image.compression, want.compression);
        EXPECT_EQ(image.predictor, want.predictor);
        EXPECT_EQ(image.subfile_type, want.subfile_type);
        EXPECT_EQ(image.tiled, want.tiled);
        EXPECT_EQ(image.rows_per_strip, want.rows_per_strip);
        EXPECT_EQ(image.pieces, want.pieces);
        EXPECT_EQ(image.levels, want.levels);
    }
}

TEST(BigTiff, AnOutputWhoseBoundPassesTheReachIsBigTiffAndReadsBackExactly)
{
    TempDir dir;
    write_file(dir / "in.kavro", scene().bytes());
    for (const LayoutCase& c : layouts) {
        SCOPED_TRACE(c.name);
        convert_to(dir / "in.kavro", dir / "classic.tif", c);
        EXPECT_EQ(tiff_version(dir / "classic.tif"), 42);
        {
            const ClassicLimit limit(0);
            convert_to(dir / "in.kavro", dir / "big.tif", c);
        }
        EXPECT_EQ(tiff_version(dir / "big.tif"), 43);
        expect_same_images(dir / "big.tif", dir / "classic.tif");
        if (!c.layout.tiles) {
            // The fields of the strips' directory, GDAL's metadata among them, come along.
            const std::optional<TiffContents> big = read_tiff(dir / "big.tif");
            const std::optional<TiffContents> classic = read_tiff(dir / "classic.tif");
            ASSERT_TRUE(big);
            ASSERT_TRUE(classic);
            EXPECT_EQ(big->description, classic->description);
            EXPECT_EQ(big->gdal_metadata, classic->gdal_metadata);
            EXPECT_EQ(big->x_resolution, classic->x_resolution);
        }
    }
}

// Strips are written as they are made, so the format is chosen before any of them, from the
// most the codec could make of them: a compressed output that would in fact fit goes big when
// its bound does not. Tiles are laid out once all of them are made: their real sizes decide.
TEST(BigTiff, StripsAreDecidedByTheCodecsWorstCaseTilesByTheirSizes)
{
    TempDir dir;
    write_file(dir / "in.kavro", scene().bytes());
    for (const LayoutCase& c : layouts) {
        SCOPED_TRACE(c.name);
        convert_to(dir / "in.kavro", dir / "classic.tif", c);
        const auto size =
            static_cast<std::uint64_t>(std::filesystem::file_size(dir / "classic.tif"));
        // Room for the output as it is, with a little to spare, but not for the most a codec
        // could make of its levels.
        const bool compressed = c.layout.codec != Codec::None;
        constexpr std::uint64_t spare = 32768;
        {
            const ClassicLimit limit(size + spare);
            convert_to(dir / "in.kavro", dir / "roomy.tif", c);
        }
        const bool big = compressed && !c.layout.tiles;
        EXPECT_EQ(tiff_version(dir / "roomy.tif"), big ? 43 : 42);
        if (big) {
            expect_same_images(dir / "roomy.tif", dir / "classic.tif");
        } else {
            EXPECT_EQ(read_file(dir / "roomy.tif"), read_file(dir / "classic.tif"));
        }
    }
}

} // namespace
} // namespace kavro::test
