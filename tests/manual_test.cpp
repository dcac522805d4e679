// The manual page renders without a single warning, and an install under a prefix puts the
// program and the page where the shell and man look for them.
#include "kavro_fixture.hpp"
#include "run_binary.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

const std::string page = std::string(KAVRO_SOURCE_DIR) + "/docs/kavro2tiff.1";

TEST(ManualPage, RendersWithoutWarnings)
{
    // -ww enables every warning (unknown macros, bad escapes, lines that cannot be broken);
    // -z formats the page without printing it, so any output at all is a complaint.
    for (const char* device : {"-Tutf8", "-Tascii"}) {
        SCOPED_TRACE(device);
        const RunResult r = run_command({"/usr/bin/env", "groff", "-ww", "-z", "-man", device, page});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Install, PutsProgramAndManualPageUnderThePrefix)
{
    TempDir prefix;
    const RunResult r = run_command(
        {KAVRO_CMAKE_COMMAND, "--install", KAVRO_BUILD_DIR, "--prefix", prefix.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;

    const fs::path program = prefix.path() / "bin/kavro2tiff";
    ASSERT_TRUE(fs::is_regular_file(program));
    EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(read_file(prefix.path() / "share/man/man1/kavro2tiff.1"), read_file(page));

    if (converter_command().size() == 1) { // the installed copy runs on this host
        const RunResult usage = run_command({program.string()});
        EXPECT_EQ(usage.status, 1);
        EXPECT_NE(usage.err.find("Usage: kavro2tiff -i <KAVRO File>"), std::string::npos);
    }
}

} // namespace
} // namespace kavro::test
