// Runs of the built converter that must never destroy anything but their own unfinished
// output: FIFOs, devices and symbolic links at the output paths, an output naming the input,
// signals in the middle of a large write, a real file-size limit, kept permission bits and a
// folder that takes no new file.
#include "file_checks.hpp"
#include "kavro_fixture.hpp"
#include "run_binary.hpp"
#include "tiff_reader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavro::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// `text` with its first "DIR" replaced by the test's folder.
std::string in_dir(const std::string& text, const std::string& dir)
{
    const std::size_t at = text.find("DIR");
    return at == std::string::npos ? text : text.substr(0, at) + dir + text.substr(at + 3);
}

// Compares a file with what it must hold without printing megabytes of TIFF on a mismatch.
void expect_content(const std::string& path, const std::string& expected, const char* what = "")
{
    const std::string got = read_file(path);
    EXPECT_TRUE(got == expected) << path << ": " << got.size() << " bytes where " << expected.size()
                                 << " were expected " << what;
}

std::string write_failure(const std::string& out)
{
    return "Error: unable to write TIFF file [" + out + "]!\n";
}

std::string header_failure(const std::string& header)
{
    return "Error: unable to write header file [" + header + "]!\n";
}

std::vector<float> ramp_floats(std::size_t count)
{
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(i % 251);
    }
    return samples;
}

// A 64 x 64 chip: a TIFF of about 4.3 KB.
KavroFile chip_64(std::int32_t header_length = 512)
{
    KavroFile file = chip_file(64, 64, ramp_floats(64 * 64));
    file.header_length = header_length;
    file.header = header_text(header_length, 0, 64, 64, 2);
    return file;
}

ProcessOptions file_size_limit(long long bytes)
{
    ProcessOptions limits;
    limits.file_size_limit = bytes;
    return limits;
}

// The other end of a FIFO, in a thread of the test: it waits for a writer, reads up to
// `limit` bytes and closes. Destroying it releases a reader still waiting for a writer that
// never came, so a failing test does not hang.
class FifoReader {
  public:
    explicit FifoReader(std::string path,
                        std::size_t limit = std::numeric_limits<std::size_t>::max())
        : path_(std::move(path)), thread_([this, limit] { drain(limit); })
    {
    }
    ~FifoReader() { join(); }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    std::size_t join()
    {
        if (thread_.joinable()) {
            const int release = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (release >= 0) {
                (void)close(release);
            }
            thread_.join();
        }
        return received_;
    }

  private:
    void drain(std::size_t limit)
    {
        const int fd = open(path_.c_str(), O_RDONLY);
        if (fd < 0) {
            return;
        }
        char buffer[65536];
        while (received_ < limit) {
            const ssize_t got = read(fd, buffer, std::min(sizeof buffer, limit - received_));
            if (got <= 0) {
                break;
            }
            received_ += static_cast<std::size_t>(got);
        }
        (void)close(fd);
    }

    std::string path_;
    std::size_t received_ = 0;
    std::thread thread_;
};

struct SpecialCase {
    const char* name;
    KavroFile input;
    bool dump_header;
    // Makes the special file at -o ("out.tif") or at the header copy ("in.hdr") and anything
    // it leads to, before the run.
    std::function<void(const TempDir&)> prepare;
    ProcessOptions limits;
    std::size_t reader_limit; // a FIFO reader at `fifo` reads this much; 0: no reader
    std::string fifo;
    bool err_is_exact; // else only its end is compared
    std::string err;   // "DIR" stands for the test's folder
    std::function<void(const TempDir&)> check;
};

