// Compressed and tiled outputs (--compress, --tiles), through the built program: the levels
// read back equal the plain conversion's, the fields and the pieces are where the layout puts
// them, the reduced images are 2 x 2 means of the image before, and the file is the same for
// any number of threads.
#include "file_checks.hpp"
#include "kavro2tiff/kavro2tiff.hpp"
#include "kavro_fixture.hpp"
#include "output/output.hpp"
#include "pipeline/batch_file.hpp"
#include "run_binary.hpp"
#include "tiff_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace kavro::test {
namespace {

// A clutter scene and a chip, both of odd sizes, so that strips, tiles and reductions all end
// short.
struct Input {
    std::string name;
    KavroFile file;
    std::string quiet_out; // what a quiet run prints
};

std::vector<Input> inputs()
{
    std::vector<std::uint16_t> scene(std::size_t{1000} * 700);
    for (std::size_t i = 0; i < scene.size(); ++i) {
        scene[i] = static_cast<std::uint16_t>(200 + (i * 7919 + i / 1000 * 31) % 3001);
    }
    std::vector<float> chip(std::size_t{301} * 157);
    for (std::size_t i = 0; i < chip.size(); ++i) {
        chip[i] = static_cast<float>((i * 2654435761u) % 10007) / 97.0f;
    }
    return {{"scene", scene_file(1000, 700, 4, scene), "done scaling\n"},
            {"chip", chip_file(301, 157, chip), ""}};
}

// The next reduced image as the layout defines it: edges repeated where the size is odd, each
// level the mean of four, rounded half up. Levels of `bytes` bytes each (16-bit ones in the
// host's order).
std::vector<std::uint8_t> halve(const std::vector<std::uint8_t>& levels, std::uint32_t width,
                                std::uint32_t length, std::size_t bytes)
{
    const std::uint32_t w = (width + 1) / 2;
    const std::uint32_t h = (length + 1) / 2;
    const auto at = [&](std::uint32_t x, std::uint32_t y) -> unsigned {
        const std::size_t i = std::size_t{std::min(y, length - 1)} * width + std::min(x, width - 1);
        if (bytes == 2) {
            std::uint16_t wide = 0;
            std::memcpy(&wide, levels.data() + 2 * i, 2);
            return wide;
        }
        return levels[i];
    };
    std::vector<std::uint8_t> out(std::size_t{w} * h * bytes);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const unsigned sum = at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) +
                                 at(2 * x + 1, 2 * y + 1);
            const std::size_t i = std::size_t{y} * w + x;
            if (bytes == 2) {
                const auto mean = static_cast<std::uint16_t>((sum + 2) / 4);
                std::memcpy(out.data() + 2 * i, &mean, 2);
            } else {
                out[i] = static_cast<std::uint8_t>((sum + 2) / 4);
            }
        }
    }
    return out;
}

struct LayoutCase {
    std::vector<std::string> switches;
    std::uint16_t compression;
    std::uint16_t predictor; // 0: none
    bool tiled;
};

const std::vector<LayoutCase> layouts = {
    {{"--compress", "deflate"}, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, false},
    {{"--compress=deflate:1"}, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, false},
    {{"--compress", "deflate:9", "-e"}, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, false},
    {{"--compress", "zstd"}, COMPRESSION_ZSTD, 0, false},
    {{"--compress", "zstd:19", "--db"}, COMPRESSION_ZSTD, 0, false},
    {{"--compress", "lzw"}, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, false},
    {{"--tiles"}, COMPRESSION_NONE, 0, true},
    {{"--tiles", "--compress", "none"}, COMPRESSION_NONE, 0, true},
    {{"--tiles", "--compress", "deflate", "-e"},
     COMPRESSION_ADOBE_DEFLATE,
     PREDICTOR_HORIZONTAL,
     true},
    {{"--compress", "zstd:3", "--tiles"}, COMPRESSION_ZSTD, 0, true},
    {{"--tiles", "--compress", "lzw", "--range", "300:2500"},
     COMPRESSION_LZW,
     PREDICTOR_HORIZONTAL,
     true},
    // 16-bit levels, two bytes each in every piece and reduction.
    {{"--bits", "16", "--compress", "deflate"},
     COMPRESSION_ADOBE_DEFLATE,
     PREDICTOR_HORIZONTAL,
     false},
    {{"--bits=16", "--compress", "zstd", "--db"}, COMPRESSION_ZSTD, 0, false},
    {{"--tiles", "--bits", "16"}, COMPRESSION_NONE, 0, true},
    {{"--tiles", "--bits", "16", "--compress", "lzw", "--clip", "1:99"},
     COMPRESSION_LZW,
     PREDICTOR_HORIZONTAL,
     true},
    // The predictor asked for, in each codec and both kinds of pieces.
    {{"--compress", "deflate", "--predictor", "none"}, COMPRESSION_ADOBE_DEFLATE, 0, false},
    {{"--predictor=horizontal", "--compress", "zstd:3"},
     COMPRESSION_ZSTD,
     PREDICTOR_HORIZONTAL,
     false},
    {{"--compress", "lzw", "--predictor", "none", "--bits", "16"}, COMPRESSION_LZW, 0, false},
    {{"--tiles", "--compress", "deflate:2", "--predictor", "none", "--bits", "16"},
     COMPRESSION_ADOBE_DEFLATE,
     0,
     true},
    {{"--tiles", "--compress", "zstd", "--predictor", "horizontal", "--bits", "16"},
     COMPRESSION_ZSTD,
     PREDICTOR_HORIZONTAL,
     true},
    {{"--tiles", "--compress", "lzw", "--predictor", "none"}, COMPRESSION_LZW, 0, true},
};

