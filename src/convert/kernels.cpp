// The block loops, written once, and instantiated for the baseline instruction set and, on
// x86-64, for AVX2 and for AVX-512. The helpers they call, the sample decoders included, are
// inlined into each instantiation, so each set is built entirely for its own instruction set.
#include "convert/kernels.hpp"
#include "base/decode.hpp"
#include "convert/convert.hpp"
#include "convert/keys.hpp"
#include "convert/mapping.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

// The AVX2 and AVX-512 sets are built by GCC. Their lane helpers carry the instruction set as a
// target attribute and are called from the generic loops, which GCC inlines into each set's
// own loops; Clang refuses such calls before inlining, so its builds (the fuzzer's) take the
// baseline loops.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define KAVRO_X86_LANES 1
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define KAVRO_GLIBC_X86_FEATURES 1
#endif
#endif

namespace kavro {
namespace {

#define KAVRO_INLINE [[gnu::always_inline]] inline

// Infinities and NaNs take no part in the chip's extremes.
KAVRO_INLINE bool is_finite_sample(float s)
{
    return __builtin_fabsf(s) <= std::numeric_limits<float>::max();
}

// Independent running extremes, one per lane, so that the search vectorises; lanes start at the
// given extremes, and merging them gives the extremes of the sequential search (the two equal
// zeros, if both occur, may differ in sign, which changes no grey level). The plain search takes
// every finite sample; the positive one only those above zero.
constexpr std::size_t lanes = 16;

template <bool PositiveOnly> KAVRO_INLINE bool takes_part(float s)
{
    return (!PositiveOnly || s > 0.0f) && is_finite_sample(s);
}

template <bool PositiveOnly>
KAVRO_INLINE void chip_extremes_loop(const unsigned char* bytes, std::size_t n,
                                     ChipExtremes& extremes)
{
    float maxima[lanes];
    float minima[lanes];
    for (std::size_t k = 0; k < lanes; ++k) {
        maxima[k] = extremes.maximum;
        minima[k] = extremes.minimum;
    }
    // In the vector part a sample that takes no part is replaced by a value that cannot win: the
    // seeds for the plain search (its callers start from them), the given extremes for the
    // positive one.
    const float no_maximum = PositiveOnly ? extremes.maximum : ChipExtremes{}.maximum;
    const float no_minimum = PositiveOnly ? extremes.minimum : ChipExtremes{}.minimum;
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        for (std::size_t k = 0; k < lanes; ++k) {
            const float v = decode_be_float32(bytes + 4 * (i + k));
            const bool counts = takes_part<PositiveOnly>(v);
            const float high = counts ? v : no_maximum;
            const float low = counts ? v : no_minimum;
            maxima[k] = high > maxima[k] ? high : maxima[k];
            minima[k] = low < minima[k] ? low : minima[k];
        }
    }
    for (; i < n; ++i) {
        const float v = decode_be_float32(bytes + 4 * i);
        if (takes_part<PositiveOnly>(v)) {
            maxima[0] = v > maxima[0] ? v : maxima[0];
            minima[0] = v < minima[0] ? v : minima[0];
        }
    }
    for (std::size_t k = 0; k < lanes; ++k) {
        extremes.maximum = maxima[k] > extremes.maximum ? maxima[k] : extremes.maximum;
        extremes.minimum = minima[k] < extremes.minimum ? minima[k] : extremes.minimum;
    }
}

// The levels loops work on a few samples at a time in the compiler's generic vectors, as wide
// as the instruction set of their copy: four lanes, one SSE2 register, for the baseline, eight,
// one register, for AVX2, and sixteen for AVX-512; plain scalar code where there is neither.
// (Written out, because the compiler does not vectorise the decoding of a float from swapped bytes
// on its own, and it lowers vectors wider than the registers poorly.) Every lane computes what the
// scalar tail computes, operation for operation.
template <int N> struct Lanes;

template <> struct Lanes<4> {
    using f32 = float __attribute__((vector_size(16)));
    using i32 = std::int32_t __attribute__((vector_size(16)));
    using u32 = std::uint32_t __attribute__((vector_size(16)));
    using u16 = std::uint16_t __attribute__((vector_size(8)));
    using u16_full = std::uint16_t __attribute__((vector_size(16))); // a whole register
    static constexpr std::size_t n = 4;
    // Whether a scene's plain levels come faster from the table below than from these lanes.
    static constexpr bool plain_scene_by_table = true;
    static constexpr bool enhanced_scene_by_table = true;
#ifdef KAVRO_X86_LANES
    // a where a > b, else b: a NaN in a gives b. And the smaller in the same way.
    KAVRO_INLINE static f32 max(f32 a, f32 b)
    {
        return reinterpret_cast<f32>(
            _mm_max_ps(reinterpret_cast<__m128>(a), reinterpret_cast<__m128>(b)));
    }
    KAVRO_INLINE static f32 min(f32 a, f32 b)
    {
        return reinterpret_cast<f32>(
            _mm_min_ps(reinterpret_cast<__m128>(a), reinterpret_cast<__m128>(b)));
    }
#else
    KAVRO_INLINE static f32 max(f32 a, f32 b)
    {
        return a > b ? a : b;
    }
    KAVRO_INLINE static f32 min(f32 a, f32 b)
    {
        return a < b ? a : b;
    }
#endif
    // The lower and the upper half of a register of 16-bit words, as 32-bit lanes.
    KAVRO_INLINE static i32 widen_low(u16_full w)
    {
        return __builtin_convertvector(__builtin_shufflevector(w, w, 0, 1, 2, 3), i32);
    }
    KAVRO_INLINE static i32 widen_high(u16_full w)
    {
        return __builtin_convertvector(__builtin_shufflevector(w, w, 4, 5, 6, 7), i32);
    }
    // The largest integer not above y, for y within the range of int32 (no rounding
    // instruction in the baseline set: the integer part, one less where that lies above y).
    KAVRO_INLINE static i32 floor(f32 y)
    {
        const i32 i = __builtin_convertvector(y, i32);
        return i + (__builtin_convertvector(i, f32) > y); // a set mask is -1
    }
    // Whether a lane of a or b equals low or high.
    KAVRO_INLINE static bool either(u32 a, u32 b, std::uint32_t low, std::uint32_t high)
    {
        const auto hit = reinterpret_cast<u32>((a == low) | (a == high) | (b == low) | (b == high));
        std::uint64_t words[2];
        std::memcpy(words, &hit, sizeof words);
        return (words[0] | words[1]) != 0;
    }
    // The entries of a table at four indices, one load each.
    KAVRO_INLINE static u32 gather(const std::uint32_t* table, u32 index)
    {
        return u32{table[index[0]], table[index[1]], table[index[2]], table[index[3]]};
    }
};

#ifdef KAVRO_X86_LANES
template <> struct Lanes<8> {
    using f32 = float __attribute__((vector_size(32)));
    using i32 = std::int32_t __attribute__((vector_size(32)));
    using u32 = std::uint32_t __attribute__((vector_size(32)));
    using u16 = std::uint16_t __attribute__((vector_size(16)));
    using u16_full = std::uint16_t __attribute__((vector_size(32)));
    static constexpr std::size_t n = 8;
    // Eight lanes keep up with the table on plain levels, and do better on large images, whose
    // samples stream from memory; with -e the table is twice as fast.
    static constexpr bool plain_scene_by_table = false;
    static constexpr bool enhanced_scene_by_table = true;
    // As in Lanes<4>, and the floor by the rounding instruction. Not always inlined: the
    // templates that call these are not AVX2 code themselves until inlined into a loop that is.
    [[gnu::target("avx2")]] static inline f32 max(f32 a, f32 b)
    {
        return reinterpret_cast<f32>(
            _mm256_max_ps(reinterpret_cast<__m256>(a), reinterpret_cast<__m256>(b)));
    }
    [[gnu::target("avx2")]] static inline f32 min(f32 a, f32 b)
    {
        return reinterpret_cast<f32>(
            _mm256_min_ps(reinterpret_cast<__m256>(a), reinterpret_cast<__m256>(b)));
    }
    [[gnu::target("avx2")]] static inline i32 widen_low(u16_full w)
    {
        const __m256i words = reinterpret_cast<__m256i>(w);
        return reinterpret_cast<i32>(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(words)));
    }
    [[gnu::target("avx2")]] static inline i32 widen_high(u16_full w)
    {
        const __m256i words = reinterpret_cast<__m256i>(w);
        return reinterpret_cast<i32>(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(words, 1)));
    }
    [[gnu::target("avx2")]] static inline i32 floor(f32 y)
    {
        const __m256 down = _mm256_floor_ps(reinterpret_cast<__m256>(y));
        return __builtin_convertvector(reinterpret_cast<f32>(down), i32);
    }
    [[gnu::target("avx2")]] static inline bool either(u32 a, u32 b, std::uint32_t low,
                                                      std::uint32_t high)
    {
        const __m256i lows = _mm256_set1_epi32(static_cast<int>(low));
        const __m256i highs = _mm256_set1_epi32(static_cast<int>(high));
        const auto x = reinterpret_cast<__m256i>(a);
        const auto y = reinterpret_cast<__m256i>(b);
        const __m256i hit = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi32(x, lows), _mm256_cmpeq_epi32(x, highs)),
            _mm256_or_si256(_mm256_cmpeq_epi32(y, lows), _mm256_cmpeq_epi32(y, highs)));
        return _mm256_testz_si256(hit, hit) == 0;
    }
    // The entries of a table at eight indices, by one gather (every lane set in the mask).
    [[gnu::target("avx2")]] static inline u32 gather(const std::uint32_t* table, u32 index)
    {
        const __m256i every = _mm256_set1_epi32(-1);
        return reinterpret_cast<u32>(
            _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(table),
                                        reinterpret_cast<__m256i>(index), every, 4));
    }
};

