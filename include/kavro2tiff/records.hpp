// Plain records shared by the stages of one conversion run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kavro {

struct RunOptions {
    std::optional<std::string> input_path;
    std::optional<std::string> output_path;
    bool dump_header = false; // "-h"
    bool enhance = false;     // "-e"
    bool verbose = false;     // "-v"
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

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { (void)std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The open KAVRO file. `size` is known for regular files and lets the reader check the data
// section before it obtains any buffer.
struct Input {
    File stream;
    std::string path;
    std::optional<std::int64_t> size;
};

// One grey level per pixel, row by row from the top, in the order of the samples in the file.
struct GreyImage {
    std::int32_t columns = 0;
    std::int32_t rows = 0;
    std::unique_ptr<std::uint8_t[]> pixels;

    std::size_t count() const
    {
        return static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
    }
    std::span<std::uint8_t> view() { return {pixels.get(), count()}; }
    std::span<const std::uint8_t> view() const { return {pixels.get(), count()}; }
};

} // namespace kavro