// The switches that shape the levels, which the plain conversion to compare with also gets.
std::vector<std::string> level_switches(const std::vector<std::string>& switches)
{
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < switches.size(); ++i) {
        if (switches[i] == "-e" || switches[i] == "--db" || switches[i] == "--bits=16") {
            kept.push_back(switches[i]);
        } else if (switches[i] == "--range" || switches[i] == "--clip" || switches[i] == "--bits") {
            kept.insert(kept.end(), {switches[i], switches[i + 1]});
        }
    }
    return kept;
}

std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& w : words) {
        text += (text.empty() ? "" : " ") + w;
    }
    return text;
}

// Converts `input` plainly and in `layout`, and checks the layout's file against the plain one.
void expect_layout(const TempDir& dir, const Input& input, const LayoutCase& layout)
{
    SCOPED_TRACE(input.name + ": " + joined(layout.switches));
    std::vector<std::string> plain_args = {"-i", dir / (input.name + ".kavro"), "-o",
                                           dir / "plain.tif"};
    const std::vector<std::string> shaping = level_switches(layout.switches);
    plain_args.insert(plain_args.end(), shaping.begin(), shaping.end());
    ASSERT_EQ(run_kavro2tiff(plain_args).status, 0);
    const std::optional<TiffContents> plain = read_tiff(dir / "plain.tif");
    ASSERT_TRUE(plain);

    std::vector<std::string> args = {"-i", dir / (input.name + ".kavro"), "-o", dir / "out.tif"};
    args.insert(args.end(), layout.switches.begin(), layout.switches.end());
    const RunResult r = run_kavro2tiff(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, input.quiet_out);
    EXPECT_EQ(r.err, "");

    const std::optional<std::vector<TiffImage>> images = read_images(dir / "out.tif");
    ASSERT_TRUE(images);
    const std::uint32_t width = plain->width;
    const std::uint32_t length = plain->length;
    const std::size_t bytes = plain->bits_per_sample / 8;
    const TiffImage& full = images->front();
    EXPECT_EQ(full.width, width);
    EXPECT_EQ(full.length, length);
    EXPECT_EQ(full.levels, plain->pixels);
    EXPECT_EQ(full.compression, layout.compression);
    // Absent or none, unless the layout has it.
    EXPECT_EQ(full.predictor == PREDICTOR_HORIZONTAL, layout.predictor != 0);
    EXPECT_EQ(full.subfile_type, 0u);
    EXPECT_EQ(full.tiled, layout.tiled);
    if (!layout.tiled) {
        ASSERT_EQ(images->size(), 1u);
        const std::uint32_t rows =
            std::min(length, std::max(1u, static_cast<std::uint32_t>(65536 / (width * bytes))));
        EXPECT_EQ(full.rows_per_strip, rows);
        EXPECT_EQ(full.pieces, (length + rows - 1) / rows);
        EXPECT_TRUE(std::is_sorted(full.piece_offsets.begin(), full.piece_offsets.end()));
        return;
    }
    std::vector<std::uint8_t> reference = plain->pixels;
    std::uint32_t w = width;
    std::uint32_t h = length;
    for (std::size_t i = 0; i < images->size(); ++i) {
        const TiffImage& image = (*images)[i];
        SCOPED_TRACE("image " + std::to_string(i));
        if (i > 0) {
            reference = halve(reference, w, h, bytes);
            w = (w + 1) / 2;
            h = (h + 1) / 2;
            EXPECT_EQ(image.subfile_type, static_cast<std::uint32_t>(FILETYPE_REDUCEDIMAGE));
            EXPECT_EQ(image.levels, reference);
            EXPECT_EQ(image.compression, layout.compression);
            // The smaller image's tiles come before the larger one's.
            EXPECT_LT(image.piece_offsets.back(), (*images)[i - 1].piece_offsets.front());
        }
        EXPECT_EQ(image.width, w);
        EXPECT_EQ(image.length, h);
        EXPECT_TRUE(image.tiled);
        EXPECT_EQ(image.tile_width, 256u);
        EXPECT_EQ(image.tile_length, 256u);
        EXPECT_EQ(image.pieces, ((w + 255) / 256) * ((h + 255) / 256));
        EXPECT_TRUE(std::is_sorted(image.piece_offsets.begin(), image.piece_offsets.end()));
    }
    // The last image is the first whose sides both fit in a tile.
    EXPECT_LE(std::max(w, h), 256u);
    EXPECT_GT(std::max(2 * w, 2 * h), 256u + 1);
}

