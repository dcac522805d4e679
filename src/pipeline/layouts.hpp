// The last pass for the layouts beyond the plain strip: compressed strips, and tiles with their
// reduced images.
#pragma once

#include "convert/convert.hpp"
#include "input/input.hpp"
#include "output/output.hpp"
#include "pool.hpp"

namespace kavro {

// Makes the levels band by band and has the pool compress the band's strips or tiles side by
// side; the writer gets them in the file's order, so the file is the same for any number of
// workers. A tiled image's reductions are made from each band as it passes, so memory stays at
// about one row of tiles per image whatever the image's size.
void write_laid_out(Pool& pool, SampleReader& reader, const HeaderInfo& header_info,
                    const LevelMap& map, const TiffLayout& layout, TiffWriter& writer);

} // namespace kavro
