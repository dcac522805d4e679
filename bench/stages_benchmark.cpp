// The conversion stages in-process, in samples per second, without process start or file I/O:
// decode (file byte order to host values, in place), min/max + scale, and contrast enhancement.
// Sizes: a 128 x 128 chip, a 1784 x 1476 fullscene image and an 8192 x 8192 one.
//   build/bench/stages_benchmark [--benchmark_filter=REGEX]
#include "kavro2tiff/convert.hpp"
#include "kavro2tiff/input.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kavro {
namespace {

struct Random { // splitmix64, fixed seed: every run measures the same values
    std::uint64_t state = 20261222;
    double next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return (static_cast<double>((z ^ (z >> 31)) >> 11) + 0.5) / 9007199254740992.0;
    }
    double speckle() { return std::sqrt(-2.0 * std::log(next())); }
};

std::vector<float> chip_values(std::size_t count)
{
    Random random;
    std::vector<float> values(count);
    for (float& v : values) {
        v = static_cast<float>(100.0 * random.speckle());
    }
    return values;
}

std::vector<std::uint16_t> scene_values(std::size_t count)
{
    Random random;
    std::vector<std::uint16_t> values(count);
    for (std::uint16_t& v : values) {
        v = static_cast<std::uint16_t>(std::fmin(1500.0 * random.speckle(), 65535.0));
    }
    return values;
}

template <typename T>
void decode(benchmark::State& state, std::vector<T> values)
{
    for (auto _ : state) {
        samples_to_host(std::span<T>(values), ByteOrder::LittleEndian);
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}

void BM_DecodeChip(benchmark::State& state)
{
    decode(state, chip_values(static_cast<std::size_t>(state.range(0))));
}

void BM_DecodeScene(benchmark::State& state)
{
    decode(state, scene_values(static_cast<std::size_t>(state.range(0))));
}

void BM_ScaleChip(benchmark::State& state)
{
    const std::vector<float> values = chip_values(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> grey(values.size());
    for (auto _ : state) {
        scale_chip(values, grey);
        benchmark::DoNotOptimize(grey.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}

void BM_ScaleScene(benchmark::State& state)
{
    const std::vector<std::uint16_t> values = scene_values(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint8_t> grey(values.size());
    for (auto _ : state) {
        scale_scene(values, grey);
        benchmark::DoNotOptimize(grey.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}

// The grey image of a scaled scene, enhanced by the rule of `kind`; each run starts from the
// same image.
void enhance(benchmark::State& state, ImageKind kind)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint16_t> values = scene_values(count);
    std::vector<std::uint8_t> scaled(count);
    scale_scene(values, scaled);
    GreyImage image{static_cast<std::int32_t>(count), 1, std::make_unique<std::uint8_t[]>(count)};
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(image.pixels.get(), scaled.data(), count);
        state.ResumeTiming();
        enhance_contrast(kind, image, false);
        benchmark::DoNotOptimize(image.pixels.get());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}

void BM_EnhanceHistogram(benchmark::State& state)
{
    enhance(state, ImageKind::FullsceneClutter);
}

void BM_EnhanceFixedGain(benchmark::State& state)
{
    enhance(state, ImageKind::FullsceneTarget);
}

constexpr std::int64_t chip = 128 * 128;
constexpr std::int64_t scene = 1784 * 1476;
constexpr std::int64_t big = 8192 * 8192;

BENCHMARK(BM_DecodeChip)->Arg(chip)->Arg(big)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeScene)->Arg(scene)->Arg(big)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScaleChip)->Arg(chip)->Arg(big)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScaleScene)->Arg(scene)->Arg(big)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnhanceHistogram)->Arg(scene)->Arg(big)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnhanceFixedGain)->Arg(scene)->Arg(big)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace kavro

BENCHMARK_MAIN();
