// The whole converter as its main runs it: signal clean-up installed, the conversion run, and
// running out of memory anywhere turned into a message and status 1.
#pragma once

#include <string_view>

namespace kavro {

inline constexpr std::string_view out_of_memory_text = "Error: out of memory!\n";

int run_program(int argc, char** argv);

} // namespace kavro
