// kavro2tiff-batch as the tests build it a second time: every output goes through a named
// temporary file beside its destination, as on a file system that makes no unnamed files.
#include "batch/batch.hpp"
#include "output/testing.hpp"

int main(int argc, char** argv)
{
    kavro::named_temporaries_only = true;
    return kavro::batch::run(argc, argv);
}
