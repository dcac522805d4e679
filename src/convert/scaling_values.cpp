// The values of the analyst's switches as both programs read them: --range MIN:MAX and
// --clip LOW:HIGH, turned into the records the scaling takes.
#include "convert/convert.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavro {

namespace {

// A decimal number as analysts write it: an optional sign, digits with an optional fraction,
// an optional exponent. No hexadecimal, no infinities, no NaN, nothing around it. from_chars
// reads the decimal form (its general format has no hexadecimal) and refuses a value beyond a
// double's range; it takes no '+', but reads "inf" and "nan" and a second sign, so the number
// must start with a digit or a point once its sign is taken off.
std::optional<double> parse_number(std::string_view text)
{
    const bool signed_number = !text.empty() && (text[0] == '+' || text[0] == '-');
    const std::string_view magnitude = signed_number ? text.substr(1) : text;
    if (magnitude.empty() ||
        !((magnitude[0] >= '0' && magnitude[0] <= '9') || magnitude[0] == '.')) {
        return std::nullopt;
    }
    const std::string_view number = text[0] == '+' ? magnitude : text;
    double value = 0.0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value,
                                              std::chars_format::general);
    if (error != std::errc{} || end != number.data() + number.size()) {
        return std::nullopt;
    }
    return value;
}

// A percentage 0 to 100 with at most nine decimals ("2", "2.5", ".5"), exactly, in billionths
// of a percent.
std::optional<std::uint64_t> parse_percent(std::string_view text)
{
    std::size_t i = 0;
    std::uint64_t whole = 0;
    std::size_t whole_digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && whole <= 100;
         ++i, ++whole_digits) {
        whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    std::uint64_t fraction = 0;
    std::size_t fraction_digits = 0;
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++fraction_digits) {
            fraction = fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
        }
        if (fraction_digits == 0) {
            return std::nullopt; // "2." is not a number here
        }
    }
    if (i != text.size() || whole_digits + fraction_digits == 0 || fraction_digits > 9 ||
        whole > 100) {
        return std::nullopt;
    }
    for (std::size_t k = fraction_digits; k < 9; ++k) {
        fraction *= 10;
    }
    const std::uint64_t value = whole * 1'000'000'000u + fraction;
    if (value > 100'000'000'000u) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::pair<std::string_view, std::string_view>> split_pair(std::string_view text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

} // namespace

std::optional<ValueRange> parse_range(std::string_view text)
{
    const auto parts = split_pair(text);
    if (!parts) {
        return std::nullopt;
    }
    const std::optional<double> low = parse_number(parts->first);
    const std::optional<double> high = parse_number(parts->second);
    if (!low || !high) {
        return std::nullopt;
    }
    // The map works in single precision: the range is the nearest floats, which must be finite
    // and in order.
    const auto minimum = static_cast<float>(*low);
    const auto maximum = static_cast<float>(*high);
    if (!std::isfinite(minimum) || !std::isfinite(maximum) || !(minimum < maximum)) {
        return std::nullopt;
    }
    return ValueRange{minimum, maximum};
}

std::optional<ClipPercentiles> parse_clip(std::string_view text)
{
    const auto parts = split_pair(text);
    if (!parts) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> low = parse_percent(parts->first);
    const std::optional<std::uint64_t> high = parse_percent(parts->second);
    if (!low || !high || !(*low < *high)) {
        return std::nullopt;
    }
    return ClipPercentiles{*low, *high};
}

Checked<ValueRange> check_range(std::string_view text)
{
    if (std::optional<ValueRange> range = parse_range(text)) {
        return {range, {}};
    }
    return {std::nullopt,
            "--range wants MIN:MAX, two finite decimal numbers with MIN < MAX, not [" +
                std::string(text) + "]"};
}

Checked<ClipPercentiles> check_clip(std::string_view text)
{
    if (std::optional<ClipPercentiles> clip = parse_clip(text)) {
        return {clip, {}};
    }
    return {std::nullopt, "--clip wants LOW:HIGH, two percentages with 0 <= LOW < HIGH <= 100, "
                          "not [" +
                              std::string(text) + "]"};
}

Checked<bool> check_bits(std::string_view text)
{
    // 8 is the default, accepted so that scripts may say it; the output is the same.
    if (text == "8" || text == "16") {
        return {text == "16", {}};
    }
    return {std::nullopt, "--bits wants 8 or 16, not [" + std::string(text) + "]"};
}

} // namespace kavro
