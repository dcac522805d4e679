// The thread pool, in-process, with the creation of its threads made to fail: each creation in
// turn, once or from then on, refused as the system refuses a thread (std::system_error) or
// without memory for it (std::bad_alloc). The pool must work with the helpers it got, down to
// none, give every worker its own number, keep the stop signals from its helpers and bring every
// exception back to the caller; a conversion through such pools must write the same TIFF, and
// an exception of another kind must end the converter with its message and no TIFF.
#include "base/fail.hpp"
#include "cli/cli.hpp"
#include "file_checks.hpp"
#include "kavro_fixture.hpp"
#include "pipeline/batch_file.hpp"
#include "pipeline/pool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kavro {
namespace {

using test::TempDir;

enum class Refusal { System, Memory, Other };

// What the hook does: the creation numbered `failing` (0 the first) throws, and with `sticky`
// every later one too, as under a limit that stays.
struct Injection {
    int failing = -1;
    bool sticky = false;
    Refusal refusal = Refusal::System;
    int creations = 0; // attempted so far
};
Injection injection;

void refuse_start(int)
{
    const int number = injection.creations++;
    if (number < injection.failing || injection.failing < 0 ||
        (number > injection.failing && !injection.sticky)) {
        return;
    }
    switch (injection.refusal) {
    case Refusal::System:
        throw std::system_error(EAGAIN, std::generic_category(), "thread");
    case Refusal::Memory:
        throw std::bad_alloc();
    case Refusal::Other:
        throw std::runtime_error("not a thread");
    }
}

// Thread creation fails as `injection` says while this lives.
class InjectedStarts {
  public:
    explicit InjectedStarts(Injection how)
    {
        injection = how;
        Pool::before_thread_start = refuse_start;
    }
    ~InjectedStarts() { Pool::before_thread_start = nullptr; }
    InjectedStarts(const InjectedStarts&) = delete;
    InjectedStarts& operator=(const InjectedStarts&) = delete;
};

std::string describe(const Injection& how)
{
    const char* what = how.refusal == Refusal::System   ? "system_error"
                       : how.refusal == Refusal::Memory ? "bad_alloc"
                                                        : "runtime_error";
    return how.failing < 0 ? std::string("no failure")
                           : std::string(what) + " at creation " + std::to_string(how.failing) +
                                 (how.sticky ? " and after" : " only");
}

// Every way of failing at every creation of a pool of `workers`, and no failure.
std::vector<Injection> injections(int workers)
{
    std::vector<Injection> all{Injection{}};
    for (int failing = 0; failing < workers; ++failing) {
        for (const Refusal refusal : {Refusal::System, Refusal::Memory}) {
            for (const bool sticky : {false, true}) {
                all.push_back({failing, sticky, refusal, 0});
            }
        }
    }
    return all;
}

// The helpers a pool of `workers` gets under `how`.
int expected_helpers(int workers, const Injection& how)
{
    return how.failing < 0 ? workers - 1 : std::min(how.failing, workers - 1);
}

// The threads of this process, from the kernel's count.
int thread_count()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

bool stop_signals_blocked()
{
    sigset_t mask;
    (void)pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return std::all_of(stop_signals.begin(), stop_signals.end(),
                       [&](int number) { return sigismember(&mask, number) == 1; });
}

TEST(Pool, WorksWithTheHelpersItCouldStart)
{
    const std::atomic<int> go{0};
    for (const int workers : {1, 2, 4, 8}) {
        for (const Injection& how : injections(workers)) {
            SCOPED_TRACE(std::to_string(workers) + " workers, " + describe(how));
            std::optional<InjectedStarts> injected(how);
            Pool pool(workers);
            injected.reset();
            const int helpers = expected_helpers(workers, how);
            ASSERT_EQ(pool.helpers(), helpers);
            ASSERT_EQ(pool.size(), helpers + 1);
            const std::thread::id caller = std::this_thread::get_id();

            // run: every worker once, the caller as worker 0, the helpers on threads of their own.
            for (int round = 0; round < 2; ++round) {
                std::vector<std::thread::id> ran(static_cast<std::size_t>(pool.size()));
                std::vector<int> calls(ran.size());
                pool.run([&](int w) {
                    ++calls[static_cast<std::size_t>(w)];
                    ran[static_cast<std::size_t>(w)] = std::this_thread::get_id();
                });
                EXPECT_EQ(calls, std::vector<int>(ran.size(), 1));
                EXPECT_EQ(ran[0], caller);
                for (std::size_t w = 1; w < ran.size(); ++w) {
                    EXPECT_NE(ran[w], caller);
                    EXPECT_EQ(std::count(ran.begin(), ran.end(), ran[w]), 1);
                }
            }

            // for_each: every index once, each by a worker of the pool that keeps its number.
            constexpr std::size_t n = 1000;
            std::vector<int> seen(n);
            std::vector<std::thread::id> worker_thread(static_cast<std::size_t>(pool.size()));
            std::vector<std::size_t> partial(worker_thread.size());
            std::atomic<bool> mismatch{false};
            pool.for_each(n, go, [&](int w, std::size_t i) {
                const auto at = static_cast<std::size_t>(w);
                if (worker_thread[at] == std::thread::id()) {
                    worker_thread[at] = std::this_thread::get_id();
                }
                if (worker_thread[at] != std::this_thread::get_id()) {
                    mismatch = true;
                }
                ++seen[i];
                partial[at] += i;
            });
            EXPECT_EQ(seen, std::vector<int>(n, 1));
            EXPECT_FALSE(mismatch.load());
            std::size_t sum = 0;
            for (const std::size_t p : partial) {
                sum += p;
            }
            EXPECT_EQ(sum, n * (n - 1) / 2);

            // start_each: the helpers alone, or the caller alone when there are none.
            std::vector<int> done(n);
            std::atomic<int> finished{0};
            std::atomic<bool> on_caller{false};
            std::atomic<bool> outside{false};
            pool.start_each(
                n, go,
                [&](int w, std::size_t i) {
                    ++done[i];
                    if (std::this_thread::get_id() == caller) {
                        on_caller = true;
                    }
                    if (helpers > 0 ? w < 1 || w > helpers : w != 0) {
                        outside = true;
                    }
                },
                [&] { ++finished; });
            if (helpers == 0) {
                EXPECT_EQ(finished.load(), 1); // all done before start_each returned
            }
            pool.wait();
            EXPECT_EQ(finished.load(), 1);
            EXPECT_EQ(done, std::vector<int>(n, 1));
            EXPECT_EQ(on_caller.load(), helpers == 0);
            EXPECT_FALSE(outside.load());
        }
    }
}

TEST(Pool, RaisesWhatATaskThrewTheLowestWorkersFirst)
{
    const std::atomic<int> go{0};
    for (const Injection& how : injections(4)) {
        SCOPED_TRACE(describe(how));
        std::optional<InjectedStarts> injected(how);
        Pool pool(4);
        injected.reset();
        const int helpers = pool.helpers();

        // Every worker fails with a Failure record of its own: worker 0's reaches the caller,
        // stream and status with it.
        try {
            pool.run([](int w) { fail("worker " + std::to_string(w), Stream::Out, 10 + w); });
            ADD_FAILURE() << "nothing raised";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.text, "worker 0");
            EXPECT_EQ(failure.stream, Stream::Out);
            EXPECT_EQ(failure.status, 10);
        }
        // Only the last worker fails, with a standard exception.
        EXPECT_THROW(pool.run([&](int w) {
            if (w == helpers) {
                throw std::length_error("last");
            }
        }),
                     std::length_error);
        // In the background: the lowest helper's, or the caller's own when there is no helper.
        pool.start([](int w) { fail("worker " + std::to_string(w)); });
        try {
            pool.wait();
            ADD_FAILURE() << "nothing raised";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.text, helpers > 0 ? "worker 1" : "worker 0");
        }
        // A failing index ends the loop with its exception; the other workers go on sharing the
        // rest, and the pool serves on.
        std::atomic<int> calls{0};
        EXPECT_THROW(pool.for_each(100, go,
                                   [&](int, std::size_t i) {
                                       ++calls;
                                       if (i == 7) {
                                           throw std::bad_alloc();
                                       }
                                   }),
                     std::bad_alloc);
        EXPECT_GE(calls.load(), 8);
        // What the end-of-work call throws comes back from wait().
        pool.start_each(
            10, go, [](int, std::size_t) {}, [] { fail("finished"); });
        EXPECT_THROW(pool.wait(), Failure);
        std::atomic<int> total{0};
        pool.run([&](int) { ++total; });
        pool.for_each(10, go, [&](int, std::size_t) { ++total; });
        EXPECT_EQ(total.load(), pool.size() + 10);
    }
}

