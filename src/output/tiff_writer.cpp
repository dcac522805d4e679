// The TIFF writer: thirteen fields and one uncompressed strip of 8-bit (or 16-bit) grey levels,
// appended block by block, and for outputs beyond the format's own conversion GDAL's metadata; or,
// asked for, compressed strips appended raw, or tiles with reduced images laid out with every
// directory first. The file goes through the safe-output rules: it is written under a temporary
// name beside the output and put in place only once complete, so a failure or an interruption
// leaves either the old file or none, never a cut one. libtiff writes through procedures of our
// own on that descriptor, so every write error is seen here, whatever the library makes of it.
#include "base/fail.hpp"
#include "output/output.hpp"
#include "output/safe_output.hpp"
#include "output/testing.hpp"
#include "output/tiff_client.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace kavro {

namespace {

constexpr std::string_view setting_up_text = "Setting up TIFF parameters....\n";

// Tiles gather in memory up to this size on their way to the spool or to their place.
constexpr std::size_t spool_buffer_size = std::size_t{2} << 20;

// Gathered tiles that may be on their way out at once, written by the workers that handed them
// on (beyond that, the hand-over writes them itself).
constexpr int writes_in_flight = 3;

// The furthest offset of the classic format; an output whose bound passes it is BigTIFF.
std::atomic<std::uint64_t> classic_limit{UINT32_MAX};

// Files up to this size are put together in memory.
constexpr std::size_t buffered_size = std::size_t{1} << 20;

// The furthest position in a file put together in memory: one that is both a file offset and
// a size.
constexpr std::uint64_t furthest_position =
    std::min<std::uint64_t>(INT64_MAX, std::numeric_limits<std::size_t>::max());

// Gathered strips go out in writes of about this size.
constexpr std::size_t gather_size = std::size_t{2} << 20;

bool write_gathered(TiffClient& client)
{
    if (client.gathered.empty()) {
        return true;
    }
    const bool written = write_all(client.fd, client.gathered.data(), client.gathered.size());
    client.gathered.clear();
    return written;
}

// Appends at the file's end are gathered; any other write goes out at once.
bool gather(TiffClient& client, const void* data, std::size_t n)
{
    if (!client.gathered.empty() && client.gathered.size() + n > gather_size &&
        !write_gathered(client)) {
        return false;
    }
    if (client.gathered.empty()) {
        const off_t at = ::lseek(client.fd, 0, SEEK_CUR);
        struct stat status {};
        if (n >= gather_size || at < 0 || fstat(client.fd, &status) != 0 ||
            !S_ISREG(status.st_mode) || at != status.st_size) {
            return write_all(client.fd, data, n);
        }
        client.gathered_at = static_cast<std::uint64_t>(at);
        client.gathered.reserve(gather_size);
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    client.gathered.insert(client.gathered.end(), bytes, bytes + n); // guarded
    return true;
}

} // namespace

tmsize_t client_read(thandle_t handle, void* data, tmsize_t size) noexcept
{
    auto& client = *static_cast<TiffClient*>(handle);
    return guarded<tmsize_t>(client, -1, [&]() -> tmsize_t {
        if (!write_gathered(client)) {
            client.failed = true;
            return -1;
        }
        if (size <= 0 || data == nullptr) {
            return size == 0 ? 0 : -1;
        }
        if (client.buffered) {
            if (client.at >= client.image.size()) {
                return 0;
            }
            const std::size_t n =
                std::min(static_cast<std::size_t>(size), client.image.size() - client.at);
            std::memcpy(data, client.image.data() + client.at, n);
            client.at += n;
            return static_cast<tmsize_t>(n);
        }
        if (!client.remembered.empty()) {
            const off_t at = ::lseek(client.fd, 0, SEEK_CUR);
            const auto n = static_cast<std::uint64_t>(size);
            for (const TiffClient::Written& written : client.remembered) {
                const auto from = static_cast<std::uint64_t>(at);
                if (at >= 0 && from >= written.at && n <= written.bytes.size() &&
                    from - written.at <= written.bytes.size() - n) {
                    std::memcpy(data, written.bytes.data() + (from - written.at),
                                static_cast<std::size_t>(n));
                    return ::lseek(client.fd, static_cast<off_t>(n), SEEK_CUR) < 0 ? -1 : size;
                }
            }
        }
        return static_cast<tmsize_t>(::read(client.fd, data, static_cast<std::size_t>(size)));
    });
}

tmsize_t client_write(thandle_t handle, void* data, tmsize_t size) noexcept
{
    auto& client = *static_cast<TiffClient*>(handle);
    return guarded<tmsize_t>(client, -1, [&]() -> tmsize_t {
        if (client.discarding) {
            return size;
        }
        // No bytes behind a size: a value the library could not copy, say. Nothing is copied
        // from a null pointer.
        if (size < 0 || (data == nullptr && size > 0)) {
            client.failed = true;
            return -1;
        }
        if (size == 0) {
            return 0;
        }
        const auto n = static_cast<std::size_t>(size);
        if (client.buffered) {
            if (n > furthest_position - client.at) {
                client.failed = true;
                return -1;
            }
            if (client.at + n > client.image.size()) {
                client.image.resize(client.at + n); // may run out of memory: guarded
            }
            std::memcpy(client.image.data() + client.at, data, n);
            client.at += n;
            return size;
        }
        if (client.remembering) {
            const off_t at = client.gathered.empty()
                                 ? ::lseek(client.fd, 0, SEEK_CUR)
                                 : static_cast<off_t>(client.gathered_at + client.gathered.size());
            if (at < 0) {
                client.failed = true;
                return -1;
            }
            const auto* bytes = static_cast<const unsigned char*>(data);
            client.remembered.push_back( // may run out of memory: guarded
                {static_cast<std::uint64_t>(at), std::vector<unsigned char>(bytes, bytes + n)});
        }
        if (!(client.gathering ? gather(client, data, n) : write_all(client.fd, data, n))) {
            client.failed = true;
            return -1;
        }
        return size;
    });
}

toff_t client_seek(thandle_t handle, toff_t offset, int whence) noexcept
{
    auto& client = *static_cast<TiffClient*>(handle);
    const auto failed_seek = static_cast<toff_t>(-1);
    return guarded<toff_t>(client, failed_seek, [&]() -> toff_t {
        if (offset > static_cast<toff_t>(INT64_MAX)) {
            client.failed = true;
            return failed_seek;
        }
        if (client.buffered) {
            const std::size_t base = whence == SEEK_SET   ? 0
                                     : whence == SEEK_CUR ? client.at
                                                          : client.image.size();
            if (offset > furthest_position - base) {
                client.failed = true;
                return failed_seek;
            }
            client.at = base + static_cast<std::size_t>(offset);
            return static_cast<toff_t>(client.at);
        }
        if (!client.gathered.empty()) {
            // To the end of what is gathered, where the next strip goes: nothing moves.
            const std::uint64_t end = client.gathered_at + client.gathered.size();
            if (whence == SEEK_SET ? offset == end : offset == 0) {
                return static_cast<toff_t>(end);
            }
            if (!write_gathered(client)) {
                client.failed = true;
                return failed_seek;
            }
        }
        const off_t at = ::lseek(client.fd, static_cast<off_t>(offset), whence);
        if (at < 0) {
            client.failed = !client.discarding;
            return failed_seek;
        }
        return static_cast<toff_t>(at);
    });
}

toff_t client_size(thandle_t handle) noexcept
{
    auto& client = *static_cast<TiffClient*>(handle);
    return guarded<toff_t>(client, 0, [&]() -> toff_t {
        if (client.buffered) {
            return static_cast<toff_t>(client.image.size());
        }
        if (!write_gathered(client)) {
            client.failed = true;
            return 0;
        }
        struct stat status {};
        return fstat(client.fd, &status) == 0 ? static_cast<toff_t>(status.st_size) : 0;
    });
}

void close_unflushed(TIFF* tiff) noexcept
{
    if (tiff == nullptr) {
        return;
    }
    // The library flushes only a file open for writing as it closes it.
    (void)TIFFSetMode(tiff, O_RDONLY);
    TIFFClose(tiff);
}

namespace {

// The descriptor is closed by commit_output, which counts a failing close as a write failure.
int client_close(thandle_t)
{
    return 0;
}

// Writes a file put together in memory to its descriptor.
bool flush_client(TiffClient& client)
{
    if (!client.buffered) {
        return write_gathered(client);
    }
    client.buffered = false;
    return write_all(client.fd, client.image.data(), client.image.size());
}

int client_map(thandle_t, void**, toff_t*)
{
    return 0;
}

void client_unmap(thandle_t, void*, toff_t) {}

// libtiff's diagnostics for one file, kept with that file's messages: the text its default
// handlers would print.
int capture_error(TIFF*, void* user_data, const char* module, const char* format, va_list args)
{
    auto* err = static_cast<std::FILE*>(user_data);
    if (err != nullptr) {
        if (module != nullptr) {
            std::fprintf(err, "%s: ", module);
        }
        std::vfprintf(err, format, args);
        std::fputs(".\n", err);
    }
    return 1;
}

int capture_warning(TIFF*, void* user_data, const char* module, const char* format, va_list args)
{
    auto* err = static_cast<std::FILE*>(user_data);
    if (err != nullptr) {
        if (module != nullptr) {
            std::fprintf(err, "%s: ", module);
        }
        std::fputs("Warning, ", err);
        std::vfprintf(err, format, args);
        std::fputs(".\n", err);
    }
    return 1;
}

// GDAL's metadata tag, an ASCII field; registered on the handle where the library does not
// know it, so that it is written like any other field.
bool set_gdal_metadata(TIFF* t, const std::string& xml)
{
    static const TIFFFieldInfo gdal_metadata_field = {
        TIFFTAG_GDAL_METADATA, -1, -1, TIFF_ASCII,
        FIELD_CUSTOM,          1,  0,  const_cast<char*>("GDALMetadata")};
    if (TIFFFindField(t, TIFFTAG_GDAL_METADATA, TIFF_ASCII) == nullptr &&
        TIFFMergeFieldInfo(t, &gdal_metadata_field, 1) != 0) {
        return false;
    }
    return TIFFSetField(t, TIFFTAG_GDAL_METADATA, xml.c_str()) == 1;
}

struct OpenOptionsFree {
    void operator()(TIFFOpenOptions* options) const noexcept { TIFFOpenOptionsFree(options); }
};

// The fields that an output beyond the format's own conversion adds to the first image's
// directory, after the thirteen: the codec's, and GDAL's metadata. The plain conversion keeps
// exactly its thirteen.
bool set_extra_fields(TIFF* tiff, const TiffFormat& format)
{
    // The compression was set as none among the thirteen, in their order; now the codec.
    const TiffLayout layout = format.layout();
    return (layout.codec == Codec::None || set_codec_fields(tiff, layout)) &&
           (format.metadata.empty() || set_gdal_metadata(tiff, format.metadata));
}

// The directory of one image of a tiled file: the full image with the thirteen fields (less
// the strips) and the layout's, a reduced image with what a reader needs to show it.
bool set_tiled_fields(TIFF* t, const TiffFormat& format, const ImageSize& size, bool full)
{
    const TiffLayout layout = format.layout();
    const auto u16 = [](int v) { return static_cast<std::uint16_t>(v); };
    bool set = true;
    if (!full) {
        set = TIFFSetField(t, TIFFTAG_SUBFILETYPE,
                           static_cast<std::uint32_t>(FILETYPE_REDUCEDIMAGE)) == 1;
    }
    set = set && TIFFSetField(t, TIFFTAG_IMAGEWIDTH, size.columns) == 1 &&
          TIFFSetField(t, TIFFTAG_IMAGELENGTH, size.rows) == 1 &&
          TIFFSetField(t, TIFFTAG_COMPRESSION, u16(COMPRESSION_NONE)) == 1;
    if (full) {
        set = set &&
              TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION,
                           format.sixteen_bits ? wide_tiff_description : tiff_description) == 1;
    }
    set = set && TIFFSetField(t, TIFFTAG_PLANARCONFIG, u16(PLANARCONFIG_CONTIG)) == 1 &&
          TIFFSetField(t, TIFFTAG_ORIENTATION, u16(ORIENTATION_TOPLEFT)) == 1;
    if (full) {
        set = set && TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, u16(RESUNIT_INCH)) == 1 &&
              TIFFSetField(t, TIFFTAG_XRESOLUTION, 1200.0) == 1 &&
              TIFFSetField(t, TIFFTAG_YRESOLUTION, 1200.0) == 1;
    }
    set = set && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, u16(1)) == 1 &&
          TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, u16(layout.bits)) == 1 &&
          TIFFSetField(t, TIFFTAG_PHOTOMETRIC, u16(PHOTOMETRIC_MINISBLACK)) == 1 &&
          TIFFSetField(t, TIFFTAG_TILEWIDTH, tile_size) == 1 &&
          TIFFSetField(t, TIFFTAG_TILELENGTH, tile_size) == 1;
    return set && (full ? set_extra_fields(t, format)
                        : layout.codec == Codec::None || set_codec_fields(t, layout));
}

