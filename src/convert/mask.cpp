// The mask of the samples without a level: a sample that is not finite has none, and under the
// decibel map neither has one that is not above 0. Every such sample becomes level 0, which
// the true minimum is too; the mask tells them apart.
#include "base/decode.hpp"
#include "convert/convert.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace kavro {
namespace {

bool has_level(ImageKind kind, bool db, const unsigned char* p, std::size_t i)
{
    if (kind == ImageKind::TargetChip) {
        const float v = decode_be_float32(p + 4 * i);
        return std::isfinite(v) && (!db || v > 0.0f);
    }
    return !db || decode_be_uint16(p + 2 * i) != 0;
}

bool bit(const std::uint8_t* row, std::size_t i)
{
    return ((row[i / 8] >> (7 - i % 8)) & 1u) != 0;
}

} // namespace

std::int64_t mark_levelled(ImageKind kind, bool db, const unsigned char* bytes, std::size_t n,
                           std::uint8_t* bits, std::uint64_t first_bit)
{
    std::int64_t without = 0;
    const auto one_by_one = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const std::uint64_t at = first_bit + i;
            const auto one = static_cast<std::uint8_t>(0x80u >> (at % 8));
            if (has_level(kind, db, bytes, i)) {
                bits[at / 8] = static_cast<std::uint8_t>(bits[at / 8] | one);
            } else {
                bits[at / 8] = static_cast<std::uint8_t>(bits[at / 8] & ~one);
                ++without;
            }
        }
    };
    // Up to a whole byte of the mask one sample at a time, then eight at a time.
    const std::size_t head = std::min<std::size_t>(n, (8 - first_bit % 8) % 8);
    one_by_one(0, head);
    std::size_t i = head;
    for (; i + 8 <= n; i += 8) {
        unsigned byte = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            byte = byte << 1 | (has_level(kind, db, bytes, i + k) ? 1u : 0u);
        }
        bits[(first_bit + i) / 8] = static_cast<std::uint8_t>(byte);
        without += 8 - std::popcount(byte);
    }
    one_by_one(i, n);
    return without;
}

std::int64_t count_unmapped(ImageKind kind, bool db, const unsigned char* bytes, std::size_t n)
{
    std::int64_t without = 0;
    for (std::size_t i = 0; i < n; ++i) {
        without += has_level(kind, db, bytes, i) ? 0 : 1;
    }
    return without;
}

void reduce_mask_row(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t columns,
                     std::uint8_t* out)
{
    const std::size_t reduced = (columns + 1) / 2;
    std::memset(out, 0, (reduced + 7) / 8);
    // Whole bytes of the reduced row from two whole bytes of each row: the bits of a pair
    // ANDed, and every second bit of the result packed.
    const std::size_t whole = columns / 16;
    for (std::size_t k = 0; k < whole; ++k) {
        unsigned pairs = unsigned{top[2 * k]} << 8 | top[2 * k + 1];
        if (bottom != nullptr) {
            pairs &= unsigned{bottom[2 * k]} << 8 | bottom[2 * k + 1];
        }
        pairs &= pairs << 1;
        unsigned byte = 0;
        for (unsigned b = 0; b < 8; ++b) {
            byte |= ((pairs >> (15 - 2 * b)) & 1u) << (7 - b);
        }
        out[k] = static_cast<std::uint8_t>(byte);
    }
    for (std::size_t j = 8 * whole; j < reduced; ++j) {
        const std::size_t left = 2 * j;
        const std::size_t right = left + 1 < columns ? left + 1 : left;
        bool all = bit(top, left) && bit(top, right);
        if (bottom != nullptr) {
            all = all && bit(bottom, left) && bit(bottom, right);
        }
        if (all) {
            out[j / 8] = static_cast<std::uint8_t>(out[j / 8] | (0x80u >> (j % 8)));
        }
    }
}

} // namespace kavro
