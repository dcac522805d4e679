// Compressed strips and tiles: each piece is made and compressed by whichever worker of the
// pool takes it, and the pieces are handed to the writer in the file's order. Tiles come with
// the reduced images, made by the same workers from the full image's rows as they pass.
#include "pipeline/layouts.hpp"

#include "pipeline/appender.hpp"

#include "base/fail.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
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
            make_levels_into(header_info.kind, map, from, count, into);
        },
        begin / block, (end + block - 1) / block);
}

// The levels of the `width` x `height` block of samples at column x0, row y0, each row of them
// `out_row` bytes after the one before in `out`; only for mapped samples, which every worker
// reads in place.
void make_block(SampleReader& reader, const HeaderInfo& header_info, const LevelMap& map,
                const TiffLayout& layout, std::int64_t x0, std::int64_t y0, std::int64_t width,
                std::int64_t height, std::uint8_t* out, std::size_t out_row)
{
    const auto columns = static_cast<std::int64_t>(header_info.columns);
    const std::size_t bytes_a_level = layout.level_bytes();
    const auto block = static_cast<std::int64_t>(reader.block_samples);
    const std::int64_t begin = y0 * columns + x0;
    const std::int64_t end = (y0 + height - 1) * columns + x0 + width;
    for_each_block(
        reader,
        [&](const unsigned char* bytes, std::int64_t first, std::size_t n) {
            const std::int64_t last = first + static_cast<std::int64_t>(n);
            const std::int64_t y_end = std::min(y0 + height, (last - 1) / columns + 1);
            for (std::int64_t y = std::max(y0, first / columns); y < y_end; ++y) {
                const std::int64_t row = y * columns + x0;
                const std::int64_t lo = std::max(first, row);
                const std::int64_t hi = std::min(last, row + width);
                if (lo >= hi) {
                    continue;
                }
                const unsigned char* from =
                    bytes + static_cast<std::size_t>(lo - first) * reader.sample_size;
                std::uint8_t* into = out + static_cast<std::size_t>(y - y0) * out_row +
                                     static_cast<std::size_t>(lo - row) * bytes_a_level;
                const auto count = static_cast<std::size_t>(hi - lo);
                make_levels_into(header_info.kind, map, from, count, into);
            }
        },
        begin / block, (end + block - 1) / block);
}

// Pieces 0 .. n - 1 made side by side and handed on in their order: whichever worker is free
// takes the next index, makes its piece into one of the slots, and the worker that finishes
// the piece due next hands it on with every finished piece after it, while the others go on
// making. No worker waits for another except when the pieces made ahead of the one due fill the
// ring, which bounds the memory; a failure anywhere stops the rest and is raised in the caller.
// A hand-over that leaves work for afterwards (a write) returns false: its worker then stops
// handing on, so that another can while it does `after`, and looks again once done.
using MakePiece = std::function<void(int worker, std::size_t i, std::vector<std::uint8_t>& into)>;
using HandPiece =
    std::function<bool(int worker, std::size_t i, const std::vector<std::uint8_t>& piece)>;
using AfterHanding = std::function<void(int worker)>;