TEST(Layouts, LevelsFieldsAndPiecesReadBackAsTheLayoutStoresThem)
{
    TempDir dir;
    for (const Input& input : inputs()) {
        write_file(dir / (input.name + ".kavro"), input.file.bytes());
        for (const LayoutCase& layout : layouts) {
            expect_layout(dir, input, layout);
        }
    }
}

// A scene of many rows of tiles, the last one short, whose samples are large enough to be
// mapped.
Input tall_scene()
{
    std::vector<std::uint16_t> samples(std::size_t{2048} * 5001);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::uint16_t>(1000 + (i * 69069 + i / 2048 * 3) % 2003);
    }
    return {"tall", scene_file(2048, 5001, 4, samples), "done scaling\n"};
}

// A tall image is tiled a row of tiles at a time: the reduced images are then put together
// from many rows of the image above, through rings that hold three, the last one short.
TEST(Layouts, ReducedImagesOfATallImageAreMadeAcrossSeveralBands)
{
    TempDir dir;
    const Input tall = tall_scene();
    write_file(dir / "tall.kavro", tall.file.bytes());
    expect_layout(dir, tall, {{"--tiles", "--compress", "zstd"}, COMPRESSION_ZSTD, 0, true});
}

// A wide image's rows are made and halved in pieces of columns (8192 of 16-bit levels), the
// last piece of an odd width: from samples read block by block and from mapped ones.
TEST(Layouts, ReducedImagesOfAWideImageAreMadePieceByPiece)
{
    TempDir dir;
    for (const std::uint32_t rows : {250u, 300u}) {
        std::vector<std::uint16_t> samples(std::size_t{8195} * rows);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<std::uint16_t>(300 + (i * 48271 + i / 8195 * 13) % 4001);
        }
        const Input wide{"wide", scene_file(8195, rows, 4, samples), "done scaling\n"};
        write_file(dir / "wide.kavro", wide.file.bytes());
        expect_layout(dir, wide,
                      {{"--tiles", "--compress", "deflate", "--bits", "16"},
                       COMPRESSION_ADOBE_DEFLATE,
                       PREDICTOR_HORIZONTAL,
                       true});
    }
}