// The instruction sets of the AVX-512 loops: the foundation, with byte and word lanes (the byte
// shuffle and the 16-bit comparisons of a whole register) and the narrower registers' forms.
#define KAVRO_AVX512_TARGET "avx512f,avx512bw,avx512vl,avx512dq"

template <> struct Lanes<16> {
    using f32 = float __attribute__((vector_size(64)));
    using i32 = std::int32_t __attribute__((vector_size(64)));
    using u32 = std::uint32_t __attribute__((vector_size(64)));
    using u16 = std::uint16_t __attribute__((vector_size(32)));
    using u16_full = std::uint16_t __attribute__((vector_size(64)));
    static constexpr std::size_t n = 16;
    // Sixteen lanes are faster than the table with -e too.
    static constexpr bool plain_scene_by_table = false;
    static constexpr bool enhanced_scene_by_table = false;
    // As in Lanes<8>; the floor is the conversion itself, rounding toward minus infinity. The
    // masked forms, with every lane set, are the same instructions as the plain ones; the plain
    // intrinsics start from an undefined register, which GCC 12 warns about.
    static constexpr __mmask16 all = 0xffff;
    [[gnu::target(KAVRO_AVX512_TARGET)]] static inline f32 max(f32 a, f32 b)
    {
        const auto x = reinterpret_cast<__m512>(a);
        return reinterpret_cast<f32>(_mm512_mask_max_ps(x, all, x, reinterpret_cast<__m512>(b)));
    }
    [[gnu::target(KAVRO_AVX512_TARGET)]] static inline f32 min(f32 a, f32 b)
    {
        const auto x = reinterpret_cast<__m512>(a);
        return reinterpret_cast<f32>(_mm512_mask_min_ps(x, all, x, reinterpret_cast<__m512>(b)));
    }
    // The halves by the compiler's generic shuffles (the cast intrinsic warns as above), each
    // widened by one instruction, which the generic conversion splits in two.
    [[gnu::target(KAVRO_AVX512_TARGET)]] static inline i32 widen_low(u16_full w)
    {
        const u16 low =
            __builtin_shufflevector(w, w, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        return reinterpret_cast<i32>(_mm512_mask_cvtepu16_epi32(reinterpret_cast<__m512i>(w), all,
                                                                reinterpret_cast<__m256i>(low)));
    }
    [[gnu::target(KAVRO_AVX512_TARGET)]] static inline i32 widen_high(u16_full w)
    {
        const u16 high = __builtin_shufflevector(w, w, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
                                                 27, 28, 29, 30, 31);
        return reinterpret_cast<i32>(_mm512_mask_cvtepu16_epi32(reinterpret_cast<__m512i>(w), all,
                                                                reinterpret_cast<__m256i>(high)));
    }
    [[gnu::target(KAVRO_AVX512_TARGET)]] static inline i32 floor(f32 y)
    {
        const auto x = reinterpret_cast<__m512>(y);
        return reinterpret_cast<i32>(_mm512_mask_cvt_roundps_epi32(
            reinterpret_cast<__m512i>(x), all, x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
    }
    [[gnu::target(KAVRO_AVX512_TARGET)]] static inline bool either(u32 a, u32 b, std::uint32_t low,
                                                                   std::uint32_t high)
    {
        const __m512i lows = _mm512_set1_epi32(static_cast<int>(low));
        const __m512i highs = _mm512_set1_epi32(static_cast<int>(high));
        const auto x = reinterpret_cast<__m512i>(a);
        const auto y = reinterpret_cast<__m512i>(b);
        const __mmask16 hit = _mm512_cmpeq_epi32_mask(x, lows) | _mm512_cmpeq_epi32_mask(x, highs) |
                              _mm512_cmpeq_epi32_mask(y, lows) | _mm512_cmpeq_epi32_mask(y, highs);
        return hit != 0;
    }
    [[gnu::target(KAVRO_AVX512_TARGET)]] static inline u32 gather(const std::uint32_t* table,
                                                                  u32 index)
    {
        const auto indices = reinterpret_cast<__m512i>(index);
        return reinterpret_cast<u32>(_mm512_mask_i32gather_epi32(indices, all, indices, table, 4));
    }
};
#endif

template <typename L> KAVRO_INLINE typename L::f32 splat(float v)
{
    return typename L::f32{} + v;
}

// a where the mask is set, b elsewhere.
template <typename L>
KAVRO_INLINE typename L::f32 select(typename L::i32 mask, typename L::f32 a, typename L::f32 b)
{
    using i32 = typename L::i32;
    return reinterpret_cast<typename L::f32>((mask & reinterpret_cast<i32>(a)) |
                                             (~mask & reinterpret_cast<i32>(b)));
}

// level_float, lane by lane, as an integer, in fewer steps: the integer part of u + 0.5 is one
// more than the largest integer not above w = u - 0.5, and that subtraction is exact wherever
// it matters: for 0.25 <= u <= 1 by Sterbenz's lemma, and for 1 <= u < Top, whose unit in the
// last place is a power of two no larger than 0.5, because w is then a multiple of that unit
// below 2u. Below 0.25 (negative samples, for a --range, included) w rounds to -0.5 at most,
// whose floor is -1: level 0, as level_float gives. w is clamped to -1..Top - 1 before the
// floor, a NaN to -1 (max gives its second operand for a NaN), so that the floor fits an int32
// and u >= Top - 0.5, whose w is at least Top - 1, gives Top.
template <typename L, int Top = 255> KAVRO_INLINE typename L::i32 grey_levels(typename L::f32 u)
{
    constexpr float top_floor = static_cast<float>(Top) - 1.0f;
    const typename L::f32 w = u - splat<L>(0.5f);
    const typename L::f32 y = L::min(L::max(w, splat<L>(-1.0f)), splat<L>(top_floor));
    return L::floor(y) + 1;
}

// 16-bit levels (Top 65535) never come with contrast enhancement, which is defined on 8 bits.
template <typename L, int Top = 255>
KAVRO_INLINE typename L::i32 final_levels(typename L::f32 t, float scale, bool enhance, float gain,
                                          float limit)
{
    using f32 = typename L::f32;
    const typename L::i32 v = grey_levels<L, Top>(t * splat<L>(scale));
    if (Top != 255 || !enhance) {
        return v;
    }
    const f32 level = __builtin_convertvector(v, f32);
    const f32 n = level * splat<L>(gain);
    return grey_levels<L>(select<L>(level > splat<L>(limit), splat<L>(255.0f), n));
}

// The scalar form of the same, for the samples after the last group.
template <int Top = 255>
KAVRO_INLINE std::int32_t final_level(float t, float scale, bool enhance, float gain, float limit)
{
    float v = level_float<Top>(t * scale);
    if (Top == 255 && enhance) {
        const float n = v * gain;
        v = grey_level_float(v > limit ? 255.0f : n);
    }
    return static_cast<std::int32_t>(v);
}

// Levels of 8 or 16 bits, with their highest level.
template <typename Level> constexpr int top_of = sizeof(Level) == 1 ? 255 : 65535;

// Levels go through a small table of 32-bit lanes and are narrowed to bytes in a loop of their
// own, which the compiler turns into packing instructions; narrowing each vector directly comes
// out as one extraction per lane.
constexpr std::size_t group = 64;

template <typename Level>
KAVRO_INLINE void narrow(const std::int32_t* __restrict wide, Level* __restrict levels)
{
    for (std::size_t k = 0; k < group; ++k) {
        levels[k] = static_cast<Level>(wide[k]);
    }
}

// The extremes of a scene, a whole register of samples at a time and two registers side by
// side, so that the two chains of minima and maxima do not wait on each other.
template <typename L>
KAVRO_INLINE void scene_extremes_loop(const unsigned char* bytes, std::size_t n,
                                      SceneExtremes& extremes)
{
    using u16v = typename L::u16_full;
    constexpr std::size_t width = sizeof(u16v) / 2;
    // a where the comparison's lanes are set, b elsewhere.
    const auto pick = [](auto set, u16v a, u16v b) {
        const auto m = reinterpret_cast<u16v>(set);
        return (a & m) | (b & ~m);
    };
    u16v low[2] = {u16v{} + extremes.minimum, u16v{} + extremes.minimum};
    u16v high[2] = {u16v{} + extremes.maximum, u16v{} + extremes.maximum};
    std::size_t i = 0;
    for (; i + 2 * width <= n; i += 2 * width) {
        for (std::size_t k = 0; k < 2; ++k) {
            u16v words;
            std::memcpy(&words, bytes + 2 * (i + k * width), sizeof words);
            words = decode_be_words16(words);
            low[k] = pick(low[k] < words, low[k], words);
            high[k] = pick(high[k] > words, high[k], words);
        }
    }
    std::uint16_t minimum = extremes.minimum;
    std::uint16_t maximum = extremes.maximum;
    for (std::size_t k = 0; k < 2; ++k) {
        std::uint16_t lows[width];
        std::uint16_t highs[width];
        std::memcpy(lows, &low[k], sizeof lows);
        std::memcpy(highs, &high[k], sizeof highs);
        for (std::size_t lane = 0; lane < width; ++lane) {
            minimum = lows[lane] < minimum ? lows[lane] : minimum;
            maximum = maximum < highs[lane] ? highs[lane] : maximum;
        }
    }
    for (; i < n; ++i) {
        const std::uint16_t v = decode_be_uint16(bytes + 2 * i);
        maximum = maximum < v ? v : maximum;
        minimum = v < minimum ? v : minimum;
    }
    extremes.minimum = minimum;
    extremes.maximum = maximum;
}

// The levels of a chip's samples (big-endian 32-bit floats), and below those of a scene's
// (big-endian 16-bit words): one loop for each sample width, long on purpose. Decoding, the map
// and the narrowing to levels stay in one loop body so that every value stays in a register of
// the lane width the loop is built for; split into steps, each step would store and reload a
// group of lanes. The two differ where the samples do: a float takes one lane as it is and may
// be non-finite, a word is widened half a register at a time.
// The map's values are copied into locals: the levels are bytes, which may alias anything, and
// the compiler would otherwise reload the map after every store.
template <typename L, bool Enhance, typename Level = std::uint8_t>
KAVRO_INLINE void chip_levels_body(const unsigned char* bytes, std::size_t n, LevelMap map,
                                   Level* levels)
{
    constexpr int top = top_of<Level>;
    using f32 = typename L::f32;
    using i32 = typename L::i32;
    using u32 = typename L::u32;
    const float minimum = map.minimum;
    const float scale = map.scale;
    const float gain = map.gain;
    const float limit = map.limit;
    std::size_t i = 0;
    for (; i + group <= n; i += group) {
        alignas(64) std::int32_t wide[group];
        for (std::size_t k = 0; k < group; k += L::n) {
            u32 bits;
            std::memcpy(&bits, bytes + 4 * (i + k), sizeof bits);
            bits = decode_be_words32(bits);
            const f32 s = reinterpret_cast<f32>(bits);
            const i32 level =
                final_levels<L, top>(s - splat<L>(minimum), scale, Enhance, gain, limit);
            // Infinities and NaNs have every exponent bit set; they become 0.
            const i32 magnitude = reinterpret_cast<i32>(bits & 0x7fffffffu);
            const i32 finite = magnitude < 0x7f800000;
            const i32 kept = level & finite;
            std::memcpy(wide + k, &kept, sizeof kept);
        }
        narrow(wide, levels + i);
    }
    for (; i < n; ++i) {
        const float s = decode_be_float32(bytes + 4 * i);
        const auto level =
            static_cast<Level>(final_level<top>(s - minimum, scale, Enhance, gain, limit));
        levels[i] = is_finite_sample(s) ? level : Level{0};
    }
}

template <typename L, bool Enhance, typename Level = std::uint8_t>
KAVRO_INLINE void scene_levels_body(const unsigned char* bytes, std::size_t n, LevelMap map,
                                    Level* levels)
{
    constexpr int top = top_of<Level>;
    using f32 = typename L::f32;
    using i32 = typename L::i32;
    const float minimum = map.minimum;
    const float scale = map.scale;
    const float gain = map.gain;
    const float limit = map.limit;
    // Samples become floats exactly. A minimum from the extremes or the percentiles is a sample
    // value too, and the difference is then exact; one given with --range may make it round, in
    // the lanes and the tail alike.
    std::size_t i = 0;
    for (; i + group <= n; i += group) {
        alignas(64) std::int32_t wide[group];
        // A whole register of samples decoded at once, then widened half by half.
        for (std::size_t k = 0; k < group; k += 2 * L::n) {
            typename L::u16_full words;
            std::memcpy(&words, bytes + 2 * (i + k), sizeof words);
            words = decode_be_words16(words);
            const i32 halves[2] = {L::widen_low(words), L::widen_high(words)};
            for (std::size_t h = 0; h < 2; ++h) {
                const f32 s = __builtin_convertvector(halves[h], f32);
                const i32 level =
                    final_levels<L, top>(s - splat<L>(minimum), scale, Enhance, gain, limit);
                std::memcpy(wide + k + h * L::n, &level, sizeof level);
            }
        }
        narrow(wide, levels + i);
    }
    for (; i < n; ++i) {
        const std::int32_t value = decode_be_uint16(bytes + 2 * i);
        const auto s = static_cast<float>(value);
        levels[i] = static_cast<Level>(final_level<top>(s - minimum, scale, Enhance, gain, limit));
    }
}

template <typename L>
KAVRO_INLINE void chip_levels_loop(const unsigned char* bytes, std::size_t n, const LevelMap& map,
                                   std::uint8_t* levels)
{
    if (map.enhance) {
        chip_levels_body<L, true>(bytes, n, map, levels);
    } else {
        chip_levels_body<L, false>(bytes, n, map, levels);
    }
}

template <typename L>
KAVRO_INLINE void scene_levels_direct(const unsigned char* bytes, std::size_t n,
                                      const LevelMap& map, std::uint8_t* levels)
{
    if (map.enhance) {
        scene_levels_body<L, true>(bytes, n, map, levels);
    } else {
        scene_levels_body<L, false>(bytes, n, map, levels);
    }
}

// A scene's levels by table: a 16-bit sample's level depends on its value alone, so the levels
// of all 65536 values are made once per map, by the loop above from every value in turn, and a
// large block then only looks its samples up: exactly the levels the loop would give, two to five
// times as fast as the baseline loop, and twice as fast as the AVX2 one with -e (the AVX-512 loop
// is faster than the table either way, and takes none). The table is indexed by a sample's two
// bytes as they lie in memory, so a look-up needs no byte swap. Each
// thread keeps the table of the map it used last, one per instruction set.
struct SceneTable {
    LevelMap map;
    std::uint8_t levels[65536];
};
// Below this many samples a block is mapped directly: the table costs 65536 samples' work.
constexpr std::size_t table_samples = std::size_t{1} << 17;

// The same map to the bit: a table is never taken for another map that merely compares equal.
bool same_map(const LevelMap& a, const LevelMap& b)
{
    const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    return bits(a.minimum) == bits(b.minimum) && bits(a.scale) == bits(b.scale) &&
           bits(a.maximum) == bits(b.maximum) && a.sixteen_bits == b.sixteen_bits &&
           a.enhance == b.enhance && bits(a.gain) == bits(b.gain) && bits(a.limit) == bits(b.limit);
}

template <typename L> KAVRO_INLINE const SceneTable* scene_table(const LevelMap& map)
{
    thread_local std::unique_ptr<SceneTable> table;
    thread_local bool made = false;
    if (made && same_map(table->map, map)) {
        return table.get();
    }
    if (!table) {
        table.reset(new (std::nothrow) SceneTable);
        if (!table) {
            return nullptr; // no memory: the block is mapped directly
        }
    }
    made = false;
    table->map = map;
    constexpr std::size_t chunk = 4096;
    unsigned char bytes[2 * chunk];
    std::uint8_t chunk_levels[chunk];
    for (std::size_t first = 0; first < 65536; first += chunk) {
        for (std::size_t k = 0; k < chunk; ++k) {
            bytes[2 * k] = static_cast<unsigned char>((first + k) >> 8);
            bytes[2 * k + 1] = static_cast<unsigned char>(first + k);
        }
        scene_levels_direct<L>(bytes, chunk, map, chunk_levels);
        for (std::size_t k = 0; k < chunk; ++k) {
            std::uint16_t index;
            std::memcpy(&index, bytes + 2 * k, sizeof index);
            table->levels[index] = chunk_levels[k];
        }
    }
    made = true;
    return table.get();
}

template <typename L>
KAVRO_INLINE void scene_levels_loop(const unsigned char* bytes, std::size_t n, const LevelMap& map,
                                    std::uint8_t* levels)
{
    const bool by_table =
        n >= table_samples && (map.enhance ? L::enhanced_scene_by_table : L::plain_scene_by_table);
    const SceneTable* table = by_table ? scene_table<L>(map) : nullptr;
    if (table == nullptr) {
        scene_levels_direct<L>(bytes, n, map, levels);
        return;
    }
    // Eight samples from one load, their levels put together into one store: a gather of bytes
    // is slower than these scalar look-ups, and this keeps the compiler from making one.
    const std::uint8_t* __restrict lookup = table->levels;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint16_t index[8];
        std::memcpy(index, bytes + 2 * i, sizeof index);
        const std::uint8_t eight[8] = {lookup[index[0]], lookup[index[1]], lookup[index[2]],
                                       lookup[index[3]], lookup[index[4]], lookup[index[5]],
                                       lookup[index[6]], lookup[index[7]]};
        std::memcpy(levels + i, eight, sizeof eight);
    }
    for (; i < n; ++i) {
        std::uint16_t index;
        std::memcpy(&index, bytes + 2 * i, sizeof index);
        levels[i] = lookup[index];
    }
}

// The decibel map's 8-bit levels of a chip, a lane per sample: the lane's bucket entry (see
// DbLevels::entries) gives the level at the bucket's start, one more from the next level's first
// sample on; samples that are not positive and finite take bucket 0 and become 0. A group with
// a positive sample in a bucket of several boundaries is computed sample by sample instead.
template <typename L>
KAVRO_INLINE void chip_db_levels_loop(const unsigned char* bytes, std::size_t n,
                                      const DbLevels& tables, std::uint8_t* levels)
{
    using i32 = typename L::i32;
    using u32 = typename L::u32;
    const std::uint32_t* __restrict entries = tables.entries.data();
    std::size_t i = 0;
    for (; i + group <= n; i += group) {
        alignas(64) std::int32_t wide[group];
        u32 exact{};
        for (std::size_t k = 0; k < group; k += L::n) {
            u32 bits;
            std::memcpy(&bits, bytes + 4 * (i + k), sizeof bits);
            bits = decode_be_words32(bits);
            const auto positive = reinterpret_cast<u32>(bits - 1u < 0x7f7fffffu);
            const u32 entry = L::gather(entries, (bits >> 16) & positive);
            exact |= entry & positive;
            // -1 where the sample reaches the next level.
            const auto up = reinterpret_cast<i32>((bits & 0xffffu) >= (entry & 0x1ffffu));
            const i32 level =
                (reinterpret_cast<i32>(entry >> 17) - up) & reinterpret_cast<i32>(positive);
            std::memcpy(wide + k, &level, sizeof level);
        }
        std::uint32_t flags[L::n];
        std::memcpy(flags, &exact, sizeof flags);
        std::uint32_t any = 0;
        for (std::size_t k = 0; k < L::n; ++k) {
            any |= flags[k];
        }
        if ((any & 0x80000000u) != 0) {
            for (std::size_t k = 0; k < group; ++k) {
                wide[k] = chip_db_level(tables, decode_be_uint32(bytes + 4 * (i + k)));
            }
        }
        narrow(wide, levels + i);
    }
    for (; i < n; ++i) {
        levels[i] =
            static_cast<std::uint8_t>(chip_db_level(tables, decode_be_uint32(bytes + 4 * i)));
    }
}

// The bins of the percentile engine, a register of chip samples at a time: the top 16 bits of
// keys that order the floats as their values do (keys::sortable_key): negative floats reversed
// below the positive ones, all ones where the sign is set (an arithmetic shift of the signed
// lanes), else the sign bit alone.
template <typename L> KAVRO_INLINE typename L::u32 chip_bins(const unsigned char* bytes)
{
    using u32 = typename L::u32;
    using i32 = typename L::i32;
    u32 x;
    std::memcpy(&x, bytes, sizeof x);
    x = decode_be_words32(x);
    const auto negative = reinterpret_cast<u32>(reinterpret_cast<i32>(x) >> 31);
    return (x ^ (negative | 0x80000000u)) >> 16;
}

// Two registers of bins, then their counts: with two tables side by side, neighbouring samples
// of one bin (common in speckle) update different counters instead of waiting on the same one.
template <typename L>
KAVRO_INLINE void chip_count_bins_loop(const unsigned char* bytes, std::size_t n,
                                       std::uint32_t* counts)
{
    using u32 = typename L::u32;
    constexpr std::size_t step = 2 * L::n;
    std::uint32_t* const second = counts + 65536;
    std::size_t i = 0;
    for (; i + step <= n; i += step) {
        std::uint32_t bins[step];
        const u32 first = chip_bins<L>(bytes + 4 * i);
        const u32 next = chip_bins<L>(bytes + 4 * (i + L::n));
        std::memcpy(bins, &first, sizeof first);
        std::memcpy(bins + L::n, &next, sizeof next);
        for (std::size_t k = 0; k < step; k += 2) {
            ++counts[bins[k]];
            ++second[bins[k + 1]];
        }
    }
    for (; i < n; ++i) {
        ++counts[keys::sortable_key(decode_be_uint32(bytes + 4 * i)) >> 16];
    }
}

// Two registers of samples per test: a pair without a bin in either (nearly all) costs a few
// vector steps; the pair with one is looked at sample by sample.
template <typename L>
KAVRO_INLINE std::size_t chip_find_bins_loop(const unsigned char* bytes, std::size_t n,
                                             std::uint32_t low, std::uint32_t high)
{
    constexpr std::size_t step = 2 * L::n;
    std::size_t i = 0;
    for (; i + step <= n; i += step) {
        if (L::either(chip_bins<L>(bytes + 4 * i), chip_bins<L>(bytes + 4 * (i + L::n)), low,
                      high)) {
            break;
        }
    }
    for (; i < n; ++i) {
        const std::uint32_t bin = keys::sortable_key(decode_be_uint32(bytes + 4 * i)) >> 16;
        if (bin == low || bin == high) {
            return i;
        }
    }
    return n;
}

#define KAVRO_KERNEL_SET(ATTRIBUTE, SUFFIX, LANES)                                                 \
    ATTRIBUTE void chip_extremes_##SUFFIX(const unsigned char* b, std::size_t n, ChipExtremes& e)  \
    {                                                                                              \
        chip_extremes_loop<false>(b, n, e);                                                        \
    }                                                                                              \
    ATTRIBUTE void scene_extremes_##SUFFIX(const unsigned char* b, std::size_t n,                  \
                                           SceneExtremes& e)                                       \
    {                                                                                              \
        scene_extremes_loop<Lanes<LANES>>(b, n, e);                                                \
    }                                                                                              \
    ATTRIBUTE void chip_positive_extremes_##SUFFIX(const unsigned char* b, std::size_t n,          \
                                                   ChipExtremes& e)                                \
    {                                                                                              \
        chip_extremes_loop<true>(b, n, e);                                                         \
    }                                                                                              \
    ATTRIBUTE void chip_levels_##SUFFIX(const unsigned char* b, std::size_t n, const LevelMap& m,  \
                                        std::uint8_t* out)                                         \
    {                                                                                              \
        chip_levels_loop<Lanes<LANES>>(b, n, m, out);                                              \
    }                                                                                              \
    ATTRIBUTE void scene_levels_##SUFFIX(const unsigned char* b, std::size_t n, const LevelMap& m, \
                                         std::uint8_t* out)                                        \
    {                                                                                              \
        scene_levels_loop<Lanes<LANES>>(b, n, m, out);                                             \
    }                                                                                              \
    ATTRIBUTE void chip_wide_levels_##SUFFIX(const unsigned char* b, std::size_t n,                \
                                             const LevelMap& m, std::uint16_t* out)                \
    {                                                                                              \
        chip_levels_body<Lanes<LANES>, false>(b, n, m, out);                                       \
    }                                                                                              \
    ATTRIBUTE void scene_wide_levels_##SUFFIX(const unsigned char* b, std::size_t n,               \
                                              const LevelMap& m, std::uint16_t* out)               \
    {                                                                                              \
        scene_levels_body<Lanes<LANES>, false>(b, n, m, out);                                      \
    }                                                                                              \
    ATTRIBUTE void chip_db_levels_##SUFFIX(const unsigned char* b, std::size_t n,                  \
                                           const DbLevels& t, std::uint8_t* out)                   \
    {                                                                                              \
        chip_db_levels_loop<Lanes<LANES>>(b, n, t, out);                                           \
    }                                                                                              \
    ATTRIBUTE void chip_count_bins_##SUFFIX(const unsigned char* b, std::size_t n,                 \
                                            std::uint32_t* counts)                                 \
    {                                                                                              \
        chip_count_bins_loop<Lanes<LANES>>(b, n, counts);                                          \
    }                                                                                              \
    ATTRIBUTE std::size_t chip_find_bins_##SUFFIX(const unsigned char* b, std::size_t n,           \
                                                  std::uint32_t low, std::uint32_t high)           \
    {                                                                                              \
        return chip_find_bins_loop<Lanes<LANES>>(b, n, low, high);                                 \
    }

