// The codecs of compressed and tiled output: the values of --compress, the strip and tile
// geometry, and the compression of one strip or tile by libtiff's own codec in a TIFF that
// lives in memory, so that strips and tiles can be compressed on several threads at once and
// then written raw, in order, into the real file.
#include "output/output.hpp"
#include "output/tiff_client.hpp"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstring>
#include <new>
#include <utility>

namespace kavro {
namespace {

// Every codec decision goes through one table: parse_compress turns text into a codec and level,
// and the other functions look up the name and tag there. strip_rows and pyramid work out geometry
// by arithmetic alone. LevelEncoder::encode keeps a one-strip TIFF open over a MemoryFile, has
// libtiff write each piece into it through the memory_ callbacks, then copies the stored bytes out
// by the strip's offset and count. The MemoryFile is shared by the callbacks and the encoder: its
// failed flag carries errors past libtiff, and its size steers where the next strip lands.
constexpr std::uint32_t strip_target_bytes = 64 * 1024;

struct CodecInfo {
    Codec codec;
    std::string_view name;
    std::uint16_t tag;
    int max_level; // 0: no level
};
// The None entry has to stay first, because info falls back to codecs[0]. A max_level of 0 makes
// parse_compress refuse a level, so "lzw:1" is rejected while "lzw" is accepted.
constexpr CodecInfo codecs[] = {
    {Codec::None, "none", COMPRESSION_NONE, 0},
    {Codec::Deflate, "deflate", COMPRESSION_ADOBE_DEFLATE, 9},
    {Codec::Zstd, "zstd", COMPRESSION_ZSTD, 19},
    {Codec::Lzw, "lzw", COMPRESSION_LZW, 0},
};

const CodecInfo& info(Codec codec)
{
    for (const CodecInfo& c : codecs) {
        if (c.codec == codec) {
            return c;
        }
    }
    return codecs[0];
}

// The file can be logically longer than what it stores, and the bytes past the stored part read as
// zeros. With 100 bytes stored, a size of 110 and at = 90, a read of 20 copies 10 bytes, zeroes 10
// and returns 20.
tmsize_t memory_read(thandle_t handle, void* data, tmsize_t size) noexcept
{
    auto& file = *static_cast<MemoryFile*>(handle);
    return guarded<tmsize_t>(file, -1, [&]() -> tmsize_t {
        if (size < 0 || (data == nullptr && size > 0)) {
            return -1;
        }
        const auto wanted = static_cast<std::uint64_t>(size);
        // Reading at or past the logical end gives 0 bytes; testing that first keeps the unsigned
        // subtraction from wrapping.
        const std::uint64_t n = file.at >= file.size ? 0 : std::min(wanted, file.size - file.at);
        auto* out = static_cast<unsigned char*>(data);
        const std::uint64_t stored = file.at >= file.bytes.size()
                                         ? 0
                                         : std::min<std::uint64_t>(n, file.bytes.size() - file.at);
        if (stored > 0) {
            std::memcpy(out, file.bytes.data() + file.at, static_cast<std::size_t>(stored));
        }
        if (n > stored) {
            std::memset(out + stored, 0, static_cast<std::size_t>(n - stored));
        }
        file.at += n;
        return static_cast<tmsize_t>(n);
    });
}

tmsize_t memory_write(thandle_t handle, void* data, tmsize_t size) noexcept
{
    auto& file = *static_cast<MemoryFile*>(handle);
    return guarded<tmsize_t>(file, -1, [&]() -> tmsize_t {
        if (size < 0 || (data == nullptr && size > 0)) {
            file.failed = true;
            return -1;
        }
        const auto n = static_cast<std::uint64_t>(size);
        // Keeps at + n within the signed 64-bit range, so that the sum below cannot wrap.
        if (n > static_cast<std::uint64_t>(INT64_MAX) - file.at) {
            file.failed = true;
            return -1;
        }
        const std::uint64_t end = file.at + n;
        // Bytes below kept are stored and the rest are only counted. With kept = 100, a write of
        // 20 at 90 stores 10 bytes, yet moves at to 110 and reports all 20 as written. A write
        // that starts beyond the stored bytes leaves zeros in the gap, since resize fills it.
        if (file.at < file.kept) {
            const std::uint64_t stored_end = std::min(end, file.kept);
            if (stored_end > file.bytes.size()) {
                file.bytes.resize(static_cast<std::size_t>(stored_end)); // guarded
            }
            std::memcpy(file.bytes.data() + file.at, data,
                        static_cast<std::size_t>(stored_end - file.at));
        }
        file.at = end;
        file.size = std::max(file.size, end);
        return size;
    });
}

// The offset is unsigned, so a negative one arrives as a huge value and is refused here rather
// than moving backwards. Seeking beyond the end is allowed and leaves size alone until something
// is written.
toff_t memory_seek(thandle_t handle, toff_t offset, int whence) noexcept
{
    auto& file = *static_cast<MemoryFile*>(handle);
    const std::uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file.at : file.size;
    if (offset > static_cast<toff_t>(INT64_MAX) - base) {
        file.failed = true;
        return static_cast<toff_t>(-1);
    }
    file.at = base + offset;
    return static_cast<toff_t>(file.at);
}

toff_t memory_size(thandle_t handle) noexcept
{
    return static_cast<toff_t>(static_cast<MemoryFile*>(handle)->size);
}

// The caller owns the MemoryFile, so closing the TIFF releases nothing and the bytes can still be
// read afterwards.
int memory_close(thandle_t)
{
    return 0;
}

// Returning 0 tells libtiff that the file cannot be mapped, so it goes through memory_read
// instead.
int memory_map(thandle_t, void**, toff_t*)
{
    return 0;
}

void memory_unmap(thandle_t, void*, toff_t) {}

// A nonzero result marks the message as handled, which keeps libtiff from passing it on to the
// global handlers.
int quiet(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

// Silent too, but noting on the file when the error came of memory that ran out (the failed
// allocation has just set errno).
int quiet_noting_memory(TIFF*, void* user_data, const char*, const char*, va_list)
{
    auto* file = static_cast<MemoryFile*>(user_data);
    file->out_of_memory = file->out_of_memory || errno == ENOMEM;
    return 1;
}

struct OpenOptionsFree {
    void operator()(TIFFOpenOptions* options) const noexcept { TIFFOpenOptionsFree(options); }
};

} // namespace

TiffHandle open_memory_tiff(MemoryFile& file, const char* mode)
{
    std::unique_ptr<TIFFOpenOptions, OpenOptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) {
        return nullptr;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), quiet_noting_memory, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), quiet, nullptr);
    file.at = 0;
    return TiffHandle(TIFFClientOpenExt("memory", mode, &file, memory_read, memory_write,
                                        memory_seek, memory_close, memory_size, memory_map,
                                        memory_unmap, options.get()));
}

