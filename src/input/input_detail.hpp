// Helpers shared by the input stages.
#pragma once

#include "kavro2tiff/records.hpp"

#include <cstdint>
#include <string>

namespace kavro {

// Closes the input, then fails with `text`.
[[noreturn]] void fail_closing(Input& input, std::string text);

// Sets the read position; a position that cannot be set ends the run with the input closed.
void seek_input(Input& input, std::int64_t offset);

} // namespace kavro
