// Command line and driver: the switch reader and the one pass from switches to TIFF.
#pragma once

#include "kavro2tiff/records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro {

// Looks for the first entry equal to `switch_text` (from index 1), removes it and the
// `argument_count` entries after it from argv, and returns its argument (count 1), the entry
// itself (count 0) or the arguments joined by single blanks (count above 1). An absent switch
// gives `default_value` and leaves argv alone. Too few entries after the switch: status 2.
std::optional<std::string> read_switch(int& argc, char** argv, std::string_view switch_text,
                                       int argument_count,
                                       std::optional<std::string> default_value = std::nullopt);

// As read_switch with one argument, for a long switch whose value may also follow an equals
// sign in the same word: the first entry that is either `switch_text` or `switch_text=VALUE`
// counts ("--range=0:1" is "--range 0:1"; "--range=" gives an empty value).
std::optional<std::string> read_long_switch(int& argc, char** argv, std::string_view switch_text);

// The values of --range MIN:MAX (finite decimal numbers, MIN < MAX once both are floats) and
// --clip LOW:HIGH (percentages, 0 <= LOW < HIGH <= 100, at most nine decimals); nothing when
// the text is not such a value.
std::optional<ValueRange> parse_range(std::string_view text);
std::optional<ClipPercentiles> parse_clip(std::string_view text);

// One line of what --info tells about a file.
struct InfoField {
    std::string name;
    std::string value;
};

// The header values, the kind, where the samples lie, and their statistics; fails as a
// conversion would on a file that cannot be converted.
std::vector<InfoField> describe_file(const RunOptions& options, const Streams& streams);

// Reads the switches in their fixed order, consuming them from argv. With fewer than two
// entries it fails with the usage text. A switch given again must carry the same value, and a
// word left over that starts with "--" is no switch of the program: both fail with status 2.
// Other words left over are ignored.
RunOptions read_options(int& argc, char** argv);

// The conversion proper, from the input file to the finished TIFF, with its messages on
// `streams`; fails through fail(). Keeps no state between calls, so several conversions may run
// at once in one process.
void convert(const RunOptions& options, const Streams& streams);

// Entry point of the program: runs everything, reports a failure and returns the exit status.
int run(int argc, char** argv);

} // namespace kavro