void in_order(Pool& pool, std::size_t n, std::vector<std::vector<std::uint8_t>>& slots,
              const MakePiece& make, const HandPiece& hand, const AfterHanding& after = {})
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
    pool.for_each(n, stop, [&](int worker, std::size_t i) {
        try {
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
            // The worker handing pieces on, if there is one, takes this one too.
            while (!handing && ready[due % ring] != 0) {
                handing = true;
                bool more = true;
                while (more && ready[due % ring] != 0) {
                    const std::size_t at = due % ring;
                    const std::size_t piece = due;
                    lock.unlock();
                    more = hand(worker, piece, slots[at]);
                    lock.lock();
                    ready[at] = 0;
                    ++due;
                    freed[at].notify_all(); // the later pieces of the slot wait on too
                }
                handing = false;
                if (more) {
                    break;
                }
                lock.unlock();
                after(worker);
                lock.lock();
            }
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

// Finishes the file (finish_tiff) while the helpers close their encoders and free their share
// of the pieces' slots, each encoder by its own worker, and one of them unmaps the samples,
// which no piece reads any more, rather than all of that one after the other around the
// finishing.
void finish_releasing(Pool& pool, SampleReader& reader, std::vector<LevelEncoder>& encoders,
                      std::vector<std::vector<std::uint8_t>>& slots, TiffWriter& writer)
{
    const auto release = [&](int w) {
        const auto worker = static_cast<std::size_t>(w);
        encoders[worker] = LevelEncoder();
        for (std::size_t i = worker; i < slots.size(); i += encoders.size()) {
            slots[i] = std::vector<std::uint8_t>();
        }
        if (w == 1 && reader.mapping() != nullptr) {
            std::get<std::unique_ptr<Mapping>>(reader.samples).reset();
        }
    };
    pool.start(release);
    try {
        finish_tiff(writer);
    } catch (...) {
        try {
            pool.wait(); // the helpers are done with what they free before it goes
        } catch (...) {
        }
        throw;
    }
    if (pool.helpers() > 0) {
        release(0);
    }
    pool.wait();
}

// Every strip is made and compressed by one worker from its own rows of samples, so no worker
// waits for a round: the strips go to the writer in order as they are done, within 16 MiB of
// strips waiting.
void write_strips(Pool& pool, SampleReader& reader, const HeaderInfo& header_info,
                  const LevelMap& map, const TiffLayout& layout, TiffWriter& writer,
                  const MaskImage* mask)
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
            if (!encoders[worker].encode(layout, columns, n, per_strip, strip, into)) {
                fail_tiff_write(writer);
            }
        },
        [&](int, std::size_t, const std::vector<std::uint8_t>& piece) {
            append_strip(writer, piece);
            return true;
        });
    if (mask != nullptr) {
        write_mask_strips(pool, *mask, layout, writer);
    }
    finish_releasing(pool, reader, encoders, ring, writer);
}

// The tiled layout as one list of tasks, run in its order by whichever worker is free:
//
//   L  the levels of a few rows of the full image, halved at once into the first reduced
//      image's ring of three rows of tiles (2 x 2 means);
//   R  a few rows of a reduced image halved into the next image's ring;
//   C  one tile of a reduced image compressed, once its row of tiles is made;
//   F  one tile of the full image, made from its own samples and compressed.
//
// The L, R and C tasks come first, row of tiles by row of tiles, each reduced row's tasks once
// the tasks that make it and the next row are listed (a row's making has a row's tasks' time
// to end before they need it, even when a worker making it is held up); the F tasks last, so
// that they fill the time the last reduced tiles leave, and so that every reduced tile is
// handed to the writer before the first full one, whose place in the file is then known. A
// task waits only for tasks before it in the list (the rows it reads made; the ring row it
// writes no longer needed), so no worker waits for long, and memory stays at three rows of
// tiles a reduced image whatever the image's size.
enum class TileTask : std::uint8_t { Levels, Reduce, Compress, Full };

struct TileTaskRef {
    TileTask kind;
    std::uint32_t image;
    std::uint32_t row;  // the row of tiles
    std::uint32_t part; // the chunk of rows, or the tile in the row
};

// Rows an L or R task reads (even, so that the rows it halves pair up within it). An L task
// holds its levels in a scratch of its worker, of at most 256 KiB: a wide image's rows are
// split into pieces of an even number of columns, which pair up within them too.
constexpr std::uint32_t rows_a_levels_task = 16;
constexpr std::uint32_t rows_a_reduce_task = 32;
constexpr std::size_t levels_task_bytes = std::size_t{256} << 10;

// Rows of tiles in a reduced image's ring.
constexpr std::uint32_t ring_rows = 3;

struct PyramidImage {
    ImageSize size;
    std::size_t across = 0; // tiles in a row
    std::size_t down = 0;   // rows of tiles
    // Reduced images: three rows of tiles of levels, left unset until their makers write them
    // (which every level read is), so that their pages are first touched by the workers.
    std::unique_ptr<std::uint8_t[]> ring;
    std::vector<std::uint32_t> made; // per row of tiles: the tasks done that fill it
    std::vector<std::uint32_t> used; // ... and that read it
    std::vector<std::uint32_t> made_needed;
    std::vector<std::uint32_t> used_needed;

    std::uint32_t tile_rows(std::size_t row) const
    {
        return std::min<std::uint32_t>(tile_size,
                                       size.rows - static_cast<std::uint32_t>(row) * tile_size);
    }
    std::uint32_t chunks(std::size_t row, std::uint32_t rows_a_task) const
    {
        return (tile_rows(row) + rows_a_task - 1) / rows_a_task;
    }
    std::size_t row_bytes(std::size_t bytes) const { return std::size_t{size.columns} * bytes; }
    std::uint8_t* ring_row(std::size_t tile_row, std::size_t bytes)
    {
        return ring.get() + tile_row % ring_rows * tile_size * row_bytes(bytes);
    }
};

