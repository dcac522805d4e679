// Probing a KAVRO file's ASCII (Valcrin) header for the five numbers the conversion needs.
#include "base/fail.hpp"
#include "input/input.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

namespace kavro {
namespace {

// Only the first 2048 bytes are searched, and only up to the first zero byte in them.
constexpr std::size_t probe_size = 2048;

struct Key {
    std::string_view text; // searched as it stands, trailing blank included
    std::int32_t HeaderInfo::*field;
    std::string_view absent_text;
};

constexpr std::array<Key, 5> keys{{
    {"ValcrinHeaderLength= ", &HeaderInfo::header_length,
     "Can not determine Valcrin header length!\n"},
    {"native_header_length= ", &HeaderInfo::native_header_length,
     "Can not determine native header length!\n"},
    {"NumberOfColumns= ", &HeaderInfo::columns, "Error: Can not determine KAVRO image width"},
    {"NumberOfRows= ", &HeaderInfo::rows, "Error: Can not determine KAVRO image height!"},
    {"RadarMode= ", &HeaderInfo::radar_mode,
     "Error: Can not determine KAVRO image radar mode!\n\n"},
}};

constexpr std::string_view chip_text = "==> KAVRO target chip image detected...\n";
constexpr std::string_view clutter_text = "==> KAVRO fullscene clutter image detected...\n";
constexpr std::string_view target_text = "==> KAVRO fullscene target image detected...\n";

bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

// A "%d"-style parse: white space skipped, an optional sign, then decimal digits. No digits, or a
// value outside the signed 32-bit range, gives no value.
std::optional<std::int32_t> parse_decimal(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
    std::int64_t value = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        if (value > limit) {
            return std::nullopt;
        }
    }
    if (digits == 0) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

HeaderInfo probe_header(InputFile& input, const Streams& streams, bool verbose)
{
    // One byte more than is read, all zero: the text always ends inside the buffer.
    std::array<unsigned char, probe_size + 1> buffer{};
    (void)read_at(input, 0, std::span<unsigned char>(buffer.data(), probe_size));
    const char* chars = reinterpret_cast<const char*>(buffer.data());
    const std::string_view text(chars, std::strlen(chars));

    HeaderInfo info;
    for (const Key& key : keys) {
        const std::size_t at = text.find(key.text);
        // The value is parsed from just after the "=", so the key's blank is skipped as space.
        const std::optional<std::int32_t> value =
            at == std::string_view::npos ? std::nullopt
                                         : parse_decimal(text.substr(at + key.text.size() - 1));
        if (!value) {
            fail_closing(input, std::string(key.absent_text));
        }
        info.*key.field = *value;
    }

    if (info.header_length < 0) {
        fail_closing(input, "Error: Valcrin header length " + std::to_string(info.header_length) +
                                " is negative!\n");
    }
    if (info.native_header_length < 0) {
        fail_closing(input, "Error: native header length " +
                                std::to_string(info.native_header_length) + " is negative!\n");
    }
    if (std::int64_t{info.header_length} + info.native_header_length >
        std::numeric_limits<std::int32_t>::max()) {
        fail_closing(input, "Error: header lengths " + std::to_string(info.header_length) + " + " +
                                std::to_string(info.native_header_length) +
                                " exceed 2147483647 bytes!\n");
    }

    if (info.native_header_length == 0) {
        info.kind = ImageKind::TargetChip;
        say(streams, verbose, chip_text);
    } else if (info.radar_mode == 4) {
        info.kind = ImageKind::FullsceneClutter;
        say(streams, verbose, clutter_text);
    } else {
        info.kind = ImageKind::FullsceneTarget;
        say(streams, verbose, target_text);
    }
    return info;
}

} // namespace kavro
