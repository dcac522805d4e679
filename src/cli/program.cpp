// The converter's entry point. The stages report their own allocation failures; memory that
// runs out anywhere else (while a message or a path is built) ends here, with a fixed text
// that needs no memory to be printed.
#include "cli/program.hpp"

#include "base/fail.hpp"
#include "cli/cli.hpp"
#include "output/safe_output.hpp"

#include <cstddef>
#include <new>

namespace kavro {
namespace {

// The temporary files kavro2tiff writes at once: the TIFF (or the VRT) and the header copy.
constexpr std::size_t temporary_files = 2;

} // namespace

int run_program(int argc, char** argv)
{
    install_output_signal_cleanup(temporary_files);
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        write_text(stderr, out_of_memory_text);
        return 1;
    }
}

} // namespace kavro
