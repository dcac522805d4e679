// The samples are stored most significant byte first. On a little-endian host the decoders
// swap every sample as the passes use it, on a big-endian host they take the file bytes as they
// stand; both must see the same values, bit for bit. These tests run unchanged on either kind of
// host, and the cross build runs them on a big-endian one.
#include "base/decode.hpp"
#include "convert/convert.hpp"
#include "e2e_expect.hpp"
#include "input/input.hpp"
#include "kavro_fixture.hpp"
#include "reference_levels.hpp"
#include "run_binary.hpp"
#include "tiff_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace kavro {
namespace {

using test::TempDir;

struct FloatVector {
    const char* name;
    std::array<unsigned char, 4> bytes; // as stored in the file
    std::uint32_t bits;                 // of the host value
};

struct Uint16Vector {
    const char* name;
    std::array<unsigned char, 2> bytes;
    std::uint16_t value;
};

// Bit patterns, not values: a NaN's payload and the sign of zero must come through untouched.
const std::vector<FloatVector> float_vectors = {
    {"100.0", {0x42, 0xC8, 0x00, 0x00}, 0x42C80000u},
    {"-100.0", {0xC2, 0xC8, 0x00, 0x00}, 0xC2C80000u},
    {"1.0", {0x3F, 0x80, 0x00, 0x00}, 0x3F800000u},
    {"four distinct bytes", {0x01, 0x02, 0x03, 0x04}, 0x01020304u},
    {"smallest denormal", {0x00, 0x00, 0x00, 0x01}, 0x00000001u},
    {"negative smallest denormal", {0x80, 0x00, 0x00, 0x01}, 0x80000001u},
    {"largest denormal", {0x00, 0x7F, 0xFF, 0xFF}, 0x007FFFFFu},
    {"smallest normal", {0x00, 0x80, 0x00, 0x00}, 0x00800000u},
    {"largest finite", {0x7F, 0x7F, 0xFF, 0xFF}, 0x7F7FFFFFu},
    {"+0.0", {0x00, 0x00, 0x00, 0x00}, 0x00000000u},
    {"-0.0", {0x80, 0x00, 0x00, 0x00}, 0x80000000u},
    {"+infinity", {0x7F, 0x80, 0x00, 0x00}, 0x7F800000u},
    {"-infinity", {0xFF, 0x80, 0x00, 0x00}, 0xFF800000u},
    {"quiet NaN with payload", {0x7F, 0xC0, 0x12, 0x34}, 0x7FC01234u},
    {"negative quiet NaN", {0xFF, 0xC0, 0x00, 0x01}, 0xFFC00001u},
    {"signalling NaN", {0x7F, 0x80, 0x00, 0x01}, 0x7F800001u},
};

const std::vector<Uint16Vector> uint16_vectors = {
    {"256", {0x01, 0x00}, 256},     {"1", {0x00, 0x01}, 1},
    {"0", {0x00, 0x00}, 0},         {"0x1234", {0x12, 0x34}, 0x1234},
    {"255", {0x00, 0xFF}, 255},     {"0xFF00", {0xFF, 0x00}, 0xFF00},
    {"32768", {0x80, 0x00}, 32768}, {"65535", {0xFF, 0xFF}, 65535},
};

std::string all_bytes(const auto& vectors)
{
    std::string bytes;
    for (const auto& v : vectors) {
        bytes.append(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
    }
    return bytes;
}

// `bytes` repeated until there are `count` samples' worth.
std::string repeated(const std::array<unsigned char, 4>& bytes, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return out;
}

std::string repeated(const std::array<unsigned char, 2>& bytes, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return out;
}

TEST(ByteOrder, HostCheckAgreesWithTheCompiler)
{
    EXPECT_EQ(host_byte_order(), std::endian::native == std::endian::big ? ByteOrder::BigEndian
                                                                         : ByteOrder::LittleEndian);
}

TEST(ByteOrder, DecodersReadMostSignificantByteFirst)
{
    for (const FloatVector& v : float_vectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(decode_be_float32(v.bytes.data())), v.bits);
        EXPECT_EQ(decode_be_uint32(v.bytes.data()), v.bits);
    }
    for (const Uint16Vector& v : uint16_vectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(decode_be_uint16(v.bytes.data()), v.value);
    }
    // The same patterns as values, as the passes compare them.
    struct Value {
        const char* name;
        std::array<unsigned char, 4> bytes;
        float value;
    };
    const Value values[] = {
        {"100.0", {0x42, 0xC8, 0x00, 0x00}, 100.0f},
        {"-100.0", {0xC2, 0xC8, 0x00, 0x00}, -100.0f},
        {"smallest denormal", {0x00, 0x00, 0x00, 0x01}, std::numeric_limits<float>::denorm_min()},
        {"smallest normal", {0x00, 0x80, 0x00, 0x00}, std::numeric_limits<float>::min()},
        {"largest finite", {0x7F, 0x7F, 0xFF, 0xFF}, std::numeric_limits<float>::max()},
        {"+infinity", {0x7F, 0x80, 0x00, 0x00}, std::numeric_limits<float>::infinity()},
        {"-infinity", {0xFF, 0x80, 0x00, 0x00}, -std::numeric_limits<float>::infinity()},
    };
    for (const Value& v : values) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(decode_be_float32(v.bytes.data()), v.value);
    }
    const unsigned char nan[] = {0x7F, 0xC0, 0x12, 0x34};
    EXPECT_TRUE(std::isnan(decode_be_float32(nan)));
}