std::optional<CompressChoice> parse_compress(std::string_view text)
{
    // A codec without a level is the codec at the level it uses, so that the two spellings
    // are one setting.
    constexpr int deflate_level = 6; // libtiff's own
    constexpr int zstd_level = 1;    // the fastest, also the smallest on speckle
    const std::size_t colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    for (const CodecInfo& c : codecs) {
        if (c.name != name) {
            continue;
        }
        if (colon == std::string_view::npos) {
            return CompressChoice{c.codec, c.codec == Codec::Deflate ? deflate_level
                                           : c.codec == Codec::Zstd  ? zstd_level
                                                                     : 0};
        }
        const std::string_view digits = text.substr(colon + 1);
        int level = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), level);
        if (c.max_level == 0 || digits.empty() || digits.front() == '+' || digits.front() == '-' ||
            error != std::errc{} || end != digits.data() + digits.size() || level < 1 ||
            level > c.max_level) {
            return std::nullopt;
        }
        return CompressChoice{c.codec, level};
    }
    return std::nullopt;
}

std::string_view codec_name(Codec codec)
{
    return info(codec).name;
}

std::string compress_spelling(std::string_view text)
{
    const std::optional<CompressChoice> choice = parse_compress(text);
    if (!choice) {
        return std::string(text);
    }
    std::string spelling(codec_name(choice->codec));
    if (choice->level > 0) {
        spelling.append(":").append(std::to_string(choice->level));
    }
    return spelling;
}

std::optional<Predictor> parse_predictor(std::string_view text)
{
    if (text == "none") {
        return Predictor::None;
    }
    if (text == "horizontal") {
        return Predictor::Horizontal;
    }
    return std::nullopt;
}

std::string_view predictor_name(Predictor predictor)
{
    return predictor == Predictor::Horizontal ? "horizontal"
           : predictor == Predictor::None     ? "none"
                                              : "default";
}

bool horizontal_predictor(Codec codec, Predictor predictor)
{
    if (codec == Codec::None) {
        return false;
    }
    if (predictor == Predictor::Default) {
        return codec == Codec::Deflate || codec == Codec::Lzw;
    }
    return predictor == Predictor::Horizontal;
}

