// For tests only: the seam of the input stage.
#pragma once

#include <string>

namespace kavro {

// Called by open_input_below with the relative path of each file it tries to open, so that a
// test can count how often a run reads each input. Null: nothing is called.
extern void (*input_open_hook)(const std::string& relative);

} // namespace kavro
