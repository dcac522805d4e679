// The manual pages render without a single warning, and an install under a prefix puts the
// programs and the pages where the shell and man look for them.
#include "kavro_fixture.hpp"
#include "run_binary.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

const std::string page = std::string(KAVRO_SOURCE_DIR) + "/docs/kavro2tiff.1";
const std::string batch_page = std::string(KAVRO_SOURCE_DIR) + "/docs/kavro2tiff-batch.1";

TEST(ManualPage, RendersWithoutWarnings)
{
    // -ww enables every warning (unknown macros, bad escapes, lines that cannot be broken);
    // -z formats the page without printing it, so any output at all is a complaint.
    for (const std::string& manual : {page, batch_page}) {
        for (const char* device : {"-Tutf8", "-Tascii"}) {
            SCOPED_TRACE(manual + " " + device);
            const RunResult r =
                run_command({"/usr/bin/env", "groff", "-ww", "-z", "-man", device, manual});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(Install, PutsProgramAndManualPageUnderThePrefix)
{
    TempDir prefix;
    const RunResult r = run_command(
        {KAVRO_CMAKE_COMMAND, "--install", KAVRO_BUILD_DIR, "--prefix", prefix.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;

    const fs::path program = prefix.path() / "bin/kavro2tiff";
    const fs::path batch = prefix.path() / "bin/kavro2tiff-batch";
    for (const fs::path& installed : {program, batch}) {
        ASSERT_TRUE(fs::is_regular_file(installed)) << installed;
        EXPECT_NE(fs::status(installed).permissions() & fs::perms::owner_exec, fs::perms::none);
    }
    EXPECT_EQ(read_file(prefix.path() / "share/man/man1/kavro2tiff.1"), read_file(page));
    EXPECT_EQ(read_file(prefix.path() / "share/man/man1/kavro2tiff-batch.1"),
              read_file(batch_page));

    if (converter_command().size() == 1) { // the installed copy runs on this host
        const RunResult usage = run_command({program.string()});
        EXPECT_EQ(usage.status, 1);
        EXPECT_NE(usage.err.find("Usage: kavro2tiff -i <KAVRO File>"), std::string::npos);
        const RunResult version = run_command({batch.string(), "--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, std::string("kavro2tiff-batch ") + KAVRO_PROJECT_VERSION + "\n");
    }
}

} // namespace
} // namespace kavro::test