// The directory of a mask, the full image's (FILETYPE_MASK) or a reduced image's (with
// FILETYPE_REDUCEDIMAGE too), as GDAL reads an internal mask: one bit a sample, the
// transparency mask's photometric interpretation, 1 where the sample has a level. Strips of
// `rows_per_strip` rows, or tiles.
bool set_mask_fields(TIFF* t, const TiffLayout& mask, const ImageSize& size, bool full,
                     std::uint32_t rows_per_strip)
{
    const auto u16 = [](int v) { return static_cast<std::uint16_t>(v); };
    const auto type =
        static_cast<std::uint32_t>(full ? FILETYPE_MASK : FILETYPE_MASK | FILETYPE_REDUCEDIMAGE);
    const bool set = TIFFSetField(t, TIFFTAG_SUBFILETYPE, type) == 1 &&
                     TIFFSetField(t, TIFFTAG_IMAGEWIDTH, size.columns) == 1 &&
                     TIFFSetField(t, TIFFTAG_IMAGELENGTH, size.rows) == 1 &&
                     TIFFSetField(t, TIFFTAG_COMPRESSION, u16(COMPRESSION_NONE)) == 1 &&
                     TIFFSetField(t, TIFFTAG_PLANARCONFIG, u16(PLANARCONFIG_CONTIG)) == 1 &&
                     TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, u16(1)) == 1 &&
                     TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, u16(1)) == 1 &&
                     TIFFSetField(t, TIFFTAG_PHOTOMETRIC, u16(PHOTOMETRIC_MASK)) == 1 &&
                     (mask.tiles ? TIFFSetField(t, TIFFTAG_TILEWIDTH, tile_size) == 1 &&
                                       TIFFSetField(t, TIFFTAG_TILELENGTH, tile_size) == 1
                                 : TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip) == 1);
    return set && (mask.codec == Codec::None || set_codec_fields(t, mask));
}

} // namespace

