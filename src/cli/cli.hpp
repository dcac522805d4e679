// The command line of kavro2tiff: the switch reader, the options it gives, and the program.
#pragma once

#include "base/records.hpp"
#include "kavro2tiff/kavro2tiff.hpp"

#include <array>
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

// One of kavro2tiff's own long switches: its name, and its value as --help names it (empty: it
// takes none). Each one with a value also takes it after an equals sign ("--range=0:1").
struct LongSwitch {
    std::string_view name;
    std::string_view value;
};

// Every long switch that read_options looks for, in the order it reads them; --help lists each
// one. A new switch is a new line here (and in --help).
inline constexpr std::array<LongSwitch, 11> long_switches{{
    {"--range", "MIN:MAX"},
    {"--clip", "LOW:HIGH"},
    {"--db", ""},
    {"--bits", "8|16"},
    {"--info", ""},
    {"--json", ""},
    {"--vrt", ""},
    {"--compress", "CODEC[:LEVEL]"},
    {"--tiles", ""},
    {"--predictor", "none|horizontal"},
    {"--mask", ""},
}};

// Reads the switches in their fixed order, consuming them from argv: -i, -o, -h, -e and -v
// first (the first occurrence counts, a later one is left), then the long switches among the
// words those left, each of which may come again only with the same value (status 2). With
// fewer than two entries it fails with the usage text. Whatever is left over is ignored.
RunOptions read_options(int& argc, char** argv);

// Entry point of the program: runs everything, reports a failure and returns the exit status.
int run(int argc, char** argv);

} // namespace kavro
