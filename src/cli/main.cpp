// kavro2tiff: converts one KAVRO radar image file into an 8-bit greyscale TIFF.
#include "kavro2tiff/cli.hpp"

int main(int argc, char** argv)
{
    return kavro::run(argc, argv);
}
