// Plain records shared by the stages of one conversion run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace kavro {

struct RunOptions {
    std::optional<std::string> input_path;
    std::optional<std::string> output_path;
    bool dump_header = false; // "-h"
    bool enhance = false;     // "-e"
    bool verbose = false;     // "-v"
    // Where "-h" writes the header copy; absent: the input path with ".hdr" added.
    std::optional<std::string> header_path;
};

enum class ImageKind : int { TargetChip = 0, FullsceneTarget = 1, FullsceneClutter = 2 };

struct HeaderInfo {
    std::int32_t header_length = 0;
    std::int32_t native_header_length = 0;
    std::int32_t columns = 0;
    std::int32_t rows = 0;
    std::int32_t radar_mode = 0;
    ImageKind kind = ImageKind::TargetChip;
};

// Where one conversion writes its messages. A null stream discards what would go to it, so
// that several conversions in one process can keep their messages apart.
struct Streams {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    // libtiff's diagnostics for this conversion's file go to `err` through per-handle
    // handlers instead of the library's process-wide ones.
    bool capture_tiff_diagnostics = false;
};

} // namespace kavro
