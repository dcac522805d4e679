// The one reader of whole numbers in what the batch is given or keeps: the values of its
// switches, and the numbers of its plans, counts and records.
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>

namespace kavro::batch {

// The whole of `text` as a decimal number of `Number`'s type into `value`: digits only, with a
// leading '-' for a signed type; no '+', no space, nothing else before or after, and nothing
// that leaves the type. False otherwise (`value` is then unspecified).
template <typename Number> bool parse_number(std::string_view text, Number& value)
{
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end;
}

} // namespace kavro::batch