// Where the compressed tiles of one image wait in the spool, in the image's order. The tiles of
// an image whose place in the file is known go straight there instead, from `start` on.
struct SpooledTiles {
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> sizes;
    bool in_place = false;
    std::uint64_t start = 0;
    std::uint64_t placed = 0; // tiles written in place
    std::uint64_t placed_bytes = 0;
};

struct TiffFile {
    std::string shown; // the output path as the messages show it
    OutputFile output;
    TiffClient client;
    TIFF* tiff = nullptr;
    TiffFormat format;
    TiffLayout layout;
    std::uint32_t next_strip = 0;
    // Tiled: the images, full first, and their tiles in the spool; with a mask, the first
    // `level_images` hold levels and the rest their masks, in the same order.
    std::vector<ImageSize> images;
    std::size_t level_images = 0;
    std::vector<SpooledTiles> tiles;
    UniqueFd spool;
    std::uint64_t spooled = 0;
    // Tiles on their way to the spool or to their place, written a few MiB at a time rather
    // than one by one: they lie one after the other from `buffer_at` in `buffer_fd`.
    std::vector<unsigned char> spool_buffer;
    int buffer_fd = -1;
    std::uint64_t buffer_at = 0;
    // Buffers handed out to be written (TileWrite), and those written, for the next ones.
    std::mutex writes_mutex;
    int writing = 0;
    std::vector<std::vector<unsigned char>> spare_buffers;
    // Uncompressed tiles, whose sizes are known before they are made: the head is written
    // first and every tile at its place, with no spool.
    bool in_place = false;
    // Compressed tiles whose full image goes straight to its place behind the reduced ones:
    // the head's size, counted before the full image's tiles were made.
    bool full_in_place = false;
    std::uint64_t head_size = 0;
    bool reduced_copied = false; // the reduced images copied to their places
    // libtiff's diagnostics: kept with the file's messages (a stream), or printed by the
    // library's own handlers (none). And whether one of them came of memory that ran out.
    std::FILE* diagnostics = nullptr;
    bool capture_diagnostics = false;
    bool tiff_out_of_memory = false;

    TiffFile(std::string shown_path, OutputFile&& file)
        : shown(std::move(shown_path)), output(std::move(file))
    {
        client.fd = output.fd();
    }
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;
    ~TiffFile()
    {
        // Abandoned: nothing more is written, and nothing more needs to reach the file.
        client.discarding = true;
        client.gathered.clear();
        close_unflushed(tiff);
        abandon_output(output);
    }

    // A write that failed for want of memory (libtiff's own) fails as memory that ran out
    // anywhere else does.
    [[noreturn]] void fail_write() const
    {
        if (tiff_out_of_memory) {
            throw std::bad_alloc();
        }
        fail("Error: unable to write TIFF file [" + shown + "]!\n");
    }
};