// A short last strip is compressed alike whichever pieces its encoder compressed before: as
// the short strip of a TIFF made for full ones, also when it is the encoder's first (as it is
// for a worker that takes no strip before the last).
TEST(Layouts, AShortLastStripIsTheSameWhateverItsEncoderDidBefore)
{
    constexpr std::uint32_t columns = 3001;
    constexpr std::uint32_t full_rows = 10;
    for (const Codec codec : {Codec::Deflate, Codec::Zstd, Codec::Lzw}) {
        for (const int bits : {8, 16}) {
            SCOPED_TRACE(std::string(codec_name(codec)) + ", " + std::to_string(bits) + " bits");
            const TiffLayout layout{codec, 0, false, bits};
            std::vector<std::uint8_t> levels(std::size_t{columns} * full_rows *
                                             layout.level_bytes());
            for (std::size_t i = 0; i < levels.size(); ++i) {
                levels[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
            }
            const auto short_strip = [&] {
                return std::vector<std::uint8_t>(
                    levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(
                                                         std::size_t{columns} * (full_rows - 1) *
                                                         layout.level_bytes()));
            };
            std::vector<std::uint8_t> scratch = levels;
            std::vector<std::uint8_t> encoded;
            LevelEncoder seasoned;
            ASSERT_TRUE(seasoned.encode(layout, columns, full_rows, full_rows, scratch, encoded));
            std::vector<std::uint8_t> after_full;
            std::vector<std::uint8_t> part = short_strip();
            ASSERT_TRUE(
                seasoned.encode(layout, columns, full_rows - 1, full_rows, part, after_full));
            std::vector<std::uint8_t> first;
            part = short_strip();
            LevelEncoder fresh;
            ASSERT_TRUE(fresh.encode(layout, columns, full_rows - 1, full_rows, part, first));
            EXPECT_FALSE(first.empty());
            EXPECT_EQ(first, after_full);
        }
    }
}

// The strips of a file too large to be put together in memory are written a few at a time, as
// the workers finish them, from samples each worker maps for itself.
TEST(Layouts, StripsOfALargeImageReadBackAsTheLayoutStoresThem)
{
    TempDir dir;
    const Input tall = tall_scene();
    write_file(dir / "tall.kavro", tall.file.bytes());
    for (const LayoutCase& layout :
         {LayoutCase{
              {"--compress", "deflate:1"}, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, false},
          LayoutCase{{"--compress", "zstd", "--bits", "16"}, COMPRESSION_ZSTD, 0, false}}) {
        expect_layout(dir, tall, layout);
    }
}

// Uncompressed tiles go straight to their places in a regular file, band by band and image by
// image, and so do the full image's compressed tiles, behind the reduced images; a FIFO takes
// its bytes in order, so there they wait in the spool and are copied behind the directories.
// Both must be the same file.
TEST(Layouts, TilesPutInTheirPlacesMatchTilesCopiedFromTheSpool)
{
    TempDir dir;
    write_file(dir / "tall.kavro", tall_scene().file.bytes());
    ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
    for (const std::vector<std::string>& switches :
         {std::vector<std::string>{"--tiles"}, std::vector<std::string>{"--tiles", "--bits", "16"},
          std::vector<std::string>{"--tiles", "--compress", "deflate"},
          std::vector<std::string>{"--tiles", "--compress", "lzw", "--bits", "16"}}) {
        SCOPED_TRACE(joined(switches));
        std::vector<std::string> args = {"-i", dir / "tall.kavro", "-o", dir / "out.tif"};
        args.insert(args.end(), switches.begin(), switches.end());
        ASSERT_EQ(run_kavro2tiff(args).status, 0);

        std::string piped;
        std::thread reader([&] { piped = read_file(dir / "out.fifo"); });
        args[3] = dir / "out.fifo";
        const RunResult r = run_kavro2tiff(args);
        // A run that failed before opening the FIFO leaves the reader waiting for a writer.
        if (const int fd = open((dir / "out.fifo").c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) {
            (void)close(fd);
        }
        reader.join();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const std::string placed = read_file(dir / "out.tif");
        EXPECT_GT(placed.size(), std::size_t{2048} * 5001 / 32);
        EXPECT_TRUE(placed == piped);
    }
}

// --compress none is the plain layout itself, byte for byte.
TEST(Layouts, CompressNoneWritesThePlainFile)
{
    TempDir dir;
    const Input input = inputs().front();
    write_file(dir / "in.kavro", input.file.bytes());
    ASSERT_EQ(run_kavro2tiff({"-i", dir / "in.kavro", "-o", dir / "plain.tif"}).status, 0);
    const RunResult r =
        run_kavro2tiff({"-i", dir / "in.kavro", "-o", dir / "none.tif", "--compress", "none"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "none.tif"), read_file(dir / "plain.tif"));
}

// The pieces are compressed side by side; how many threads there are must not show in the file.
// Through the library, which lets a run name its thread count. The samples of the smaller
// scene are read block by block, those of the larger one (past 4 MiB) mapped, where every
// worker makes the levels of its own pieces.
TEST(Layouts, OneThreadAndEightWriteTheSameFile)
{
    TempDir dir;
    const Streams quiet{nullptr, nullptr};
    for (const std::uint32_t rows : {1300u, 1400u}) {
        std::vector<std::uint16_t> samples(std::size_t{1500} * rows);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<std::uint16_t>(100 + (i * 40503 + i / 1500 * 17) % 5003);
        }
        write_file(dir / "in.kavro", scene_file(1500, rows, 4, samples).bytes());
        for (const Layout& layout :
             {Layout{Codec::Deflate, 0, false}, Layout{Codec::Zstd, 0, false},
              Layout{Codec::Lzw, 0, false}, Layout{Codec::Deflate, 0, true},
              Layout{Codec::None, 0, true}}) {
            SCOPED_TRACE(std::to_string(rows) + " rows, codec " +
                         std::to_string(static_cast<int>(layout.codec)) +
                         (layout.tiles ? " tiles" : ""));
            std::vector<std::string> files;
            for (const int threads : {1, 8}) {
                RunOptions options;
                BatchFile file;
                options.input_path = dir / "in.kavro";
                options.output_path = dir / "out.tif";
                options.layout = layout;
                file.threads = threads;
                // Tiles with 16-bit levels; the strips keep 8.
                options.scaling.sixteen_bits = layout.tiles && layout.codec != Codec::None;
                convert(options, file, quiet);
                files.push_back(read_file(dir / "out.tif"));
            }
            EXPECT_GT(files[0].size(), 0u);
            EXPECT_EQ(files[0], files[1]);
        }
    }
}

// A write that fails (here: beyond the file-size limit), in the strips, the spooled tiles or the
// tiled file itself, ends with the write message and leaves nothing, not even the spool.
TEST(Layouts, AFailedWriteLeavesNothing)
{
    TempDir dir;
    const Input input = inputs().front();
    write_file(dir / "in.kavro", input.file.bytes());
    struct Case {
        std::vector<std::string> switches;
        long long limit; // bytes a file may have
    };
    // The first strips or tiles already go beyond 4000 bytes; the uncompressed tiles fill a
    // spool of a megabyte, beyond 300000 bytes half way.
    const std::vector<Case> cases = {{{"--compress", "deflate"}, 4000},
                                     {{"--compress", "lzw"}, 4000},
                                     {{"--tiles"}, 4000},
                                     {{"--tiles"}, 300000},
                                     {{"--tiles", "--compress", "zstd"}, 4000}};
    for (const auto& [switches, limit] : cases) {
        SCOPED_TRACE(joined(switches) + ", limit " + std::to_string(limit));
        std::vector<std::string> args = {"-i", dir / "in.kavro", "-o", dir / "out.tif"};
        args.insert(args.end(), switches.begin(), switches.end());
        const RunResult r = run_kavro2tiff(args, {.file_size_limit = limit});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, input.quiet_out);
        EXPECT_EQ(r.err, "Error: unable to write TIFF file [" + dir / "out.tif" + "]!\n");
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"in.kavro"});
    }
}