struct TileRun {
    TileRun(SampleReader& samples, const HeaderInfo& header, const LevelMap& levels,
            const TiffLayout& tiff_layout, TiffWriter& tiff)
        : reader(samples), header_info(header), map(levels), layout(tiff_layout), writer(tiff)
    {
    }

    SampleReader& reader;
    const HeaderInfo& header_info;
    const LevelMap& map;
    const TiffLayout& layout;
    TiffWriter& writer;
    std::vector<PyramidImage> images;
    std::vector<TileTaskRef> tasks;
    std::size_t first_full = 0;                         // the first F task
    std::vector<std::vector<std::uint8_t>> scratch;     // one tile per worker
    std::vector<std::vector<std::uint8_t>> task_levels; // per worker: an L task's levels
    std::vector<LevelEncoder> encoders;                 // one per worker
    std::vector<std::vector<TileWrite>> later;          // per worker: tiles it is to write
    std::vector<char> copies; // per worker: whether it is to copy the reduced images
    std::mutex mutex;
    std::condition_variable progress;
    bool failed = false;
    std::mutex reading;              // read samples share the reader's one buffer
    std::vector<std::uint8_t> band;  // read samples: one row of the full image's tiles
    std::size_t band_row = SIZE_MAX; // the row of tiles in `band`

    std::size_t bytes() const { return layout.level_bytes(); }

    // The tasks that make image `j`'s row of tiles `row` are listed: those that read the row
    // before it follow, and, at the image's last row, those that read it too.
    void made_listed(std::uint32_t j, std::uint32_t row)
    {
        if (row > 0) {
            list_reduced(j, row - 1);
        }
        if (row + 1 == images[j].down) {
            list_reduced(j, row);
        }
    }

    // Lists the tasks that read image `j`'s row of tiles `row`: its tiles compressed, and the
    // row halved into the next image.
    void list_reduced(std::uint32_t j, std::uint32_t row)
    {
        PyramidImage& image = images[j];
        for (std::uint32_t c = 0; c < image.across; ++c) {
            tasks.push_back({TileTask::Compress, j, row, c});
        }
        image.used_needed[row] += static_cast<std::uint32_t>(image.across);
        list_reductions(j, row);
    }

    // The tasks that halve image `j`'s row of tiles `row` into the next image: L tasks from
    // the full image's samples, R tasks from a reduced image's ring.
    void list_reductions(std::uint32_t j, std::uint32_t row)
    {
        if (j + 1 >= images.size()) {
            return;
        }
        PyramidImage& image = images[j];
        const bool levels = j == 0;
        const std::uint32_t n =
            image.chunks(row, levels ? rows_a_levels_task : rows_a_reduce_task) *
            (levels ? column_pieces() : 1);
        for (std::uint32_t k = 0; k < n; ++k) {
            tasks.push_back({levels ? TileTask::Levels : TileTask::Reduce, j, row, k});
        }
        image.used_needed[row] += n;
        images[j + 1].made_needed[row / 2] += n;
        if (row % 2 == 1 || row + 1 == image.down) {
            made_listed(j + 1, row / 2);
        }
    }

    void list_tasks()
    {
        PyramidImage& full = images[0];
        for (std::uint32_t row = 0; row < full.down; ++row) {
            list_reductions(0, row);
        }
        first_full = tasks.size();
        for (std::uint32_t row = 0; row < full.down; ++row) {
            for (std::uint32_t c = 0; c < full.across; ++c) {
                tasks.push_back({TileTask::Full, 0, row, c});
            }
        }
    }

    // Waits, under `lock`, until `ready` holds; false when another task failed meanwhile.
    template <typename Ready> bool await(std::unique_lock<std::mutex>& lock, const Ready& ready)
    {
        progress.wait(lock, [&] { return failed || ready(); });
        return !failed;
    }

    bool row_made(std::uint32_t j, std::size_t row) const
    {
        return images[j].made[row] == images[j].made_needed[row];
    }
    // Whether the ring row that `row` of image `j` goes into is free: the row that held it
    // before is no longer read.
    bool ring_free(std::uint32_t j, std::size_t row) const
    {
        return row < ring_rows ||
               images[j].used[row - ring_rows] == images[j].used_needed[row - ring_rows];
    }