// libtiff's diagnostics for one file: noted when they come of memory that ran out (the failed
// allocation has just set errno), and kept with that file's messages where asked, as the text
// the library's default handlers would print; otherwise those handlers print them, as always.
int note_error(TIFF*, void* user_data, const char* module, const char* format, va_list args)
{
    auto* file = static_cast<TiffFile*>(user_data);
    file->tiff_out_of_memory = file->tiff_out_of_memory || errno == ENOMEM;
    if (!file->capture_diagnostics) {
        return 0;
    }
    return capture_error(nullptr, file->diagnostics, module, format, args);
}

std::uint64_t set_classic_tiff_limit(std::uint64_t bytes)
{
    return classic_limit.exchange(bytes);
}

namespace {

// Whether an output of `images` directories whose `pieces` strips or tiles take at most
// `piece_bytes` can pass the classic format's reach: then it is BigTIFF. Beside the pieces,
// each directory has room to spare for its fields, GDAL's metadata in the first, and 16 bytes
// (the big format's) for the offset and size of each piece.
bool needs_big_tiff(std::uint64_t piece_bytes, std::size_t images, std::uint64_t pieces,
                    const TiffFormat& format)
{
    const std::uint64_t directories =
        4096 * std::uint64_t{images} + format.metadata.size() + 16 * pieces;
    return piece_bytes + directories > classic_limit.load();
}

std::uint64_t tiles_across(const ImageSize& size)
{
    return (std::uint64_t{size.columns} + tile_size - 1) / tile_size;
}

std::uint64_t tile_count(const ImageSize& size)
{
    return tiles_across(size) * ((std::uint64_t{size.rows} + tile_size - 1) / tile_size);
}

// Whether the directory just read has its tile arrays in memory. libtiff reads them when they
// are first needed, and one that had no memory for them goes on without them, into a null
// pointer; asked for them, it reads them now or says that it could not.
bool has_tile_arrays(TIFF* t)
{
    std::uint64_t* offsets = nullptr;
    std::uint64_t* sizes = nullptr;
    return TIFFGetField(t, TIFFTAG_TILEOFFSETS, &offsets) == 1 &&
           TIFFGetField(t, TIFFTAG_TILEBYTECOUNTS, &sizes) == 1 && offsets != nullptr &&
           sizes != nullptr;
}

// Whether `bytes` of address space are free just now. libtiff reads the directories of a tiled
// file back while they are laid out, and a custom field it then has no memory for corrupts its
// list of them (it counts the field all the same), so that its next look at the list crashes:
// a file whose process is that close to its limit fails for want of memory before libtiff is
// called, instead of taking the run down with it.
bool address_space_free(std::size_t bytes)
{
    void* const probe =
        ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) {
        return false;
    }
    (void)::munmap(probe, bytes);
    return true;
}

// Lays out the directories of a tiled file in memory: every directory first, each followed by
// room for its tile arrays, and then the tiles, the smallest image's first. The tiles' bytes
// are not written, only their sizes counted, so that libtiff fills in their offsets; what comes
// back is the file's head, up to the first tile. Empty when libtiff fails or puts anything
// anywhere else.
std::vector<unsigned char> lay_out_directories(const TiffFile& file, MemoryFile& memory)
{
    std::uint64_t tile_bytes = 0;
    std::uint64_t tiles = 0;
    std::uint32_t largest = 1;
    for (const SpooledTiles& image : file.tiles) {
        for (const std::uint32_t size : image.sizes) {
            tile_bytes += size;
            largest = std::max(largest, size);
        }
        tiles += image.sizes.size();
    }
    // Beyond 4 GiB the classic offsets no longer reach: BigTIFF. The tiles' sizes are known
    // by now, so they decide, with the bound on the directories.
    const bool big = needs_big_tiff(tile_bytes, file.images.size(), tiles, file.format);
    // What libtiff takes here: the directories and their tile arrays, twice over, and the
    // stand-in tile; with a margin for what the other conversions of the process take meanwhile.
    if (!address_space_free((std::size_t{2} << 20) + std::size_t{largest} +
                            static_cast<std::size_t>(64 * tiles))) {
        throw std::bad_alloc();
    }

    {
        TiffHandle tiff = open_memory_tiff(memory, big ? "w8" : "w");
        if (!tiff) {
            return {};
        }
        TIFF* t = tiff.get();
        for (std::size_t i = 0; i < file.images.size(); ++i) {
            const bool set = i < file.level_images
                                 ? set_tiled_fields(t, file.format, file.images[i], i == 0)
                                 : set_mask_fields(t, file.layout.mask(), file.images[i],
                                                   i == file.level_images, 0);
            if (!set) {
                give_up(tiff);
                return {};
            }
            if (TIFFDeferStrileArrayWriting(t) != 1 || TIFFWriteCheck(t, 1, "tiles") != 1 ||
                TIFFWriteDirectory(t) != 1) {
                return {};
            }
        }
        // The tile arrays, still zero, right after the directories.
        for (std::size_t i = 0; i < file.images.size(); ++i) {
            if (TIFFSetDirectory(t, static_cast<tdir_t>(i)) != 1 || !has_tile_arrays(t) ||
                TIFFForceStrileArrayWriting(t) != 1) {
                return {};
            }
        }
        if (TIFFFlush(t) != 1) {
            return {};
        }
    }
    if (memory.failed) {
        return {};
    }
    memory.kept = memory.size;
    const std::uint64_t first_tile = memory.size;
    {
        TiffHandle tiff = open_memory_tiff(memory, "r+");
        if (!tiff) {
            return {};
        }
        TIFF* t = tiff.get();
        // Only counted, never stored: any bytes do.
        std::vector<std::uint8_t> stand_in(largest);
        for (std::size_t i = file.images.size(); i-- > 0;) {
            if (TIFFSetDirectory(t, static_cast<tdir_t>(i)) != 1 || !has_tile_arrays(t)) {
                return {};
            }
            const SpooledTiles& image = file.tiles[i];
            for (std::size_t j = 0; j < image.sizes.size(); ++j) {
                const auto n = static_cast<tmsize_t>(image.sizes[j]);
                if (TIFFWriteRawTile(t, static_cast<std::uint32_t>(j), stand_in.data(), n) != n) {
                    return {};
                }
            }
            // Rewrites the arrays where they are, now with the tiles' places.
            if (TIFFFlush(t) != 1) {
                return {};
            }
        }
    }
    if (memory.failed || memory.size != first_tile + tile_bytes ||
        memory.bytes.size() != first_tile) {
        return {};
    }
    return std::move(memory.bytes);
}