KAVRO_KERNEL_SET(, baseline, 4)
constexpr Kernels baseline_set{"baseline",
                               chip_extremes_baseline,
                               scene_extremes_baseline,
                               chip_positive_extremes_baseline,
                               chip_levels_baseline,
                               scene_levels_baseline,
                               chip_wide_levels_baseline,
                               scene_wide_levels_baseline,
                               chip_db_levels_baseline,
                               chip_count_bins_baseline,
                               chip_find_bins_baseline};

#ifdef KAVRO_X86_LANES
#define KAVRO_HAVE_AVX2 1
KAVRO_KERNEL_SET([[gnu::target("avx2")]], avx2, 8)
constexpr Kernels avx2_set{"avx2",
                           chip_extremes_avx2,
                           scene_extremes_avx2,
                           chip_positive_extremes_avx2,
                           chip_levels_avx2,
                           scene_levels_avx2,
                           chip_wide_levels_avx2,
                           scene_wide_levels_avx2,
                           chip_db_levels_avx2,
                           chip_count_bins_avx2,
                           chip_find_bins_avx2};

// Whether the processor and the system run AVX2 code. The C library has asked the processor
// already, before the program started, and its answer costs nothing; the compiler's own check
// asks again at start-up, which in a virtual machine costs microseconds for each question.
bool avx2_usable()
{
#ifdef KAVRO_GLIBC_X86_FEATURES
    return CPU_FEATURE_ACTIVE(AVX2);
#else
    return __builtin_cpu_supports("avx2");
#endif
}

