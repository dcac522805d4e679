// kavro2tiff: converts one KAVRO radar image file into an 8-bit greyscale TIFF.
#include "cli/program.hpp"

int main(int argc, char** argv)
{
    return kavro::run_program(argc, argv);
}