// As lay_out_directories, with libtiff's want of memory raised as memory that ran out.
std::vector<unsigned char> lay_out_directories_or_throw(const TiffFile& file)
{
    MemoryFile memory;
    std::vector<unsigned char> head = lay_out_directories(file, memory);
    if (head.empty() && memory.out_of_memory) {
        throw std::bad_alloc();
    }
    return head;
}

// Copies `size` bytes of the spool from `offset` to the output.
bool copy_spooled(const TiffFile& file, std::uint64_t offset, std::uint64_t size,
                  std::vector<unsigned char>& buffer)
{
    // In the kernel where it can; through the buffer where it cannot (another file system, a
    // device), or for what is left once it stops.
    while (size > 0) {
        auto from = static_cast<off_t>(offset);
        const ssize_t moved = ::copy_file_range(
            file.spool.get(), &from, file.output.fd(), nullptr,
            static_cast<std::size_t>(std::min<std::uint64_t>(size, std::uint64_t{1} << 30)), 0);
        if (moved <= 0) {
            break;
        }
        offset += static_cast<std::uint64_t>(moved);
        size -= static_cast<std::uint64_t>(moved);
    }
    while (size > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
        const ssize_t got = ::pread(file.spool.get(), buffer.data(), n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 ||
            !write_all(file.output.fd(), buffer.data(), static_cast<std::size_t>(got))) {
            return false;
        }
        offset += static_cast<std::uint64_t>(got);
        size -= static_cast<std::uint64_t>(got);
    }
    return true;
}

