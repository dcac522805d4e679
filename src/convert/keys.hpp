// What the decibel map and the percentiles share: samples and floats as ordered bit patterns,
// and ranks among counted values.
#pragma once

#include "base/decode.hpp"
#include "base/records.hpp"
#include "convert/mapping.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace kavro::keys {

__extension__ using uint128 = unsigned __int128;

constexpr std::uint64_t hundred_percent = 100'000'000'000ull; // in billionths of a percent
constexpr std::uint32_t largest_finite_bits = 0x7f7fffffu;

inline std::uint32_t float_bits(float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return bits;
}

inline float bits_float(std::uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

// Orders the bit patterns of floats as their values: negative ones reversed below the positive.
inline std::uint32_t sortable_key(std::uint32_t bits)
{
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

inline std::uint32_t key_bits(std::uint32_t key)
{
    return (key & 0x80000000u) != 0 ? key & 0x7fffffffu : ~key;
}

// The bit pattern of a sample as a float: a chip's as stored, a scene's integer converted to
// float (exactly: it is below 2^16).
inline std::uint32_t sample_bits(ImageKind kind, const unsigned char* p)
{
    if (kind == ImageKind::TargetChip) {
        return decode_be_uint32(p);
    }
    return float_bits(static_cast<float>(std::uint32_t{decode_be_uint16(p)}));
}

// Whether a sample, given by its bits, is counted: every finite one, and with decibels only the
// positive ones.
inline bool takes_part(std::uint32_t bits, bool db)
{
    return db ? is_positive_finite(bits) : (bits & 0x7fffffffu) < 0x7f800000u;
}

template <typename Count>
inline std::uint64_t rank_at(Count total, std::uint64_t percentage, bool round_up)
{
    const uint128 product = static_cast<uint128>(percentage) * (total - 1);
    const uint128 rank = product / hundred_percent;
    return static_cast<std::uint64_t>(round_up && product % hundred_percent != 0 ? rank + 1 : rank);
}

// The index of the entry that holds rank r (0-based) of the counted values.
inline std::uint32_t locate(const std::vector<std::uint64_t>& counts, std::uint64_t& rank)
{
    for (std::uint32_t i = 0; i < counts.size(); ++i) {
        if (rank < counts[i]) {
            return i;
        }
        rank -= counts[i];
    }
    return static_cast<std::uint32_t>(counts.size() -
                                      1); // not reached: the rank is below the total
}

} // namespace kavro::keys
