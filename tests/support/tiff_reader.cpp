/*
 * Reads TIFF files back through libtiff so that tests can compare tags and pixels with what they
 * expect. read_tiff takes the first directory and the data of its first strip, while read_images
 * walks every directory and assembles its tiles or strips into one row-ordered buffer. Both hold
 * the handle in a smart pointer that closes it on every return, and give an empty optional when
 * the file cannot be opened. expect_converter_tiff builds on read_tiff and checks the result
 * against one fixed set of tags. The tag extender that read_tiff installs is shared by the whole
 * process.
 */
#include "tiff_reader.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace kavro::test {
namespace {

struct TiffCloser {
    void operator()(TIFF* tiff) const noexcept { TIFFClose(tiff); }
};

// T must be exactly the type libtiff stores for the tag, because TIFFGetField writes through an
// untyped variadic pointer: a 16-bit tag needs std::uint16_t, a resolution float. When the call
// finds no value, the result stays zero or null. A returned pointer belongs to the open handle, so
// callers copy the text before closing.
template <typename T> T field(TIFF* tiff, ttag_t tag)
{
    T value{};
    (void)TIFFGetField(tiff, tag, &value);
    return value;
}

// GDAL's metadata field, made known to libtiff for every file it opens, so that reading it
// back is no "unknown field" warning.
TIFFExtendProc earlier_extender = nullptr;

void add_gdal_metadata_field(TIFF* tiff)
{
    // The two -1 entries allow any length, and the 0 after the 1 means that no count is passed:
    // reading the field through this definition yields the text pointer alone.
    static const TIFFFieldInfo field = {
        TIFFTAG_GDAL_METADATA, -1, -1, TIFF_ASCII,
        FIELD_CUSTOM,          1,  0,  const_cast<char*>("GDALMetadata")};
    if (TIFFFindField(tiff, TIFFTAG_GDAL_METADATA, TIFF_ASCII) == nullptr) {
        (void)TIFFMergeFieldInfo(tiff, &field, 1);
    }
    // libtiff keeps a single extender for the process, so the one replaced here has to be called
    // on or its fields would be lost.
    if (earlier_extender != nullptr) {
        earlier_extender(tiff);
    }
}

} // namespace

std::optional<TiffContents> read_tiff(const std::string& path)
{
    // Installing twice would hand back add_gdal_metadata_field itself as the earlier extender,
    // which would then call itself without end. It must be in place before TIFFOpen, which runs
    // the extender while setting up the directory.
    static std::once_flag extended;
    std::call_once(extended,
                   [] { earlier_extender = TIFFSetTagExtender(add_gdal_metadata_field); });
    // "c": no strip chopping, so the reader sees the strips as they are stored in the file.
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "rc"));
    if (!tiff) {
        return std::nullopt;
    }
    TIFF* t = tiff.get();
    TiffContents c;
    c.width = field<std::uint32_t>(t, TIFFTAG_IMAGEWIDTH);
    c.length = field<std::uint32_t>(t, TIFFTAG_IMAGELENGTH);
    c.compression = field<std::uint16_t>(t, TIFFTAG_COMPRESSION);
    // The text lives in libtiff's memory, so it is copied; a missing description leaves the member
    // as it was initialised.
    if (const char* text = field<const char*>(t, TIFFTAG_IMAGEDESCRIPTION)) {
        c.description = text;
    }
    c.planar_config = field<std::uint16_t>(t, TIFFTAG_PLANARCONFIG);
    c.orientation = field<std::uint16_t>(t, TIFFTAG_ORIENTATION);
    c.rows_per_strip = field<std::uint32_t>(t, TIFFTAG_ROWSPERSTRIP);
    c.resolution_unit = field<std::uint16_t>(t, TIFFTAG_RESOLUTIONUNIT);
    c.x_resolution = field<float>(t, TIFFTAG_XRESOLUTION);
    c.y_resolution = field<float>(t, TIFFTAG_YRESOLUTION);
    c.samples_per_pixel = field<std::uint16_t>(t, TIFFTAG_SAMPLESPERPIXEL);
    c.bits_per_sample = field<std::uint16_t>(t, TIFFTAG_BITSPERSAMPLE);
    c.photometric = field<std::uint16_t>(t, TIFFTAG_PHOTOMETRIC);
    c.strips = TIFFNumberOfStrips(t);
    // Just strip 0 is read, so the pixels cover the whole image only when it is stored as a single
    // strip.
    if (c.strips > 0) {
        c.strip_bytes = TIFFGetStrileByteCount(t, 0);
        c.pixels.resize(static_cast<std::size_t>(TIFFStripSize(t)));
        const tmsize_t got =
            TIFFReadEncodedStrip(t, 0, c.pixels.data(), static_cast<tmsize_t>(c.pixels.size()));
        // Shrinks the buffer to what was decoded; a failed read leaves it empty rather than full
        // of zeros, and the function still returns the tags.
        c.pixels.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    }
    // libtiff reads a tag it does not know as an anonymous field, with its count.
    const TIFFField* gdal = TIFFFieldWithTag(t, TIFFTAG_GDAL_METADATA);
    const char* xml = nullptr;
    std::uint32_t count = 0;
    // The argument list must match the field's definition: a field that passes its count writes
    // the count first and then the pointer, so leaving out &count would make libtiff store through
    // the wrong arguments.
    if (gdal != nullptr && TIFFFieldPassCount(gdal)
            ? TIFFGetField(t, TIFFTAG_GDAL_METADATA, &count, &xml) == 1
            : TIFFGetField(t, TIFFTAG_GDAL_METADATA, &xml) == 1) {
        c.has_gdal_metadata = true;
        if (xml != nullptr) {
            // With a count the text need not end in a NUL, so strnlen stops at whichever comes
            // first: a count of 12 that includes the NUL gives 11 characters.
            c.gdal_metadata = gdal != nullptr && TIFFFieldPassCount(gdal)
                                  ? std::string(xml, strnlen(xml, count))
                                  : std::string(xml);
        }
    }
    return c;
}

