// Memory that runs out anywhere in a run: every allocation of the program, one after the other,
// is made to fail (once, and from then on), and each run must end with status 0 and a complete
// TIFF, or with status 1 and an out-of-memory message, leaving no TIFF and no temporary file.
// The program runs in-process in a forked child whose operator new can be made to fail. The
// TIFF writer's procedures for libtiff are run here too, with no memory to be had: they must
// report a failed call and throw nothing into the library. Threads that cannot be started, as
// on a system at its limit, end the run in the same clean way.
#include "base/fail.hpp"
#include "batch/batch.hpp"
#include "cli/cli.hpp"
#include "cli/program.hpp"
#include "pipeline/batch_file.hpp"

#include "kavro_fixture.hpp"
#include "output/tiff_client.hpp"
#include "run_binary.hpp"
#include "tiff_reader.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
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

// -1: threads start as usual. Otherwise the number of threads that still start; every one
// after them is refused as a system at its limit refuses it.
long thread_starts_left = -1;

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
// std::thread starts its threads here; the library's own function does the work.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) noexcept
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (thread_starts_left == 0) {
        failure_made = true;
        return EAGAIN;
    }
    if (thread_starts_left > 0) {
        --thread_starts_left;
    }
    return create == nullptr ? ENOSYS : create(thread, attributes, start, argument);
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

using Program = int (*)(int, char**);

// Runs the whole program (kavro2tiff, or `program`) in a child with the allocation after
// `successes` failing, and the threads after `thread_starts` refused (-1: none).
Outcome run_failing(const std::vector<std::string>& arguments, long successes, bool from_then_on,
                    const TempDir& capture, long thread_starts = -1,
                    Program program = kavro::run_program)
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
        thread_starts_left = thread_starts;
        const int status = program(static_cast<int>(words.size()), argv.data());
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
                << "not a normal end: " << outcome.status << "\n"
                << outcome.err;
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

// The names in a folder.
std::vector<std::string> names_in(const std::string& folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A fullscene image large enough for its passes to run on two threads, whose levels are then
// written by a thread of their own (a smaller image is converted on one thread alone).
KavroFile two_thread_scene()
{
    std::vector<std::uint16_t> samples(4096 * 2048);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::uint16_t>(i * 7 % 4001);
    }
    return scene_file(4096, 2048, 1, std::move(samples));
}

// A thread that cannot be started costs only speed: the conversion goes on with the threads it
// has, down to the calling thread alone, and writes the same TIFF.
TEST(NoThreads, AThreadThatCannotStartLeavesTheSameTiff)
{
    TempDir dir;
    const std::string in = dir / "in.kavro";
    write_file(in, two_thread_scene().bytes());
    TempDir capture;
    const Outcome outcome =
        run_failing({"-h", "-i", in, "-o", dir / "out.tif"}, -1, false, capture, 0);
    EXPECT_TRUE(outcome.failure_made) << "no thread was started";
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"in.kavro", "in.kavro.hdr", "out.tif"}));
    const RunResult plain = run_kavro2tiff({"-i", in, "-o", dir / "plain.tif"});
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(read_file(dir / "out.tif"), read_file(dir / "plain.tif"));
}

TEST(NoThreads, PassesThatCannotStartAllTheirThreadsRunOnTheOnesThatStarted)
{
    // A scene large enough to be mapped, its passes on three threads: the first thread starts,
    // the second cannot. The conversion runs on the two it has and gives the same TIFF.
    TempDir dir;
    std::vector<std::uint16_t> samples(1500 * 1400, 9);
    samples[5] = 4000;
    write_file(dir / "in.kavro", scene_file(1500, 1400, 1, std::move(samples)).bytes());
    RunOptions options;
    BatchFile file;
    options.input_path = dir / "in.kavro";
    options.output_path = dir / "out.tif";
    file.threads = 3;
    const Streams quiet{nullptr, nullptr, true};
    failure_made = false;
    thread_starts_left = 1;
    convert(options, file, quiet);
    thread_starts_left = -1;
    EXPECT_TRUE(failure_made);
    options.output_path = dir / "plain.tif";
    convert(options, file, quiet);
    EXPECT_EQ(read_file(dir / "out.tif"), read_file(dir / "plain.tif"));
}

