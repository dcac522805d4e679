// Decoding the magnitude samples, which a KAVRO file stores most significant byte first: a
// float32 for a target chip, a uint16 for a fullscene image. Every pass decodes them here, one
// sample at a time or a vector of them at once; on a big-endian host each decode is a plain load.
// In the base, below the stages: the reader and every pass use it without another stage's
// internals.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace kavro {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "samples are decoded on little- and big-endian hosts only");

// The bytes are copied, then swapped by the compiler's builtin where the host is little-endian:
// the loops that call these vectorise that form (always inlined, so each copy of a loop is built
// for its own instruction set).
[[gnu::always_inline]] inline std::uint16_t decode_be_uint16(const unsigned char* bytes)
{
    std::uint16_t v;
    std::memcpy(&v, bytes, sizeof v);
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap16(v);
    }
    return v;
}

// The bit pattern of a float32 sample.
[[gnu::always_inline]] inline std::uint32_t decode_be_uint32(const unsigned char* bytes)
{
    std::uint32_t v;
    std::memcpy(&v, bytes, sizeof v);
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap32(v);
    }
    return v;
}

// Every bit comes through: the sign of a zero, denormals, infinities and a NaN's payload.
[[gnu::always_inline]] inline float decode_be_float32(const unsigned char* bytes)
{
    const std::uint32_t bits = decode_be_uint32(bytes);
    float v;
    std::memcpy(&v, &bits, sizeof v); // not std::bit_cast: the vectoriser takes this form only
    return v;
}

// The vector forms, for a generic vector (vector_size) of unsigned 32-bit or 16-bit words loaded
// as they lie in the file: each word in native order. Vectors of 32 bytes or more are built only
// for instruction sets with a byte shuffle (AVX2 and wider), which swaps every word at once;
// narrower ones, which also serve the baseline set without one, shift and mask (unsigned lanes
// shift in zeros).
// Vectors of bytes, as wide as the vectors of words the loops use.
template <std::size_t Bytes> struct ByteVector;
template <> struct ByteVector<8> {
    using type = unsigned char __attribute__((vector_size(8)));
};
template <> struct ByteVector<16> {
    using type = unsigned char __attribute__((vector_size(16)));
};
template <> struct ByteVector<32> {
    using type = unsigned char __attribute__((vector_size(32)));
};
template <> struct ByteVector<64> {
    using type = unsigned char __attribute__((vector_size(64)));
};

// The bytes of every Size-byte word of x reversed, by one byte shuffle of the whole vector,
// which the compiler turns into a single byte-shuffle instruction where the target has one.
template <std::size_t Size, typename Words, std::size_t... I>
[[gnu::always_inline]] inline Words reversed_words(Words x, std::index_sequence<I...>)
{
    using Bytes = typename ByteVector<sizeof(Words)>::type;
#if defined(__clang__)
    // Clang names the shuffle differently and takes its order as constants.
    const Bytes bytes = reinterpret_cast<Bytes>(x);
    return reinterpret_cast<Words>(__builtin_shufflevector(
        bytes, bytes, static_cast<int>(I - I % Size + (Size - 1 - I % Size))...));
#else
    constexpr Bytes order{static_cast<unsigned char>(I - I % Size + (Size - 1 - I % Size))...};
    return reinterpret_cast<Words>(__builtin_shuffle(reinterpret_cast<Bytes>(x), order));
#endif
}

template <std::size_t Size, typename Words>
[[gnu::always_inline]] inline Words reversed_words(Words x)
{
    return reversed_words<Size>(x, std::make_index_sequence<sizeof(Words)>{});
}

template <typename Words> [[gnu::always_inline]] inline Words decode_be_words32(Words x)
{
    static_assert(sizeof(x[0]) == 4 && std::is_unsigned_v<std::remove_cvref_t<decltype(x[0])>>,
                  "unsigned 32-bit lanes");
    if constexpr (std::endian::native == std::endian::little && sizeof(Words) >= 32) {
        x = reversed_words<4>(x);
    } else if constexpr (std::endian::native == std::endian::little) {
        x = (x >> 24) | ((x >> 8) & 0xff00u) | ((x << 8) & 0xff0000u) | (x << 24);
    }
    return x;
}

template <typename Words> [[gnu::always_inline]] inline Words decode_be_words16(Words x)
{
    static_assert(sizeof(x[0]) == 2 && std::is_unsigned_v<std::remove_cvref_t<decltype(x[0])>>,
                  "unsigned 16-bit lanes");
    if constexpr (std::endian::native == std::endian::little && sizeof(Words) >= 32) {
        x = reversed_words<2>(x);
    } else if constexpr (std::endian::native == std::endian::little) {
        x = static_cast<Words>((x >> 8) | (x << 8));
    }
    return x;
}

} // namespace kavro
