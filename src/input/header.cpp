// Opening a KAVRO file, probing its ASCII (Valcrin) header for the five numbers the conversion
// needs, and copying that header into a text file on request.
#include "kavro2tiff/fail.hpp"
#include "kavro2tiff/input.hpp"
#include "input_detail.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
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

[[noreturn]] void fail_unopenable(const std::optional<std::string>& path)
{
    fail("\n\nError: Unable to open [" + path.value_or("") + "] for reading!\n\n");
}

} // namespace

void fail_closing(Input& input, std::string text)
{
    input.stream.reset();
    fail(std::move(text));
}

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

void seek_input(Input& input, std::int64_t offset)
{
    if (offset > std::numeric_limits<long>::max() ||
        std::fseek(input.stream.get(), static_cast<long>(offset), SEEK_SET) != 0) {
        fail_closing(input, "Error: unable to position in [" + input.path + "] at byte " +
                                std::to_string(offset) + "!\n");
    }
}

Input open_input(const std::optional<std::string>& path)
{
    if (!path) {
        fail_unopenable(path);
    }
    File stream(std::fopen(path->c_str(), "rb"));
    if (!stream) {
        fail_unopenable(path);
    }
    std::optional<std::int64_t> size;
    struct stat status {};
    if (fstat(fileno(stream.get()), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            fail_unopenable(path); // opens on some systems, but holds no bytes to convert
        }
        if (S_ISREG(status.st_mode)) {
            size = static_cast<std::int64_t>(status.st_size);
        }
    }
    return Input{std::move(stream), *path, size};
}

HeaderInfo probe_header(Input& input, bool verbose)
{
    // One byte more than is read, all zero: the text always ends inside the buffer.
    std::array<char, probe_size + 1> buffer{};
    const std::size_t got = std::fread(buffer.data(), 1, probe_size, input.stream.get());
    seek_input(input, 0);
    const std::string_view text(buffer.data(), std::strlen(buffer.data()));
    (void)got;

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
        say(verbose, chip_text);
    } else if (info.radar_mode == 4) {
        info.kind = ImageKind::FullsceneClutter;
        say(verbose, clutter_text);
    } else {
        info.kind = ImageKind::FullsceneTarget;
        say(verbose, target_text);
    }
    return info;
}

void write_header_dump(Input& input, const HeaderInfo& header_info,
                       const std::string& header_file_name, bool verbose)
{
    File dump(std::fopen(header_file_name.c_str(), "w"));
    if (!dump) {
        fail_closing(input,
                     "Error: unable to open header file [" + header_file_name + "] for writing!\n");
    }

    // A header cannot hold more bytes than the file, so a length far beyond the file's size
    // costs no more memory than the file itself.
    std::int64_t wanted = header_info.header_length;
    if (input.size) {
        wanted = std::min(wanted, std::max<std::int64_t>(*input.size, 0));
    }
    const auto length = static_cast<std::size_t>(wanted);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[std::max<std::size_t>(length, 1)]);
    if (!buffer) {
        dump.reset();
        (void)std::remove(header_file_name.c_str());
        fail_closing(input, "Error: unable to allocate header memory!\n");
    }

    const std::size_t got = std::fread(buffer.get(), 1, length, input.stream.get());
    const std::size_t put = std::fwrite(buffer.get(), 1, got, dump.get());
    // A header copy that lost bytes (full disk, file-size limit) is not left looking complete.
    const bool closed = std::fclose(dump.release()) == 0;
    if (put != got || !closed) {
        (void)std::remove(header_file_name.c_str());
        fail_closing(input, "Error: unable to write header file [" + header_file_name + "]!\n");
    }
    say(verbose, "Valcrin header written to [" + header_file_name + "]...\n");
}

} // namespace kavro
