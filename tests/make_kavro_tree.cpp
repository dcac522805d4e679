// Writes a folder tree of KAVRO files for the folder and cluster tests, and lists what it wrote
// on standard output, one `KIND<TAB>RELATIVE PATH` line per file. KIND is `good` for a file the
// converter turns into a TIFF, `bad` for one it refuses, and `other` for a file whose name does
// not end in .kavro. Every kind of image, at several depths, with blanks, a leading dash and
// extra dots in the names; the samples come from a fixed seed, so every run writes the same.
//
//   make_kavro_tree FOLDER
#include "kavro_fixture.hpp"
#include "random/splitmix64.hpp"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kavro::SplitMix64;
using kavro::test::chip_file;
using kavro::test::KavroFile;
using kavro::test::scene_file;

std::vector<float> chip_samples(SplitMix64& random, int count)
{
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (float& s : samples) {
        s = static_cast<float>(random.next() % 100000) / 100.0f;
    }
    return samples;
}

std::vector<std::uint16_t> scene_samples(SplitMix64& random, int count)
{
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(count));
    for (std::uint16_t& s : samples) {
        s = static_cast<std::uint16_t>(random.next() % 4096);
    }
    return samples;
}

class Tree {
  public:
    explicit Tree(fs::path root) : root_(std::move(root)) {}

    void add(const char* kind, const std::string& relative, const std::string& bytes) const
    {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        kavro::test::write_file(path, bytes);
        std::printf("%s\t%s\n", kind, relative.c_str());
    }

  private:
    fs::path root_;
};

void write_tree(const Tree& tree)
{
    SplitMix64 random{20240611};
    for (int i = 0; i < 6; ++i) {
        const int side = 16 + 7 * i;
        tree.add("good", "chips/run 1/chip-" + std::to_string(i) + ".kavro",
                 chip_file(side, side + 3, chip_samples(random, side * (side + 3))).bytes());
    }
    tree.add("good", "chips/-leading dash.v2.kavro",
             chip_file(128, 128, chip_samples(random, 128 * 128)).bytes());
    for (int i = 0; i < 4; ++i) {
        tree.add("good", "scenes/clutter/scene " + std::to_string(i) + ".kavro",
                 scene_file(40 + i, 30, 4, scene_samples(random, (40 + i) * 30)).bytes());
        tree.add("good", "scenes/target/t" + std::to_string(i) + ".kavro",
                 scene_file(33, 20 + i, 2, scene_samples(random, 33 * (20 + i))).bytes());
    }
    tree.add("good", "top.kavro", chip_file(9, 7, chip_samples(random, 63)).bytes());
    tree.add("good", "deep/er/and/deeper/x.y.kavro",
             scene_file(12, 12, 5, scene_samples(random, 144)).bytes());

    const std::string whole = chip_file(20, 20, chip_samples(random, 400)).bytes();
    tree.add("bad", "chips/run 1/truncated.kavro", whole.substr(0, whole.size() - 10));
    // The one failure the converter reports on standard output.
    tree.add("bad", "scenes/flat.kavro",
             scene_file(8, 8, 2, std::vector<std::uint16_t>(64, 7)).bytes());
    tree.add("bad", "empty.kavro", "");
    KavroFile no_rows = chip_file(4, 4, chip_samples(random, 16));
    no_rows.header = "ValcrinHeaderLength= 512\nnative_header_length= 0\nNumberOfColumns= 4\n"
                     "RadarMode= 2\n";
    tree.add("bad", "scenes/target/no rows.kavro", no_rows.bytes());

    tree.add("other", "notes.txt", "not a KAVRO file\n");
    tree.add("other", "chips/run 1/chip-0.kavro.txt", "a note beside a chip\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: make_kavro_tree FOLDER\n", stderr);
        return 2;
    }
    try {
        write_tree(Tree(argv[1]));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_kavro_tree: %s\n", error.what());
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