    void make(int w, std::size_t i, std::vector<std::uint8_t>& into)
    {
        into.clear();
        const TileTaskRef task = tasks[i];
        try {
            switch (task.kind) {
            case TileTask::Levels:
                make_levels_task(w, task);
                break;
            case TileTask::Reduce:
                reduce_task(task);
                break;
            case TileTask::Compress:
                compress_task(w, task, into);
                break;
            case TileTask::Full:
                full_task(w, task, into);
                break;
            }
        } catch (...) {
            {
                const std::lock_guard lock(mutex);
                failed = true;
            }
            progress.notify_all();
            throw;
        }
    }

    void done(const TileTaskRef& task)
    {
        {
            const std::lock_guard lock(mutex);
            switch (task.kind) {
            case TileTask::Levels:
            case TileTask::Reduce:
                ++images[task.image].used[task.row];
                ++images[task.image + 1].made[task.row / 2];
                break;
            case TileTask::Compress:
                ++images[task.image].used[task.row];
                break;
            case TileTask::Full:
                return;
            }
        }
        progress.notify_all();
    }

    // Columns of an L task's piece of its rows, and how many pieces a row has.
    std::uint32_t piece_columns() const
    {
        const std::size_t fit = levels_task_bytes / (rows_a_levels_task * bytes()) / 2 * 2;
        return static_cast<std::uint32_t>(std::min<std::size_t>(fit, images[0].size.columns));
    }
    std::uint32_t column_pieces() const
    {
        const std::uint32_t columns = images[0].size.columns;
        return (columns + piece_columns() - 1) / piece_columns();
    }

    void make_levels_task(int w, const TileTaskRef& task)
    {
        PyramidImage& full = images[0];
        PyramidImage& to = images[1];
        const std::uint32_t to_row = task.row / 2;
        {
            std::unique_lock lock(mutex);
            if (!await(lock, [&] { return ring_free(1, to_row); })) {
                return;
            }
        }
        const std::size_t b = bytes();
        const std::uint32_t pieces = column_pieces();
        const std::uint32_t first = task.part / pieces * rows_a_levels_task;
        const std::uint32_t n = std::min(rows_a_levels_task, full.tile_rows(task.row) - first);
        const std::uint32_t x = task.part % pieces * piece_columns();
        const std::uint32_t width = std::min(piece_columns(), full.size.columns - x);
        const std::int64_t y = std::int64_t{task.row} * tile_size + first;
        std::vector<std::uint8_t>& levels = task_levels[static_cast<std::size_t>(w)];
        levels.resize(std::size_t{n} * width * b);
        if (reader.mapping() != nullptr) {
            make_block(reader, header_info, map, layout, x, y, width, n, levels.data(), width * b);
        } else {
            const auto columns = static_cast<std::int64_t>(full.size.columns);
            const std::lock_guard lock(reading);
            for (std::uint32_t r = 0; r < n; ++r) {
                const std::int64_t at = (y + r) * columns + x;
                make_range(reader, header_info, map, layout, at, at + width,
                           levels.data() + std::size_t{r} * width * b);
            }
        }
        halve(levels.data(), width * b, width, n,
              to.ring_row(to_row, b) +
                  (task.row % 2 * (tile_size / 2) + first / 2) * to.row_bytes(b) + x / 2 * b,
              to.row_bytes(b));
        done(task);
    }

    // `rows` rows of `columns` levels, each `row_bytes` after the one before, halved into `out`,
    // rows `out_row` bytes apart; the last of an odd count is halved on its own (the image's
    // last row).
    void halve(const std::uint8_t* levels, std::size_t row_bytes, std::uint32_t columns,
               std::uint32_t rows, std::uint8_t* out, std::size_t out_row) const
    {
        for (std::uint32_t y = 0; y < rows; y += 2) {
            const std::uint8_t* top = levels + y * row_bytes;
            const std::uint8_t* bottom = y + 1 < rows ? top + row_bytes : nullptr;
            reduce_row(top, bottom, columns, bytes(), out + y / 2 * out_row);
        }
    }

    void reduce_task(const TileTaskRef& task)
    {
        PyramidImage& from = images[task.image];
        PyramidImage& to = images[task.image + 1];
        const std::uint32_t to_row = task.row / 2;
        {
            std::unique_lock lock(mutex);
            if (!await(lock, [&] {
                    return row_made(task.image, task.row) && ring_free(task.image + 1, to_row);
                })) {
                return;
            }
        }
        const std::size_t b = bytes();
        const std::uint32_t first = task.part * rows_a_reduce_task;
        const std::uint32_t n = std::min(rows_a_reduce_task, from.tile_rows(task.row) - first);
        halve(from.ring_row(task.row, b) + first * from.row_bytes(b), from.row_bytes(b),
              from.size.columns, n,
              to.ring_row(to_row, b) +
                  (task.row % 2 * (tile_size / 2) + first / 2) * to.row_bytes(b),
              to.row_bytes(b));
        done(task);
    }