TEST(Pool, AFailureOnTheWayEndsTheHelpersAlreadyStarted)
{
    {
        // A sanitizer's runtime starts a thread of its own with the process's first helper;
        // it is there before the count is taken.
        const Pool warm(2);
    }
    for (int look = 0; look < 10000 && thread_count() > 2; ++look) {
        std::this_thread::yield();
    }
    const int before = thread_count();
    ASSERT_GT(before, 0);
    for (int failing = 0; failing < 5; ++failing) {
        SCOPED_TRACE("runtime_error at creation " + std::to_string(failing));
        {
            const InjectedStarts injected({failing, false, Refusal::Other, 0});
            EXPECT_THROW(Pool pool(6), std::runtime_error);
        }
        // A joined thread may still be counted for a moment while the kernel releases it.
        for (int look = 0; look < 10000 && thread_count() != before; ++look) {
            std::this_thread::yield();
        }
        EXPECT_EQ(thread_count(), before);
    }
}

TEST(Pool, HelpersBlockTheStopSignalsAndTheCallerKeepsItsMask)
{
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
    Pool pool(4);
    ASSERT_EQ(pool.size(), 4);
    sigset_t after;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
    for (const int number : stop_signals) {
        EXPECT_EQ(sigismember(&after, number), sigismember(&before, number)) << number;
    }
    std::vector<int> blocked(4, -1);
    pool.run([&](int w) { blocked[static_cast<std::size_t>(w)] = stop_signals_blocked() ? 1 : 0; });
    EXPECT_EQ(std::vector<int>(blocked.begin() + 1, blocked.end()), std::vector<int>(3, 1));
    EXPECT_EQ(blocked[0], stop_signals_blocked() ? 1 : 0);
}

