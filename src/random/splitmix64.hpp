// splitmix64: a small generator that gives the same sequence on every platform from the same
// seed. The program names its temporary files with it when the system has no entropy yet; the
// tests and benchmarks make their seeded samples with it.
#pragma once

#include <cstdint>

namespace kavro {

struct SplitMix64 {
    std::uint64_t state = 0;

    constexpr std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }

    // In (0, 1), never 0 or 1: the top 53 bits of the next value, centred in their step.
    constexpr double uniform()
    {
        return (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0;
    }
};

} // namespace kavro
