// A file's levels into a buffer: the passes and the last pass of a plain conversion, with the
// caller's buffer in place of the TIFF.
#include "base/fail.hpp"
#include "pipeline/passes.hpp"

#include <algorithm>

namespace kavro {

void make_file_levels(InputFile& input, const HeaderInfo& header_info, bool enhance,
                      const Scaling& scaling, int threads, const std::atomic<bool>* cancel,
                      std::span<std::uint8_t> out)
{
    const Streams quiet{nullptr, nullptr, true};
    SampleReader reader = open_samples(input, header_info, quiet, false, 0, sample_access(threads));
    reader.cancel = cancel;
    const std::size_t level_bytes = scaling.sixteen_bits ? 2 : 1;
    if (out.size() != static_cast<std::size_t>(reader.count) * level_bytes) {
        fail("Error: the buffer for the levels of [" + input.path + "] holds " +
                 std::to_string(out.size()) + " bytes, not " +
                 std::to_string(static_cast<std::size_t>(reader.count) * level_bytes) + "!\n",
             Stream::Err, 2);
    }
    const auto block = static_cast<std::int64_t>(reader.block_samples);
    const std::int64_t block_count = (reader.count + block - 1) / block;
    Pool pool(pass_threads(threads, reader, block_count));
    const SampleBlocks blocks = pool_blocks(pool, reader, block_count);
    const LevelMap map =
        plan_levels(header_info.kind, enhance, blocks, reader.count, quiet, false, scaling);
    // The last pass: each worker its own run of blocks, straight into their place.
    const int workers = blocks.workers;
    const auto make = [&](int w) {
        if (w >= workers) {
            return;
        }
        for_each_block(
            reader,
            [&](const unsigned char* bytes, std::int64_t first, std::size_t n) {
                make_levels_into(header_info.kind, map, bytes, n,
                                 out.data() + static_cast<std::size_t>(first) * level_bytes);
            },
            block_count * w / workers, block_count * (w + 1) / workers);
    };
    if (workers == 1) {
        make(0);
    } else {
        pool.run(make);
    }
}

} // namespace kavro