TEST(OutputSafety, FifosAndLinksAtTheOutputsSurviveAFailedWrite)
{
    ProcessOptions pipe_without_reader;
    pipe_without_reader.ignore_broken_pipe = true;
    const auto make_fifo = [](const std::string& name) {
        return [name](const TempDir& dir) { ASSERT_EQ(mkfifo((dir / name).c_str(), 0600), 0); };
    };
    const auto link_to_elsewhere = [](const std::string& name, const std::string& old) {
        return [name, old](const TempDir& dir) {
            fs::create_directory(dir / "elsewhere");
            write_file(dir / ("elsewhere/" + name), old);
            fs::create_symlink("elsewhere/" + name, dir / name);
        };
    };
    const auto still_fifo = [](const std::string& name) {
        return [name](const TempDir& dir) { EXPECT_TRUE(S_ISFIFO(lstat_of(dir / name).st_mode)); };
    };
    const auto link_and_old_content = [](const std::string& name, const std::string& old) {
        return [name, old](const TempDir& dir) {
            ASSERT_TRUE(fs::is_symlink(dir / name));
            EXPECT_EQ(fs::read_symlink(dir / name), "elsewhere/" + name);
            expect_content(dir / ("elsewhere/" + name), old);
            EXPECT_EQ(entries(dir / "elsewhere"), std::vector<std::string>{name});
        };
    };

    const std::vector<SpecialCase> cases = {
        // libtiff must seek back to finish a TIFF, which a FIFO cannot.
        {"FIFO at -o",
         chip_64(),
         false,
         make_fifo("out.tif"),
         {},
         std::numeric_limits<std::size_t>::max(),
         "out.tif",
         false,
         write_failure("DIR/out.tif"),
         still_fifo("out.tif")},
        // A 1 MiB header does not fit into the pipe; the reader leaves after one byte.
        {"FIFO at the header copy, reader gone", chip_64(1 << 20), true, make_fifo("in.hdr"),
         pipe_without_reader, 1, "in.hdr", true, header_failure("DIR/in.hdr"),
         still_fifo("in.hdr")},
        {"link at -o", chip_64(), false, link_to_elsewhere("out.tif", "old image"),
         file_size_limit(1024), 0, "", false, write_failure("DIR/out.tif"),
         link_and_old_content("out.tif", "old image")},
        {"link at the header copy", chip_64(4096), true, link_to_elsewhere("in.hdr", "old header"),
         file_size_limit(1024), 0, "", true, header_failure("DIR/in.hdr"),
         link_and_old_content("in.hdr", "old header")},
    };
    for (const SpecialCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string d = dir.path().string();
        write_file(dir / "in", c.input.bytes());
        c.prepare(dir);
        std::vector<std::string> args{"-i", dir / "in", "-o", dir / "out.tif"};
        if (c.dump_header) {
            args.push_back("-h");
        }
        std::optional<FifoReader> reader;
        if (c.reader_limit > 0) {
            reader.emplace(dir / c.fifo, c.reader_limit);
        }
        const RunResult r = run_kavro2tiff(args, c.limits);
        if (reader) {
            reader->join();
        }
        EXPECT_FALSE(r.signaled) << r.err;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string err = in_dir(c.err, d);
        if (c.err_is_exact) {
            EXPECT_EQ(r.err, err);
        } else {
            expect_ends_with(r.err, err);
        }
        c.check(dir);
        for (const std::string& name : entries(dir.path())) {
            EXPECT_NE(name[0], '.') << "a temporary file is left: " << name;
        }
    }
}

TEST(OutputSafety, AHeaderCopyThroughALinkToADeviceLeavesTheLink)
{
    // Written in place through the link, never renamed onto it. The failures on devices are
    // among the fault runs.
    TempDir dir;
    write_file(dir / "in", chip_64().bytes());
    fs::create_symlink("/dev/null", dir / "in.hdr");
    const std::optional<DeviceRun> run =
        run_kavro2tiff_with_devices({"-h", "-i", dir / "in", "-o", dir / "out.tif"});
    if (!run) {
        GTEST_SKIP() << "no /dev here that a failing run could not damage";
    }
    EXPECT_EQ(run->result.status, 0) << run->result.err;
    EXPECT_EQ(run->result.err, "");
    EXPECT_EQ(run->nodes_after, device_nodes);
    EXPECT_TRUE(fs::is_symlink(dir / "in.hdr"));
    EXPECT_TRUE(read_tiff(dir / "out.tif").has_value());
}

struct SelfCase {
    const char* name;
    std::string input;  // as given with -i, relative to the test's folder
    std::string output; // as given with -o
};

