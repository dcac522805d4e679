// GDAL's metadata for an output: the XML that GDAL keeps in its own TIFF tag (42112). Items
// without a sample are the dataset's metadata, which gdalinfo lists; items of sample 0 with the
// roles "scale", "offset" and "unittype" become the band's scale, offset and unit, which GDAL
// and the tools built on it apply to turn a level back into a value.
#include "output/output.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace kavro {
namespace {

// The items' texts are ASCII numbers and words, which XML always carries.
std::string xml(std::string_view text)
{
    return xml_text(text).value_or("");
}

// A float with enough digits to give the same float back.
std::string float_text(float v)
{
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
    return text;
}

// A double with enough digits to give the same double back.
std::string double_text(double v)
{
    char text[40];
    (void)std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

} // namespace

std::string gdal_metadata(const MappingRecord& mapping, const HeaderInfo& header_info)
{
    std::string text = "<GDALMetadata>\n";
    const auto item = [&](std::string_view name, std::string_view value) {
        text += "  <Item name=\"" + xml(name) + "\">" + xml(value) + "</Item>\n";
    };
    const auto band_item = [&](std::string_view name, std::string_view role,
                               std::string_view value) {
        text += "  <Item name=\"" + xml(name) + "\" sample=\"0\" role=\"" + xml(role) + "\">" +
                xml(value) + "</Item>\n";
    };
    const double top = mapping.sixteen_bits ? 65535.0 : 255.0;
    item("KAVRO_MAPPING", mapping.none ? "none" : mapping.db ? "decibels" : "linear");
    if (!mapping.none) {
        item("KAVRO_MIN", float_text(mapping.minimum));
        item("KAVRO_MAX", float_text(mapping.maximum));
        item("KAVRO_RANGE_FROM", mapping.chosen_by);
    }
    if (!mapping.clip_low.empty() || !mapping.clip_high.empty()) {
        item("KAVRO_CLIP_LOW", mapping.clip_low);
        item("KAVRO_CLIP_HIGH", mapping.clip_high);
    }
    item("KAVRO_TOP_LEVEL", mapping.sixteen_bits ? "65535" : "255");
    if (mapping.enhanced) {
        item("KAVRO_ENHANCED", "contrast");
    }
    item("ValcrinHeaderLength", std::to_string(header_info.header_length));
    item("native_header_length", std::to_string(header_info.native_header_length));
    item("NumberOfColumns", std::to_string(header_info.columns));
    item("NumberOfRows", std::to_string(header_info.rows));
    item("RadarMode", std::to_string(header_info.radar_mode));
    if (mapping.enhanced || mapping.none) {
        // The enhancement moved the levels by its own tables: a scale and offset would turn
        // them back into wrong values. Levels from no sample stand for no value at all.
        text += "</GDALMetadata>\n";
        return text;
    }
    // Level k stands for MIN + k (MAX - MIN) / top: the centre of the values the map sends to
    // it, away from the ends where the map clamps. Formed in double from the exact floats.
    const double scale =
        (static_cast<double>(mapping.maximum) - static_cast<double>(mapping.minimum)) / top;
    band_item("OFFSET", "offset", double_text(static_cast<double>(mapping.minimum)));
    band_item("SCALE", "scale", double_text(scale));
    if (mapping.db) {
        band_item("UNITTYPE", "unittype", "dB");
    }
    text += "</GDALMetadata>\n";
    return text;
}

} // namespace kavro