bool codec_available(Codec codec)
{
    return TIFFIsCODECConfigured(info(codec).tag) == 1;
}

// At zstd level 12, a wish for 8 workers gives 3; at level 9 it stays 8. A wish of zero or less
// gives 1 in either case.
int codec_workers(const Layout& layout, int wanted)
{
    constexpr int large_zstd_level = 10;
    constexpr int large_contexts = 3;
    if (layout.codec == Codec::Zstd && layout.level >= large_zstd_level) {
        return std::clamp(wanted, 1, large_contexts);
    }
    return std::max(wanted, 1);
}

std::uint32_t strip_rows(const TiffLayout& layout, std::uint32_t columns, std::uint32_t rows)
{
    const std::uint64_t row_bytes = layout.row_bytes(columns);
    const std::uint64_t fit = row_bytes == 0 ? rows : strip_target_bytes / row_bytes;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(fit, 1, std::max(rows, 1u)));
}

// 1000 x 600 gives 1000 x 600, 500 x 300 and 250 x 150. An odd side rounds up, 257 to 129, so no
// side shrinks from 1 to 0.
std::vector<ImageSize> pyramid(std::uint32_t columns, std::uint32_t rows)
{
    std::vector<ImageSize> sizes{{columns, rows}};
    while (sizes.back().columns > tile_size || sizes.back().rows > tile_size) {
        const ImageSize& last = sizes.back();
        // The new size is worked out before push_back may reallocate the vector; the reference
        // last must not be used after that.
        sizes.push_back({last.columns / 2 + last.columns % 2, last.rows / 2 + last.rows % 2});
    }
    return sizes;
}

std::uint64_t piece_bound(const TiffLayout& layout, std::uint64_t bytes)
{
    switch (layout.codec) {
    case Codec::None:
        return bytes;
    case Codec::Deflate:
    case Codec::Zstd:
        // zlib's deflateBound adds about 1/4096 and 13 bytes, libdeflate 5 bytes per 5000 and
        // 9, zstd's ZSTD_compressBound 1/256 and, below 128 KiB, at most 64 bytes; the frames
        // and headers around them stay within the constant.
        return bytes + bytes / 128 + 256;
    case Codec::Lzw:
        // At most one code of at most 12 bits for each level's byte, and a clear code now and
        // then: 1.5 bytes a byte and a little.
        return bytes + bytes / 2 + bytes / 64 + 256;
    }
    return 2 * bytes + 4096;
}

bool set_codec_fields(TIFF* tiff, const TiffLayout& layout)
{
    const CodecInfo& c = info(layout.codec);
    if (TIFFSetField(tiff, TIFFTAG_COMPRESSION, c.tag) != 1) {
        return false;
    }
    if (layout.horizontal && TIFFSetField(tiff, TIFFTAG_PREDICTOR,
                                          static_cast<std::uint16_t>(PREDICTOR_HORIZONTAL)) != 1) {
        return false;
    }
    return true;
}

TiffLayout TiffLayout::mask() const
{
    TiffLayout mask{Codec::None, 0, tiles, 1};
    if (codec != Codec::None && codec_available(Codec::Deflate)) {
        mask.codec = Codec::Deflate;
        mask.level = codec == Codec::Deflate ? level : 0;
    }
    return mask;
}

// The order of the members matters: they are destroyed in reverse, so tiff is closed while the
// file it writes to still exists. The state lives on the heap, so moving a LevelEncoder leaves the
// address libtiff holds unchanged.
struct LevelEncoder::State {
    MemoryFile file;
    TiffHandle tiff;
    TiffLayout layout;
    std::uint32_t columns = 0;
    std::uint32_t rows = 0; // a full piece's rows, which the TIFF is made for
};

// These are defaulted here rather than in the header because destroying the unique_ptr needs the
// complete State.
LevelEncoder::LevelEncoder() = default;
LevelEncoder::LevelEncoder(LevelEncoder&&) noexcept = default;
LevelEncoder& LevelEncoder::operator=(LevelEncoder&&) noexcept = default;
LevelEncoder::~LevelEncoder() = default;

