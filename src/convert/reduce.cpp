// The reduced images of a tiled TIFF: each level the mean of the (up to) 2 x 2 levels it
// stands for, rounded half up, so that an image and its reductions agree on the same grey.
#include "convert/convert.hpp"

#include <cstring>

namespace kavro {
namespace {

// Averages neighbouring columns of one or two rows into one shorter row: reduce_row picks the
// sample width, and reduce takes the column pairs first, then an odd last column. A row of n
// columns gives (n + 1) / 2 levels. Levels pass through memcpy, so 16-bit rows need no alignment
// and are in host byte order.
template <typename Level> Level load(const std::uint8_t* row, std::size_t i)
{
    Level v;
    std::memcpy(&v, row + i * sizeof(Level), sizeof(Level));
    return v;
}

template <typename Level>
void reduce(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t columns,
            std::uint8_t* out)
{
    const std::size_t pairs = columns / 2;
    const std::uint8_t* second = bottom != nullptr ? bottom : top;
    if (bottom != nullptr) {
        for (std::size_t i = 0; i < pairs; ++i) {
            // Summed in 32 bits because four 16-bit levels can reach 262140.
            const std::uint32_t sum = std::uint32_t{load<Level>(top, 2 * i)} +
                                      load<Level>(top, 2 * i + 1) + load<Level>(second, 2 * i) +
                                      load<Level>(second, 2 * i + 1);
            // Adding half the divisor rounds half up: 10, 10, 11, 11 sum to 42, and 44 / 4 gives
            // 11.
            const auto v = static_cast<Level>((sum + 2) / 4);
            std::memcpy(out + i * sizeof(Level), &v, sizeof(Level));
        }
    } else {
        for (std::size_t i = 0; i < pairs; ++i) {
            const std::uint32_t sum =
                std::uint32_t{load<Level>(top, 2 * i)} + load<Level>(top, 2 * i + 1);
            const auto v = static_cast<Level>((sum + 1) / 2);
            std::memcpy(out + i * sizeof(Level), &v, sizeof(Level));
        }
    }
    if (columns % 2 != 0) {
        const std::size_t last = columns - 1;
        // The unpaired column averages vertically, with the rounding 1 already in the sum; without
        // a bottom row, doubling then halving keeps its level unchanged.
        const std::uint32_t sum = bottom != nullptr ? std::uint32_t{load<Level>(top, last)} +
                                                          load<Level>(second, last) + 1
                                                    : std::uint32_t{load<Level>(top, last)} * 2;
        const auto v = static_cast<Level>(sum / 2);
        std::memcpy(out + pairs * sizeof(Level), &v, sizeof(Level));
    }
}

} // namespace

// A null bottom means no second row; any bytes value other than 2 is handled as 8-bit.
void reduce_row(const std::uint8_t* top, const std::uint8_t* bottom, std::size_t columns,
                std::size_t bytes, std::uint8_t* out)
{
    if (bytes == 2) {
        reduce<std::uint16_t>(top, bottom, columns, out);
    } else {
        reduce<std::uint8_t>(top, bottom, columns, out);
    }
}

} // namespace kavro
