// Builds KAVRO files for the tests: an ASCII header padded to its stated length, an optional
// native header, and samples written most significant byte first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::test {

struct KavroFile {
    std::string header;             // the ASCII header text
    std::int32_t header_length = 0; // the text is padded with `pad` (or cut) to this length
    char pad = ' ';
    std::string native_header;        // written as it stands
    std::vector<float> chip;          // big-endian float32 samples (target chips)
    std::vector<std::uint16_t> scene; // big-endian uint16 samples (fullscene images)

    std::string bytes() const;
};

// The five keys as lines of a header, with a few other entries around them.
std::string header_text(std::int32_t header_length, std::int32_t native_header_length,
                        std::int32_t columns, std::int32_t rows, std::int32_t radar_mode);

// A complete target chip: a 512-byte header and the samples.
KavroFile chip_file(std::int32_t columns, std::int32_t rows, std::vector<float> samples);

// A complete fullscene image: a 512-byte header, a 256-byte native header and the samples.
// Radar mode 4 makes a clutter scene, any other a target scene.
KavroFile scene_file(std::int32_t columns, std::int32_t rows, std::int32_t radar_mode,
                     std::vector<std::uint16_t> samples);

std::string be_float32(float value);
std::string be_uint16(std::uint16_t value);
// Samples as they lie in a file: big-endian, one after the other.
std::string chip_bytes(const std::vector<float>& samples);
std::string scene_bytes(const std::vector<std::uint16_t>& samples);

void write_file(const std::filesystem::path& path, std::string_view bytes);

// A fullscene target image of `side` x `side` samples of a seeded ramp, written row by row so
// that a large one never sits in memory whole: long enough to be stopped while it is converted.
void write_large_scene(const std::filesystem::path& path, std::int32_t side);
std::string read_file(const std::filesystem::path& path);

// A fresh folder for one test, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(std::string_view name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

} // namespace kavro::test