TEST(OutputSafety, AnOutputThatIsTheInputIsRefused)
{
    const std::vector<SelfCase> cases = {
        {"the same path", "in.kavro", "in.kavro"},
        {"-o a link to the input", "in.kavro", "link"},
        {"-i a link to the output", "link", "in.kavro"},
        {"-o a hard link of the input", "in.kavro", "hard"},
        {"-o the input's path spelt another way", "in.kavro", "sub/../in.kavro"},
    };
    const std::string input = chip_64().bytes();
    for (const SelfCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "in.kavro", input);
        fs::create_symlink("in.kavro", dir / "link");
        fs::create_hard_link(dir / "in.kavro", dir / "hard");
        fs::create_directory(dir / "sub");
        const std::string in = dir / c.input;
        const std::string out = dir / c.output;
        const RunResult r = run_kavro2tiff({"-h", "-i", in, "-o", out});
        EXPECT_FALSE(r.signaled);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: output file [" + out + "] is the input file [" + in + "]!\n");
        expect_content(dir / "in.kavro", input, "(the input changed)");
        EXPECT_EQ(entries(dir.path()),
                  (std::vector<std::string>{"hard", "in.kavro", "link", "sub"}))
            << "something was written or removed";
    }
}

TEST(OutputSafety, AnOutputNamingTheHeaderCopyReplacesIt)
{
    TempDir dir;
    write_file(dir / "in", chip_64().bytes());
    const RunResult r = run_kavro2tiff({"-h", "-i", dir / "in", "-o", dir / "in.hdr"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_tiff(dir / "in.hdr").has_value());
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"in", "in.hdr"}));
}

struct LimitCase {
    const char* name;
    KavroFile input;
    bool dump_header;
    const char* old_output; // an older file at -o, or nullptr
    const char* old_header; // an older header copy, or nullptr
    long long limit;
    std::string err; // "DIR" stands for the test's folder
    bool err_is_exact;
};

TEST(OutputSafety, RealFileSizeLimitWithItsSignalAtTheDefault)
{
    // As a shell's "ulimit -f" leaves it: SIGXFSZ would end the process, and the converter
    // must take the write failure instead. The signal comes with a write that starts at the
    // limit: here the TIFF's directory, right behind the 8-byte header and 4096-byte strip.
    const long long strip_end = 8 + 64 * 64;
    const std::vector<LimitCase> cases = {
        {"new TIFF", chip_64(), false, nullptr, nullptr, strip_end, write_failure("DIR/out.tif"),
         false},
        {"replacing a TIFF", chip_64(), false, "old image", nullptr, strip_end,
         write_failure("DIR/out.tif"), false},
        {"header copy replacing one", chip_64(4096), true, nullptr, "old header", 1024,
         header_failure("DIR/in.hdr"), true},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string d = dir.path().string();
        write_file(dir / "in", c.input.bytes());
        std::vector<std::string> expected{"in"};
        if (c.old_output != nullptr) {
            write_file(dir / "out.tif", c.old_output);
            expected.push_back("out.tif");
        }
        if (c.old_header != nullptr) {
            write_file(dir / "in.hdr", c.old_header);
            expected.push_back("in.hdr");
        }
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> args{"-i", dir / "in", "-o", dir / "out.tif"};
        if (c.dump_header) {
            args.push_back("-h");
        }
        ProcessOptions limits = file_size_limit(c.limit);
        limits.default_file_size_signal = true;
        const RunResult r = run_kavro2tiff(args, limits);
        EXPECT_FALSE(r.signaled) << "status " << r.status;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string err = in_dir(c.err, d);
        if (c.err_is_exact) {
            EXPECT_EQ(r.err, err);
        } else {
            expect_ends_with(r.err, err);
        }
        EXPECT_EQ(entries(dir.path()), expected);
        if (c.old_output != nullptr) {
            expect_content(dir / "out.tif", c.old_output);
        }
        if (c.old_header != nullptr) {
            expect_content(dir / "in.hdr", c.old_header);
        }
    }
}