TEST(Layouts, MalformedValuesAndConflictsAreUsageErrors)
{
    TempDir dir;
    write_file(dir / "in.kavro", inputs().back().file.bytes());
    const std::string compress_text =
        "--compress wants deflate, zstd, lzw or none, deflate:1..9 or zstd:1..19, not [";
    const std::string predictor_text =
        "Error: --predictor goes with --compress deflate, zstd or lzw only!\n";
    struct Case {
        std::vector<std::string> switches;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--compress", "gzip"}, "Error: " + compress_text + "gzip]!\n"},
        {{"--compress", "Deflate"}, "Error: " + compress_text + "Deflate]!\n"},
        {{"--compress="}, "Error: " + compress_text + "]!\n"},
        {{"--compress", "deflate:0"}, "Error: " + compress_text + "deflate:0]!\n"},
        {{"--compress", "deflate:10"}, "Error: " + compress_text + "deflate:10]!\n"},
        {{"--compress", "deflate:"}, "Error: " + compress_text + "deflate:]!\n"},
        {{"--compress", "deflate:+5"}, "Error: " + compress_text + "deflate:+5]!\n"},
        {{"--compress", "zstd:20"}, "Error: " + compress_text + "zstd:20]!\n"},
        {{"--compress", "zstd:-1"}, "Error: " + compress_text + "zstd:-1]!\n"},
        {{"--compress", "lzw:3"}, "Error: " + compress_text + "lzw:3]!\n"},
        {{"--compress", "none:1"}, "Error: " + compress_text + "none:1]!\n"},
        {{"--compress", "zstd", "--compress", "lzw"},
         "Error: --compress given twice with different values [zstd] and [lzw]!\n"},
        {{"--compress"}, "read_switch: Missing argument after \"--compress\"\n"},
        {{"--info", "--tiles"},
         "Error: --tiles does not apply to --info, which converts nothing!\n"},
        {{"--info", "--compress", "none"},
         "Error: --compress does not apply to --info, which converts nothing!\n"},
        {{"--vrt", "--tiles"}, "Error: --tiles does not apply to --vrt, which converts nothing!\n"},
        {{"--compress", "DEFLATE"}, "Error: " + compress_text + "DEFLATE]!\n"},
        {{"--compress", "deflate:6:6"}, "Error: " + compress_text + "deflate:6:6]!\n"},
        {{"--compress", "deflate: 6"}, "Error: " + compress_text + "deflate: 6]!\n"},
        {{"--compress", "zstd:99999999999999999999"},
         "Error: " + compress_text + "zstd:99999999999999999999]!\n"},
        {{"--compress", "deflate", "--compress", "deflate:5"},
         "Error: --compress given twice with different values [deflate] and [deflate:5]!\n"},
        {{"--compress", "zstd:1", "--compress=zstd:2"},
         "Error: --compress given twice with different values [zstd:1] and [zstd:2]!\n"},
        {{"--compress", "deflate", "--compress", "deflate:"},
         "Error: --compress given twice with different values [deflate] and [deflate:]!\n"},
        {{"--predictor", "none"}, predictor_text},
        {{"--compress", "none", "--predictor", "horizontal"}, predictor_text},
        {{"--tiles", "--predictor=none"}, predictor_text},
        {{"--compress", "lzw", "--predictor="},
         "Error: --predictor wants none or horizontal, not []!\n"},
        {{"--compress", "lzw", "--predictor", "Horizontal"},
         "Error: --predictor wants none or horizontal, not [Horizontal]!\n"},
        {{"--compress", "zstd", "--predictor", "2"},
         "Error: --predictor wants none or horizontal, not [2]!\n"},
        {{"--compress", "deflate", "--predictor", "none", "--predictor", "horizontal"},
         "Error: --predictor given twice with different values [none] and [horizontal]!\n"},
        {{"--compress", "deflate", "--predictor"},
         "read_switch: Missing argument after \"--predictor\"\n"},
        {{"--info", "--predictor", "none"},
         "Error: --predictor does not apply to --info, which converts nothing!\n"},
        {{"--vrt", "--predictor", "none"},
         "Error: --predictor does not apply to --vrt, which converts nothing!\n"},
        {{"--compress", "lzw", "--vrt"},
         "Error: --compress does not apply to --vrt, which converts nothing!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.switches));
        // --info takes no -o (it would be refused first).
        std::vector<std::string> args = {"-i", dir / "in.kavro"};
        if (c.switches.front() != "--info") {
            args.insert(args.end(), {"-o", dir / "out.tif"});
        }
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        const RunResult r = run_kavro2tiff(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"in.kavro"});
}