    // The tile at column `c` of `levels` (rows of `row_bytes`, `rows` of them) into the
    // worker's scratch tile, the rest of it zero.
    std::vector<std::uint8_t>& cut_tile(int w, const std::uint8_t* levels, std::size_t row_bytes,
                                        std::uint32_t columns, std::uint32_t rows, std::uint32_t c)
    {
        const std::size_t b = bytes();
        std::vector<std::uint8_t>& tile = scratch[static_cast<std::size_t>(w)];
        tile.resize(std::size_t{tile_size} * tile_size * b);
        const std::size_t x = std::size_t{c} * tile_size;
        const std::size_t width = std::min<std::size_t>(tile_size, columns - x);
        if (width < tile_size || rows < tile_size) {
            std::fill(tile.begin(), tile.end(), std::uint8_t{0});
        }
        for (std::size_t y = 0; y < rows; ++y) {
            std::memcpy(tile.data() + y * tile_size * b, levels + y * row_bytes + x * b, width * b);
        }
        return tile;
    }

    void encode(int w, std::vector<std::uint8_t>& tile, std::vector<std::uint8_t>& into)
    {
        if (!encoders[static_cast<std::size_t>(w)].encode(layout, tile_size, tile_size, tile_size,
                                                          tile, into)) {
            fail_tiff_write(writer);
        }
    }

    void compress_task(int w, const TileTaskRef& task, std::vector<std::uint8_t>& into)
    {
        PyramidImage& image = images[task.image];
        {
            std::unique_lock lock(mutex);
            if (!await(lock, [&] { return row_made(task.image, task.row); })) {
                return;
            }
        }
        const std::size_t b = bytes();
        std::vector<std::uint8_t>& tile =
            cut_tile(w, image.ring_row(task.row, b), image.row_bytes(b), image.size.columns,
                     image.tile_rows(task.row), task.part);
        encode(w, tile, into);
        done(task);
    }

    void full_task(int w, const TileTaskRef& task, std::vector<std::uint8_t>& into)
    {
        const PyramidImage& full = images[0];
        const std::size_t b = bytes();
        const std::uint32_t rows = full.tile_rows(task.row);
        const std::size_t y = std::size_t{task.row} * tile_size;
        if (reader.mapping() == nullptr) {
            const std::lock_guard lock(reading);
            if (band_row != task.row) {
                band.resize(rows * full.row_bytes(b));
                band_row = SIZE_MAX;
                const auto columns = static_cast<std::int64_t>(full.size.columns);
                make_range(reader, header_info, map, layout, static_cast<std::int64_t>(y) * columns,
                           static_cast<std::int64_t>(y + rows) * columns, band.data());
                band_row = task.row;
            }
            std::vector<std::uint8_t>& tile =
                cut_tile(w, band.data(), full.row_bytes(b), full.size.columns, rows, task.part);
            encode(w, tile, into);
            return;
        }
        std::vector<std::uint8_t>& tile = scratch[static_cast<std::size_t>(w)];
        tile.resize(std::size_t{tile_size} * tile_size * b);
        const std::size_t x = std::size_t{task.part} * tile_size;
        const std::size_t width = std::min<std::size_t>(tile_size, full.size.columns - x);
        if (width < tile_size || rows < tile_size) {
            std::fill(tile.begin(), tile.end(), std::uint8_t{0}); // beyond the image's edges
        }
        make_block(reader, header_info, map, layout, static_cast<std::int64_t>(x),
                   static_cast<std::int64_t>(y), static_cast<std::int64_t>(width), rows,
                   tile.data(), tile_size * b);
        encode(w, tile, into);
    }

    // False when the hand-over left tiles to write, in the worker's `later`.
    bool hand(int w, std::size_t i, const std::vector<std::uint8_t>& piece)
    {
        const TileTaskRef& task = tasks[i];
        if (task.kind != TileTask::Compress && task.kind != TileTask::Full) {
            return true;
        }
        const auto worker = static_cast<std::size_t>(w);
        // Every reduced tile is with the writer: the full image's place is known, and the
        // reduced images can be copied to theirs while its tiles are made.
        const bool copy = i == first_full && place_full_image(writer);
        copies[worker] = copy ? 1 : 0;
        std::vector<TileWrite>& writes = later[worker];
        append_tiles(writer, task.image, std::span<const std::vector<std::uint8_t>>(&piece, 1),
                     &writes);
        return writes.empty() && !copy;
    }

