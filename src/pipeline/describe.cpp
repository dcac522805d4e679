// The --info fields as JSON, and the name a VRT gives its source file.
#include "pipeline/describe.hpp"

#include "base/utf8.hpp"

#include <cstdio>

namespace kavro {
namespace {

// The grammar of a JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view text)
{
    std::size_t i = 0;
    // Moves i past a run of digits and returns the run's length, so that 0 tells the caller a
    // required digit is missing.
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
        return i - start;
    };
    if (i < text.size() && text[i] == '-') {
        ++i;
    }
    // A leading zero is taken alone: for "007" i stops at 1, no later part matches, and the length
    // check at the end refuses the text.
    if (i < text.size() && text[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        return false;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (digits() == 0) {
            return false;
        }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (digits() == 0) {
            return false;
        }
    }
    // Text left over after the number, as in "12 m", makes the value a string.
    return i == text.size();
}

} // namespace

std::string json_string(std::string_view bytes)
{
    std::string text = "\"";
    text.reserve(bytes.size() + 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        char escape[8];
        switch (byte) {
        case '"':
            text += "\\\"";
            continue;
        case '\\':
            text += "\\\\";
            continue;
        case '\b':
            text += "\\b";
            continue;
        case '\f':
            text += "\\f";
            continue;
        case '\n':
            text += "\\n";
            continue;
        case '\r':
            text += "\\r";
            continue;
        case '\t':
            text += "\\t";
            continue;
        default:
            break;
        }
        if (byte < 0x20 || byte == 0x7f) {
            (void)std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
            text += escape;
            continue;
        }
        const std::size_t length = utf8_sequence(bytes, i);
        if (length == 0) {
            (void)std::snprintf(escape, sizeof escape, "\\udc%02x", static_cast<unsigned>(byte));
            text += escape;
            continue;
        }
        text.append(bytes.substr(i, length));
        // The loop's own increment adds the last byte of the sequence.
        i += length - 1;
    }
    text += '"';
    return text;
}

std::string info_json(std::string_view path, const std::vector<InfoField>& fields)
{
    std::string line = "{\"path\": " + json_string(path);
    for (const InfoField& field : fields) {
        line += ", " + json_string(field.name) + ": ";
        // The number's text is copied unchanged, so no digits are lost to a conversion.
        if (is_json_number(field.value)) {
            line += field.value;
        } else if (field.value == "none" || field.value == "unknown") {
            line += "null";
        } else {
            line += json_string(field.value);
        }
    }
    line += "}\n";
    return line;
}

RawSourceName raw_source_name(std::string_view source, std::string_view vrt_folder)
{
    // The closing slash keeps the folder "/data/a" from matching "/data/ab/x"; the root already
    // ends in one, and a second would match no ordinary path.
    const std::string base = vrt_folder == "/" ? "/" : std::string(vrt_folder) + "/";
    if (source.size() > base.size() && source.starts_with(base)) {
        return {std::string(source.substr(base.size())), true};
    }
    return {std::string(source), false};
}

} // namespace kavro