// The vector forms, on a register of words loaded as the file stores them: every lane must
// hold what the scalar decoder gives for its bytes, whatever its place in the register. The
// register is decoded in place: passed by value, a wide one would change the calling convention
// with the instruction set.
template <typename Words, typename Vector>
void expect_lanes_decoded(const std::vector<Vector>& vectors, auto decode, auto expected)
{
    constexpr std::size_t size = sizeof(Words{}[0]);
    constexpr std::size_t lanes = sizeof(Words) / size;
    // Each vector in every lane: the table, one lane further on each time, and a register more
    // than it fills.
    const std::size_t count = vectors.size() + lanes;
    for (std::size_t shift = 0; shift < lanes; ++shift) {
        std::string bytes;
        for (std::size_t i = 0; i < count; ++i) {
            const auto& v = vectors[(i + shift) % vectors.size()];
            bytes.append(reinterpret_cast<const char*>(v.bytes.data()), size);
        }
        for (std::size_t first = 0; first + lanes <= count; first += lanes) {
            Words words;
            std::memcpy(&words, bytes.data() + first * size, sizeof words);
            decode(words);
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                const auto& v = vectors[(first + lane + shift) % vectors.size()];
                SCOPED_TRACE(v.name);
                EXPECT_EQ(words[lane], expected(v));
            }
        }
    }
}

// A register of 32-bit and one of 16-bit words: the 16-byte ones are swapped by shifts (the
// baseline set), the 32- and 64-byte ones by one byte shuffle (the AVX2 and AVX-512 sets).
template <typename Words32, typename Words16> void expect_registers_decoded()
{
    expect_lanes_decoded<Words32>(
        float_vectors, [](Words32& x) { x = decode_be_words32(x); },
        [](const FloatVector& v) { return v.bits; });
    expect_lanes_decoded<Words16>(
        uint16_vectors, [](Words16& x) { x = decode_be_words16(x); },
        [](const Uint16Vector& v) { return v.value; });
}

TEST(ByteOrder, VectorDecodersSwapEveryLane)
{
    using u32x4 = std::uint32_t __attribute__((vector_size(16)));
    using u16x8 = std::uint16_t __attribute__((vector_size(16)));
    using u32x8 = std::uint32_t __attribute__((vector_size(32)));
    using u16x16 = std::uint16_t __attribute__((vector_size(32)));
    using u32x16 = std::uint32_t __attribute__((vector_size(64)));
    using u16x32 = std::uint16_t __attribute__((vector_size(64)));
    {
        SCOPED_TRACE("16 bytes");
        expect_registers_decoded<u32x4, u16x8>();
    }
    {
        SCOPED_TRACE("32 bytes");
        expect_registers_decoded<u32x8, u16x16>();
    }
    {
        SCOPED_TRACE("64 bytes");
        expect_registers_decoded<u32x16, u16x32>();
    }
}

