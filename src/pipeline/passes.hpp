// The passes over one file's samples, as the run of one file makes them: how many threads they
// take, whether the samples are read or mapped, and the pool's share of the blocks. The library
// room makes a file's levels with the same passes as a conversion.
#pragma once

#include "convert/convert.hpp"
#include "input/input.hpp"
#include "pipeline/pool.hpp"

#include <cstdint>
#include <span>

namespace kavro {

// The workers for the passes over `block_count` blocks: `threads` when above 0, else by the
// image's size and the cores (one where the samples are read, not mapped).
int pass_threads(int threads, const SampleReader& reader, std::int64_t block_count);

// A run held to one thread reads its samples; any other may map them.
SampleAccess sample_access(int threads);

// Every pass but the last: each of the first `limit` workers of the pool (all of them for 0)
// takes one contiguous run of blocks.
SampleBlocks pool_blocks(Pool& pool, SampleReader& reader, std::int64_t block_count, int limit = 0);

// The levels a conversion of the probed file with this scaling writes, in file order, into
// `out` (one byte a level, or two in the host's order for 16 bits): the same passes, the same
// plan and the same last pass, with a buffer in place of the TIFF. `out` holds exactly the
// image's levels. Fails as a conversion would.
void make_file_levels(InputFile& input, const HeaderInfo& header_info, bool enhance,
                      const Scaling& scaling, int threads, const std::atomic<bool>* cancel,
                      std::span<std::uint8_t> out);

} // namespace kavro