std::optional<std::vector<TiffImage>> read_images(const std::string& path)
{
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "rc"));
    if (!tiff) {
        return std::nullopt;
    }
    TIFF* t = tiff.get();
    std::vector<TiffImage> images;
    // TIFFOpen has already loaded the first directory, so the body runs before TIFFReadDirectory
    // moves on to the next.
    do {
        TiffImage image;
        image.width = field<std::uint32_t>(t, TIFFTAG_IMAGEWIDTH);
        image.length = field<std::uint32_t>(t, TIFFTAG_IMAGELENGTH);
        image.compression = field<std::uint16_t>(t, TIFFTAG_COMPRESSION);
        image.predictor = field<std::uint16_t>(t, TIFFTAG_PREDICTOR);
        image.subfile_type = field<std::uint32_t>(t, TIFFTAG_SUBFILETYPE);
        image.tiled = TIFFIsTiled(t) != 0;
        image.pieces = image.tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
        for (std::uint32_t i = 0; i < image.pieces; ++i) {
            image.piece_offsets.push_back(TIFFGetStrileOffset(t, i));
        }
        image.bits = field<std::uint16_t>(t, TIFFTAG_BITSPERSAMPLE);
        image.photometric = field<std::uint16_t>(t, TIFFTAG_PHOTOMETRIC);
        // Whole bytes a level: 1, or 2 for 16-bit levels (in the host's order, as libtiff
        // gives them). A 1-bit image is read as its bytes, 8 samples each, rows padded to a
        // byte, and spread out to one byte a sample at the end.
        const bool packed = image.bits == 1;
        // A 1-bit image gives 1 / 8 = 0, which the maximum raises to one byte; 16 bits give 2.
        const std::size_t bytes = std::max<std::size_t>(image.bits / 8, 1);
        // Counted in stored units, bytes when packed: a 1-bit image 10 pixels wide has rows of (10
        // + 7) / 8 = 2 bytes.
        const std::uint32_t row_width = packed ? (image.width + 7) / 8 : image.width;
        image.levels.resize(std::size_t{row_width} * image.length * bytes);
        if (image.tiled) {
            image.tile_width = field<std::uint32_t>(t, TIFFTAG_TILEWIDTH);
            image.tile_length = field<std::uint32_t>(t, TIFFTAG_TILELENGTH);
            std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize(t)));
            for (std::uint32_t y = 0; y < image.length; y += image.tile_length) {
                for (std::uint32_t x = 0; x < image.width; x += image.tile_width) {
                    if (TIFFReadTile(t, tile.data(), x, y, 0, 0) < 0) {
                        return std::nullopt;
                    }
                    const std::uint32_t tx = packed ? x / 8 : x;
                    // Exact, since TIFF tile widths are multiples of 16.
                    const std::uint32_t tile_row = packed ? image.tile_width / 8 : image.tile_width;
                    // Tiles at the right edge are stored at full size with padding, which must not
                    // be copied. With a width of 300 and tiles of 256, the second column starts at
                    // 256 and copies min(256, 44) = 44 levels a row. The loop below cuts off the
                    // padding rows at the bottom in the same way.
                    const std::uint32_t w = std::min(tile_row, row_width - tx);
                    for (std::uint32_t r = 0; r < image.tile_length && y + r < image.length; ++r) {
                        // The source advances by the full tile row even when fewer levels are
                        // copied, and the target by the image row.
                        std::copy_n(tile.data() + std::size_t{r} * tile_row * bytes, w * bytes,
                                    image.levels.data() +
                                        (std::size_t{y + r} * row_width + tx) * bytes);
                    }
                }
            }
        } else {
            image.rows_per_strip = field<std::uint32_t>(t, TIFFTAG_ROWSPERSTRIP);
            std::size_t at = 0;
            for (std::uint32_t s = 0; s < image.pieces; ++s) {
                // Strips are appended in order, each directly after the last; passing the space
                // that remains keeps a strip from writing beyond the buffer.
                const tmsize_t got =
                    TIFFReadEncodedStrip(t, s, image.levels.data() + at,
                                         static_cast<tmsize_t>(image.levels.size() - at));
                if (got < 0) {
                    return std::nullopt;
                }
                at += static_cast<std::size_t>(got);
            }
            // Strips that decode to less than the image needs make the whole read fail, so no
            // zero-filled tail passes for pixel data.
            if (at != image.levels.size()) {
                return std::nullopt;
            }
        }
        // The leftmost pixel is the highest bit. For x = 9 the byte is 9 / 8 = 1 and the shift 7 -
        // 1 = 6. Results are 0 or 1 as stored, not scaled to 255 or adjusted for the photometric
        // tag, and the padding bits at the end of a row are dropped.
        if (packed) {
            std::vector<std::uint8_t> spread(std::size_t{image.width} * image.length);
            for (std::size_t y = 0; y < image.length; ++y) {
                for (std::size_t x = 0; x < image.width; ++x) {
                    spread[y * image.width + x] =
                        (image.levels[y * row_width + x / 8] >> (7 - x % 8)) & 1u;
                }
            }
            image.levels = std::move(spread);
        }
        images.push_back(std::move(image));
    } while (TIFFReadDirectory(t) == 1);
    return images;
}

