// Compressed strips and tiles: the levels of a band of rows are made (side by side where the
// samples are mapped), then its strips or tiles are compressed on the pool, one per index, and
// handed to the writer in order.
#include "layouts.hpp"

#include "base/fail.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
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

// Pieces 0 .. n - 1 made side by side and handed on in their order: whichever worker is free
// takes the next index, makes its piece into one of the slots, and the worker that finishes
// the piece due next hands it on with every finished piece after it, while the others go on
// making. No worker waits for another except when the pieces made ahead of the one due fill the
// ring, which bounds the memory; a failure anywhere stops the rest and is raised in the caller.
using MakePiece = std::function<void(int worker, std::size_t i, std::vector<std::uint8_t>& into)>;
using HandPiece = std::function<void(std::size_t i, const std::vector<std::uint8_t>& piece)>;

// `side` tasks 0 .. side_tasks - 1 run on the same workers once every piece is taken, filling
// the time the last pieces leave.
using SideTask = std::function<void(int worker, std::size_t k)>;

void in_order(Pool& pool, std::size_t n, std::vector<std::vector<std::uint8_t>>& slots,
              const MakePiece& make, const HandPiece& hand, std::size_t side_tasks = 0,
              const SideTask& side = {})
{
    const std::size_t ring = std::max<std::size_t>(slots.size(), 1);
    slots.resize(ring);
    std::vector<char> ready(ring, 0);
    std::mutex mutex;
    // A worker waiting for a slot waits on that slot's own condition, woken when the piece
    // before it in the slot is handed on, so that each hand-over wakes one worker at most.
    std::vector<std::condition_variable> freed(ring);
    std::size_t due = 0; // the next piece to hand on
    bool handing = false;
    std::atomic<int> stop{0};
    pool.for_each(n + side_tasks, stop, [&](int worker, std::size_t i) {
        try {
            if (i >= n) {
                side(worker, i - n);
                return;
            }
            {
                std::unique_lock lock(mutex);
                freed[i % ring].wait(lock, [&] { return i < due + ring || stop.load() != 0; });
                if (stop.load() != 0) {
                    return;
                }
            }
            make(worker, i, slots[i % ring]);
            std::unique_lock lock(mutex);
            ready[i % ring] = 1;
            if (handing) {
                return; // the worker handing pieces on takes this one too
            }
            handing = true;
            while (ready[due % ring] != 0) {
                const std::size_t at = due % ring;
                const std::size_t piece = due;
                lock.unlock();
                hand(piece, slots[at]);
                lock.lock();
                ready[at] = 0;
                ++due;
                freed[at].notify_all(); // the later pieces of the slot wait on too
            }
            handing = false;
        } catch (...) {
            {
                std::lock_guard lock(mutex);
                stop.store(1);
            }
            for (std::condition_variable& slot : freed) {
                slot.notify_all();
            }
            throw;
        }
    });
}

