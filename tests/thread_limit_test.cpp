// The built programs where threads run short. Under a limit on the processes of their user
// (ulimit -u) every thread they try to start beyond it is refused, and each run must end as the
// same run without the limit ends, never by a signal: the same output, messages and status, and
// the same files, with no temporary one left. As root the runs go to an unprivileged user, for
// whom the limit counts, under limits from none to a few threads; as another user only the
// tightest limit can be set with certainty (that user's own processes already reach it).
// Under a limit on the address space the stacks of new threads are refused too, and lower down
// the program's own buffers: there a run may also end with its out-of-memory message.
#include "kavro_fixture.hpp"
#include "run_binary.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

// Every file and folder below `root`, with the bytes of each file.
std::map<std::string, std::string> contents(const fs::path& root)
{
    std::map<std::string, std::string> found;
    for (auto entry = fs::recursive_directory_iterator(root); entry != fs::end(entry); ++entry) {
        const std::string name = fs::relative(entry->path(), root).string();
        if (name == ".kavro2tiff-batch") {
            // The batch's record of what it made names inodes, which differ from run to run.
            entry.disable_recursion_pending();
            continue;
        }
        found[name] = entry->is_directory() ? "(folder)" : read_file(entry->path());
    }
    return found;
}

// The batch summary ends with the seconds the run took: ", 0.04 s".
std::string without_seconds(const std::string& text)
{
    std::string result;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t newline = text.find('\n', start);
        const std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
        std::string line = text.substr(start, end - start);
        const std::size_t comma = line.rfind(", ");
        if (comma != std::string::npos && line.ends_with(" s\n") &&
            line.find_first_not_of("0123456789.", comma + 2) == line.size() - 3) {
            line = line.substr(0, comma) + ", (seconds) s\n";
        }
        result += line;
        start = end;
    }
    return result;
}

// The command with OUT, or OUT/ at the start of a word, standing for `out`.
std::vector<std::string> with_output(std::vector<std::string> command, const std::string& out)
{
    for (std::string& word : command) {
        if (word == "OUT") {
            word = out;
        } else if (word.starts_with("OUT/")) {
            word = out + word.substr(3);
        }
    }
    return command;
}

// An empty folder at `path`, open to every user.
void fresh_folder(const std::string& path)
{
    fs::remove_all(path);
    fs::create_directory(path);
    fs::permissions(path, fs::perms::all);
}

std::vector<std::uint16_t> scene_samples(std::size_t count)
{
    std::vector<std::uint16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<std::uint16_t>(200 + i * 7919 % 3001);
    }
    return samples;
}

std::vector<float> chip_samples(std::size_t count)
{
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(i * 37 % 1009) * 0.25f;
    }
    return samples;
}

class ProcessLimit : public testing::Test {
  protected:
    void SetUp() override
    {
        if (batch_command().size() != 1) {
            GTEST_SKIP() << "an emulator's threads are not the program's own";
        }
        fs::permissions(dir_.path(), fs::perms::all);
        if (geteuid() == 0) {
            if (const std::optional<std::string> reason =
                    why_user_cannot_run(other_user, dir_.path())) {
                GTEST_SKIP() << *reason;
            }
            options_.user = other_user;
            options_.group = other_user;
            limits_ = {1, 2, 3, 4, 6, 10};
        } else {
            limits_ = {1};
        }
    }