// The report's lines by input: output and state.
std::map<std::string, std::pair<std::string, std::string>> report_states(const std::string& text)
{
    std::map<std::string, std::pair<std::string, std::string>> states;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string input;
        std::string output;
        std::string state;
        std::getline(fields, input, '\t');
        std::getline(fields, output, '\t');
        std::getline(fields, state, '\t');
        states[input] = {output, state};
    }
    return states;
}

// The last line of a text.
std::string last_line(const std::string& text)
{
    const std::size_t end = text.ends_with('\n') ? text.size() - 1 : text.size();
    const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1));
}

// A batch in which every allocation, one after the other, fails (once, and from then on): each
// run ends with status 0 or 1 and its summary last, and the report, when it was written, has a
// line for every file; or, when memory ran out before the run knew its files, with the
// program's out-of-memory line alone and nothing written. No temporary file is left.
TEST(OutOfMemoryBatch, EveryAllocationThatFailsEndsTheBatchWithItsSummary)
{
    TempDir dir;
    fs::create_directories(dir / "in/sub");
    for (const char* name : {"in/a.kavro", "in/sub/b.kavro", "in/sub/c.kavro"}) {
        KavroFile chip = chip_file(12, 6, {});
        for (int i = 0; i < 12 * 6; ++i) {
            chip.chip.push_back(static_cast<float>(i % 23));
        }
        write_file(dir / name, chip.bytes());
    }
    const fs::path out = dir / "out";
    const fs::path report = dir / "report.tsv";
    const std::vector<std::string> arguments{"-j", "2", "-h", "--report", report, dir / "in", out};
    for (const bool from_then_on : {false, true}) {
        long successes = 0;
        for (; successes < 100000; ++successes) {
            SCOPED_TRACE(std::string(from_then_on ? "all allocations fail from number "
                                                  : "only allocation number ") +
                         std::to_string(successes + 1));
            std::error_code ignored;
            fs::remove_all(out, ignored);
            fs::remove(report, ignored);
            TempDir capture;
            const Outcome outcome =
                run_failing(arguments, successes, from_then_on, capture, -1, kavro::batch::run);
            if (!outcome.failure_made) {
                EXPECT_EQ(outcome.status, 0) << outcome.err;
                break; // the run needs no more allocations than these
            }
            ASSERT_TRUE(outcome.status == 0 || outcome.status == 1)
                << "not a normal end: " << outcome.status << "\n"
                << outcome.err;
            const std::string last = last_line(outcome.err);
            if (outcome.err.starts_with("kavro2tiff-batch: out of memory\n")) {
                // Before the workers had the files: every file failed, nothing was written.
                if (outcome.err != "kavro2tiff-batch: out of memory\n") {
                    EXPECT_TRUE(last.starts_with("kavro2tiff-batch: 0 converted, 0 skipped, 3 "
                                                 "failed, "))
                        << outcome.err;
                    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 2)
                        << outcome.err;
                }
                EXPECT_EQ(outcome.status, 1);
                EXPECT_FALSE(fs::exists(report));
                if (fs::exists(out)) {
                    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out)) {
                        EXPECT_FALSE(entry.is_regular_file()) << "written: " << entry.path();
                    }
                }
                continue;
            }
            EXPECT_TRUE(last.starts_with("kavro2tiff-batch: ") &&
                        last.find(" converted, ") != std::string::npos && last.ends_with(" s"))
                << outcome.err;
            if (fs::exists(report)) {
                EXPECT_EQ(report_states(read_file(report)).size(), 3u) << read_file(report);
            } else {
                // Said, with its path, or without when there was no memory for that either.
                EXPECT_TRUE(outcome.err.find("cannot write report") != std::string::npos ||
                            outcome.err.find("the record or the report was not written\n") !=
                                std::string::npos)
                    << outcome.err;
            }
            EXPECT_EQ(outcome.status == 0,
                      last.find(" 0 failed, ") != std::string::npos &&
                          outcome.err.find("cannot write") == std::string::npos &&
                          outcome.err.find("not written") == std::string::npos)
                << outcome.err;
            if (fs::exists(out)) {
                for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out)) {
                    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp"))
                        << "left behind: " << entry.path();
                }
            }
        }
        EXPECT_GT(successes, 0) << "no allocation was ever made to fail";
        EXPECT_LT(successes, 100000);
    }
}