// The batch hands the layout to every file, refuses what kavro2tiff refuses, and counts the
// layout among the settings an update compares.
TEST(Layouts, TheBatchPassesTheLayoutOn)
{
    TempDir dir;
    const Input input = inputs().front();
    std::filesystem::create_directory(dir.path() / "in");
    write_file(dir / "in/a.kavro", input.file.bytes());
    ASSERT_EQ(run_kavro2tiff({"-i", dir / "in/a.kavro", "-o", dir / "tiled.tif", "--tiles",
                              "--compress", "zstd:5"})
                  .status,
              0);
    const RunResult r = run_command(
        batch_command({"--tiles", "--compress=zstd:5", "--no-progress", dir / "in", dir / "out"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "out/a.tif"), read_file(dir / "tiled.tif"));

    // The same settings again: nothing to do; other ones: converted again.
    const RunResult same = run_command(batch_command(
        {"-u", "--tiles", "--compress=zstd:5", "--no-progress", dir / "in", dir / "out"}));
    EXPECT_EQ(same.status, 0);
    EXPECT_NE(same.err.find("1 skipped"), std::string::npos) << same.err;
    const RunResult other = run_command(
        batch_command({"-u", "--compress=lzw", "--no-progress", dir / "in", dir / "out"}));
    EXPECT_EQ(other.status, 0);
    EXPECT_NE(other.err.find("settings changed"), std::string::npos) << other.err;
    const std::optional<std::vector<TiffImage>> images = read_images(dir / "out/a.tif");
    ASSERT_TRUE(images);
    EXPECT_EQ(images->front().compression, COMPRESSION_LZW);

    // A plan carries the layout to the runs that convert its files.
    ASSERT_EQ(run_command(batch_command({"--plan", dir / "plan", "--tiles", "--compress", "zstd:5",
                                         dir / "in", dir / "planned"}))
                  .status,
              0);
    EXPECT_NE(read_file(dir / "plan").find("--compress zstd:5 --tiles"), std::string::npos);
    const RunResult planned =
        run_command(batch_command({"--from-plan", dir / "plan", "--no-progress"}));
    EXPECT_EQ(planned.status, 0) << planned.err;
    EXPECT_EQ(read_file(dir / "planned/a.tif"), read_file(dir / "tiled.tif"));

    struct Case {
        std::vector<std::string> switches;
        std::string first_line;
    };
    const std::vector<Case> cases = {
        {{"--compress", "brotli"},
         "kavro2tiff-batch: --compress wants deflate, zstd, lzw or none, deflate:1..9 or "
         "zstd:1..19, not [brotli]\n"},
        {{"--info", "--tiles"},
         "kavro2tiff-batch: --tiles does not apply to --info, which converts nothing\n"},
        {{"--tiles=yes"}, "kavro2tiff-batch: --tiles takes no value\n"},
        {{"--vrt", "--compress", "zstd"},
         "kavro2tiff-batch: --compress does not apply to --vrt, which converts nothing\n"},
        {{"--compress", "DEFLATE"},
         "kavro2tiff-batch: --compress wants deflate, zstd, lzw or none, deflate:1..9 or "
         "zstd:1..19, not [DEFLATE]\n"},
        {{"--compress", "deflate", "--compress=deflate:1"},
         "kavro2tiff-batch: --compress given twice with different values 'deflate' and "
         "'deflate:1'\n"},
        {{"--predictor", "none"},
         "kavro2tiff-batch: --predictor goes with --compress deflate, zstd or lzw only\n"},
        {{"--compress=none", "--tiles", "--predictor", "horizontal"},
         "kavro2tiff-batch: --predictor goes with --compress deflate, zstd or lzw only\n"},
        {{"--compress", "lzw", "--predictor="},
         "kavro2tiff-batch: --predictor wants none or horizontal, not []\n"},
        {{"--compress", "lzw", "--predictor", "none", "--predictor=horizontal"},
         "kavro2tiff-batch: --predictor given twice with different values 'none' and "
         "'horizontal'\n"},
        {{"--info", "--predictor", "none"},
         "kavro2tiff-batch: --predictor does not apply to --info, which converts nothing\n"},
        {{"--vrt", "--predictor", "none"},
         "kavro2tiff-batch: --predictor does not apply to --vrt, which converts nothing\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.switches));
        std::vector<std::string> args = c.switches;
        args.insert(args.end(), {dir / "in", dir / "out2"});
        const RunResult bad = run_command(batch_command(args));
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.out, "");
        EXPECT_EQ(bad.err.substr(0, bad.err.find('\n') + 1), c.first_line);
    }
}

// The predictor each codec has by default is the one it had before --predictor: naming it
// changes no byte. The other one changes the tag and the pieces, never the levels (above).
TEST(Layouts, NamingTheDefaultPredictorChangesNothing)
{
    TempDir dir;
    const Input input = inputs().front();
    write_file(dir / "in.kavro", input.file.bytes());
    const std::vector<std::vector<std::string>> same = {
        {"--compress", "deflate"},
        {"--compress", "deflate", "--predictor", "horizontal"},
        {"--compress", "lzw"},
        {"--compress", "lzw", "--predictor=horizontal"},
        {"--compress", "zstd"},
        {"--compress", "zstd", "--predictor", "none"},
        {"--tiles", "--compress", "deflate:3"},
        {"--tiles", "--compress", "deflate:3", "--predictor", "horizontal"}};
    for (std::size_t i = 0; i < same.size(); i += 2) {
        SCOPED_TRACE(joined(same[i + 1]));
        std::vector<std::string> args = {"-i", dir / "in.kavro", "-o", dir / "a.tif"};
        args.insert(args.end(), same[i].begin(), same[i].end());
        ASSERT_EQ(run_kavro2tiff(args).status, 0);
        args = {"-i", dir / "in.kavro", "-o", dir / "b.tif"};
        args.insert(args.end(), same[i + 1].begin(), same[i + 1].end());
        ASSERT_EQ(run_kavro2tiff(args).status, 0);
        EXPECT_EQ(read_file(dir / "a.tif"), read_file(dir / "b.tif"));
    }
}

// A codec named without its level is the codec at the level it uses: given again in the other
// spelling it is the same value, in both programs, and the file is the same.
TEST(Layouts, ACodecWithoutItsLevelIsTheCodecAtItsLevel)
{
    TempDir dir;
    const Input input = inputs().front();
    std::filesystem::create_directory(dir.path() / "in");
    write_file(dir / "in/a.kavro", input.file.bytes());
    struct Case {
        std::string one;
        std::string other;
    };
    const std::vector<Case> cases = {{"deflate", "deflate:6"},  {"deflate:6", "deflate"},
                                     {"deflate:06", "deflate"}, {"zstd", "zstd:1"},
                                     {"zstd:01", "zstd:1"},     {"lzw", "lzw"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.one + " and " + c.other);
        ASSERT_EQ(
            run_kavro2tiff({"-i", dir / "in/a.kavro", "-o", dir / "once.tif", "--compress", c.one})
                .status,
            0);
        const RunResult twice = run_kavro2tiff({"-i", dir / "in/a.kavro", "-o", dir / "twice.tif",
                                                "--compress", c.one, "--compress=" + c.other});
        EXPECT_EQ(twice.status, 0) << twice.err;
        EXPECT_EQ(read_file(dir / "twice.tif"), read_file(dir / "once.tif"));
        const RunResult batch =
            run_command(batch_command({"--compress", c.one, "--no-progress", "--compress", c.other,
                                       dir / "in", dir / "out"}));
        EXPECT_EQ(batch.status, 0) << batch.err;
        EXPECT_EQ(read_file(dir / "out/a.tif"), read_file(dir / "once.tif"));
    }
}

// The record of what was made names the settings as they act: a record that spells a codec
// without its level (as runs before wrote it) is the same settings as the level it uses, and
// -u skips its files; another level, or another predictor, is other settings.
TEST(Layouts, UpdatesCompareTheSettingsAsTheyAct)
{
    TempDir dir;
    const Input input = inputs().front();
    std::filesystem::create_directory(dir.path() / "in");
    write_file(dir / "in/a.kavro", input.file.bytes());
    const std::string record = dir / "out/.kavro2tiff-batch/made";
    struct Case {
        std::vector<std::string> made;   // the run that makes the record
        std::string recorded;            // the settings as that record is left to say them
        std::vector<std::string> update; // the -u run after it
        bool skipped;
    };
    const std::vector<Case> cases = {
        {{"--compress", "deflate"}, "--compress deflate", {"--compress", "deflate:6"}, true},
        {{"--compress", "deflate"}, "--compress deflate", {"--compress", "deflate"}, true},
        {{"--compress", "deflate:6"}, "--compress deflate:6", {"--compress", "deflate"}, true},
        {{"--compress", "zstd", "--tiles"},
         "--compress zstd --tiles",
         {"--tiles", "--compress=zstd:1"},
         true},
        {{"--compress", "zstd"}, "--compress zstd", {"--compress", "zstd:2"}, false},
        {{"--compress", "deflate:1"}, "--compress deflate:1", {"--compress", "deflate"}, false},
        {{"--compress", "zstd"},
         "--compress zstd",
         {"--compress", "zstd", "--predictor", "none"},
         true},
        {{"--compress", "lzw", "--predictor", "none"},
         "--compress lzw --predictor none",
         {"--compress", "lzw", "--predictor", "none"},
         true},
        {{"--compress", "lzw", "--predictor", "none"},
         "--compress lzw --predictor none",
         {"--compress", "lzw"},
         false},
        {{"--compress", "deflate"},
         "--compress deflate",
         {"--compress", "deflate", "--predictor", "none"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recorded + ", then -u " + joined(c.update));
        std::filesystem::remove_all(dir.path() / "out");
        std::vector<std::string> args = c.made;
        args.insert(args.end(), {"--no-progress", dir / "in", dir / "out"});
        ASSERT_EQ(run_command(batch_command(args)).status, 0);
        // The settings line as the record is to say it.
        std::string text = read_file(record);
        const std::size_t start = text.find("# settings ") + 11;
        text.replace(start, text.find('\n', start) - start, c.recorded);
        write_file(record, text);

        args = {"-u"};
        args.insert(args.end(), c.update.begin(), c.update.end());
        args.insert(args.end(), {"--no-progress", dir / "in", dir / "out"});
        const RunResult r = run_command(batch_command(args));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("1 skipped") != std::string::npos, c.skipped) << r.err;
        EXPECT_EQ(r.err.find("settings changed") != std::string::npos, !c.skipped) << r.err;
    }
}

// A plan names the settings as they act, and one whose settings spell a codec without its
// level runs as that codec at its level; settings that no command line could give are damage.
TEST(Layouts, APlansSettingsAreReadAsTheyAct)
{
    TempDir dir;
    const Input input = inputs().front();
    std::filesystem::create_directory(dir.path() / "in");
    write_file(dir / "in/a.kavro", input.file.bytes());
    ASSERT_EQ(run_kavro2tiff({"-i", dir / "in/a.kavro", "-o", dir / "want.tif", "--compress",
                              "deflate", "--predictor", "none"})
                  .status,
              0);
    ASSERT_EQ(run_command(batch_command({"--plan", dir / "plan", "--compress", "deflate",
                                         "--predictor", "none", dir / "in", dir / "out"}))
                  .status,
              0);
    const std::string plan = read_file(dir / "plan");
    const std::string written = "# settings --compress deflate:6 --predictor none\n";
    ASSERT_NE(plan.find(written), std::string::npos) << plan;
    struct Case {
        std::string settings;
        bool runs;
    };
    const std::vector<Case> cases = {
        {"--compress deflate --predictor none", true},
        {"--compress deflate:06 --predictor none", true},
        {"--compress deflate:6 --predictor none", true},
        {"--compress DEFLATE --predictor none", false},
        {"--compress deflate: --predictor none", false},
        {"--compress deflate:6 --predictor", false},
        {"--compress deflate:6 --predictor sideways", false},
        {"--compress none --predictor none", false},
        {"--predictor none", false},
        {"--compress deflate:6 --predictor none --predictor horizontal", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        std::string text = plan;
        text.replace(text.find(written), written.size(), "# settings " + c.settings + "\n");
        write_file(dir / "tampered", text);
        std::filesystem::remove_all(dir.path() / "out");
        const RunResult r =
            run_command(batch_command({"--from-plan", dir / "tampered", "--no-progress"}));
        if (c.runs) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(dir / "out/a.tif"), read_file(dir / "want.tif"));
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "kavro2tiff-batch: " + dir / "tampered" +
                                 ": line 5: not settings of this version: not a plan this "
                                 "version can run\n");
        }
    }
}

} // namespace
} // namespace kavro::test