TEST(OutputSafety, OutputsAreReplacedAsNewFilesWithTheOldBits)
{
    TempDir dir;
    write_file(dir / "in", chip_64().bytes());
    write_file(dir / "out.tif", "old image");
    write_file(dir / "in.hdr", "old header");
    fs::create_hard_link(dir / "out.tif", dir / "out.link");
    fs::create_hard_link(dir / "in.hdr", dir / "hdr.link");
    ASSERT_EQ(chmod((dir / "out.tif").c_str(), 0640), 0);
    ASSERT_EQ(chmod((dir / "in.hdr").c_str(), 0600), 0);
    fs::create_directory(dir / "new");

    const Umask umask_for_run(027);
    RunResult r = run_kavro2tiff({"-h", "-i", dir / "in", "-o", dir / "out.tif"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lstat_of(dir / "out.tif").st_mode & 07777, 0640U);
    EXPECT_EQ(lstat_of(dir / "in.hdr").st_mode & 07777, 0600U);
    EXPECT_TRUE(read_tiff(dir / "out.tif").has_value());
    EXPECT_EQ(read_file(dir / "in.hdr"), chip_64().bytes().substr(0, 512));
    expect_content(dir / "out.link", "old image", "(the old file was written over)");
    expect_content(dir / "hdr.link", "old header", "(the old file was written over)");

    r = run_kavro2tiff({"-i", dir / "in", "-o", dir / "new/out.tif"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lstat_of(dir / "new/out.tif").st_mode & 07777, 0640U) << "not 0666 less the umask";
}

TEST(OutputSafety, AFolderThatTakesNoNewFileGetsTheOutputWrittenInPlace)
{
    TempDir dir;
    write_file(dir / "in", chip_64().bytes());
    fs::create_directory(dir / "ro");
    const std::string out = dir / "ro/out.tif";
    ProcessOptions as_any_user;
    as_any_user.without_permission_override = true;

    struct Folder {
        explicit Folder(const fs::path& path) : path_(path)
        {
            fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_exec);
        }
        ~Folder() { fs::permissions(path_, fs::perms::owner_all); }
        fs::path path_;
    };
    for (const bool fits : {true, false}) {
        SCOPED_TRACE(fits ? "written completely" : "beyond a file-size limit");
        write_file(out, "old image, longer than the limit lets through");
        const ino_t inode = lstat_of(out).st_ino;
        const Folder read_only(dir / "ro");
        if (run_command({"/bin/sh", "-c", ": >\"$0\"/probe", dir / "ro"}, as_any_user).status ==
            0) {
            GTEST_SKIP() << "permission bits do not stop this user";
        }
        ProcessOptions limits = as_any_user;
        if (!fits) {
            limits.file_size_limit = 1024;
        }
        const RunResult r = run_kavro2tiff({"-i", dir / "in", "-o", out}, limits);
        EXPECT_FALSE(r.signaled);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(entries(dir / "ro"), std::vector<std::string>{"out.tif"});
        EXPECT_EQ(lstat_of(out).st_ino, inode) << "not written in place";
        if (fits) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(read_tiff(out).has_value());
        } else {
            EXPECT_EQ(r.status, 1);
            expect_ends_with(r.err, write_failure(out));
            // The folder lets the cut file be removed no more than created: it is emptied.
            expect_content(out, "");
        }
    }
}

// An 8192 x 8192 fullscene image: 128 MiB of samples, a 64 MiB TIFF, long enough to be
// stopped in the middle of writing.
void write_large_scene(const std::string& path)
{
    test::write_large_scene(path, 8192);
}