// Writes `size` bytes at `offset` of the output, leaving its position where it is.
bool write_at(int fd, const unsigned char* data, std::size_t size, std::uint64_t offset)
{
    while (size > 0) {
        const std::size_t n = std::min(size, std::size_t{1} << 30);
        const ssize_t put = ::pwrite(fd, data, n, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

// Writes the tiles gathered in the buffer where they go.
bool write_buffer(TiffFile& file)
{
    const bool written =
        file.spool_buffer.empty() || write_at(file.buffer_fd, file.spool_buffer.data(),
                                              file.spool_buffer.size(), file.buffer_at);
    file.spool_buffer.clear();
    return written;
}

// The gathered tiles sent on: handed out in `later` while fewer than writes_in_flight are
// being written, else written here.
bool send_buffer(TiffFile& file, std::vector<TileWrite>* later)
{
    if (file.spool_buffer.empty()) {
        return true;
    }
    if (later != nullptr) {
        later->reserve(later->size() + 1);
        bool granted = false;
        std::vector<unsigned char> next;
        {
            const std::lock_guard lock(file.writes_mutex);
            if (file.writing < writes_in_flight) {
                ++file.writing;
                granted = true;
                if (!file.spare_buffers.empty()) {
                    next = std::move(file.spare_buffers.back());
                    file.spare_buffers.pop_back();
                }
            }
        }
        if (granted) {
            later->push_back(
                TileWrite{file.buffer_fd, file.buffer_at, std::move(file.spool_buffer)});
            file.spool_buffer = std::move(next);
            file.spool_buffer.clear();
            return true;
        }
    }
    return write_buffer(file);
}

// The bytes of an uncompressed tile of image `image`: of levels, or of a mask's bits.
std::uint64_t uncompressed_tile_bytes(const TiffFile& file, std::size_t image = 0)
{
    const TiffLayout layout = image < file.level_images ? file.layout : file.layout.mask();
    return layout.row_bytes(tile_size) * tile_size;
}

// Uncompressed tiles: the head is laid out and written before any tile is made, since every
// tile's size is known, and each image's tiles then go straight to their place behind it,
// smallest image first, as write_tiled would have copied them from the spool.
bool place_tiles(TiffFile& file)
{
    for (std::size_t i = 0; i < file.images.size(); ++i) {
        file.tiles[i].sizes.assign(static_cast<std::size_t>(tile_count(file.images[i])),
                                   static_cast<std::uint32_t>(uncompressed_tile_bytes(file, i)));
    }
    const std::vector<unsigned char> head = lay_out_directories_or_throw(file);
    if (head.empty() || !write_at(file.output.fd(), head.data(), head.size(), 0)) {
        return false;
    }
    std::uint64_t at = head.size();
    for (std::size_t i = file.images.size(); i-- > 0;) {
        file.tiles[i].in_place = true;
        file.tiles[i].start = at;
        at += tile_count(file.images[i]) * uncompressed_tile_bytes(file, i);
    }
    (void)::fallocate(file.output.fd(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(at));
    file.in_place = true;
    return true;
}

// The spooled images, smallest first, each image's tiles in order, at the output's position.
bool copy_images(const TiffFile& file)
{
    std::vector<unsigned char> buffer(std::size_t{4} << 20);
    for (std::size_t i = file.images.size(); i-- > 0;) {
        const SpooledTiles& image = file.tiles[i];
        if (image.in_place) {
            continue;
        }
        // Runs of tiles that lie one after the other in the spool go in one copy.
        std::size_t j = 0;
        while (j < image.sizes.size()) {
            const std::uint64_t start = image.offsets[j];
            std::uint64_t end = start;
            while (j < image.sizes.size() && image.offsets[j] == end) {
                end += image.sizes[j];
                ++j;
            }
            if (!copy_spooled(file, start, end - start, buffer)) {
                return false;
            }
        }
    }
    return true;
}

// The reduced images, behind the room of the head, up to the full image's place; the one user
// of the output's position once the full image is placed (its tiles and the head are written
// at their offsets).
bool copy_reduced(TiffFile& file)
{
    file.reduced_copied =
        ::lseek(file.output.fd(), static_cast<off_t>(file.head_size), SEEK_SET) >= 0 &&
        copy_images(file) &&
        ::lseek(file.output.fd(), 0, SEEK_CUR) == static_cast<off_t>(file.tiles[0].start);
    return file.reduced_copied;
}

// The whole tiled file: the head, then the spooled tiles, smallest image first, each image's
// in order. Tiles written in place need only their last ones written.
bool write_tiled(TiffFile& file)
{
    if (file.in_place) {
        for (std::size_t i = 0; i < file.images.size(); ++i) {
            if (file.tiles[i].placed != tile_count(file.images[i])) {
                return false;
            }
        }
        return write_buffer(file);
    }
    for (std::size_t i = 0; i < file.images.size(); ++i) {
        const SpooledTiles& image = file.tiles[i];
        if (image.sizes.size() != tile_count(file.images[i]) ||
            (image.in_place && image.placed != image.sizes.size())) {
            return false;
        }
    }
    if (!write_buffer(file)) {
        return false;
    }
    const std::vector<unsigned char> head = lay_out_directories_or_throw(file);
    if (head.empty()) {
        return false;
    }
    if (file.full_in_place) {
        // The head and the reduced images fill the room left before the full image exactly.
        return head.size() == file.head_size &&
               write_at(file.output.fd(), head.data(), head.size(), 0) &&
               (file.reduced_copied || copy_reduced(file));
    }
    return write_all(file.output.fd(), head.data(), head.size()) && copy_images(file);
}

} // namespace

TiffWriter::TiffWriter() = default;
TiffWriter::TiffWriter(TiffWriter&&) noexcept = default;
TiffWriter& TiffWriter::operator=(TiffWriter&&) noexcept = default;
TiffWriter::~TiffWriter() = default;

namespace {

// The tiled writer: the images of the pyramid (and their masks) with their tiles' places to
// come; nothing reaches libtiff until finish_tiff lays out the directories.
void set_up_tiles(TiffFile& file, std::uint32_t columns, std::uint32_t rows, const Streams& streams,
                  bool verbose)
{
    const TiffLayout& layout = file.layout;
    const TiffFormat& format = file.format;
    const std::string& shown = file.shown;
    // Compressed tiles wait in the spool until the smallest image is made; finish_tiff then
    // writes the directories and the tiles, smallest image first. Uncompressed ones go to
    // their places at once, in a regular file (a device or FIFO takes its bytes in order).
    struct stat status {};
    const bool in_place = layout.codec == Codec::None && fstat(file.output.fd(), &status) == 0 &&
                          S_ISREG(status.st_mode);
    if (!in_place) {
        file.spool = open_spool(file.output);
        if (!file.spool) {
            fail("Error: unable to open a temporary file for [" + shown +
                 "]: " + std::strerror(errno) + "\n\n");
        }
    }
    file.images = pyramid(columns, rows);
    file.level_images = file.images.size();
    if (format.mask) {
        const std::vector<ImageSize> levels = file.images;
        file.images.insert(file.images.end(), levels.begin(), levels.end());
    }
    file.tiles.resize(file.images.size());
    say(streams, verbose, "Writing data to TIFF file: [" + shown + "]\n");
    if (in_place && !place_tiles(file)) {
        file.fail_write();
    }
}

// Whether the strips (and the mask's strips and directory after them) could pass the classic
// format's reach at their most.
bool strips_need_big_tiff(const TiffFormat& format, std::uint32_t columns, std::uint32_t rows,
                          std::uint32_t rows_per_strip)
{
    const TiffLayout layout = format.layout();
    const std::uint64_t per_strip = std::max(rows_per_strip, 1u);
    const std::uint64_t strips = std::max<std::uint64_t>((rows + per_strip - 1) / per_strip, 1);
    const std::uint64_t row_bytes = std::uint64_t{columns} * layout.level_bytes();
    const std::uint64_t last_rows = rows - std::min<std::uint64_t>(rows, (strips - 1) * per_strip);
    std::uint64_t bound = (strips - 1) * piece_bound(layout, row_bytes * per_strip) +
                          piece_bound(layout, row_bytes * last_rows);
    std::size_t images = 1;
    std::uint64_t pieces = strips;
    if (format.mask) {
        // The mask's strips (as begin_mask lays them out) and its directory come after.
        const TiffLayout mask = layout.mask();
        const std::uint64_t mask_per_strip =
            std::max(layout.codec == Codec::None ? rows : strip_rows(mask, columns, rows), 1u);
        const std::uint64_t mask_strips =
            std::max<std::uint64_t>((rows + mask_per_strip - 1) / mask_per_strip, 1);
        bound += mask_strips * piece_bound(mask, mask.row_bytes(columns) * mask_per_strip);
        ++images;
        pieces += mask_strips;
    }
    return needs_big_tiff(bound, images, pieces, format);
}

// The strips' writer: libtiff's handle on the output, in the classic format or BigTIFF, with
// every field of the first directory set.
void set_up_strips(TiffFile& file, const HeaderInfo& header_info, const Streams& streams,
                   bool verbose, const std::string& open_failure)
{
    const TiffLayout& layout = file.layout;
    const TiffFormat& format = file.format;
    const std::string& shown = file.shown;
    const auto columns = static_cast<std::uint32_t>(header_info.columns);
    const auto rows = static_cast<std::uint32_t>(header_info.rows);

    // Room for the header and the strip, reserved up front so that the appends do not extend
    // the file block by block; the file's size still grows only as it is written. File systems
    // without the call, and devices, simply go without.
    const auto strip_bytes = static_cast<off_t>(header_info.columns) *
                             static_cast<off_t>(header_info.rows) *
                             static_cast<off_t>(layout.level_bytes());
    // A regular file of the output's own (not a device or FIFO, whose writes must happen as the
    // library makes them) is put together in memory when it is small.
    file.client.buffered =
        static_cast<std::size_t>(strip_bytes) + 4096 <= buffered_size && file.output.regular();
    if (file.client.buffered) {
        file.client.image.reserve(static_cast<std::size_t>(strip_bytes) + 4096);
    } else {
        (void)::fallocate(file.client.fd, FALLOC_FL_KEEP_SIZE, 0, strip_bytes + 8);
        file.client.gathering = layout.codec != Codec::None;
    }

    std::unique_ptr<TIFFOpenOptions, OpenOptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) {
        fail(open_failure);
    }
    file.diagnostics = streams.err;
    file.capture_diagnostics = streams.capture_tiff_diagnostics;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), note_error, &file);
    if (streams.capture_tiff_diagnostics) {
        TIFFOpenOptionsSetWarningHandlerExtR(options.get(), capture_warning, streams.err);
    }
    // The format is chosen before anything is written, from the most the strips can take:
    // BigTIFF when that could pass the classic format's reach.
    const std::uint32_t rows_per_strip =
        layout.codec == Codec::None ? rows : strip_rows(layout, columns, rows);
    const bool big = strips_need_big_tiff(format, columns, rows, rows_per_strip);
    file.tiff = TIFFClientOpenExt(shown.c_str(), big ? "w8" : "w", &file.client, client_read,
                                  client_write, client_seek, client_close, client_size, client_map,
                                  client_unmap, options.get());
    if (file.tiff == nullptr) {
        fail(open_failure);
    }

    // TIFFSetField is variadic: every value is passed as the type the tag expects. A field the
    // library refuses (its error handler has said why) leaves no TIFF to write.
    TIFF* t = file.tiff;
    // The plain layout: no codec, one strip of the whole image.
    const bool fields_set =
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, columns) == 1 &&
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows) == 1 &&
        TIFFSetField(t, TIFFTAG_COMPRESSION, static_cast<std::uint16_t>(COMPRESSION_NONE)) == 1 &&
        TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION,
                     format.sixteen_bits ? wide_tiff_description : tiff_description) == 1 &&
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG)) ==
            1 &&
        TIFFSetField(t, TIFFTAG_ORIENTATION, static_cast<std::uint16_t>(ORIENTATION_TOPLEFT)) ==
            1 &&
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip) == 1 &&
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, static_cast<std::uint16_t>(RESUNIT_INCH)) == 1 &&
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 1200.0) == 1 &&
        TIFFSetField(t, TIFFTAG_YRESOLUTION, 1200.0) == 1 &&
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(1)) == 1 &&
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(layout.bits)) == 1 &&
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(PHOTOMETRIC_MINISBLACK)) ==
            1 &&
        set_extra_fields(t, format);
    // The library keeps a copy of the description and still reports success when it could not
    // make one; the directory would then be written from a null pointer.
    if (!fields_set) {
        file.tiff = nullptr; // given up: see give_up
        fail(open_failure);
    }
    const char* description = nullptr;
    if (TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &description) != 1 || description == nullptr) {
        fail(open_failure);
    }

    say(streams, verbose, "Writing data to TIFF file: [" + shown + "]\n");
}

} // namespace

