// kavro2tiff as the tests build it a second time: every output goes through a named temporary
// file beside its destination, as on a file system that makes no unnamed files, so that the
// end-to-end tests of that road run on any file system.
#include "cli/program.hpp"
#include "output/testing.hpp"

int main(int argc, char** argv)
{
    kavro::named_temporaries_only = true;
    return kavro::run_program(argc, argv);
}