TEST(Pool, NoNewIndexOnceStopIsSet)
{
    Pool pool(4);
    std::atomic<int> stop{1};
    std::atomic<int> calls{0};
    pool.for_each(100, stop, [&](int, std::size_t) { ++calls; });
    pool.start_each(
        100, stop, [&](int, std::size_t) { ++calls; }, [] {});
    pool.wait();
    EXPECT_EQ(calls.load(), 0);

    // One worker: the index that sets the flag is the last one handed out.
    Pool alone(1);
    stop = 0;
    std::vector<std::size_t> done;
    alone.for_each(100, stop, [&](int, std::size_t i) {
        done.push_back(i);
        if (i == 3) {
            stop = 2;
        }
    });
    EXPECT_EQ(done, (std::vector<std::size_t>{0, 1, 2, 3}));
}

// A conversion whose passes ask for four workers and whose levels are written on a thread of
// their own, with every creation failing in turn: the TIFF is the one all threads make.
TEST(Pool, ConversionsWithFewerThreadsWriteTheSameTiff)
{
    TempDir dir;
    const std::int32_t columns = 2048;
    const std::int32_t rows = 1100; // nine blocks
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(columns) * rows);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::uint16_t>(300 + i * 7919 % 1701);
    }
    test::write_file(dir / "in.kavro", test::scene_file(columns, rows, 4, samples).bytes());
    const Streams quiet{nullptr, nullptr};
    const auto convert_to = [&](const std::string& name, bool enhance) {
        RunOptions options;
        BatchFile file;
        options.input_path = dir / "in.kavro";
        options.output_path = dir / name;
        options.enhance = enhance;
        file.threads = 4;
        convert(options, file, quiet);
        return test::read_file(dir / name);
    };
    for (const bool enhance : {false, true}) {
        const std::string expected = convert_to("all.tif", enhance);
        ASSERT_GT(expected.size(), samples.size());
        // Three creations for the passes, the fourth for the writer.
        for (const Injection& how : injections(5)) {
            SCOPED_TRACE(describe(how) + (enhance ? ", -e" : ""));
            const InjectedStarts injected(how);
            EXPECT_EQ(convert_to("fewer.tif", enhance), expected);
            if (how.failing < 0) {
                EXPECT_EQ(injection.creations, 4);
            }
            EXPECT_EQ(test::entries(dir.path()),
                      (std::vector<std::string>{"all.tif", "fewer.tif", "in.kavro"}));
        }
    }
}

