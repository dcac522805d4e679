// The records the stages hand along through the pipeline, beside the public ones.
#pragma once

#include "kavro2tiff/kavro2tiff.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace kavro {

// A switch's value as a program's one validator reads it: the value, or why it is refused (the
// words both programs show, each in its own frame: "Error: ...!" for kavro2tiff, the batch's
// name and its usage for kavro2tiff-batch).
template <typename T> struct Checked {
    std::optional<T> value;
    std::string refusal;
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

// A file as it was put in place, read from its own descriptor after it got its name: what tells
// it apart from a later file that takes the same inode number (the inode's change time, and
// its birth time where the file system keeps one).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    timespec modified{};
    timespec changed{};
    std::optional<timespec> born;
};

// What a conversion put in place: its output (the TIFF or the VRT) and its header copy. An
// output left without an identity was written, but its identity could not be read.
struct WrittenOutputs {
    std::optional<FileIdentity> output;
    std::optional<FileIdentity> header;
};

} // namespace kavro
