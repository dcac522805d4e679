// The VRT: a small XML file that lets raster tools read the magnitude samples of a KAVRO file
// where they lie, as a raw band (offset, sample and row strides, most significant byte first).
// It is written through the safe-output module like every other output.
#include "base/fail.hpp"
#include "base/utf8.hpp"
#include "output/output.hpp"
#include "output/safe_output.hpp"

#include <cerrno>
#include <cstring>

namespace kavro {

std::optional<std::string> xml_text(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
        case '&':
            escaped += "&amp;";
            continue;
        case '<':
            escaped += "&lt;";
            continue;
        case '>':
            escaped += "&gt;";
            continue;
        case '"':
            escaped += "&quot;";
            continue;
        case '\'':
            escaped += "&apos;";
            continue;
        // A parser turns raw line ends and tabs in a value into blanks or folds them; as
        // character references they stay what they are.
        case '\t':
            escaped += "&#9;";
            continue;
        case '\n':
            escaped += "&#10;";
            continue;
        case '\r':
            escaped += "&#13;";
            continue;
        default:
            break;
        }
        if (byte < 0x20) {
            return std::nullopt; // XML 1.0 has no way to write the other control characters
        }
        const std::size_t length = utf8_sequence(text, i);
        if (length == 0) {
            return std::nullopt; // the file is UTF-8: these bytes cannot be in it
        }
        escaped.append(text.substr(i, length));
        i += length - 1;
    }
    return escaped;
}

std::string vrt_text(const RawBand& band)
{
    // Callers check that the source name can be written; metadata are this program's own texts.
    const auto text = [](std::string_view value) { return xml_text(value).value_or(""); };
    std::string xml = "<VRTDataset rasterXSize=\"" + std::to_string(band.columns) +
                      "\" rasterYSize=\"" + std::to_string(band.rows) + "\">\n";
    xml += "  <Metadata>\n";
    for (const auto& [key, value] : band.metadata) {
        xml += "    <MDI key=\"" + text(key) + "\">" + text(value) + "</MDI>\n";
    }
    xml += "  </Metadata>\n";
    xml += std::string("  <VRTRasterBand dataType=\"") +
           (band.sample_size == 4 ? "Float32" : "UInt16") +
           "\" band=\"1\" subClass=\"VRTRawRasterBand\">\n";
    xml += std::string("    <SourceFilename relativeToVRT=\"") + (band.relative ? "1" : "0") +
           "\">" + text(band.source) + "</SourceFilename>\n";
    xml += "    <ImageOffset>" + std::to_string(band.offset) + "</ImageOffset>\n";
    xml += "    <PixelOffset>" + std::to_string(band.sample_size) + "</PixelOffset>\n";
    xml += "    <LineOffset>" +
           std::to_string(static_cast<std::int64_t>(band.sample_size) * band.columns) +
           "</LineOffset>\n";
    xml += "    <ByteOrder>MSB</ByteOrder>\n";
    xml += "  </VRTRasterBand>\n";
    xml += "</VRTDataset>\n";
    return xml;
}

void write_vrt(const OutputPlace& place, const RawBand& band)
{
    if (!xml_text(band.source)) {
        fail("Error: the path [" + band.source + "] cannot be written into the VRT file [" +
             place.shown + "]: it is not UTF-8 or holds control characters!\n");
    }
    const std::string xml = vrt_text(band);
    std::optional<OutputFile> file = open_output(place);
    if (!file) {
        fail(open_failure_text("VRT file ", place.shown, errno) + "!\n");
    }
    if (!write_all(file->fd(), xml.data(), xml.size()) || !commit_output(*file)) {
        abandon_output(*file);
        fail("Error: unable to write VRT file [" + place.shown + "]!\n");
    }
}

} // namespace kavro