TEST(OutputSafety, ASignalDuringALargeWriteLeavesTheOldFileOrNone)
{
    // Kills land at spread-out moments of the run, most of them while the TIFF is written: the
    // run is stopped (SIGSTOP) while its temporary file, or its unnamed file, is looked for, so
    // that what is seen is where the signal lands, and the test fails when too few landed there
    // to prove anything, after up to three rounds of kills (a loaded machine stretches and
    // shrinks the write). The checks hold wherever a kill lands.
    // Once with the unnamed files of this file system, once with named temporary files, as on
    // a file system that has no unnamed files.
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary files" : "unnamed files");
        ProcessOptions options;
        if (named) {
            options.named_temporaries = true;
        }
        // The TIFF is being written: its temporary file is there, or, unnamed, the run holds an
        // unnamed file open after the header copy (written and linked in before the TIFF) is in
        // place.
        const auto writes_tiff = [named](RunningProcess& run, const fs::path& folder) {
            return named
                       ? !temporary_files(folder, "out.tif").empty()
                       : fs::exists(folder / "in.hdr") && !unnamed_files(run.pid(), folder).empty();
        };
        const auto wait_while = [&](RunningProcess& run, const fs::path& folder, bool writing) {
            while (run.running() && writes_tiff(run, folder) == writing) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            return run.running();
        };
        TempDir dir;
        const std::string scene = dir / "scene.kavro";
        write_large_scene(scene);
        const std::string header = read_file(scene).substr(0, 512);

        fs::create_directory(dir / "reference");
        fs::create_symlink(scene, dir / "reference/in");
        const auto reference_start = Clock::now();
        RunningProcess reference = start_kavro2tiff(
            {"-h", "-i", dir / "reference/in", "-o", dir / "reference/out.tif"}, options);
        ASSERT_TRUE(wait_while(reference, dir.path() / "reference", false));
        const auto writing_start = Clock::now();
        (void)wait_while(reference, dir.path() / "reference", true);
        const auto window = Clock::now() - writing_start; // up to the rename
        const RunResult reference_result = reference.wait();
        const auto run_time = Clock::now() - reference_start;
        ASSERT_EQ(reference_result.status, 0) << reference_result.err;
        const std::string complete = read_file(dir / "reference/out.tif");
        ASSERT_TRUE(read_tiff(dir / "reference/out.tif").has_value());

        struct Kill {
            int signal_number;
            bool after_writing_starts; // else counted from the start of the run
            double fraction;           // of the write window, or of the whole run
        };
        std::vector<Kill> kills;
        constexpr int in_window = 12;
        for (int i = 0; i < in_window; ++i) {
            // From the start of the write to a little beyond its end, where the rename has been.
            kills.push_back({SIGTERM, true, static_cast<double>(i) / (in_window - 1) * 1.1});
        }
        for (const double fraction : {0.0, 0.3, 0.6}) {
            kills.push_back({SIGTERM, false, fraction});
        }
        for (const int signal_number : {SIGINT, SIGHUP, SIGKILL, SIGKILL}) {
            kills.push_back({signal_number, true, 0.3});
        }

        const std::ptrdiff_t needed = std::max<std::ptrdiff_t>(3, std::ssize(kills) / 4);
        std::string landings; // per kill: W if it landed while the TIFF was written, else -
        for (std::size_t n = 0; n < 3 * kills.size(); ++n) {
            if (n % kills.size() == 0 &&
                std::count(landings.begin(), landings.end(), 'W') >= needed) {
                break;
            }
            const std::size_t k = n % kills.size();
            const Kill& kill = kills[k];
            const bool with_old = k % 2 == 1;
            SCOPED_TRACE("kill " + std::to_string(n) + ", " + strsignal(kill.signal_number) +
                         (with_old ? ", replacing an old TIFF" : ", new TIFF"));
            const fs::path folder = dir.path() / ("run" + std::to_string(n));
            fs::create_directory(folder);
            fs::create_symlink(scene, folder / "in");
            std::vector<std::string> allowed{"in", "in.hdr", "out.tif"};
            if (with_old) {
                write_file(folder / "out.tif", "old image");
            }

            RunningProcess run = start_kavro2tiff(
                {"-h", "-i", (folder / "in").string(), "-o", (folder / "out.tif").string()},
                options);
            const auto start = Clock::now();
            if (kill.after_writing_starts) {
                (void)wait_while(run, folder, false);
                std::this_thread::sleep_until(
                    Clock::now() +
                    std::chrono::duration_cast<Clock::duration>(window * kill.fraction));
            } else {
                std::this_thread::sleep_until(
                    start + std::chrono::duration_cast<Clock::duration>(run_time * kill.fraction));
            }
            run.send(SIGSTOP);
            wait_until_stopped(run.pid());
            const bool writing = writes_tiff(run, folder);
            run.send(kill.signal_number);
            run.send(SIGCONT);
            const RunResult r = run.wait();

            // A run killed after its rename has left the complete TIFF; one killed before, the
            // old file or none.
            const std::string left = read_file(folder / "out.tif");
            const bool before_the_rename = left == (with_old ? "old image" : "");
            if (!r.signaled) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(left == complete) << "a TIFF of " << left.size() << " bytes";
            } else {
                EXPECT_EQ(r.status, 128 + kill.signal_number);
                EXPECT_TRUE(before_the_rename || left == complete)
                    << "a killed run left a TIFF of " << left.size() << " bytes";
            }
            // Landed in the write: the output was being written and the kill came before its rename
            // or link.
            landings += writing && r.signaled && before_the_rename ? 'W' : '-';
            if (fs::exists(folder / "in.hdr")) {
                expect_content((folder / "in.hdr").string(), header);
            }
            for (const std::string& name : entries(folder)) {
                // SIGKILL gives no chance to clean up: a temporary file may stay, named after its
                // output; an unnamed file goes with the process.
                const bool stray =
                    named && kill.signal_number == SIGKILL &&
                    (name.rfind(".out.tif.", 0) == 0 || name.rfind(".in.hdr.", 0) == 0);
                EXPECT_TRUE(stray ||
                            std::find(allowed.begin(), allowed.end(), name) != allowed.end())
                    << "left behind: " << name;
            }
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
        const auto landed = std::count(landings.begin(), landings.end(), 'W');
        RecordProperty(named ? "kill_landings_named" : "kill_landings_unnamed", landings);
        EXPECT_GE(landed, needed)
            << "too few kills landed while the TIFF was written (W: landed, per kill): "
            << landings;
    }
}