TiffWriter open_tiff(const std::optional<OutputPlace>& place, const HeaderInfo& header_info,
                     const Streams& streams, bool verbose, const TiffFormat& format)
{
    say(streams, verbose, setting_up_text);
    const std::string shown = place ? place->shown : std::string();
    const std::string open_failure = "Error: unable to open [" + shown + "] for writing\n\n";
    if (!place) {
        fail(open_failure);
    }
    std::optional<OutputFile> output = open_output(*place);
    if (!output) {
        fail(open_failure_text("", shown, errno) + "\n\n");
    }
    TiffWriter writer;
    writer.file = std::make_unique<TiffFile>(shown, std::move(*output));
    TiffFile& file = *writer.file;
    file.format = format;
    file.layout = format.layout();
    if (file.layout.tiles) {
        set_up_tiles(file, static_cast<std::uint32_t>(header_info.columns),
                     static_cast<std::uint32_t>(header_info.rows), streams, verbose);
    } else {
        set_up_strips(file, header_info, streams, verbose, open_failure);
    }
    return writer;
}

void append_levels(TiffWriter& writer, std::span<const std::uint8_t> levels)
{
    TiffFile& file = *writer.file;
    // Each raw write to strip 0 appends to it, so the blocks form one contiguous strip, exactly
    // as if the whole image had been written at once. Raw writes are never byte-swapped by the
    // library, and the file is in the host's byte order, so 16-bit levels go as they stand too;
    // they are not modified.
    const auto size = static_cast<tmsize_t>(levels.size());
    if (TIFFWriteRawStrip(file.tiff, 0, const_cast<std::uint8_t*>(levels.data()), size) != size ||
        file.client.failed) {
        file.fail_write();
    }
}

void append_strip(TiffWriter& writer, std::span<const std::uint8_t> encoded)
{
    TiffFile& file = *writer.file;
    const auto size = static_cast<tmsize_t>(encoded.size());
    if (TIFFWriteRawStrip(file.tiff, file.next_strip, const_cast<std::uint8_t*>(encoded.data()),
                          size) != size ||
        file.client.failed) {
        file.fail_write();
    }
    ++file.next_strip;
}