// From here on every allocation fails, until the guard goes.
struct NoMemory {
    NoMemory()
    {
        failure_made = false;
        keep_failing = true;
        allocations_left = 0;
    }
    ~NoMemory()
    {
        allocations_left = -1;
        keep_failing = false;
    }
    NoMemory(const NoMemory&) = delete;
    NoMemory& operator=(const NoMemory&) = delete;
};

TEST(TiffClient, ProceduresReportFailuresAndThrowNothing)
{
    struct Case {
        const char* name;
        bool no_memory;
        std::size_t reserved; // room in the in-memory file before the write
        toff_t seek_to;       // from the start
        std::size_t bytes;    // written there
        bool null_data;
        tmsize_t expected;
        bool failed;
    };
    constexpr auto far = static_cast<toff_t>(INT64_MAX);
    const std::vector<Case> cases = {
        {"a write that fits", false, 0, 0, 16, false, 16, false},
        {"no memory to grow the file", true, 0, 0, 16, false, -1, true},
        {"no memory needed in reserved room", true, 64, 8, 16, false, 16, false},
        {"a write at the end of the positions", false, 0, far, 1, false, -1, true},
        {"no bytes behind the size", false, 64, 0, 16, true, -1, true},
        {"nothing to write", true, 0, 0, 0, true, 0, false},
    };
    const std::vector<unsigned char> data(16, 0xa5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffClient client;
        client.buffered = true;
        client.image.reserve(c.reserved);
        ASSERT_EQ(client_seek(&client, c.seek_to, SEEK_SET), c.seek_to);
        void* bytes = c.null_data ? nullptr : const_cast<unsigned char*>(data.data());
        tmsize_t written = 0;
        {
            std::optional<NoMemory> no_memory_left;
            if (c.no_memory) {
                no_memory_left.emplace();
            }
            written = client_write(&client, bytes, static_cast<tmsize_t>(c.bytes));
        }
        EXPECT_EQ(written, c.expected);
        EXPECT_EQ(client.failed, c.failed);
        if (c.expected > 0) {
            EXPECT_EQ(client.image.size(), c.seek_to + c.bytes);
            EXPECT_TRUE(std::equal(data.begin(), data.end(),
                                   client.image.begin() + static_cast<std::ptrdiff_t>(c.seek_to)));
        }
    }

    // A position beyond the furthest one, and reads outside the file.
    TiffClient client;
    client.buffered = true;
    EXPECT_EQ(client_seek(&client, far, SEEK_SET), far);
    EXPECT_EQ(client_seek(&client, 1, SEEK_CUR), static_cast<toff_t>(-1));
    EXPECT_TRUE(client.failed);
    unsigned char byte = 0;
    EXPECT_EQ(client_read(&client, &byte, 1), 0);
    EXPECT_EQ(client_read(&client, nullptr, 1), -1);
    EXPECT_EQ(client_size(&client), 0u);
}

