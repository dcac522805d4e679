// The signals that ask a program to stop: every part that acts on them (the output registry's
// clean-up, the pool's helpers that block them, the batch's stop) takes them from here.
#pragma once

#include <signal.h>

#include <array>

namespace kavro {

inline constexpr std::array<int, 3> stop_signals{SIGINT, SIGTERM, SIGHUP};

} // namespace kavro