    void write_later(int w)
    {
        const auto worker = static_cast<std::size_t>(w);
        if (copies[worker] != 0) {
            copies[worker] = 0;
            copy_reduced_images(writer);
        }
        for (TileWrite& write : later[worker]) {
            write_tiles_out(writer, write);
        }
        later[worker].clear();
    }
};

// The pieces of a mask (strips or tiles, 1 bit a sample) compressed side by side, each by the
// worker that takes it: `piece` puts the bits of piece i into `raw` and says its size, `hand`
// gets it compressed, in the pieces' order.
struct MaskPiece {
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    std::uint32_t piece_rows = 0;
};
void encode_mask_pieces(
    Pool& pool, const TiffLayout& bits, std::size_t n, TiffWriter& writer,
    const std::function<MaskPiece(std::size_t i, std::vector<std::uint8_t>& raw)>& piece,
    const std::function<void(std::size_t i, const std::vector<std::uint8_t>& encoded)>& hand)
{
    if (n == 0) {
        return;
    }
    const auto workers = static_cast<std::size_t>(pool.size());
    std::vector<LevelEncoder> encoders(workers);
    std::vector<std::vector<std::uint8_t>> raw(workers);
    std::vector<std::vector<std::uint8_t>> slots(std::clamp<std::size_t>(4 * workers, 1, n));
    in_order(
        pool, n, slots,
        [&](int w, std::size_t i, std::vector<std::uint8_t>& into) {
            std::vector<std::uint8_t>& mine = raw[static_cast<std::size_t>(w)];
            const MaskPiece size = piece(i, mine);
            if (!encoders[static_cast<std::size_t>(w)].encode(bits, size.columns, size.rows,
                                                              size.piece_rows, mine, into)) {
                fail_tiff_write(writer);
            }
        },
        [&](int, std::size_t i, const std::vector<std::uint8_t>& encoded) {
            hand(i, encoded);
            return true;
        });
}

// The masks' tiles, the full image's mask and then each reduced one, halved from the one before
// (all of them held at once, a third of the full mask more), made before any level is, so that
// the full image's tiles can still go straight to their place behind everything else.
void write_mask_tiles(Pool& pool, const MaskImage& mask, const TiffLayout& layout,
                      std::size_t images, TiffWriter& writer)
{
    std::vector<MaskImage> reduced;
    reduced.reserve(images > 0 ? images - 1 : 0);
    for (std::size_t k = 1; k < images; ++k) {
        const MaskImage& image = k == 1 ? mask : reduced.back();
        const std::size_t row_bytes = image.row_bytes();
        MaskImage next;
        next.columns = image.columns / 2 + image.columns % 2;
        next.rows = image.rows / 2 + image.rows % 2;
        next.bits.assign(next.row_bytes() * next.rows, 0);
        for (std::uint32_t y = 0; y < next.rows; ++y) {
            const std::uint8_t* top = image.bits.data() + std::size_t{2 * y} * row_bytes;
            const std::uint8_t* bottom = 2 * y + 1 < image.rows ? top + row_bytes : nullptr;
            reduce_mask_row(top, bottom, image.columns,
                            next.bits.data() + std::size_t{y} * next.row_bytes());
        }
        reduced.push_back(std::move(next));
    }
    const auto image_of = [&](std::size_t k) -> const MaskImage& {
        return k == 0 ? mask : reduced[k - 1];
    };
    // The first piece of each image, the tiles row of tiles by row of tiles.
    std::vector<std::size_t> first{0};
    for (std::size_t k = 0; k < images; ++k) {
        const MaskImage& image = image_of(k);
        first.push_back(first.back() + std::size_t{(image.columns + tile_size - 1) / tile_size} *
                                           ((image.rows + tile_size - 1) / tile_size));
    }
    const TiffLayout bits = layout.mask();
    const auto tile_row = static_cast<std::size_t>(bits.row_bytes(tile_size));
    const auto image_at = [&](std::size_t i) {
        return static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), i) -
                                        first.begin() - 1);
    };
    encode_mask_pieces(
        pool, bits, first.back(), writer,
        [&](std::size_t i, std::vector<std::uint8_t>& tile) {
            const std::size_t k = image_at(i);
            const MaskImage& image = image_of(k);
            const std::size_t across = (image.columns + tile_size - 1) / tile_size;
            const std::size_t tx = (i - first[k]) % across;
            const std::size_t ty = (i - first[k]) / across;
            // Bits beyond the image are 0: a tile's padding, and a row's.
            tile.assign(tile_row * tile_size, 0);
            const std::size_t row_bytes = image.row_bytes();
            const std::size_t from = tx * tile_row;
            const std::size_t width = std::min(tile_row, row_bytes - from);
            for (std::size_t r = 0; r < tile_size && ty * tile_size + r < image.rows; ++r) {
                std::memcpy(tile.data() + r * tile_row,
                            image.bits.data() + (ty * tile_size + r) * row_bytes + from, width);
            }
            return MaskPiece{tile_size, tile_size, tile_size};
        },
        [&](std::size_t i, const std::vector<std::uint8_t>& encoded) {
            append_tiles(writer, images + image_at(i), std::span(&encoded, 1));
        });
}

