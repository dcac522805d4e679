// Compressed strips and tiles: the levels of a band of rows are made (side by side where the
// samples are mapped), then its strips or tiles are compressed on the pool, one per index, and
// handed to the writer in order.
#include "layouts.hpp"

#include "base/fail.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace kavro {
namespace {

// The levels of samples begin .. end into `out`: bytes, or 16-bit levels two bytes each (the
// buffers are vectors of bytes, aligned for any level, and every offset into them is even).
void make_range(SampleReader& reader, const HeaderInfo& header_info, const LevelMap& map,
                const TiffLayout& layout, std::int64_t begin, std::int64_t end, std::uint8_t* out)
{
    const std::size_t bytes_a_level = layout.level_bytes();
    const auto block = static_cast<std::int64_t>(reader.block_samples);
    for_each_block(
        reader,
        [&](const unsigned char* bytes, std::int64_t first, std::size_t n) {
            const std::int64_t lo = std::max(first, begin);
            const std::int64_t hi = std::min(first + static_cast<std::int64_t>(n), end);
            if (lo >= hi) {
                return;
            }
            const unsigned char* from =
                bytes + static_cast<std::size_t>(lo - first) * reader.sample_size;
            std::uint8_t* into = out + static_cast<std::size_t>(lo - begin) * bytes_a_level;
            const auto count = static_cast<std::size_t>(hi - lo);
            if (bytes_a_level == 2) {
                make_wide_levels(header_info.kind, map, from, count,
                                 reinterpret_cast<std::uint16_t*>(into));
            } else {
                make_levels(header_info.kind, map, from, count, into);
            }
        },
        begin / block, (end + block - 1) / block);
}

// The levels of whole rows, split over the workers when the samples are mapped (each worker
// then reads its own part); read samples share the reader's buffer, and are made here alone.
void make_rows(Pool& pool, SampleReader& reader, const HeaderInfo& header_info, const LevelMap& map,
               const TiffLayout& layout, std::int64_t first_row, std::int64_t rows,
               std::uint8_t* out)
{
    const auto columns = static_cast<std::int64_t>(header_info.columns);
    const std::int64_t begin = first_row * columns;
    const std::int64_t end = (first_row + rows) * columns;
    const int workers = pool.size();
    if (reader.mapping() == nullptr || workers == 1 || rows < workers) {
        make_range(reader, header_info, map, layout, begin, end, out);
        return;
    }
    pool.run([&](int w) {
        const std::int64_t lo = first_row + rows * w / workers;
        const std::int64_t hi = first_row + rows * (w + 1) / workers;
        make_range(reader, header_info, map, layout, lo * columns, hi * columns,
                   out + (lo - first_row) * columns *
                             static_cast<std::int64_t>(layout.level_bytes()));
    });
}

// Work started on the pool's helpers, waited for also when this thread leaves by an exception:
// the helpers never outlive the buffers they work on.
class BackgroundWork {
  public:
    explicit BackgroundWork(Pool& pool) : pool_(pool) {}
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;
    ~BackgroundWork()
    {
        if (pending_) {
            try {
                pool_.wait();
            } catch (...) { // leaving by an exception already: the first one is raised
            }
        }
    }

    void start(std::size_t n, const std::atomic<int>& stop, Pool::IndexTask task)
    {
        pending_ = true;
        pool_.start_each(n, stop, std::move(task), {});
    }
    void wait()
    {
        pending_ = false;
        pool_.wait();
    }

