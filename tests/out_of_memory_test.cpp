// Memory that runs out anywhere in a run: every allocation of the program, one after the other,
// is made to fail (once, and from then on), and each run must end with status 0 and a complete
// TIFF, or with status 1 and an out-of-memory message, leaving no TIFF and no temporary file.
// The program runs in-process in a forked child whose operator new can be made to fail.
#include "kavro2tiff/fail.hpp"
#include "kavro2tiff/program.hpp"

#include "kavro_fixture.hpp"
#include "tiff_reader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

namespace {

// -1: no failures. Otherwise the number of allocations that still succeed; then one fails, or
// (when `keep_failing`) all from then on.
long allocations_left = -1;
bool keep_failing = false;
bool failure_made = false;

void* allocate(std::size_t size)
{
    if (allocations_left == 0) {
        failure_made = true;
        if (!keep_failing) {
            allocations_left = -1;
        }
        throw std::bad_alloc();
    }
    if (allocations_left > 0) {
        --allocations_left;
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void* allocate_or_null(std::size_t size) noexcept
{
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate_or_null(size);
}
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept
{
    std::free(memory);
}

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> memory_messages = {
    std::string(out_of_memory_text),
    "Error: unable to allocate header memory!\n",
    "Error: Unable to malloc CHIP memory!\n",
    "Error: Unable to malloc fullscene memory!\n",
    "Error: Unable to malloc output 8-bit memory!\n",
};

struct Outcome {
    int status = -1; // -1: the child did not exit normally
    bool failure_made = false;
    std::string err;
};

// Runs the whole program in a child with the allocation after `successes` failing.
Outcome run_failing(const std::vector<std::string>& arguments, long successes, bool from_then_on,
                    const TempDir& capture)
{
    const std::string err_path = capture / "stderr";
    std::vector<std::string> words{"kavro2tiff"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_WRONLY);
        if (err < 0 || null < 0 || dup2(err, 2) < 0 || dup2(null, 1) < 0) {
            _exit(125);
        }
        keep_failing = from_then_on;
        allocations_left = successes;
        const int status = kavro::run_program(static_cast<int>(words.size()), argv.data());
        const bool made = failure_made;
        (void)std::fflush(stdout);
        (void)std::fflush(stderr);
        _exit(made ? status : 100 + status);
    }
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    Outcome outcome;
    if (WIFEXITED(wait_status)) {
        const int code = WEXITSTATUS(wait_status);
        outcome.failure_made = code < 100;
        outcome.status = code % 100;
    }
    outcome.err = read_file(err_path);
    return outcome;
}

TEST(OutOfMemory, EveryAllocationThatFailsEndsTheRunWithAMessage)
{
    TempDir dir;
    KavroFile chip = chip_file(16, 8, {});
    for (int i = 0; i < 16 * 8; ++i) {
        chip.chip.push_back(static_cast<float>(i % 37));
    }
    const std::string in = dir / "in.kavro";
    write_file(in, chip.bytes());
    const std::string out = dir / "out.tif";
    const std::vector<std::string> arguments{"-i", in, "-o", out, "-h", "-e", "-v"};

    for (const bool from_then_on : {false, true}) {
        long successes = 0;
        for (; successes < 100000; ++successes) {
            SCOPED_TRACE(std::string(from_then_on ? "all allocations fail from number "
                                                  : "only allocation number ") +
                         std::to_string(successes + 1));
            std::error_code ignored;
            fs::remove(out, ignored);
            fs::remove(in + ".hdr", ignored);
            TempDir capture;
            const Outcome outcome = run_failing(arguments, successes, from_then_on, capture);
            if (!outcome.failure_made) {
                EXPECT_EQ(outcome.status, 0) << outcome.err;
                break; // the run needs no more allocations than these
            }
            ASSERT_TRUE(outcome.status == 0 || outcome.status == 1)
                << "not a normal end: " << outcome.status << "\n" << outcome.err;
            if (outcome.status == 0) {
                // A failure the program could do without (a progress line it could not print).
                EXPECT_TRUE(read_tiff(out).has_value());
            } else {
                EXPECT_NE(std::find(memory_messages.begin(), memory_messages.end(), outcome.err),
                          memory_messages.end())
                    << outcome.err;
                EXPECT_FALSE(fs::exists(out)) << "a TIFF is left by a failed run";
            }
            for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
                const std::string name = entry.path().filename().string();
                EXPECT_TRUE(name == "in.kavro" || name == "in.kavro.hdr" || name == "out.tif")
                    << "left behind: " << name;
            }
        }
        EXPECT_GT(successes, 0) << "no allocation was ever made to fail";
        EXPECT_LT(successes, 100000);
    }
}

} // namespace
} // namespace kavro::test