void append_tiles(TiffWriter& writer, std::size_t image,
                  std::span<const std::vector<std::uint8_t>> encoded, std::vector<TileWrite>* later)
{
    TiffFile& file = *writer.file;
    if (image >= file.tiles.size()) {
        file.fail_write();
    }
    SpooledTiles& spooled = file.tiles[image];
    std::vector<unsigned char>& buffer = file.spool_buffer;
    const std::uint64_t count = tile_count(file.images[image]);
    for (const std::vector<std::uint8_t>& tile : encoded) {
        if (tile.empty() || tile.size() > UINT32_MAX ||
            (spooled.in_place &&
             (spooled.placed >= count ||
              (file.in_place && tile.size() != uncompressed_tile_bytes(file, image))))) {
            file.fail_write();
        }
        // In place from the image's start, or at the end of the spool.
        const int fd = spooled.in_place ? file.output.fd() : file.spool.get();
        const std::uint64_t at =
            spooled.in_place ? spooled.start + spooled.placed_bytes : file.spooled;
        if (!buffer.empty() && (fd != file.buffer_fd || at != file.buffer_at + buffer.size() ||
                                buffer.size() + tile.size() > spool_buffer_size)) {
            if (!send_buffer(file, later)) {
                file.fail_write();
            }
        }
        if (tile.size() >= spool_buffer_size) {
            if (!write_at(fd, tile.data(), tile.size(), at)) {
                file.fail_write();
            }
        } else {
            if (buffer.empty()) {
                if (buffer.capacity() == 0) {
                    buffer.reserve(spool_buffer_size);
                }
                file.buffer_fd = fd;
                file.buffer_at = at;
            }
            buffer.insert(buffer.end(), tile.begin(), tile.end());
        }
        if (spooled.in_place) {
            if (!file.in_place) {
                spooled.sizes.push_back(static_cast<std::uint32_t>(tile.size()));
            }
            ++spooled.placed;
            spooled.placed_bytes += tile.size();
        } else {
            spooled.offsets.push_back(file.spooled);
            spooled.sizes.push_back(static_cast<std::uint32_t>(tile.size()));
            file.spooled += tile.size();
        }
    }
}

void copy_reduced_images(TiffWriter& writer)
{
    TiffFile& file = *writer.file;
    if (!file.full_in_place || file.reduced_copied || !copy_reduced(file)) {
        file.fail_write();
    }
}

void write_tiles_out(TiffWriter& writer, TileWrite& write)
{
    TiffFile& file = *writer.file;
    const bool written = write_at(write.fd, write.bytes.data(), write.bytes.size(), write.at);
    write.bytes.clear();
    {
        const std::lock_guard lock(file.writes_mutex);
        --file.writing;
        try {
            file.spare_buffers.push_back(std::move(write.bytes));
        } catch (const std::bad_alloc&) {
        }
    }
    if (!written) {
        file.fail_write();
    }
}

bool place_full_image(TiffWriter& writer)
{
    TiffFile& file = *writer.file;
    if (file.in_place || file.full_in_place || !file.layout.tiles || file.images.size() < 2 ||
        !file.output.regular()) {
        return false;
    }
    SpooledTiles& full = file.tiles[0];
    if (!full.sizes.empty()) {
        return false;
    }
    std::uint64_t reduced_bytes = 0;
    for (std::size_t i = 1; i < file.images.size(); ++i) {
        if (file.tiles[i].sizes.size() != tile_count(file.images[i])) {
            return false;
        }
        for (const std::uint32_t size : file.tiles[i].sizes) {
            reduced_bytes += size;
        }
    }
    // The head as it will be: laid out with the most the full image's tiles can take, which
    // decides the format as their real sizes will when the offsets of the classic one reach
    // that far. A file that could need the big one is spooled whole, as it would otherwise be.
    const std::uint64_t most = piece_bound(file.layout, uncompressed_tile_bytes(file));
    if (most > UINT32_MAX) {
        return false;
    }
    const std::uint64_t count = tile_count(file.images[0]);
    std::uint64_t tiles = count;
    for (std::size_t i = 1; i < file.images.size(); ++i) {
        tiles += file.tiles[i].sizes.size();
    }
    if (needs_big_tiff(reduced_bytes + count * most, file.images.size(), tiles, file.format)) {
        return false;
    }
    full.sizes.assign(static_cast<std::size_t>(count), static_cast<std::uint32_t>(most));
    const std::vector<unsigned char> head = lay_out_directories_or_throw(file);
    full.sizes.clear();
    if (head.empty() || !write_buffer(file)) {
        file.fail_write();
    }
    file.head_size = head.size();
    full.in_place = true;
    full.start = head.size() + reduced_bytes;
    file.full_in_place = true;
    return true;
}

std::uint32_t begin_mask(TiffWriter& writer, std::uint32_t columns, std::uint32_t rows)
{
    TiffFile& file = *writer.file;
    TIFF* t = file.tiff;
    const TiffLayout layout = file.layout.mask();
    if (file.layout.tiles || t == nullptr || columns == 0 || rows == 0) {
        file.fail_write();
    }
    // One strip beside the plain layout's one, strips of about 64 KiB beside compressed ones.
    const std::uint32_t per_strip =
        file.layout.codec == Codec::None ? rows : strip_rows(layout, columns, rows);
    // The image's directory goes out now, and the mask's, set up here, at finish_tiff.
    file.client.remembering = true;
    const bool written = TIFFWriteDirectory(t) == 1;
    file.client.remembering = false;
    if (!written || file.client.failed ||
        !set_mask_fields(t, layout, {columns, rows}, true, per_strip)) {
        file.fail_write();
    }
    file.next_strip = 0;
    return per_strip;
}

void append_mask_strip(TiffWriter& writer, std::span<const std::uint8_t> encoded)
{
    append_strip(writer, encoded);
}

void fail_tiff_write(const TiffWriter& writer)
{
    writer.file->fail_write();
}

void finish_tiff(TiffWriter& writer)
{
    TiffFile& file = *writer.file;
    if (file.layout.tiles) {
        if (!write_tiled(file) || !commit_output(file.output)) {
            file.fail_write();
        }
        writer.file.reset();
        return;
    }
    const bool flushed = TIFFFlush(file.tiff) == 1;
    close_unflushed(file.tiff);
    file.tiff = nullptr;
    const bool written = flushed && !file.client.failed && flush_client(file.client);
    if (!written || !commit_output(file.output)) {
        file.fail_write();
    }
    writer.file.reset();
}

} // namespace kavro