  private:
    Pool& pool_;
    bool pending_ = false;
};

void write_strips(Pool& pool, SampleReader& reader, const HeaderInfo& header_info,
                  const LevelMap& map, const TiffLayout& layout, TiffWriter& writer)
{
    const auto columns = static_cast<std::uint32_t>(header_info.columns);
    const auto rows = static_cast<std::uint32_t>(header_info.rows);
    const std::uint32_t per_strip = strip_rows(layout, columns, rows);
    const std::size_t row_bytes = std::size_t{columns} * layout.level_bytes();
    const std::uint32_t strips = (rows + per_strip - 1) / per_strip;
    // Enough strips a round to keep every worker busy while the rounds stay small. Two rounds
    // take turns: the helpers compress one while this thread writes the one before.
    // A round stays within 8 MiB of levels, whatever the width.
    const std::uint64_t strip_bytes = std::uint64_t{per_strip} * row_bytes;
    const std::uint32_t round = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(pool.size()) * 4,
                                (std::uint64_t{8} << 20) / strip_bytes),
        1, strips));
    std::vector<std::uint8_t> levels[2];
    std::vector<std::vector<std::uint8_t>> encoded[2];
    for (int k = 0; k < 2; ++k) {
        levels[k].resize(std::size_t{round} * per_strip * row_bytes);
        encoded[k].resize(round);
    }
    std::vector<LevelEncoder> encoders(static_cast<std::size_t>(pool.size()));
    const std::atomic<int> go{0};
    std::atomic<bool> failed{false};
    BackgroundWork background{pool};
    std::uint32_t written = 0; // strips handed to the writer
    const auto write_up_to = [&](std::uint32_t end, int turn) {
        for (std::uint32_t i = 0; written < end; ++i, ++written) {
            append_strip(writer, encoded[turn][i]);
        }
    };
    int turn = 0;
    for (std::uint32_t s0 = 0; s0 < strips; s0 += round, turn ^= 1) {
        const std::uint32_t s1 = std::min(strips, s0 + round);
        const std::uint32_t row0 = s0 * per_strip;
        const std::uint32_t row1 = std::min<std::uint64_t>(rows, std::uint64_t{s1} * per_strip);
        std::uint8_t* const made = levels[turn].data();
        make_rows(pool, reader, header_info, map, layout, row0, row1 - row0, made);
        auto& into = encoded[turn];
        background.start(s1 - s0, go, [&, row0, made](int w, std::size_t i) {
            const std::uint32_t first = row0 + static_cast<std::uint32_t>(i) * per_strip;
            const std::uint32_t n = std::min(per_strip, rows - first);
            const std::span<std::uint8_t> strip(made + i * per_strip * row_bytes, n * row_bytes);
            if (!encoders[static_cast<std::size_t>(w)].encode(layout, columns, n, strip, into[i])) {
                failed = true;
            }
        });
        write_up_to(s0, turn ^ 1);
        background.wait();
        if (failed) {
            fail_tiff_write(writer);
        }
    }
    write_up_to(strips, turn ^ 1);
}

// One image of the pyramid while it is made: the rows of tiles being filled, a few at a time,
// so that every worker has tiles to compress.
struct Band {
    ImageSize size;
    std::vector<std::uint8_t> levels; // `capacity` rows
    std::uint32_t capacity = 0;       // a multiple of the tile's height, the same in every image
    std::uint32_t held = 0;           // rows in `levels`
    std::uint32_t made = 0;           // rows of the image made so far
};

// Rows of tiles a band holds: about 8 MiB of the full image's levels, 1 to 8 rows of tiles.
std::uint32_t band_tile_rows(std::uint32_t columns, std::size_t bytes)
{
    const std::uint64_t row_of_tiles =
        std::max<std::uint64_t>(std::uint64_t{columns} * tile_size * bytes, 1);
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>((std::uint64_t{8} << 20) / row_of_tiles, 1, 8));
}

struct TileRun {
    Pool& pool;
    const TiffLayout& layout;
    TiffWriter& writer;
    std::vector<Band> bands;
    std::vector<std::vector<std::uint8_t>> scratch; // one tile per worker
    std::vector<LevelEncoder> encoders;             // one per worker
    std::vector<std::vector<std::uint8_t>> encoded; // the tiles being written
    const std::atomic<int> go{0};