#define KAVRO_HAVE_AVX512 1
KAVRO_KERNEL_SET([[gnu::target(KAVRO_AVX512_TARGET)]], avx512, 16)
constexpr Kernels avx512_set{"avx512",
                             chip_extremes_avx512,
                             scene_extremes_avx512,
                             chip_positive_extremes_avx512,
                             chip_levels_avx512,
                             scene_levels_avx512,
                             chip_wide_levels_avx512,
                             scene_wide_levels_avx512,
                             chip_db_levels_avx512,
                             chip_count_bins_avx512,
                             chip_find_bins_avx512};

bool avx512_usable()
{
#ifdef KAVRO_GLIBC_X86_FEATURES
    return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
           CPU_FEATURE_ACTIVE(AVX512VL) && CPU_FEATURE_ACTIVE(AVX512DQ);
#else
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
#endif
}
#endif

} // namespace

const Kernels& baseline_kernels()
{
    return baseline_set;
}

const Kernels* avx2_kernels()
{
#ifdef KAVRO_HAVE_AVX2
    if (avx2_usable()) {
        return &avx2_set;
    }
#endif
    return nullptr;
}

const Kernels* avx512_kernels()
{
#ifdef KAVRO_HAVE_AVX512
    if (avx512_usable()) {
        return &avx512_set;
    }
#endif
    return nullptr;
}

const Kernels& kernels()
{
    static const Kernels& chosen = avx512_kernels() != nullptr ? *avx512_kernels()
                                   : avx2_kernels() != nullptr ? *avx2_kernels()
                                                               : baseline_set;
    return chosen;
}

} // namespace kavro
