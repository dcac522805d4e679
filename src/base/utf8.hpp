// UTF-8 as the describing outputs (VRT, JSON) need it: where a well-formed sequence starts.
// Paths are bytes, and only the bytes that form UTF-8 can go into those files as they are.
#pragma once

#include <cstddef>
#include <string_view>

namespace kavro {

// The length of the well-formed UTF-8 sequence at `text[at]` (1 to 4), or 0 where none starts
// there: a stray continuation byte, an overlong form, a surrogate, a value past U+10FFFF or a
// sequence cut short.
inline std::size_t utf8_sequence(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    const std::size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                               : lead >= 0xe0 && lead <= 0xef ? 3
                               : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                              : 0;
    if (length == 0 || text.size() - at < length) {
        return 0;
    }
    // The second byte's range is what rules out the overlong forms, the surrogates and the
    // values past U+10FFFF.
    const unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
    if (byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(k) < 0x80 || byte(k) > 0xbf) {
            return 0;
        }
    }
    return length;
}

} // namespace kavro
