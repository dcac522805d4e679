// Both programs write nothing but their own outputs, whatever links, hard links, names and path
// lengths stand in their way: links planted in OUTPUT_DIR, list entries that lead out of
// INPUT_DIR, every way of reaching an input from an output, a path near PATH_MAX, and links in
// a shared sticky folder. Each case compares what lies outside the outputs byte for byte.
#include "file_checks.hpp"
#include "kavro_fixture.hpp"
#include "run_binary.hpp"
#include "tiff_reader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <map>
#include <thread>

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

std::string chip(std::int32_t columns, std::int32_t rows)
{
    std::vector<float> samples(static_cast<std::size_t>(columns * rows));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(i * 37 % 101) * 1.5f;
    }
    return chip_file(columns, rows, samples).bytes();
}

// What kavro2tiff makes of `input`, for comparing a batch's output with.
std::string converted(const std::string& input, const TempDir& dir)
{
    const std::string out = dir / "reference.tif";
    const RunResult r = run_kavro2tiff({"-i", input, "-o", out});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string bytes = read_file(out);
    fs::remove(out);
    return bytes;
}

// A batch's messages without the run time that ends its summary line, the last.
std::string untimed(const std::string& err)
{
    const std::size_t end = err.size() - 1;
    const std::size_t comma = err.rfind(", ");
    if (!err.ends_with("s\n") || comma == std::string::npos) {
        return err;
    }
    return err.substr(0, comma) + err.substr(end);
}

// Links planted in OUTPUT_DIR lead nowhere: a link at an output's path is replaced by the
// output, and a link to a folder fails the files below it. Also as root over an output folder
// that another user owns and filled with links, which is where following them would let that
// user overwrite any file.
TEST(OutputLinks, TheBatchReplacesLinksAtItsOutputsAndFollowsNone)
{
    for (const bool planted_by_other : {false, true}) {
        SCOPED_TRACE(planted_by_other ? "links of another user" : "links of the caller");
        if (planted_by_other && geteuid() != 0) {
            continue;
        }
        TempDir dir;
        const std::string in = dir / "in";
        const std::string out = dir / "out";
        fs::create_directories(in + "/sub");
        fs::create_directories(dir / "elsewhere");
        fs::create_directories(out);
        write_file(in + "/a.kavro", chip(3, 3));
        write_file(in + "/b.kavro", chip(4, 2));
        write_file(in + "/sub/c.kavro", chip(2, 2));
        write_file(dir / "elsewhere/kept.txt", "someone's file");
        write_file(dir / "secret", "a file outside both trees");
        fs::create_symlink("../in/b.kavro", out + "/a.tif");       // a link to an input
        fs::create_symlink("../secret", out + "/b.tif");           // a link elsewhere
        fs::create_symlink("../in/a.kavro", out + "/a.kavro.hdr"); // a header copy's path
        fs::create_symlink("../elsewhere", out + "/sub");          // a link to a folder
        if (planted_by_other) {
            for (const char* name : {"", "/a.tif", "/b.tif", "/a.kavro.hdr", "/sub"}) {
                ASSERT_EQ(lchown((out + name).c_str(), other_user, other_user), 0);
            }
        }
        const auto in_before = snapshot(in);
        const auto elsewhere_before = snapshot(dir / "elsewhere");
        const std::string secret = read_file(dir / "secret");

        const RunResult r = run_command(batch_command({"-h", "-j", "2", in, out}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(untimed(r.err), in + "/sub/c.kavro: Error: output folder [" + out +
                                      "/sub] is a symbolic link; links inside OUTPUT_DIR are not "
                                      "followed!\nkavro2tiff-batch: 2 converted, 0 skipped, 1 "
                                      "failed\n")
            << r.err;

        EXPECT_EQ(snapshot(in), in_before);
        EXPECT_EQ(snapshot(dir / "elsewhere"), elsewhere_before);
        EXPECT_EQ(read_file(dir / "secret"), secret);
        for (const char* name : {"a.tif", "b.tif", "a.kavro.hdr"}) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out + "/" + name))) << name;
        }
        EXPECT_EQ(read_file(out + "/a.tif"), converted(in + "/a.kavro", dir));
        EXPECT_EQ(read_file(out + "/b.tif"), converted(in + "/b.kavro", dir));
        EXPECT_EQ(read_file(out + "/a.kavro.hdr"), read_file(in + "/a.kavro").substr(0, 512));
        EXPECT_TRUE(fs::is_symlink(out + "/sub"));
    }
}