// A file system that makes no unnamed files (here ramfs, in a mount namespace of the run's
// own) gets the named temporary file, for a new output and for one that replaces an old file,
// and the same TIFF as this file system's unnamed files give.
TEST(OutputSafety, AFileSystemWithoutUnnamedFilesGetsTheNamedTemporaryFile)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a file system of the run's own needs root";
    }
    TempDir dir;
    const std::string scene = dir / "scene.kavro";
    write_large_scene(scene);
    const RunResult reference = run_kavro2tiff({"-i", scene, "-o", dir / "reference.tif"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    fs::create_directory(dir / "ramfs");
    // The shell mounts the file system, starts each conversion, watches for its temporary file
    // and reports what it saw; the mount goes with the namespace.
    std::vector<std::string> command{
        "/usr/bin/env",
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        "folder=$1; report=$2; copy=$3; shift 3\n"
        "mount -t ramfs kavro-test-ramfs \"$folder\" 2>/dev/null || exit 125\n"
        "printf 'old image' >\"$folder/old.tif\"\n"
        "for out in new.tif old.tif; do\n"
        "  \"$@\" -o \"$folder/$out\" & pid=$!\n"
        "  seen=no\n"
        "  while [ $seen = no ] && kill -0 $pid 2>/dev/null; do\n"
        "    for f in \"$folder\"/.$out.*.tmp; do [ -e \"$f\" ] && seen=yes; done\n"
        "  done\n"
        "  wait $pid; echo \"$out $? $seen\" >>\"$report\"\n"
        "done\n"
        "ls -A \"$folder\" >>\"$report\"\n"
        "cmp -s \"$folder/new.tif\" \"$folder/old.tif\" && echo same >>\"$report\"\n"
        "cp \"$folder/new.tif\" \"$copy\"\n",
        "sh",
        dir / "ramfs",
        dir / "report",
        dir / "copy.tif"};
    const std::vector<std::string> converter = converter_command({"-i", scene});
    command.insert(command.end(), converter.begin(), converter.end());
    const RunResult r = run_command(command);
    if (r.status == 125) {
        GTEST_SKIP() << "no ramfs could be mounted here";
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "report"), "new.tif 0 yes\nold.tif 0 yes\nnew.tif\nold.tif\nsame\n");
    EXPECT_EQ(read_file(dir / "copy.tif"), read_file(dir / "reference.tif"));
}
} // namespace
} // namespace kavro::test
