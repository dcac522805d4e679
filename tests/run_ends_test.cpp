// Every run of the batch ends and says exactly what it did, also where the machine says no:
// too few descriptors, inputs changed while they are converted, settings changed between runs.
#include "file_checks.hpp"
#include "kavro_fixture.hpp"
#include "run_binary.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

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

// The summary, the last line of a batch's standard error, without its run time.
std::string summary_counts(const std::string& err)
{
    const std::size_t end = err.ends_with('\n') ? err.size() - 1 : err.size();
    const std::size_t start = err.rfind('\n', end == 0 ? 0 : end - 1);
    const std::string line = err.substr(start == std::string::npos ? 0 : start + 1,
                                        end - (start == std::string::npos ? 0 : start + 1));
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
    ProcessOptions limits;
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

// A FIFO named in a list is no input: it is refused at once instead of waiting for a writer
// that never comes, and the run goes on with the other files.
TEST(RunEnds, AFifoInTheListIsRefusedWithoutWaiting)
{
    TempDir dir;
    fs::create_directories(dir / "in");
    write_file(dir / "in/a.kavro", chip(3, 3));
    ASSERT_EQ(mkfifo((dir / "in/pipe.kavro").c_str(), 0600), 0);
    write_file(dir / "list", "pipe.kavro\na.kavro\n");
    const RunResult r =
        run_command(batch_command({"--files-from", dir / "list", dir / "in", dir / "out"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(summary_counts(r.err), "kavro2tiff-batch: 1 converted, 0 skipped, 1 failed");
    EXPECT_NE(r.err.find(dir / "in/pipe.kavro: Error: Unable to open [" + (dir / "in/pipe.kavro") +
                         "] for reading!\n"),
              std::string::npos)
        << r.err;
}

// Temporary files of a run left in a folder tree.
std::vector<std::string> temporary_files(const fs::path& root)
{
    std::vector<std::string> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".") && name.ends_with(".tmp")) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// The smallest address-space limit, in steps of 2 MiB, under which both programs start at all;
// below it the system cannot even lay out the program, and nothing the program does counts.
long long least_to_start()
{
    for (long long mebibytes = 2;; mebibytes += 2) {
        ProcessOptions limits;
        limits.address_space_limit = mebibytes << 20;
        if (run_command(converter_command({"--version"}), limits).status == 0 &&
            run_command(batch_command({"--version"}), limits).status == 0) {
            return mebibytes;
        }
    }
}

// Under any address-space limit a conversion ends with the right TIFF or a message, never a
// signal; and once a limit is enough, every larger one is too.
TEST(RunEnds, AnAddressSpaceScanNeverEndsInASignalAndMoreMemoryNeverFails)
{
    if (const auto why = why_address_space_is_not_limited()) {
        GTEST_SKIP() << *why;
    }
    TempDir dir;
    std::vector<float> chip_samples(2048 * 2048);
    std::vector<std::uint16_t> scene_samples(2048 * 2048);
    for (std::size_t i = 0; i < chip_samples.size(); ++i) {
        chip_samples[i] = static_cast<float>(i * 37 % 1009);
        scene_samples[i] = static_cast<std::uint16_t>(i * 7 % 3001);
    }
    write_file(dir / "chip.kavro", chip_file(2048, 2048, chip_samples).bytes());
    write_file(dir / "scene.kavro", scene_file(2048, 2048, 5, scene_samples).bytes());
    for (const char* name : {"chip", "scene"}) {
        SCOPED_TRACE(name);
        const std::string in = dir / (std::string(name) + ".kavro");
        fs::create_directories(dir / "out");
        const RunResult expected = run_kavro2tiff({"-i", in, "-o", dir / "expected.tif"});
        ASSERT_EQ(expected.status, 0) << expected.err;
        const std::string tiff = read_file(dir / "expected.tif");
        bool converted = false;
        for (long long mebibytes = least_to_start(); mebibytes <= 64; mebibytes += 2) {
            SCOPED_TRACE(std::to_string(mebibytes) + " MiB");
            ProcessOptions limits;
            limits.address_space_limit = mebibytes << 20;
            const RunResult r = run_kavro2tiff({"-i", in, "-o", dir / "out/x.tif"}, limits);
            EXPECT_FALSE(r.signaled) << r.status;
            if (r.status == 0) {
                converted = true;
                EXPECT_EQ(read_file(dir / "out/x.tif"), tiff);
            } else {
                EXPECT_FALSE(converted) << "failed where less memory converted: " << r.err;
                EXPECT_EQ(r.status, 1);
                EXPECT_FALSE(r.err.empty());
                EXPECT_FALSE(fs::exists(dir / "out/x.tif"));
            }
            EXPECT_TRUE(temporary_files(dir / "out").empty());
            fs::remove(dir / "out/x.tif");
        }
        EXPECT_TRUE(converted);
    }
}

// A batch with header copies on five workers, under address-space limits around where its
// threads and buffers no longer all fit: every run ends with its summary, status 0 or 1, and
// leaves no temporary file.
TEST(RunEnds, ABatchUnderAnAddressSpaceLimitEndsWithItsSummary)
{
    if (const auto why = why_address_space_is_not_limited()) {
        GTEST_SKIP() << *why;
    }
    TempDir dir;
    fs::create_directories(dir / "in");
    for (int i = 0; i < 30; ++i) {
        write_file(dir / ("in/c" + std::to_string(i) + ".kavro"), chip(64 + i, 48));
    }
    for (long long mebibytes = least_to_start(); mebibytes <= 64; mebibytes += 2) {
        SCOPED_TRACE(std::to_string(mebibytes) + " MiB");
        fs::remove_all(dir / "out");
        ProcessOptions limits;
        limits.address_space_limit = mebibytes << 20;
        const RunResult r =
            run_command(batch_command({"-h", "-j", "5", dir / "in", dir / "out"}), limits);
        EXPECT_FALSE(r.signaled) << r.status;
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
        // The last line is the summary, or the run's own message that memory ran out.
        const std::size_t last = r.err.rfind('\n', r.err.size() < 2 ? 0 : r.err.size() - 2);
        EXPECT_TRUE(r.err.substr(last == std::string::npos ? 0 : last + 1)
                        .starts_with("kavro2tiff-batch: "))
            << r.err;
        EXPECT_EQ(r.err.find("(no message)"), std::string::npos) << r.err;
        if (fs::exists(dir / "out")) {
            EXPECT_TRUE(temporary_files(dir / "out").empty());
        }
    }
}

// Large scenes, each taking a while to convert, under names of their own (hard links).
void write_scenes(const TempDir& dir, int count)
{
    fs::create_directories(dir / "in");
    std::vector<std::uint16_t> samples(4096 * 4096);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::uint16_t>(i * 7 % 3001);
    }
    write_file(dir / "scene.kavro", scene_file(4096, 4096, 5, samples).bytes());
    for (int i = 0; i < count; ++i) {
        fs::create_hard_link(dir / "scene.kavro", dir / ("in/s" + std::to_string(i) + ".kavro"));
    }
}

// The first stop signal lets the files in flight finish; a second gives them up: their
// temporary files go (unnamed ones were never in the folder), the summary and the report are
// written, and the run dies of the signal.
TEST(RunEnds, ASecondStopSignalAbandonsTheFilesInFlight)
{
    TempDir dir;
    write_scenes(dir, 3);
    const std::string out = dir / "out";
    RunningProcess batch =
        start_command(batch_command({"-j", "1", "--report", dir / "report.tsv", dir / "in", out}));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The first file is being written: under a temporary name, or unnamed.
    while (batch.running() &&
           !(fs::exists(out) &&
             (!temporary_files(out).empty() || !unnamed_files(batch.pid(), out).empty())) &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(batch.running()) << "the run ended before the signals could be sent";
    batch.send(SIGINT);
    batch.send(SIGINT);
    const RunResult r = batch.wait();
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.status, 128 + SIGINT);
    int converted = -1;
    int not_reached = -1;
    ASSERT_EQ(std::sscanf(r.err.c_str(),
                          "kavro2tiff-batch: %d converted, 0 skipped, 0 failed, %d not reached",
                          &converted, &not_reached),
              2)
        << r.err;
    EXPECT_EQ(converted + not_reached, 3);
    EXPECT_GE(not_reached, 2);
    EXPECT_TRUE(r.err.ends_with("; stopped by SIGINT\n")) << r.err;
    EXPECT_TRUE(temporary_files(out).empty()) << "a temporary file was left";
    const std::vector<std::string> made = entries(out);
    EXPECT_EQ(std::count(made.begin(), made.end(), std::string("s0.tif")), converted);
    EXPECT_TRUE(fs::exists(dir / "report.tsv"));
}

// Ctrl-C reaches a shell loop and the batch in it alike; the batch dies of the signal, so the
// shell stops the loop instead of going on with the next command.
TEST(RunEnds, AShellLoopAroundTheBatchStopsAtCtrlC)
{
    TempDir dir;
    write_scenes(dir, 4);
    std::string batch;
    for (const std::string& word : batch_command()) {
        batch += "'" + word + "' ";
    }
    const std::string script = "for n in 1 2 3; do " + batch + "-j 1 '" + (dir / "in") + "' '" +
                               (dir / "out") + "'$n; done; echo went on";
    RunningProcess shell = start_command({"/bin/bash", "-c", script}, {.own_session = true});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (shell.running() && !fs::exists(dir / "out1/s0.tif") &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_TRUE(shell.running());
    shell.send_to_group(SIGINT);
    const RunResult r = shell.wait();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.signaled) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out2"));
}

} // namespace
} // namespace kavro::test
