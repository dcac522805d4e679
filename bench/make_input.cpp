// Writes a synthetic KAVRO file for the benchmark: Rayleigh-distributed speckle with a scatter of
// bright points, from a fixed seed, so every run times the same bytes.
//   kavro_bench_input chip|scene COLUMNS ROWS SEED OUTPUT
// A chip holds float32 samples behind a 512-byte ASCII header; a scene is a fullscene clutter
// image (radar mode 4) with uint16 samples behind a 1024-byte ASCII and a 512-byte native header.
#include "random/splitmix64.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kavro::SplitMix64; // the same sequence on every platform

double magnitude(SplitMix64& random)
{
    const double speckle = std::sqrt(-2.0 * std::log(random.uniform()));
    return random.next() % 512 == 0 ? 12.0 * speckle : speckle; // one bright point in 512
}

std::string padded(std::string text, std::size_t length)
{
    text.resize(length - 1, ' ');
    return text + '\n';
}

void put_be(std::vector<unsigned char>& out, std::uint32_t bits, int bytes)
{
    for (int k = bytes - 1; k >= 0; --k) {
        out.push_back(static_cast<unsigned char>(bits >> (8 * k)));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6 || (std::strcmp(argv[1], "chip") != 0 && std::strcmp(argv[1], "scene") != 0)) {
        std::fputs("usage: kavro_bench_input chip|scene COLUMNS ROWS SEED OUTPUT\n", stderr);
        return 2;
    }
    const bool chip = std::strcmp(argv[1], "chip") == 0;
    const long columns = std::atol(argv[2]);
    const long rows = std::atol(argv[3]);
    SplitMix64 random{std::strtoull(argv[4], nullptr, 10)};
    if (columns <= 0 || rows <= 0) {
        std::fputs("kavro_bench_input: bad size\n", stderr);
        return 2;
    }
    const std::string size_keys = "NumberOfColumns= " + std::to_string(columns) +
                                  "\nNumberOfRows= " + std::to_string(rows) + "\n";
    std::string head;
    if (chip) {
        head = padded("ValcrinHeaderLength= 512\nnative_header_length= 0\n" + size_keys +
                          "RadarMode= 2\nComment= synthetic benchmark chip\n",
                      512);
    } else {
        head = padded("ValcrinHeaderLength= 1024\nnative_header_length= 512\n" + size_keys +
                          "RadarMode= 4\nComment= synthetic benchmark scene\n",
                      1024) +
               std::string(512, '\0');
    }

    std::FILE* file = std::fopen(argv[5], "wb");
    if (file == nullptr) {
        std::perror(argv[5]);
        return 1;
    }
    bool ok = std::fwrite(head.data(), 1, head.size(), file) == head.size();
    std::vector<unsigned char> row;
    for (long r = 0; r < rows && ok; ++r) {
        row.clear();
        for (long c = 0; c < columns; ++c) {
            const double m = magnitude(random);
            if (chip) {
                const float value = static_cast<float>(m * 100.0);
                std::uint32_t bits = 0;
                std::memcpy(&bits, &value, 4);
                put_be(row, bits, 4);
            } else {
                put_be(row, static_cast<std::uint32_t>(std::fmin(m * 1500.0, 65535.0)), 2);
            }
        }
        ok = std::fwrite(row.data(), 1, row.size(), file) == row.size();
    }
    if (std::fclose(file) != 0 || !ok) {
        std::perror(argv[5]);
        return 1;
    }
    return 0;
}
