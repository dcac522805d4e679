// The records the stages hand along through the pipeline, beside the public ones.
#pragma once

#include "kavro2tiff/kavro2tiff.hpp"

#include <cstdint>

namespace kavro {

enum class ImageKind : int { TargetChip = 0, FullsceneTarget = 1, FullsceneClutter = 2 };

struct HeaderInfo {
    std::int32_t header_length = 0;
    std::int32_t native_header_length = 0;
    std::int32_t columns = 0;
    std::int32_t rows = 0;
    std::int32_t radar_mode = 0;
    ImageKind kind = ImageKind::TargetChip;
};

} // namespace kavro