    // Runs the command (with OUT standing for the output folder, made empty for each run)
    // without the limit and then under each limit, and compares every run with the first.
    void expect_same_runs(const std::vector<std::string>& command, bool make_output_folder)
    {
        const std::string out = dir_ / "out";
        const std::vector<std::string> words = with_output(command, out);
        const auto run = [&](std::optional<long long> limit) {
            fs::remove_all(out);
            if (make_output_folder) {
                fresh_folder(out);
            }
            ProcessOptions options = options_;
            options.process_limit = limit;
#ifdef KAVRO_SANITIZED
            // The leak checker stops the program in a thread of its own at the end, which the
            // limit refuses; memory errors are still caught.
            if (limit) {
                const char* asan = std::getenv("ASAN_OPTIONS");
                options.environment.push_back(
                    "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
            }
#endif
            return run_command(words, options);
        };
        const RunResult expected = run(std::nullopt);
        ASSERT_EQ(expected.status, 0) << expected.err;
        const std::map<std::string, std::string> files = contents(out);
        ASSERT_FALSE(files.empty() && expected.out.empty()) << "the run made nothing";
        for (const long long limit : limits_) {
            SCOPED_TRACE("at most " + std::to_string(limit) + " processes");
            const RunResult r = run(limit);
            EXPECT_FALSE(r.signaled) << r.status << "\n" << r.err;
            EXPECT_EQ(r.status, expected.status);
            EXPECT_EQ(r.out, expected.out);
            EXPECT_EQ(without_seconds(r.err), without_seconds(expected.err));
            EXPECT_TRUE(contents(out) == files)
                << "the files differ from those of the run without the limit";
        }
    }

    // Writes a file the other user can read.
    std::string input(const std::string& name, const KavroFile& file)
    {
        const std::string path = dir_ / name;
        fs::create_directories(fs::path(path).parent_path());
        write_file(path, file.bytes());
        return path;
    }

    TempDir dir_;
    ProcessOptions options_;
    std::vector<long long> limits_;
};

// A 4096 x 4096 scene has its first passes spread over several threads; a 2048 x 2048 chip
// keeps them on one; in both the levels are written on a thread of their own.
TEST_F(ProcessLimit, LargeConversions)
{
    const std::string scene =
        input("scene.kavro", scene_file(4096, 4096, 4, scene_samples(4096 * 4096)));
    const std::string chip = input("chip.kavro", chip_file(2048, 2048, chip_samples(2048 * 2048)));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    const std::vector<Case> cases = {
        {"scene, -e -v", {"-e", "-v", "-i", scene, "-o", "OUT/scene.tif"}},
        {"chip", {"-i", chip, "-o", "OUT/chip.tif"}},
        {"scene, --range", {"--range", "300:2900", "-i", scene, "-o", "OUT/scene.tif"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same_runs(converter_command(c.arguments), true);
    }
}

// Many files side by side in eight workers, the data-set passes of --clip and --info, and one
// large file alone, whose passes and writer take threads of their own inside the batch's.
TEST_F(ProcessLimit, BatchesOfEightJobs)
{
    for (int i = 0; i < 24; ++i) {
        input("tree/" + std::string(i % 2 == 0 ? "a/" : "b/") + std::to_string(i) + ".kavro",
              chip_file(128, 64 + i, chip_samples(static_cast<std::size_t>(128 * (64 + i)))));
    }
    input("lone/scene.kavro", scene_file(4096, 4096, 1, scene_samples(4096 * 4096)));
    const std::string tree = dir_ / "tree";
    const std::string lone = dir_ / "lone";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    const std::vector<Case> cases = {
        {"-j 8", {"-j", "8", "-e", tree, "OUT"}},
        {"-j 8 --clip", {"-j", "8", "--clip", "1:99", tree, "OUT"}},
        {"-j 8 --info", {"-j", "8", "--info", tree}},
        {"-j 8, one large file", {"-j", "8", lone, "OUT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // --info writes no file: the test makes the folder it compares, which stays empty.
        expect_same_runs(batch_command(c.arguments), c.arguments.back() != "OUT");
    }
}

// Address-space limits from where a thread's stack no longer fits beside the buffers to where
// all of them do: a conversion of a scene whose passes and writer want threads of their own,
// alone and in a batch of eight jobs.
TEST(AddressSpaceLimit, ConversionAloneAndInABatch)
{
    if (const auto why = why_address_space_is_not_limited()) {
        GTEST_SKIP() << *why;
    }
    TempDir dir;
    const std::string in = dir / "in";
    fs::create_directory(in);
    write_file(in + "/scene.kavro", scene_file(4096, 4096, 4, scene_samples(4096 * 4096)).bytes());
    const std::string out = dir / "out";
    const std::vector<std::string> single =
        converter_command({"-i", in + "/scene.kavro", "-o", "OUT/scene.tif"});
    struct Case {
        const char* name;
        std::vector<std::string> command;
    };
    const std::vector<Case> cases = {
        {"kavro2tiff", single},
        {"kavro2tiff-batch -j 8", batch_command({"-j", "8", in, "OUT"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> words = with_output(c.command, out);
        fresh_folder(out);
        const RunResult expected = run_command(words);
        ASSERT_EQ(expected.status, 0) << expected.err;
        const std::map<std::string, std::string> files = contents(out);
        for (long long megabytes = 24; megabytes <= 128; megabytes += 8) {
            SCOPED_TRACE(std::to_string(megabytes) + " MiB of address space");
            fresh_folder(out);
            ProcessOptions limits;
            limits.address_space_limit = megabytes << 20;
            const RunResult r = run_command(words, limits);
            EXPECT_FALSE(r.signaled) << r.status << "\n" << r.err;
            if (r.status == 0) {
                EXPECT_EQ(r.out, expected.out);
                EXPECT_EQ(without_seconds(r.err), without_seconds(expected.err));
                EXPECT_TRUE(contents(out) == files) << "the files differ";
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_TRUE(r.err.find("out of memory") != std::string::npos ||
                            r.err.find("Unable to malloc") != std::string::npos)
                    << r.err;
                for (const auto& [name, bytes] : contents(out)) {
                    EXPECT_EQ(bytes, "(folder)") << name << " left behind";
                }
            }
        }
    }
}

} // namespace
} // namespace kavro::test
