// Every run of the batch ends and says exactly what it did, also where the machine says no:
// too few descriptors, inputs changed while they are converted, settings changed between runs.
#include "file_checks.hpp"
#include "kavro_fixture.hpp"
#include "run_binary.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

std::string chip(std::int32_t columns, std::int32_t rows, float scale = 1.5f)
{
    std::vector<float> samples(static_cast<std::size_t>(columns * rows));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(i * 37 % 101) * scale;
    }
    return chip_file(columns, rows, samples).bytes();
}

// The first line of a batch's standard error, without its run time.
std::string summary_counts(const std::string& err)
{
    const std::string line = err.substr(0, err.find('\n'));
    return line.substr(0, line.rfind(", "));
}

// With only 20 descriptors the batch still ends well: it takes as many workers as the limit
// allows, and a file that cannot be opened for want of descriptors says so.
TEST(RunEnds, TooFewDescriptorsConvertEveryFileOrNameTheCause)
{
    TempDir dir;
    fs::create_directories(dir / "in");
    for (int i = 0; i < 40; ++i) {
        write_file(dir / ("in/f" + std::to_string(i) + ".kavro"), chip(5, 4));
    }
    RunLimits limits;
    limits.open_files_limit = 20;
    const RunResult r =
        run_command(batch_command({"-j", "16", "-h", dir / "in", dir / "out"}), limits);
    EXPECT_FALSE(r.signaled);
    if (r.status == 0) {
        EXPECT_EQ(summary_counts(r.err), "kavro2tiff-batch: 40 converted, 0 skipped, 0 failed");
        EXPECT_EQ(entries(dir / "out").size(), 81u); // and the record of what was made
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Too many open files"), std::string::npos) << r.err;
    }
}

} // namespace
} // namespace kavro::test