namespace {

// A strip written again lands where it was when it fits, else at the end of the file, which
// encode keeps at the strip's start; a file grown past this all the same is started afresh.
constexpr std::size_t encoder_file_limit = std::size_t{512} << 10;

TiffHandle open_encoder(MemoryFile& file, const TiffLayout& layout, std::uint32_t columns,
                        std::uint32_t rows)
{
    file = MemoryFile{};
    TiffHandle tiff = open_memory_tiff(file, "w");
    if (!tiff) {
        return nullptr;
    }
    TIFF* t = tiff.get();
    // zstd's fastest level is also its smallest on speckle, whose levels hardly repeat: the
    // default. Deflate keeps libtiff's own, 6.
    const int level = layout.level != 0 ? layout.level : layout.codec == Codec::Zstd ? 1 : 0;
    const bool set =
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, columns) == 1 &&
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows) == 1 &&
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(layout.bits)) == 1 &&
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(1)) == 1 &&
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG)) ==
            1 &&
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(PHOTOMETRIC_MINISBLACK)) ==
            1 &&
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows) == 1 && set_codec_fields(t, layout) &&
        (level == 0 || layout.codec == Codec::Lzw ||
         TIFFSetField(t, layout.codec == Codec::Deflate ? TIFFTAG_ZIPQUALITY : TIFFTAG_ZSTD_LEVEL,
                      level) == 1);
    if (!set) {
        give_up(tiff);
    }
    return tiff;
}

// A codec that failed for want of memory (libtiff's) fails as memory that ran out anywhere
// else does; the next piece starts with the note cleared.
void raise_if_out_of_memory(MemoryFile& file)
{
    if (std::exchange(file.out_of_memory, false)) {
        throw std::bad_alloc();
    }
}

} // namespace

bool LevelEncoder::encode(const TiffLayout& layout, std::uint32_t columns, std::uint32_t rows,
                          std::uint32_t piece_rows, std::span<std::uint8_t> levels,
                          std::vector<std::uint8_t>& encoded)
{
    const std::uint64_t bytes = layout.row_bytes(columns) * rows;
    if (bytes != levels.size() || bytes == 0 || rows > piece_rows) {
        return false;
    }
    if (layout.codec == Codec::None) {
        encoded.assign(levels.begin(), levels.end());
        return true;
    }
    if (!state_) {
        state_ = std::make_unique<State>();
    }
    State& s = *state_;
    if (!s.tiff || s.columns != columns || s.rows != piece_rows || s.layout.codec != layout.codec ||
        s.layout.level != layout.level || s.layout.bits != layout.bits ||
        s.layout.horizontal != layout.horizontal || s.file.bytes.size() > encoder_file_limit) {
        s.tiff.reset();
        s.tiff = open_encoder(s.file, layout, columns, piece_rows);
        if (!s.tiff) {
            raise_if_out_of_memory(s.file);
            return false;
        }
        s.layout = layout;
        s.columns = columns;
        s.rows = piece_rows;
    }
    TIFF* t = s.tiff.get();
    const MemoryFile& file = s.file;
    // The strip is in the file now; where, the strip arrays say.
    std::uint64_t* offsets = nullptr;
    std::uint64_t* counts = nullptr;
    if (TIFFWriteEncodedStrip(t, 0, levels.data(), static_cast<tmsize_t>(bytes)) < 0 ||
        TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets) != 1 ||
        TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts) != 1 || offsets == nullptr ||
        counts == nullptr || file.failed || offsets[0] > file.bytes.size() ||
        counts[0] > file.bytes.size() - offsets[0]) {
        s.tiff.reset(); // whatever state the codec is in, the next piece starts afresh
        raise_if_out_of_memory(s.file);
        return false;
    }
    const auto* first = file.bytes.data() + offsets[0];
    encoded.assign(first, first + counts[0]);
    // The file ends where the strip starts, so that the next strip, which libtiff puts where
    // this one is when it fits and at the file's end when it does not, lands there either way:
    // the file stays one strip long.
    s.file.size = offsets[0];
    return true;
}

Checked<CompressChoice> check_compress(std::string_view text)
{
    const std::optional<CompressChoice> choice = parse_compress(text);
    if (!choice) {
        return {std::nullopt, "--compress wants deflate, zstd, lzw or none, deflate:1..9 or "
                              "zstd:1..19, not [" +
                                  std::string(text) + "]"};
    }
    if (!codec_available(choice->codec)) {
        return {std::nullopt, "--compress " + std::string(codec_name(choice->codec)) +
                                  ": the TIFF library has no such codec"};
    }
    return {choice, {}};
}

Checked<Predictor> check_predictor(std::string_view text)
{
    if (std::optional<Predictor> predictor = parse_predictor(text)) {
        return {predictor, {}};
    }
    return {std::nullopt, "--predictor wants none or horizontal, not [" + std::string(text) + "]"};
}

} // namespace kavro