// A --files-from entry is opened below INPUT_DIR as the walk goes: a link on the way or at the
// end, which could lead out of the tree, is refused like any file that does not open.
TEST(OutputLinks, ListEntriesThroughLinksAreRefused)
{
    TempDir dir;
    const std::string in = dir / "in";
    fs::create_directories(in);
    fs::create_directories(dir / "secret");
    write_file(in + "/ok.kavro", chip(3, 3));
    write_file(dir / "secret/p.kavro", chip(2, 2));
    fs::create_symlink("../secret", in + "/escape");
    fs::create_symlink("../secret/p.kavro", in + "/l.kavro");
    write_file(dir / "list", "escape/p.kavro\nok.kavro\nl.kavro\n");

    // One worker, so that the failure lines come in list order.
    const RunResult r =
        run_command(batch_command({"-j", "1", "--files-from", dir / "list", in, dir / "out"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(untimed(r.err), in + "/escape/p.kavro: Error: Unable to open [" + in +
                                  "/escape/p.kavro] for reading!\n" + in +
                                  "/l.kavro: Error: Unable to open [" + in +
                                  "/l.kavro] for reading!\n" +
                                  "kavro2tiff-batch: 1 converted, 0 skipped, 2 failed\n");
    EXPECT_FALSE(fs::exists(dir / "out/escape/p.tif"));
    EXPECT_FALSE(fs::exists(dir / "out/l.tif"));
    EXPECT_TRUE(fs::exists(dir / "out/ok.tif"));

    // --info reads them no more than a conversion does.
    const RunResult info = run_command(batch_command({"--info", "--files-from", dir / "list", in}));
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.out.find("secret"), std::string::npos);
}

struct ReachCase {
    const char* name;
    std::vector<std::string> command; // "DIR" in a word stands for the test's folder
    void (*plant)(const std::string& dir);
    int status;
    std::string err;
};

std::string with_dir(std::string word, const std::string& dir)
{
    for (std::size_t at = word.find("DIR"); at != std::string::npos; at = word.find("DIR")) {
        word.replace(at, 3, dir);
    }
    return word;
}

// No output of either program ever replaces an input, however the output's path leads to it.
TEST(OutputLinks, NoOutputEverReplacesAnInput)
{
    const std::vector<ReachCase> cases = {
        {"kavro2tiff: the header copy a link to the input",
         {"kavro2tiff", "-h", "-i", "DIR/in/c1.kavro", "-o", "DIR/c1.tif"},
         [](const std::string& dir) { fs::create_symlink("c1.kavro", dir + "/in/c1.kavro.hdr"); },
         1,
         "Error: header file [DIR/in/c1.kavro.hdr] is the input file [DIR/in/c1.kavro]!\n"},
        {"kavro2tiff: the header copy a hard link of the input",
         {"kavro2tiff", "-h", "-i", "DIR/in/c1.kavro", "-o", "DIR/c1.tif"},
         [](const std::string& dir) {
             fs::create_hard_link(dir + "/in/c1.kavro", dir + "/in/c1.kavro.hdr");
         },
         1,
         "Error: header file [DIR/in/c1.kavro.hdr] is the input file [DIR/in/c1.kavro]!\n"},
        {"kavro2tiff: -o a hard link of the input",
         {"kavro2tiff", "-i", "DIR/in/c1.kavro", "-o", "DIR/hard.tif"},
         [](const std::string& dir) {
             fs::create_hard_link(dir + "/in/c1.kavro", dir + "/hard.tif");
         },
         1,
         "Error: output file [DIR/hard.tif] is the input file [DIR/in/c1.kavro]!\n"},
        {"batch: --report an input",
         {"batch", "--report", "DIR/in/c1.kavro", "DIR/in", "DIR/out"},
         [](const std::string&) {},
         2,
         "kavro2tiff-batch: the report DIR/in/c1.kavro would overwrite the input "
         "DIR/in/c1.kavro\nkavro2tiff-batch: 1 output collision: nothing converted\n"},
        {"batch: --report a link to an input",
         {"batch", "--report", "DIR/report", "DIR/in", "DIR/out"},
         [](const std::string& dir) { fs::create_symlink("in/c2.kavro", dir + "/report"); },
         2,
         "kavro2tiff-batch: the report DIR/report would overwrite the input DIR/in/c2.kavro\n"
         "kavro2tiff-batch: 1 output collision: nothing converted\n"},
        {"batch: --report one of the outputs",
         {"batch", "--report", "DIR/out/c1.tif", "DIR/in", "DIR/out"},
         [](const std::string& dir) { fs::create_directories(dir + "/out"); },
         2,
         "kavro2tiff-batch: the report DIR/out/c1.tif is also DIR/out/c1.tif, the output of "
         "DIR/in/c1.kavro\nkavro2tiff-batch: 1 output collision: nothing converted\n"},
        {"batch: an output a hard link of an input",
         {"batch", "DIR/in", "DIR/out"},
         [](const std::string& dir) {
             fs::create_directories(dir + "/out");
             fs::create_hard_link(dir + "/in/c2.kavro", dir + "/out/c1.tif");
         },
         2,
         "kavro2tiff-batch: DIR/in/c1.kavro would overwrite the input DIR/in/c2.kavro\n"
         "kavro2tiff-batch: 1 output collision: nothing converted\n"},
        {"batch: a header copy a hard link of an input",
         {"batch", "-h", "DIR/in", "DIR/out"},
         [](const std::string& dir) {
             fs::create_directories(dir + "/out");
             fs::create_hard_link(dir + "/in/c1.kavro", dir + "/out/c1.kavro.hdr");
         },
         2,
         "kavro2tiff-batch: DIR/in/c1.kavro would overwrite the input DIR/in/c1.kavro\n"
         "kavro2tiff-batch: 1 output collision: nothing converted\n"},
        {"batch: a FIFO at an output",
         {"batch", "DIR/in", "DIR/out"},
         [](const std::string& dir) {
             fs::create_directories(dir + "/out");
             ASSERT_EQ(mkfifo((dir + "/out/c2.tif").c_str(), 0644), 0);
         },
         2,
         "kavro2tiff-batch: DIR/in/c2.kavro would write DIR/out/c2.tif, which is not a regular "
         "file or a link\nkavro2tiff-batch: 1 output collision: nothing converted\n"},
        {"batch: the header copy's path a link to an input is replaced",
         {"batch", "-h", "DIR/in", "DIR/out"},
         [](const std::string& dir) {
             fs::create_directories(dir + "/out");
             fs::create_symlink("../in/c2.kavro", dir + "/out/c1.kavro.hdr");
         },
         0,
         "kavro2tiff-batch: 2 converted, 0 skipped, 0 failed\n"},
    };
    for (const ReachCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string root = dir.path().string();
        fs::create_directories(dir / "in");
        write_file(dir / "in/c1.kavro", chip(3, 3));
        write_file(dir / "in/c2.kavro", chip(4, 2));
        c.plant(root);
        const auto before = snapshot(dir / "in");
        std::vector<std::string> words;
        for (std::size_t i = 1; i < c.command.size(); ++i) {
            words.push_back(with_dir(c.command[i], root));
        }
        const std::vector<std::string> command =
            c.command[0] == "batch" ? batch_command(words) : converter_command(words);
        const RunResult r = run_command(command);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(untimed(r.err), with_dir(c.err, root));
        EXPECT_EQ(snapshot(dir / "in"), before) << "an input changed";
    }
}

// A folder path this long leaves no room for a temporary file's path beside the output; the
// temporary file is made from the folder's descriptor all the same, so a failed write keeps
// the old file and a kill leaves the old file or the whole new one, never a cut one.
TEST(OutputLinks, AnOutputNearPathMaxIsStillReplacedWhole)
{
    TempDir dir;
    std::string folder = dir.path().string();
    const std::string component(200, 'f');
    while (folder.size() + 1 + component.size() + 1 + 20 < PATH_MAX - 1) {
        folder += "/" + component;
    }
    fs::create_directories(folder);
    std::string out = folder + "/";
    out += std::string(PATH_MAX - 1 - out.size() - 4, 'o') + ".tif";
    ASSERT_EQ(out.size(), static_cast<std::size_t>(PATH_MAX - 1));
    const std::string in = dir / "in.kavro";
    write_file(in, chip(4096, 4096)); // a TIFF of 16 MiB: several time slices of writing
    const std::string old = "the old output";
    write_file(out, old);

    // Unnamed files and named temporary files alike.
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary file" : "unnamed file");
        ProcessOptions limits;
        limits.file_size_limit = 65536; // also bounds the captured messages
        if (named) {
            limits.named_temporaries = true;
        }
        const RunResult failed = run_kavro2tiff({"-i", in, "-o", out}, limits);
        EXPECT_EQ(failed.status, 1);
        expect_ends_with(failed.err, "Error: unable to write TIFF file [" + out + "]!\n");
        EXPECT_EQ(read_file(out), old);
        EXPECT_EQ(entries(folder).size(), 1u) << "a temporary file was left";
    }

    // The kills aim at the named temporary file, the one whose name must be cut to fit.
    ProcessOptions named;
    named.named_temporaries = true;
    RunningProcess made = start_kavro2tiff({"-i", in, "-o", dir / "whole.tif"}, named);
    const RunResult made_result = made.wait();
    ASSERT_EQ(made_result.status, 0) << made_result.err;
    const std::string whole = read_file(dir / "whole.tif");

    // Each kill lets the run go on in small steps, stopped (SIGSTOP) between them, and lands k
    // steps after its temporary file is first seen: the temporary file is looked for while the
    // run is stopped, so what is seen is where the kill lands, however loaded the machine. A
    // kill that came after the rename proves nothing: the test fails when too few landed in the
    // write, after up to four rounds of kills (a loaded machine lets a run go on for a whole
    // time slice at a step, and only the first steps land there).
    const std::string name = fs::path(out).filename().string();
    const auto stop = [](RunningProcess& run) {
        run.send(SIGSTOP);
        wait_until_stopped(run.pid());
    };
    constexpr int kills = 8;
    constexpr std::ptrdiff_t needed = 3;
    std::string landings; // per kill: W if it landed while the TIFF was written, else -
    for (int n = 0; n < 4 * kills; ++n) {
        if (n % kills == 0 && std::count(landings.begin(), landings.end(), 'W') >= needed) {
            break;
        }
        SCOPED_TRACE("kill " + std::to_string(n));
        write_file(out, old);
        RunningProcess run = start_kavro2tiff({"-i", in, "-o", out}, named);
        stop(run);
        int steps_left = n % kills;
        bool seen = false;
        while (run.running()) {
            const bool writing = !temporary_files(folder, name).empty();
            seen = seen || writing;
            if (seen && (steps_left-- == 0 || !writing)) {
                break;
            }
            run.send(SIGCONT);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            stop(run);
        }
        const bool writing = !temporary_files(folder, name).empty();
        run.send(SIGKILL);
        run.send(SIGCONT);
        const RunResult r = run.wait();
        const std::string now = read_file(out);
        EXPECT_TRUE(now == old || now == whole) << "a cut file of " << now.size() << " bytes";
        landings += writing && r.signaled && now == old ? 'W' : '-';
        // SIGKILL leaves no chance to clean up. The path of what it left is too long to name.
        const int at = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(at, 0);
        for (const std::string& left : temporary_files(folder, name)) {
            EXPECT_EQ(unlinkat(at, left.c_str(), 0), 0) << left;
        }
        (void)close(at);
        EXPECT_EQ(entries(folder).size(), 1u);
    }
    RecordProperty("kill_landings", landings);
    EXPECT_GE(std::count(landings.begin(), landings.end(), 'W'), needed)
        << "too few kills landed while the TIFF was written (W: landed, per kill): " << landings;
}

// kavro2tiff follows a link at -o, but not one that another user planted in a shared sticky
// folder such as /tmp: the rule the kernel applies to the links it follows itself.
TEST(OutputLinks, ALinkInASharedStickyFolderIsFollowedOnlyWhenTheKernelWouldFollowIt)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to plant a link that belongs to another user";
    }
    TempDir dir;
    const std::string shared = dir / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    write_file(dir / "victim", "a file of the caller's");
    const std::string link = shared + "/out.tif";
    fs::create_symlink("../victim", link);
    const std::string in = dir / "in.kavro";
    write_file(in, chip(3, 3));

    ASSERT_EQ(lchown(link.c_str(), other_user, other_user), 0);
    RunResult r = run_kavro2tiff({"-i", in, "-o", link});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: unable to open [" + link + "] for writing\n\n");
    EXPECT_EQ(read_file(dir / "victim"), "a file of the caller's");

    ASSERT_EQ(lchown(link.c_str(), 0, 0), 0); // the caller's own link
    r = run_kavro2tiff({"-i", in, "-o", link});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(read_tiff(dir / "victim").has_value());
}

} // namespace
} // namespace kavro::test