TEST(ByteOrder, BlockLoopsDecodeEverySampleAsTheDecodersDo)
{
    // A file holding one value many times: its extremes are that value (where it beats the
    // seeds), bit for bit, whether the value falls in a vector group or in the scalar tail.
    for (const Kernels* loops : test::kernel_sets()) {
        SCOPED_TRACE(loops->name);
        for (const std::size_t count : {std::size_t{1}, std::size_t{3}, std::size_t{100}}) {
            SCOPED_TRACE(count);
            for (const Uint16Vector& v : uint16_vectors) {
                SCOPED_TRACE(v.name);
                const std::string bytes = repeated(v.bytes, count);
                SceneExtremes e;
                loops->scene_extremes(reinterpret_cast<const unsigned char*>(bytes.data()), count,
                                      e);
                EXPECT_EQ(e.minimum, v.value);
                EXPECT_EQ(e.maximum, v.value);
            }
            for (const FloatVector& v : float_vectors) {
                SCOPED_TRACE(v.name);
                const float value = std::bit_cast<float>(v.bits);
                const std::string bytes = repeated(v.bytes, count);
                const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
                ChipExtremes e;
                loops->chip_extremes(data, count, e);
                const ChipExtremes seeds;
                const bool finite = std::isfinite(value);
                EXPECT_EQ(std::bit_cast<std::uint32_t>(e.maximum),
                          std::bit_cast<std::uint32_t>(
                              finite && value > seeds.maximum ? value : seeds.maximum));
                EXPECT_EQ(std::bit_cast<std::uint32_t>(e.minimum),
                          std::bit_cast<std::uint32_t>(
                              finite && value < seeds.minimum ? value : seeds.minimum));
                // With the value itself as minimum and a scale of 1, a finite sample lands on
                // level 0 and a non-finite one is set to 0: any other level means a wrong decode.
                LevelMap map;
                map.minimum = finite ? value : 0.0f;
                std::vector<std::uint8_t> levels(count, 77);
                loops->chip_levels(data, count, map, levels.data());
                EXPECT_EQ(levels, std::vector<std::uint8_t>(count, 0));
            }
        }
    }
}

TEST(ByteOrder, ReaderHandsOverTheFileBytesInOrder)
{
    struct Case {
        const char* name;
        std::int32_t native_header_length;
        std::int32_t columns;
        std::string samples;
    };
    const std::vector<Case> cases = {
        {"target chip", 0, static_cast<std::int32_t>(float_vectors.size()),
         all_bytes(float_vectors)},
        {"fullscene", 8, static_cast<std::int32_t>(uint16_vectors.size()),
         all_bytes(uint16_vectors)},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::KavroFile file;
        file.header_length = 512;
        file.header = test::header_text(512, c.native_header_length, c.columns, 1, 2);
        file.native_header = std::string(static_cast<std::size_t>(c.native_header_length), '\x7F');
        test::write_file(dir / "in.kavro", file.bytes() + c.samples);

        for (const std::size_t block : {std::size_t{1}, std::size_t{4}, std::size_t{1000}}) {
            SCOPED_TRACE(block);
            const Streams quiet{nullptr, nullptr};
            InputFile input = open_input(dir / "in.kavro");
            const HeaderInfo info = probe_header(input, quiet, false);
            SampleReader reader = open_samples(input, info, quiet, false, block);
            std::string seen;
            std::int64_t next = 0;
            for_each_block(
                reader, [&](const unsigned char* bytes, std::int64_t first, std::size_t n) {
                    EXPECT_EQ(first, next);
                    next += static_cast<std::int64_t>(n);
                    seen.append(reinterpret_cast<const char*>(bytes), n * reader.sample_size);
                });
            EXPECT_EQ(seen, c.samples);
        }
    }
}

TEST(ByteOrder, VerboseRunNamesTheHostsOrderAndConvertsAlike)
{
    // 100.0 is stored 42 C8 00 00 and 256 is stored 01 00; read in the wrong order they would
    // become a denormal and 1, and the pixels below would differ.
    const std::string order_line = test::byte_order_lines();
    const std::string other_line = std::endian::native == std::endian::little
                                       ? "==> Big-Endian CPU detected: No byteswap needed!\n"
                                       : "==> Little-Endian CPU detected: Will byteswap before "
                                         "scaling data!\n";
    struct Case {
        const char* name;
        test::KavroFile file;
        std::vector<std::uint8_t> pixels;
    };
    const std::vector<Case> cases = {
        {"target chip", test::chip_file(3, 1, {0.0f, 100.0f, 255.0f}), {0, 100, 255}},
        {"fullscene", test::scene_file(3, 1, 1, {1, 256, 52}), {0, 255, 51}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(dir / "in.kavro", c.file.bytes());
        const test::RunResult r =
            test::run_kavro2tiff({"-v", "-i", dir / "in.kavro", "-o", dir / "out.tif"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const std::size_t at = r.out.find(order_line);
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(order_line, at + 1), std::string::npos);
        EXPECT_EQ(r.out.find(other_line), std::string::npos);
        // Only a little-endian host swaps.
        EXPECT_EQ(r.out.find("Performing auto-byteswap...\n") != std::string::npos,
                  std::endian::native == std::endian::little);
        test::expect_converter_tiff(dir / "out.tif", 3, 1, c.pixels);
    }
}

} // namespace
} // namespace kavro
