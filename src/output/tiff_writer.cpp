// The TIFF writer: thirteen fields and one uncompressed strip of 8-bit grey levels. A strip that
// does not reach the disk completely is a failure here, and the incomplete file is removed.
#include "kavro2tiff/fail.hpp"
#include "kavro2tiff/output.hpp"

#include <sys/stat.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace kavro {
namespace {

constexpr std::string_view setting_up_text = "Setting up TIFF parameters....\n";

struct TiffCloser {
    void operator()(TIFF* tiff) const noexcept { TIFFClose(tiff); }
};
using Tiff = std::unique_ptr<TIFF, TiffCloser>;

// What identifies one state of a regular file; a symbolic link is not followed, so a link is
// never taken for a file of the converter's own.
struct FileState {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;

    bool operator==(const FileState& other) const
    {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

std::optional<FileState> regular_file_state(const std::string& path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return FileState{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

} // namespace

void write_tiff(const std::optional<std::string>& output_path, const HeaderInfo& header_info,
                const GreyImage& grey_image, bool verbose)
{
    say(verbose, setting_up_text);
    const std::string shown = output_path.value_or("");
    const std::optional<FileState> state_before =
        output_path ? regular_file_state(*output_path) : std::nullopt;
    Tiff tiff(output_path ? TIFFOpen(output_path->c_str(), "w") : nullptr);
    if (!tiff) {
        // The library creates (or truncates) the file before it writes the 8-byte TIFF header,
        // so a header that does not fit (full disk, file-size limit) leaves an empty or cut
        // file behind. A regular file this run created or changed is removed; one the library
        // could not even open is left as it was.
        if (output_path) {
            const std::optional<FileState> state_after = regular_file_state(*output_path);
            if (state_after && state_after != state_before) {
                (void)std::remove(output_path->c_str());
            }
        }
        fail("Error: unable to open [" + shown + "] for writing\n\n");
    }

    // TIFFSetField is variadic: every value is passed as the type the tag expects. A refused
    // field is reported by the library's own error handler and the run goes on.
    TIFF* t = tiff.get();
    (void)TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(header_info.columns));
    (void)TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(header_info.rows));
    (void)TIFFSetField(t, TIFFTAG_COMPRESSION, static_cast<std::uint16_t>(COMPRESSION_NONE));
    (void)TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, tiff_description);
    (void)TIFFSetField(t, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG));
    (void)TIFFSetField(t, TIFFTAG_ORIENTATION, static_cast<std::uint16_t>(ORIENTATION_TOPLEFT));
    (void)TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(header_info.rows));
    (void)TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, static_cast<std::uint16_t>(RESUNIT_INCH));
    (void)TIFFSetField(t, TIFFTAG_XRESOLUTION, 1200.0);
    (void)TIFFSetField(t, TIFFTAG_YRESOLUTION, 1200.0);
    (void)TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(1));
    (void)TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(8));
    (void)TIFFSetField(t, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(PHOTOMETRIC_MINISBLACK));

    say(verbose, "Writing data to TIFF file: [" + shown + "]\n");
    // 8-bit samples are never byte-swapped by the library, so the image is handed over as it
    // stands; it is not modified.
    const auto size = static_cast<tmsize_t>(grey_image.count());
    const bool written =
        TIFFWriteEncodedStrip(t, 0, const_cast<std::uint8_t*>(grey_image.pixels.get()), size) ==
            size &&
        TIFFFlush(t) == 1;
    tiff.reset();
    if (!written) {
        (void)std::remove(output_path->c_str());
        fail("Error: unable to write TIFF file [" + shown + "]!\n");
    }
}

} // namespace kavro