    // Compresses the band's rows of tiles (cut at the image's right and bottom edges, the rest
    // of each tile zero), hands them over in the file's order, and passes the band on to the
    // next image.
    void emit(std::size_t image)
    {
        Band& band = bands[image];
        const std::size_t bytes = layout.level_bytes();
        const std::size_t row_bytes = std::size_t{band.size.columns} * bytes;
        const std::size_t across = (band.size.columns + tile_size - 1) / tile_size;
        const std::size_t count = across * ((band.held + tile_size - 1) / tile_size);
        encoded.resize(std::max(encoded.size(), count));
        std::atomic<bool> failed{false};
        pool.for_each(count, go, [&](int w, std::size_t t) {
            std::vector<std::uint8_t>& tile = scratch[static_cast<std::size_t>(w)];
            std::fill(tile.begin(), tile.end(), std::uint8_t{0});
            const std::size_t x = t % across * tile_size;
            const std::size_t y0 = t / across * tile_size;
            const std::size_t width =
                std::min<std::size_t>(tile_size, band.size.columns - x) * bytes;
            const std::size_t height = std::min<std::size_t>(tile_size, band.held - y0);
            for (std::size_t y = 0; y < height; ++y) {
                std::memcpy(tile.data() + y * tile_size * bytes,
                            band.levels.data() + (y0 + y) * row_bytes + x * bytes, width);
            }
            if (!encoders[static_cast<std::size_t>(w)].encode(layout, tile_size, tile_size, tile,
                                                              encoded[t])) {
                failed = true;
            }
        });
        if (failed) {
            fail_tiff_write(writer);
        }
        append_tiles(writer, image,
                     std::span<const std::vector<std::uint8_t>>(encoded.data(), count));
        if (image + 1 < bands.size()) {
            reduce_into(image);
        }
        band.held = 0;
    }

    // The band's rows, halved, go on at the end of the next image's band: a band's capacity is
    // even, so pairs of rows never straddle two bands, and two bands fill the next one.
    void reduce_into(std::size_t image)
    {
        const Band& from = bands[image];
        Band& to = bands[image + 1];
        const std::size_t bytes = layout.level_bytes();
        const std::size_t from_row = std::size_t{from.size.columns} * bytes;
        const std::size_t to_row = std::size_t{to.size.columns} * bytes;
        const std::uint32_t rows = (from.held + 1) / 2;
        constexpr std::uint32_t rows_a_task = 16;
        pool.for_each((rows + rows_a_task - 1) / rows_a_task, go, [&](int, std::size_t k) {
            const auto first = static_cast<std::uint32_t>(k) * rows_a_task;
            for (std::uint32_t y = first; y < std::min(rows, first + rows_a_task); ++y) {
                const std::uint8_t* top = from.levels.data() + 2 * y * from_row;
                const std::uint8_t* bottom = 2 * y + 1 < from.held ? top + from_row : nullptr;
                reduce_row(top, bottom, from.size.columns, bytes,
                           to.levels.data() + (to.held + y) * to_row);
            }
        });
        to.held += rows;
        to.made += rows;
        if (to.held == to.capacity || to.made == to.size.rows) {
            emit(image + 1);
        }
    }
};

void write_tiles(Pool& pool, SampleReader& reader, const HeaderInfo& header_info,
                 const LevelMap& map, const TiffLayout& layout, TiffWriter& writer)
{
    TileRun run{pool, layout, writer, {}, {}, {}, {}};
    const std::size_t bytes = layout.level_bytes();
    const auto columns = static_cast<std::uint32_t>(header_info.columns);
    const std::uint32_t capacity = band_tile_rows(columns, bytes) * tile_size;
    for (const ImageSize& size : pyramid(columns, static_cast<std::uint32_t>(header_info.rows))) {
        // A band never holds more rows than its image has.
        const std::size_t held_rows = std::min(capacity, size.rows);
        run.bands.push_back(
            Band{size, std::vector<std::uint8_t>(std::size_t{size.columns} * held_rows * bytes),
                 capacity});
    }
    run.encoders.resize(static_cast<std::size_t>(pool.size()));
    run.scratch.assign(static_cast<std::size_t>(pool.size()),
                       std::vector<std::uint8_t>(std::size_t{tile_size} * tile_size * bytes));
    Band& full = run.bands[0];
    for (std::uint32_t y = 0; y < full.size.rows; y += capacity) {
        const std::uint32_t n = std::min(capacity, full.size.rows - y);
        make_rows(pool, reader, header_info, map, layout, y, n, full.levels.data());
        full.held = n;
        full.made += n;
        run.emit(0);
    }
}

} // namespace

void write_laid_out(Pool& pool, SampleReader& reader, const HeaderInfo& header_info,
                    const LevelMap& map, const TiffLayout& layout, TiffWriter& writer)
{
    if (layout.tiles) {
        write_tiles(pool, reader, header_info, map, layout, writer);
    } else {
        write_strips(pool, reader, header_info, map, layout, writer);
    }
}

} // namespace kavro