// An image small enough for one thread, a scene of 1784 x 1476 in eleven blocks, is made and
// written by the calling thread alone: no helper for its passes and no thread that writes its
// levels, plain or with -e; the TIFF is the one that more threads make.
TEST(Pool, ASmallImageStartsNoThread)
{
    TempDir dir;
    std::vector<std::uint16_t> samples(std::size_t{1784} * 1476);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::uint16_t>(i * 7919 % 3001);
    }
    test::write_file(dir / "in.kavro", test::scene_file(1784, 1476, 4, samples).bytes());
    const Streams quiet{nullptr, nullptr};
    for (const bool enhance : {false, true}) {
        SCOPED_TRACE(enhance ? "-e" : "plain");
        RunOptions options;
        BatchFile file;
        options.input_path = dir / "in.kavro";
        options.enhance = enhance;
        options.output_path = dir / "four.tif";
        file.threads = 4;
        convert(options, file, quiet);
        options.output_path = dir / "one.tif";
        file.threads = 0; // as the converter chooses
        const InjectedStarts counted(Injection{});
        convert(options, file, quiet);
        EXPECT_EQ(injection.creations, 0);
        EXPECT_EQ(test::read_file(dir / "one.tif"), test::read_file(dir / "four.tif"));
    }
}

// The converter's whole run, in a child process (so that its standard streams can be caught)
// with thread creation failing as `how` says.
struct ChildRun {
    int status = -1; // -1: the child did not exit normally
    std::string out;
    std::string err;
};

ChildRun run_converter(std::vector<std::string> arguments, const Injection& how,
                       const TempDir& capture)
{
    arguments.insert(arguments.begin(), "kavro2tiff");
    std::vector<char*> argv;
    for (std::string& word : arguments) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const std::string out_path = capture / "stdout";
    const std::string err_path = capture / "stderr";
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(125);
        }
        const InjectedStarts injected(how);
        const int status = run(static_cast<int>(arguments.size()), argv.data());
        (void)std::fflush(stdout);
        (void)std::fflush(stderr);
        _exit(status);
    }
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    ChildRun result;
    if (WIFEXITED(wait_status)) {
        result.status = WEXITSTATUS(wait_status);
    }
    result.out = test::read_file(out_path);
    result.err = test::read_file(err_path);
    return result;
}

// An exception of any other kind on the way (here from the start of the first helper of a chip
// large enough for its passes to run on two threads) ends the run with its text and status 1,
// and no TIFF is left.
TEST(Pool, AnyOtherExceptionEndsTheConverterWithItsMessage)
{
    TempDir dir;
    std::vector<float> samples(2048 * 4096);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(i % 251);
    }
    test::write_file(dir / "in.kavro", test::chip_file(2048, 4096, samples).bytes());
    const std::vector<std::string> arguments{"-i", dir / "in.kavro", "-o", dir / "out.tif"};
    struct Case {
        Injection how;
        int status;
        std::string err;
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        {{}, 0, "", {"in.kavro", "out.tif"}},
        {{0, true, Refusal::System, 0}, 0, "", {"in.kavro", "out.tif"}},
        {{0, true, Refusal::Other, 0}, 1, "Error: not a thread!\n", {"in.kavro"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.how));
        std::error_code ignored;
        std::filesystem::remove(dir / "out.tif", ignored);
        TempDir capture;
        const ChildRun r = run_converter(arguments, c.how, capture);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(test::entries(dir.path()), c.left);
    }
}

} // namespace
} // namespace kavro
