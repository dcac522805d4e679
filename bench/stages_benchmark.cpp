// The conversion passes in-process, in samples per second, without process start or file I/O:
// the block loops on their own (baseline, AVX2 and AVX-512), and every pass of a conversion over
// an in-memory data section. Sizes: a 128 x 128 chip, a 1784 x 1476 fullscene image and an
// 8192 x 8192 one.
//   build/bench/stages_benchmark [--benchmark_filter=REGEX]
#include "convert/convert.hpp"
#include "input/input.hpp"
#include "random/splitmix64.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kavro {
namespace {

// A fixed seed: every run measures the same values.
constexpr std::uint64_t seed = 20261222;

double speckle(SplitMix64& random)
{
    return std::sqrt(-2.0 * std::log(random.uniform()));
}

std::vector<float> chip_values(std::size_t count)
{
    SplitMix64 random{seed};
    std::vector<float> values(count);
    for (float& v : values) {
        v = static_cast<float>(100.0 * speckle(random));
    }
    return values;
}

std::vector<std::uint16_t> scene_values(std::size_t count)
{
    SplitMix64 random{seed};
    std::vector<std::uint16_t> values(count);
    for (std::uint16_t& v : values) {
        v = static_cast<std::uint16_t>(std::fmin(1500.0 * speckle(random), 65535.0));
    }
    return values;
}

// The samples as the file stores them, most significant byte first.
std::vector<unsigned char> chip_bytes(std::size_t count)
{
    std::vector<unsigned char> bytes;
    for (const float v : chip_values(count)) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<unsigned char>(bits >> shift));
        }
    }
    return bytes;
}

std::vector<unsigned char> scene_bytes(std::size_t count)
{
    std::vector<unsigned char> bytes;
    for (const std::uint16_t v : scene_values(count)) {
        bytes.push_back(static_cast<unsigned char>(v >> 8));
        bytes.push_back(static_cast<unsigned char>(v));
    }
    return bytes;
}

const Kernels& loops_named(int which)
{
    if (which == 2 && avx512_kernels() != nullptr) {
        return *avx512_kernels();
    }
    return which >= 1 && avx2_kernels() != nullptr ? *avx2_kernels() : baseline_kernels();
}

const Streams quiet{nullptr, nullptr};

// Every pass over an in-memory data section: extremes, contrast histogram where -e needs one,
// and the levels, in blocks of 1 MiB of floats like the converter's.
void convert_in_memory(benchmark::State& state, ImageKind kind, bool enhance)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<unsigned char> bytes =
        kind == ImageKind::TargetChip ? chip_bytes(count) : scene_bytes(count);
    const Kernels& loops = loops_named(static_cast<int>(state.range(1)));
    state.SetLabel(loops.name);
    for (auto _ : state) {
        std::vector<std::uint8_t> levels =
            convert_samples(kind, bytes, enhance, quiet, false, std::size_t{1} << 18, loops);
        benchmark::DoNotOptimize(levels.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}

// One loop on its own over a block that stays in the cache.
void chip_levels_loop(benchmark::State& state)
{
    const std::vector<unsigned char> bytes = chip_bytes(std::size_t{1} << 18);
    const Kernels& loops = loops_named(static_cast<int>(state.range(0)));
    state.SetLabel(loops.name);
    std::vector<std::uint8_t> levels(bytes.size() / 4);
    LevelMap map;
    map.scale = 0.5f;
    for (auto _ : state) {
        loops.chip_levels(bytes.data(), levels.size(), map, levels.data());
        benchmark::DoNotOptimize(levels.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(levels.size()));
}

void scene_levels_loop(benchmark::State& state)
{
    const std::vector<unsigned char> bytes = scene_bytes(std::size_t{1} << 18);
    const Kernels& loops = loops_named(static_cast<int>(state.range(0)));
    state.SetLabel(loops.name);
    std::vector<std::uint8_t> levels(bytes.size() / 2);
    LevelMap map;
    map.scale = 0.05f;
    for (auto _ : state) {
        loops.scene_levels(bytes.data(), levels.size(), map, levels.data());
        benchmark::DoNotOptimize(levels.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(levels.size()));
}

void chip_plain(benchmark::State& s)
{
    convert_in_memory(s, ImageKind::TargetChip, false);
}
void chip_enhanced(benchmark::State& s)
{
    convert_in_memory(s, ImageKind::TargetChip, true);
}
void scene_plain(benchmark::State& s)
{
    convert_in_memory(s, ImageKind::FullsceneTarget, false);
}
void clutter_enhanced(benchmark::State& s)
{
    convert_in_memory(s, ImageKind::FullsceneClutter, true);
}

constexpr std::int64_t chip_128 = 128 * 128;
constexpr std::int64_t scene_1784 = 1784 * 1476;
constexpr std::int64_t image_8192 = 8192 * 8192;

BENCHMARK(chip_levels_loop)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(scene_levels_loop)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(chip_plain)
    ->ArgsProduct({{chip_128, image_8192}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(chip_enhanced)->ArgsProduct({{image_8192}, {0, 1, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(scene_plain)
    ->ArgsProduct({{scene_1784, image_8192}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(clutter_enhanced)->ArgsProduct({{image_8192}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

} // namespace
} // namespace kavro

BENCHMARK_MAIN();
