// The whole converter as its main runs it: signal clean-up installed, the conversion run, and
// running out of memory anywhere turned into a message and status 1.
#pragma once

namespace kavro {

int run_program(int argc, char** argv);

} // namespace kavro
