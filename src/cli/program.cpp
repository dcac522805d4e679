// The converter's entry point. The stages report their own allocation failures; memory that
// runs out anywhere else (while a message or a path is built) ends here, with a fixed text
// that needs no memory to be printed.
#include "cli/program.hpp"

#include "base/fail.hpp"
#include "cli/cli.hpp"
#include "output/safe_output.hpp"

#include <new>

namespace kavro {

int run_program(int argc, char** argv)
{
    install_output_signal_cleanup();
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        write_text(stderr, out_of_memory_text);
        return 1;
    }
}

} // namespace kavro