// The tiles of every image of the pyramid, compressed side by side, handed to the writer each
// image in its order: the reduced images' first, then the full image's, within 4 MiB of
// pieces waiting.
void write_tiles(Pool& pool, SampleReader& reader, const HeaderInfo& header_info,
                 const LevelMap& map, const TiffLayout& layout, TiffWriter& writer,
                 const MaskImage* mask)
{
    TileRun run(reader, header_info, map, layout, writer);
    const std::size_t bytes = layout.level_bytes();
    const std::vector<ImageSize> sizes = pyramid(static_cast<std::uint32_t>(header_info.columns),
                                                 static_cast<std::uint32_t>(header_info.rows));
    if (mask != nullptr) {
        write_mask_tiles(pool, *mask, layout, sizes.size(), writer);
    }
    for (const ImageSize& size : sizes) {
        PyramidImage image;
        image.size = size;
        image.across = (size.columns + tile_size - 1) / tile_size;
        image.down = (size.rows + tile_size - 1) / tile_size;
        image.made.assign(image.down, 0);
        image.used.assign(image.down, 0);
        image.made_needed.assign(image.down, 0);
        image.used_needed.assign(image.down, 0);
        if (!run.images.empty()) {
            image.ring.reset(
                new std::uint8_t[std::min<std::size_t>(ring_rows * tile_size, size.rows) *
                                 size.columns * bytes]);
        }
        run.images.push_back(std::move(image));
    }
    run.list_tasks();
    run.scratch.resize(static_cast<std::size_t>(pool.size()));
    run.task_levels.resize(static_cast<std::size_t>(pool.size()));
    run.encoders.resize(static_cast<std::size_t>(pool.size()));
    run.later.resize(static_cast<std::size_t>(pool.size()));
    run.copies.assign(static_cast<std::size_t>(pool.size()), 0);
    const std::size_t tile_bytes = std::size_t{tile_size} * tile_size * bytes;
    std::vector<std::vector<std::uint8_t>> ring(
        std::clamp<std::size_t>((std::size_t{4} << 20) / tile_bytes, 1, run.tasks.size()));
    in_order(
        pool, run.tasks.size(), ring,
        [&](int w, std::size_t i, std::vector<std::uint8_t>& into) { run.make(w, i, into); },
        [&](int w, std::size_t i, const std::vector<std::uint8_t>& piece) {
            return run.hand(w, i, piece);
        },
        [&](int w) { run.write_later(w); });
    finish_releasing(pool, reader, run.encoders, ring, writer);
}

} // namespace

void write_mask_strips(Pool& pool, const MaskImage& mask, const TiffLayout& layout,
                       TiffWriter& writer)
{
    const std::uint32_t per_strip = begin_mask(writer, mask.columns, mask.rows);
    const std::size_t row_bytes = mask.row_bytes();
    const TiffLayout bits = layout.mask();
    const std::size_t strips = (std::size_t{mask.rows} + per_strip - 1) / per_strip;
    if (bits.codec == Codec::None) {
        for (std::size_t i = 0; i < strips; ++i) {
            const std::size_t rows = std::min<std::size_t>(per_strip, mask.rows - i * per_strip);
            append_mask_strip(
                writer, std::span(mask.bits.data() + i * per_strip * row_bytes, rows * row_bytes));
        }
        return;
    }
    encode_mask_pieces(
        pool, bits, strips, writer,
        [&](std::size_t i, std::vector<std::uint8_t>& strip) {
            const std::size_t rows = std::min<std::size_t>(per_strip, mask.rows - i * per_strip);
            const std::uint8_t* from = mask.bits.data() + i * per_strip * row_bytes;
            strip.assign(from, from + rows * row_bytes);
            return MaskPiece{mask.columns, static_cast<std::uint32_t>(rows), per_strip};
        },
        [&](std::size_t, const std::vector<std::uint8_t>& encoded) {
            append_mask_strip(writer, encoded);
        });
}

