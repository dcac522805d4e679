// The tests' own runner: a program that cannot be started is reported with the step that
// failed and the system's reason, never taken for a run of it, and leaves no process behind.
#include "kavro_fixture.hpp"
#include "run_binary.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

// Each case gives run_command a command that cannot start and passes only if StartFailure is
// thrown with exactly the expected text; a normal return is recorded as a failure, and the loop
// goes on to the next case.
TEST(Runner, AProgramThatCannotStartIsReportedWithItsReason)
{
    TempDir dir;
    const std::string script = dir / "script";
    write_file(script, "#!/bin/sh\n");
    // With mode 0600 no execute bit is set for anyone, so the kernel refuses to execute the script
    // even for root.
    fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        const char* name;
        std::vector<std::string> command;
        ProcessOptions options;
        std::string message;
    };
    std::vector<Case> cases = {
        {"a missing program",
         {dir / "missing"},
         {},
         "cannot start " + (dir / "missing") + ": cannot execute it: No such file or directory"},
        {"a file without execute permission",
         {script},
         {},
         "cannot start " + script + ": cannot execute it: Permission denied"},
        {"on a terminal",
         {dir / "missing", "x"},
         {.on_terminal = true},
         "cannot start " + (dir / "missing") + ": cannot execute it: No such file or directory"},
        {"a missing folder",
         {"/bin/sh", "-c", "true"},
         {.working_directory = dir / "missing"},
         "cannot start /bin/sh: cannot enter " + (dir / "missing") + ": No such file or directory"},
    };
    // Only root can switch to another user, so this case is added for root alone. Mode 0700 on the
    // folder then shuts out other_user, who is neither its owner nor privileged.
    if (geteuid() == 0) {
        fs::permissions(dir.path(), fs::perms::owner_all); // as mkdtemp made it
        cases.push_back(
            {"a folder the user cannot enter",
             {"/bin/sh", "-c", "true"},
             {.working_directory = dir.path().string(), .user = other_user, .group = other_user},
             "cannot start /bin/sh: cannot enter " + dir.path().string() + ": Permission denied"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const RunResult r = run_command(c.command, c.options);
            ADD_FAILURE() << "started, and ended with status " << r.status;
        } catch (const StartFailure& failure) {
            EXPECT_EQ(failure.what(), c.message);
        }
        // With WNOHANG, waitpid returns 0 for a child still running and its pid for one that ended
        // unreaped; only -1 with ECHILD means there is no child at all. Clearing errno first keeps
        // an older value from passing for that answer.
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left";
        EXPECT_EQ(errno, ECHILD);
    }
    // This relies on the 0700 mode set above. Only the end of the reason is compared, so the text
    // before it may vary.
    if (geteuid() == 0) {
        const std::optional<std::string> reason = why_user_cannot_run(other_user, dir.path());
        ASSERT_TRUE(reason.has_value());
        EXPECT_TRUE(
            reason->ends_with(": cannot enter " + dir.path().string() + ": Permission denied"))
            << *reason;
    }
}

} // namespace
} // namespace kavro::test