// Views the bytes as 16-bit levels in the host's order, which is how libtiff delivers them.
// Copying with memcpy avoids alignment and aliasing trouble, and sizing it by the result leaves
// out an odd last byte: 5 bytes give 2 levels.
std::vector<std::uint16_t> TiffContents::wide_pixels() const
{
    std::vector<std::uint16_t> wide(pixels.size() / 2);
    std::memcpy(wide.data(), pixels.data(), wide.size() * 2);
    return wide;
}

// A file that cannot be read ends this function through ASSERT_TRUE, before the optional is
// dereferenced, but the calling test carries on. The other checks are EXPECTs, so one run reports
// every mismatch.
void expect_converter_tiff(const std::string& path, std::uint32_t columns, std::uint32_t rows,
                           const std::vector<std::uint8_t>& pixels)
{
    const std::optional<TiffContents> c = read_tiff(path);
    ASSERT_TRUE(c.has_value()) << path << " is not a readable TIFF";
    EXPECT_EQ(c->width, columns);
    EXPECT_EQ(c->length, rows);
    EXPECT_EQ(c->compression, COMPRESSION_NONE);
    EXPECT_EQ(c->description, "8-Bit TIFF image from KAVRO Magnitude data..");
    EXPECT_EQ(c->planar_config, PLANARCONFIG_CONTIG);
    EXPECT_EQ(c->orientation, ORIENTATION_TOPLEFT);
    // Together with the strip count of 1 below, this means the image lies in a single strip, so
    // comparing the pixels of strip 0 compares them all.
    EXPECT_EQ(c->rows_per_strip, rows);
    EXPECT_EQ(c->resolution_unit, RESUNIT_INCH);
    EXPECT_EQ(c->x_resolution, 1200.0f);
    EXPECT_EQ(c->y_resolution, 1200.0f);
    EXPECT_EQ(c->samples_per_pixel, 1);
    EXPECT_EQ(c->bits_per_sample, 8);
    EXPECT_EQ(c->photometric, PHOTOMETRIC_MINISBLACK);
    EXPECT_EQ(c->strips, 1u);
    // Widened before multiplying, so that large dimensions do not wrap at 32 bits.
    EXPECT_EQ(c->strip_bytes, std::uint64_t{columns} * rows);
    EXPECT_EQ(c->pixels, pixels);
}

} // namespace kavro::test
