// kavro2tiff-batch: converts every KAVRO file of a folder tree, in one process.
#include "batch/batch.hpp"

int main(int argc, char** argv)
{
    return kavro::batch::run(argc, argv);
}