int silent_handler(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

TEST(TiffClient, NoMemoryForTheFileFailsTheLibraryCallInsteadOfCrossingIt)
{
    // libtiff writes the file's header as it opens it; the in-memory file has no room for it
    // and cannot get any. The failure must come back from libtiff as its own: a C library
    // cannot pass an exception on.
    TiffClient client;
    client.buffered = true;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    ASSERT_NE(options, nullptr);
    TIFFOpenOptionsSetErrorHandlerExtR(options, silent_handler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, silent_handler, nullptr);
    TIFF* tiff = nullptr;
    {
        const NoMemory no_memory_left;
        tiff = TIFFClientOpenExt(
            "in memory", "w", &client, client_read, client_write, client_seek,
            [](thandle_t) { return 0; }, client_size, [](thandle_t, void**, toff_t*) { return 0; },
            [](thandle_t, void*, toff_t) {}, options);
    }
    TIFFOpenOptionsFree(options);
    EXPECT_TRUE(failure_made) << "the file needed no memory";
    EXPECT_EQ(tiff, nullptr);
    if (tiff != nullptr) {
        TIFFClose(tiff);
    }
    EXPECT_TRUE(client.failed);
}

// The smallest address-space limit, in steps of 1 MiB, under which the batch starts at all;
// below it the system cannot even lay out the program.
long long least_for_the_batch()
{
    for (long long mebibytes = 2;; ++mebibytes) {
        ProcessOptions limits;
        limits.address_space_limit = mebibytes << 20;
        if (run_command(batch_command({"--version"}), limits).status == 0) {
            return mebibytes;
        }
    }
}

// Two TIFFs whose images hold the same levels, in the same layout.
void expect_same_images(const fs::path& tiff, const fs::path& expected)
{
    const auto images = read_images(tiff);
    const auto wanted = read_images(expected);
    ASSERT_TRUE(images.has_value()) << tiff;
    ASSERT_TRUE(wanted.has_value()) << expected;
    ASSERT_EQ(images->size(), wanted->size()) << tiff;
    for (std::size_t i = 0; i < images->size(); ++i) {
        EXPECT_EQ((*images)[i].levels, (*wanted)[i].levels) << tiff << ", image " << i;
        EXPECT_EQ((*images)[i].compression, (*wanted)[i].compression) << tiff;
    }
}

// Memory that runs out anywhere in a batch, under address-space limits from where the program
// just starts to where every worker's thread fits: each run ends with status 0 or 1 and its
// summary last; the report lists every file, converted ones with the TIFF an unbounded run
// makes, failed ones without any, and the summary's counts are the report's; the record is
// written, or a line says why not; no temporary file is left. A handful of runs of each limit
// and number of workers, since where memory runs out differs from run to run.
TEST(OutOfMemoryBatch, EveryRunUnderAnAddressSpaceLimitEndsWithItsSummary)
{
    if (const auto why = why_address_space_is_not_limited()) {
        GTEST_SKIP() << *why;
    }
    TempDir dir;
    fs::create_directories(dir / "in");
    constexpr int files = 15;
    for (int i = 0; i < files; ++i) {
        std::vector<float> samples(128 * 128);
        for (std::size_t k = 0; k < samples.size(); ++k) {
            samples[k] = static_cast<float>((k * 37 + static_cast<std::size_t>(i)) % 1009);
        }
        write_file(dir / ("in/c" + std::to_string(i) + ".kavro"),
                   chip_file(128, 128, samples).bytes());
    }
    const long long least = least_for_the_batch();
    struct Row {
        const char* name;
        std::vector<std::string> switches;
        long long above; // MiB above the least limit to start
        int jobs;
    };
    const std::vector<std::pair<const char*, std::vector<std::string>>> settings = {
        {"plain", {}},
        {"-h, deflate", {"-h", "--compress", "deflate"}},
        {"--clip", {"--clip", "1:99", "--bits", "16"}},
    };
    std::vector<Row> rows;
    for (const auto& [name, switches] : settings) {
        for (const long long above : {0, 1, 2, 4, 6, 10}) {
            for (const int jobs : {1, 2, 8, 15}) {
                rows.push_back({name, switches, above, jobs});
            }
        }
    }
    constexpr int runs = 3;
    const char* planned = "";
    for (const Row& row : rows) {
        if (std::string_view(planned) != row.name) {
            // What a run without a limit makes with these switches.
            planned = row.name;
            fs::remove_all(dir / "plain");
            std::vector<std::string> arguments = row.switches;
            arguments.insert(arguments.end(), {dir / "in", dir / "plain"});
            const RunResult plain = run_command(batch_command(arguments));
            ASSERT_EQ(plain.status, 0) << plain.err;
        }
        for (int run = 0; run < runs; ++run) {
            const long long mebibytes = least + row.above;
            SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(mebibytes) + " MiB, -j " +
                         std::to_string(row.jobs) + ", run " + std::to_string(run + 1));
            const fs::path out = dir / "out";
            fs::remove_all(out);
            ProcessOptions limits;
            limits.address_space_limit = mebibytes << 20;
            std::vector<std::string> arguments = {"-j", std::to_string(row.jobs), "--report",
                                                  dir / "report.tsv"};
            arguments.insert(arguments.end(), row.switches.begin(), row.switches.end());
            arguments.insert(arguments.end(), {dir / "in", out});
            const RunResult r = run_command(batch_command(arguments), limits);
            ASSERT_FALSE(r.signaled) << r.status << "\n" << r.err;
            ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
            const std::string summary = last_line(r.err);
            ASSERT_TRUE(summary.starts_with("kavro2tiff-batch: ") &&
                        summary.find(" converted, ") != std::string::npos &&
                        summary.ends_with(" s"))
                << r.err;
            EXPECT_EQ(r.err.find("(no message)"), std::string::npos) << r.err;
            const bool report_lost = r.err.find("cannot write report") != std::string::npos;
            const bool record_lost = r.err.find("cannot write the record") != std::string::npos;
            std::size_t converted = 0;
            std::size_t failed = 0;
            if (!report_lost) {
                std::string report = read_file(dir / "report.tsv");
                if (report.starts_with("# ")) { // the range of --clip
                    report.erase(0, report.find('\n') + 1);
                }
                const auto states = report_states(report);
                EXPECT_EQ(states.size(), static_cast<std::size_t>(files));
                for (const auto& [input, outcome] : states) {
                    const fs::path tiff = outcome.first;
                    if (outcome.second == "converted") {
                        ++converted;
                        const fs::path expected = dir / "plain" / tiff.filename();
                        if (row.switches.empty()) {
                            EXPECT_EQ(read_file(tiff), read_file(expected)) << tiff;
                        } else {
                            // A codec short of memory for its fastest encoder uses another:
                            // the same levels, compressed otherwise.
                            expect_same_images(tiff, expected);
                        }
                        if (std::find(row.switches.begin(), row.switches.end(), "-h") !=
                            row.switches.end()) {
                            const fs::path copy = fs::path(input).filename().string() + ".hdr";
                            EXPECT_EQ(read_file(out / copy), read_file(dir / "plain" / copy));
                        }
                    } else {
                        ++failed;
                        EXPECT_EQ(outcome.second, "failed") << input;
                        EXPECT_FALSE(fs::exists(tiff)) << tiff;
                    }
                }
                EXPECT_EQ(summary.substr(0, summary.rfind(", ")),
                          "kavro2tiff-batch: " + std::to_string(converted) + " converted, 0 " +
                              "skipped, " + std::to_string(failed) + " failed");
                EXPECT_EQ(r.status, failed > 0 || record_lost ? 1 : 0) << r.err;
            }
            if (!record_lost && converted > 0) {
                EXPECT_TRUE(fs::exists(out / ".kavro2tiff-batch/made")) << r.err;
            }
            if (fs::exists(out)) {
                for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out)) {
                    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp"))
                        << "left behind: " << entry.path();
                }
            }
        }
    }
}

} // namespace
} // namespace kavro::test
