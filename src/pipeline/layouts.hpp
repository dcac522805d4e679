// The last pass of a conversion, one function per layout: the plain strip, and beyond it
// compressed strips, and tiles with their reduced images. Each finishes the file (finish_tiff).
#pragma once

#include "convert/convert.hpp"
#include "input/input.hpp"
#include "output/output.hpp"
#include "pipeline/pool.hpp"

#include <optional>

namespace kavro {

// The plain layout's one strip: the levels block by block, in file order. With `rounds`, the
// pool makes one block per worker side by side into one buffer, which a helper writes while the
// next round is made; without it (or without memory for the rounds' buffers) the levels are
// written by this thread as they are made; the same bytes either way. The mask's strips follow,
// and the mask is let go before the file is finished.
void write_plain(Pool& pool, SampleReader& reader, const HeaderInfo& header_info,
                 const LevelMap& map, const TiffLayout& layout, TiffWriter& writer,
                 std::optional<MaskImage>& mask, bool rounds);

// Has the pool make and compress the strips or tiles side by side; the writer gets them in the
// file's order, so the file is the same for any number of workers. A tiled image's reductions
// are made from its rows as they pass, so memory stays at about three rows of tiles per reduced
// image whatever the image's size; the full image's tiles are made last, each from its own
// samples, and go straight to their place behind the reduced images. Finishes the file
// (finish_tiff) too, while the workers free what they used. With `mask`, the mask goes beside
// the levels: after the strips, or as tiles of its own (and of its reductions) before any level.
void write_laid_out(Pool& pool, SampleReader& reader, const HeaderInfo& header_info,
                    const LevelMap& map, const TiffLayout& layout, TiffWriter& writer,
                    const MaskImage* mask = nullptr);

// The mask's directory and strips after the levels' strips (the plain layout's one, or the
// compressed ones), compressed side by side on the pool.
void write_mask_strips(Pool& pool, const MaskImage& mask, const TiffLayout& layout,
                       TiffWriter& writer);

} // namespace kavro
