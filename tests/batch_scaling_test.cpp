// The analyst's scalings in the batch converter: --range and --db passed through to every file,
// --clip as one range for the whole data set (the percentiles of all its samples together), and
// the --info table.
#include "convert/convert.hpp"
#include "kavro_fixture.hpp"
#include "run_binary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace kavro::test {
namespace {

namespace fs = std::filesystem;
// A rank multiplies a percentage scaled by 1e9 with a sample count. At 100 percent the first
// factor is 1e11, so a 64-bit product would overflow from about 184 million samples; 128 bits keep
// it exact.
__extension__ using uint128 = unsigned __int128;

RunResult run_batch(const std::vector<std::string>& arguments)
{
    return run_command(batch_command(arguments));
}

// Three chips of different spreads, one with non-finite and non-positive samples.
struct DataSet {
    std::vector<std::vector<float>> chips;
};

// The seed is fixed, so each call writes the same chips and returns the samples it wrote. The
// state runs on from chip to chip, so the chips continue one sequence instead of repeating it.
DataSet make_data_set(const std::string& root)
{
    DataSet set;
    std::uint64_t state = 5;
    for (int k = 0; k < 3; ++k) {
        std::vector<float> samples(40 * 30);
        for (float& s : samples) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // The shift leaves the top 53 bits, as many as a double holds exactly, and dividing by
            // 2^53 puts u in [0, 1).
            const double u = static_cast<double>(state >> 11) / 9007199254740992.0;
            // Values reach from exp(-2), about 0.14, to just under exp(6), about 403, times k + 1,
            // so the percentiles of one chip are not those of the whole set.
            s = static_cast<float>(std::exp(u * 8.0 - 2.0) * (k + 1));
        }
        // Of the 3 * 1200 = 3600 samples, the NaN takes no part in either scaling, which leaves
        // 3599; with --db the -2 and the 0 drop out too, which leaves 3597.
        if (k == 1) {
            samples[3] = std::numeric_limits<float>::quiet_NaN();
            samples[7] = -2.0f;
            samples[9] = 0.0f;
        }
        set.chips.push_back(samples);
        // c0 and c2 go to set0 and c1 to set1. relative_name repeats this rule, so the two must
        // change together.
        const fs::path folder = fs::path(root) / (k % 2 == 0 ? "set0" : "set1");
        fs::create_directories(folder);
        write_file(folder / (std::string(1, static_cast<char>('c')) + std::to_string(k) + ".kavro"),
                   chip_file(40, 30, samples).bytes());
    }
    return set;
}

// The relative path of chip k, without its extension.
std::string relative_name(int k)
{
    std::string name = k % 2 == 0 ? "set0/c" : "set1/c";
    name += std::to_string(k);
    return name;
}

// MIN:MAX of all samples together, by sorting, as --range would take it.
std::string expected_range(const DataSet& set, double low, double high, bool db)
{
    std::vector<float> all;
    for (const auto& chip : set.chips) {
        for (const float s : chip) {
            if (std::isfinite(s) && (!db || s > 0.0f)) {
                all.push_back(s);
            }
        }
    }
    std::sort(all.begin(), all.end());
    const uint128 hundred = 100'000'000'000ull;
    // Ranks count from 0, so the last one is size - 1. At least one sample must have passed the
    // filter, or the subtraction would wrap.
    const auto n1 = static_cast<uint128>(all.size() - 1);
    // The low rank rounds down and the high rank up, so rounding widens the range: with 3599
    // samples, 2 percent of 3598 is 71.96 and gives rank 71, while 98 percent is 3526.04 and gives
    // rank 3527.
    const auto low_rank =
        static_cast<std::size_t>(static_cast<uint128>(std::llround(low * 1e9)) * n1 / hundred);
    // Adding hundred - 1 before the integer division makes it round up.
    const auto high_rank = static_cast<std::size_t>(
        (static_cast<uint128>(std::llround(high * 1e9)) * n1 + hundred - 1) / hundred);
    // Ranks are picked on the linear samples and just the two picked values are converted. The
    // logarithm keeps their order, so this equals ranking in decibels.
    const auto value = [&](float s) { return db ? decibels(s) : s; };
    return shown_value(value(all[low_rank])) + ":" + shown_value(value(all[high_rank]));
}

