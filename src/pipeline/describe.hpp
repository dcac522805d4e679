// What both programs print or write to describe a file rather than convert it: the --info
// fields as JSON, and how a VRT names the file whose samples it describes.
#pragma once

#include "kavro2tiff/kavro2tiff.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kavro {

// A byte string as a JSON string, quotes included. Quote, backslash and control characters are
// escaped; well-formed UTF-8 stays as it is; every byte that is not part of it becomes the lone
// surrogate \udc80 to \udcff, as Python's "surrogateescape" decodes it, so the bytes of a path
// come back whole (os.fsencode) while any other reader sees a replacement character.
std::string json_string(std::string_view bytes);

// The description as one JSON object on one line: "path" first, then every field. A value that
// is a JSON number as --info prints it is that number; "none" and "unknown" (no value) are
// null; any other value, such as "nan" or "inf", is a string.
std::string info_json(std::string_view path, const std::vector<InfoField>& fields);

// How a VRT in the folder `vrt_folder` names the file `source` (both absolute, without links
// in the folders): the path below the folder, relative, when the file lies there or deeper;
// else the absolute path.
struct RawSourceName {
    std::string name;
    bool relative = false;
};
RawSourceName raw_source_name(std::string_view source, std::string_view vrt_folder);

} // namespace kavro