// Every strip is made and compressed by one worker from its own rows of samples, so no worker
// waits for a round: the strips go to the writer in order as they are done, within 16 MiB of
// strips waiting.
void write_strips(Pool& pool, SampleReader& reader, const HeaderInfo& header_info,
                  const LevelMap& map, const TiffLayout& layout, TiffWriter& writer)
{
    const auto columns = static_cast<std::uint32_t>(header_info.columns);
    const auto rows = static_cast<std::uint32_t>(header_info.rows);
    const std::uint32_t per_strip = strip_rows(layout, columns, rows);
    const std::size_t row_bytes = std::size_t{columns} * layout.level_bytes();
    const std::uint32_t strips = (rows + per_strip - 1) / per_strip;
    const std::uint64_t strip_bytes = std::uint64_t{per_strip} * row_bytes;
    std::vector<std::vector<std::uint8_t>> ring(static_cast<std::size_t>(
        std::clamp<std::uint64_t>((std::uint64_t{16} << 20) / strip_bytes, 1, strips)));
    // Made on demand: a worker that never gets a strip takes no memory.
    std::vector<std::vector<std::uint8_t>> made(static_cast<std::size_t>(pool.size()));
    std::vector<LevelEncoder> encoders(static_cast<std::size_t>(pool.size()));
    // Read samples share the reader's one buffer: their levels are made one strip at a time.
    const bool mapped = reader.mapping() != nullptr;
    std::mutex reading;
    in_order(
        pool, strips, ring,
        [&](int w, std::size_t i, std::vector<std::uint8_t>& into) {
            const auto worker = static_cast<std::size_t>(w);
            const std::uint32_t first = static_cast<std::uint32_t>(i) * per_strip;
            const std::uint32_t n = std::min(per_strip, rows - first);
            std::vector<std::uint8_t>& levels = made[worker];
            levels.resize(static_cast<std::size_t>(strip_bytes));
            const std::int64_t begin = std::int64_t{first} * columns;
            const std::int64_t end = (std::int64_t{first} + n) * columns;
            if (mapped) {
                make_range(reader, header_info, map, layout, begin, end, levels.data());
            } else {
                const std::lock_guard lock(reading);
                make_range(reader, header_info, map, layout, begin, end, levels.data());
            }
            const std::span<std::uint8_t> strip(levels.data(), n * row_bytes);
            if (!encoders[worker].encode(layout, columns, n, strip, into)) {
                fail_tiff_write(writer);
            }
        },
        [&](std::size_t, const std::vector<std::uint8_t>& piece) { append_strip(writer, piece); });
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
        // A ring as large as the band: no worker waits, and the tiles go to the spool while the
        // rest are compressed.
        encoded.resize(std::max(encoded.size(), count));
        const bool reduces = image + 1 < bands.size();
        const std::uint32_t reduced = (band.held + 1) / 2; // rows the next image gets
        in_order(
            pool, count, encoded,
            [&](int w, std::size_t t, std::vector<std::uint8_t>& into) {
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
                if (!encoders[static_cast<std::size_t>(w)].encode(layout, tile_size, tile_size,
                                                                  tile, into)) {
                    fail_tiff_write(writer);
                }
            },
            [&](std::size_t, const std::vector<std::uint8_t>& piece) {
                append_tiles(writer, image, std::span<const std::vector<std::uint8_t>>(&piece, 1));
            },
            reduces ? (reduced + rows_a_task - 1) / rows_a_task : 0,
            [&](int, std::size_t k) { reduce_rows(image, reduced, k); });
        if (reduces) {
            Band& to = bands[image + 1];
            to.held += reduced;
            to.made += reduced;
            if (to.held == to.capacity || to.made == to.size.rows) {
                emit(image + 1);
            }
        }
        band.held = 0;
    }

    // Rows of the band, halved, go on at the end of the next image's band: a band's capacity
    // is even, so pairs of rows never straddle two bands, and two bands fill the next one.
    // Made beside the compression, which only reads the band too.
    static constexpr std::uint32_t rows_a_task = 16;
    void reduce_rows(std::size_t image, std::uint32_t rows, std::size_t k)
    {
        const Band& from = bands[image];
        Band& to = bands[image + 1];
        const std::size_t bytes = layout.level_bytes();
        const std::size_t from_row = std::size_t{from.size.columns} * bytes;
        const std::size_t to_row = std::size_t{to.size.columns} * bytes;
        const auto first = static_cast<std::uint32_t>(k) * rows_a_task;
        for (std::uint32_t y = first; y < std::min(rows, first + rows_a_task); ++y) {
            const std::uint8_t* top = from.levels.data() + 2 * y * from_row;
            const std::uint8_t* bottom = 2 * y + 1 < from.held ? top + from_row : nullptr;
            reduce_row(top, bottom, from.size.columns, bytes,
                       to.levels.data() + (to.held + y) * to_row);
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