void write_plain(Pool& pool, SampleReader& reader, const HeaderInfo& header_info,
                 const LevelMap& map, const TiffLayout& layout, TiffWriter& writer,
                 std::optional<MaskImage>& mask, bool rounds)
{
    // The levels of n samples into `out`: bytes, or 16-bit levels two bytes each. The buffers
    // are arrays of bytes from new[], aligned for any level.
    const std::size_t level_bytes = layout.level_bytes();
    const auto make_into = [&](const unsigned char* bytes, std::size_t n, std::uint8_t* out) {
        make_levels_into(header_info.kind, map, bytes, n, out);
    };
    // An image small enough for one thread is written by that thread as its levels are made: a
    // writer thread would cost more in hand-offs than its overlap saves.
    const int workers = pool.size();
    const std::size_t block = reader.block_samples;
    const std::int64_t block_count =
        (reader.count + static_cast<std::int64_t>(block) - 1) / static_cast<std::int64_t>(block);
    std::optional<BackgroundAppender> appending;
    if (rounds) {
        try {
            appending.emplace(writer, block * static_cast<std::size_t>(workers) * level_bytes);
        } catch (const std::bad_alloc&) {
        }
    }
    if (!appending) {
        std::unique_ptr<std::uint8_t[]> wide;
        if (level_bytes > 1) {
            wide = std::make_unique_for_overwrite<std::uint8_t[]>(block * level_bytes);
        }
        std::uint8_t* levels = wide ? wide.get() : reader.levels.get();
        for_each_block(reader, [&](const unsigned char* bytes, std::int64_t, std::size_t n) {
            make_into(bytes, n, levels);
            append_levels(writer, std::span<const std::uint8_t>(levels, n * level_bytes));
        });
    } else {
        BackgroundAppender& appender = *appending;
        for (std::int64_t round = 0; round < block_count; round += workers) {
            std::uint8_t* levels = appender.buffer();
            const std::int64_t end = std::min(round + workers, block_count);
            const auto make = [&](int w) {
                const std::int64_t b = round + w;
                if (b >= end) {
                    return;
                }
                for_each_block(
                    reader,
                    [&](const unsigned char* bytes, std::int64_t first, std::size_t n) {
                        const auto at = static_cast<std::size_t>(
                            first - round * static_cast<std::int64_t>(block));
                        make_into(bytes, n, levels + at * level_bytes);
                    },
                    b, b + 1);
            };
            if (workers == 1) {
                make(0);
            } else {
                pool.run(make);
            }
            const auto made = static_cast<std::size_t>(
                std::min(end * static_cast<std::int64_t>(block), reader.count) -
                round * static_cast<std::int64_t>(block));
            appender.submit(made * level_bytes);
        }
        appender.finish();
    }
    if (mask) {
        write_mask_strips(pool, *mask, layout, writer);
        mask.reset();
    }
    // Unmapping a large input takes milliseconds (a page table entry per page), and so does
    // finishing the TIFF, whose rename frees the pages of the output it replaces: one of the
    // idle helpers lets the mapping go while this thread finishes. The pool, destroyed before
    // the reader, waits for it on every way out.
    const bool unmap_aside = reader.mapping() != nullptr && pool.helpers() > 0;
    if (unmap_aside) {
        pool.start([&reader](int w) {
            if (w == 1) {
                reader.samples = std::unique_ptr<unsigned char[]>();
            }
        });
    }
    finish_tiff(writer);
    if (unmap_aside) {
        pool.wait();
    }
}

void write_laid_out(Pool& pool, SampleReader& reader, const HeaderInfo& header_info,
                    const LevelMap& map, const TiffLayout& layout, TiffWriter& writer,
                    const MaskImage* mask)
{
    if (layout.tiles) {
        write_tiles(pool, reader, header_info, map, layout, writer, mask);
    } else {
        write_strips(pool, reader, header_info, map, layout, writer, mask);
    }
}

} // namespace kavro