TEST(BatchScaling, ClipIsOneRangeForTheWholeDataSet)
{
    for (const bool db : {false, true}) {
        SCOPED_TRACE(db ? "--db" : "linear");
        TempDir dir;
        const std::string in = dir / "in";
        const DataSet set = make_data_set(in);
        std::vector<std::string> args{"--clip", "2:98", "--report", dir / "report.tsv", "-j", "2"};
        if (db) {
            args.push_back("--db");
        }
        args.push_back(in);
        args.push_back(dir / "out");
        const RunResult r = run_batch(args);
        ASSERT_EQ(r.status, 0) << r.err;

        const std::string range = expected_range(set, 2, 98, db);
        std::size_t part = 0;
        for (const auto& chip : set.chips) {
            for (const float s : chip) {
                part += std::isfinite(s) && (!db || s > 0.0f) ? 1 : 0;
            }
        }
        std::string line = "percentiles 2 to 98 of ";
        line.append(std::to_string(part)).append(" samples: --range ").append(range);
        line.append(db ? " --db\n" : "\n");
        // The + 1 keeps the newline in the compared text. Without a newline, npos + 1 is 0 and the
        // text is empty, so the check fails instead of throwing.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
                  std::string("kavro2tiff-batch: ").append(line));
        const std::string report = read_file(dir / "report.tsv");
        EXPECT_EQ(report.substr(0, report.find('\n') + 1), std::string("# ").append(line));

        // Every TIFF is what the single-file converter makes with that range.
        for (int k = 0; k < 3; ++k) {
            const std::string relative = relative_name(k);
            // The range is passed as the very text expected in the message, so the printed --range
            // is shown to be enough to repeat the conversion of one file.
            std::vector<std::string> single{
                "-i", in + "/" + relative + ".kavro", "-o", dir / "single.tif", "--range", range};
            if (db) {
                single.push_back("--db");
            }
            // This has to stop the test on failure: single.tif is reused for each chip, and the
            // next line would otherwise compare with the previous chip's TIFF.
            ASSERT_EQ(run_kavro2tiff(single).status, 0);
            EXPECT_EQ(read_file(dir / ("out/" + relative + ".tif")), read_file(dir / "single.tif"))
                << relative;
        }
    }
}

TEST(BatchScaling, RangeAndDecibelsApplyToEveryFile)
{
    TempDir dir;
    const std::string in = dir / "in";
    make_data_set(in);
    // The value -10:30 starts with a dash and must still be read as the value of --range, not as a
    // cluster of options.
    const RunResult r = run_batch({"--range", "-10:30", "--db", "-e", in, dir / "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int k = 0; k < 3; ++k) {
        const std::string relative = relative_name(k);
        ASSERT_EQ(run_kavro2tiff({"-i", in + "/" + relative + ".kavro", "-o", dir / "single.tif",
                                  "--range", "-10:30", "--db", "-e"})
                      .status,
                  0);
        EXPECT_EQ(read_file(dir / ("out/" + relative + ".tif")), read_file(dir / "single.tif"));
    }
    const RunResult both = run_batch({"--range", "0:1", "--clip", "2:98", in, dir / "out"});
    EXPECT_EQ(both.status, 2);
    EXPECT_EQ(both.err.substr(0, both.err.find('\n') + 1),
              "kavro2tiff-batch: --range and --clip cannot be used together\n");
}

TEST(BatchScaling, InfoTableOfEveryFile)
{
    TempDir dir;
    const std::string in = dir / "in";
    make_data_set(in);
    write_file(in + "/set0/broken.kavro", "no header");
    const RunResult r = run_batch({"--info", in});
    // One unreadable header makes the status 1 but does not stop the table: the header line and
    // three rows remain on stdout, and the failure goes to stderr.
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < r.out.size();) {
        const std::size_t end = r.out.find('\n', at);
        lines.push_back(r.out.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], "path\tValcrinHeaderLength\tnative_header_length\tNumberOfColumns\t"
                        "NumberOfRows\tRadarMode\tkind\tdata_offset\tsamples\tfile_size\tminimum\t"
                        "maximum\tmean\tnon_finite\tunmapped");
    // Each row holds what kavro2tiff --info says of the file, in the same order.
    const char* files[] = {"set0/c0.kavro", "set0/c2.kavro", "set1/c1.kavro"};
    // Rows come in sorted path order, so c2 of set0 stands before c1 of set1.
    for (std::size_t i = 0; i < 3; ++i) {
        const RunResult single = run_kavro2tiff({"--info", "-i", in + "/" + files[i]});
        std::string row = in + "/" + files[i];
        for (std::size_t at = 0; at < single.out.size();) {
            const std::size_t end = single.out.find('\n', at);
            const std::string field = single.out.substr(at, end - at);
            row += '\t';
            // The single-file output has one "name: value" line per field; the + 2 steps over the
            // colon and the space, leaving the value for the tab-separated row.
            row += field.substr(field.find(": ") + 2);
            at = end + 1;
        }
        EXPECT_EQ(lines[i + 1], row);
    }
    EXPECT_NE(r.err.find(in + "/set0/broken.kavro: Can not determine Valcrin header length!\n"),
              std::string::npos)
        << r.err;
    // Searching back from size - 2 passes over the final newline and finds the one before the last
    // line. The elapsed time that ends the summary varies, so just the start is compared.
    const std::string summary = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_TRUE(summary.starts_with("kavro2tiff-batch: 3 described, 0 skipped, 1 failed, "))
        << r.err;
}

} // namespace
} // namespace kavro::test
