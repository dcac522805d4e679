// Runs of the built converter on damaged files and in a hostile environment: outputs that do not
// fit on the file system, paths that cannot be used, and headers that lie. Each run must end
// with its message and status, leave no incomplete output behind, and never crash.
#include "file_checks.hpp"
#include "kavro_fixture.hpp"
#include "run_binary.hpp"
#include "tiff_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavro::test {
namespace {

namespace fs = std::filesystem;

std::vector<float> ramp_floats(std::size_t count)
{
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(i % 251);
    }
    return samples;
}

std::vector<std::uint16_t> ramp_words(std::size_t count)
{
    std::vector<std::uint16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<std::uint16_t>(i * 7 % 4001);
    }
    return samples;
}

ProcessOptions file_size_limit(long long bytes)
{
    ProcessOptions limits;
    limits.file_size_limit = bytes;
    return limits;
}

ProcessOptions address_space_limit(long long bytes)
{
    ProcessOptions limits;
    limits.address_space_limit = bytes;
    return limits;
}

void expect_clean_end(const RunResult& r)
{
    EXPECT_FALSE(r.signaled) << r.err;
}

// A 64 x 64 image: a 4096-byte strip behind an 8-byte TIFF header, then the directory.
KavroFile chip_64()
{
    return chip_file(64, 64, ramp_floats(64 * 64));
}

struct LimitCase {
    const char* name;
    KavroFile file;
    std::vector<std::string> extra_args;
    long long limit;
    std::string out;
    bool header_fails; // the header copy is what breaks the limit
    bool header_stays; // with "-h": a complete header copy is left
};

TEST(FaultRun, OutputsBeyondAFileSizeLimit)
{
    KavroFile long_header = chip_64();
    long_header.header_length = 4096;
    long_header.header = header_text(4096, 0, 64, 64, 2);

    const std::vector<LimitCase> cases = {
        {"strip beyond the limit", chip_64(), {}, 1024, "", false, false},
        {"strip fits, directory does not", chip_64(), {}, 4096 + 8 + 16, "", false, false},
        {"enhanced scene",
         scene_file(64, 64, 4, ramp_words(64 * 64)),
         {"-e"},
         2048,
         "done scaling\n",
         false,
         false},
        {"header copy fits, TIFF does not", chip_64(), {"-h"}, 1024, "", false, true},
        {"header copy beyond the limit", long_header, {"-h"}, 1024, "", true, false},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string in = dir / "in.kavro";
        const std::string out = dir / "out.tif";
        write_file(in, c.file.bytes());
        std::vector<std::string> args{"-i", in, "-o", out};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());

        const RunResult r = run_kavro2tiff(args, file_size_limit(c.limit));
        expect_clean_end(r);
        EXPECT_EQ(r.status, 1);
        if (c.header_fails) {
            // Nothing else has been written yet, so the message stands alone.
            EXPECT_EQ(r.err, "Error: unable to write header file [" + in + ".hdr]!\n");
            EXPECT_EQ(r.out, "");
        } else {
            expect_ends_with(r.err, "Error: unable to write TIFF file [" + out + "]!\n");
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_FALSE(fs::exists(out)) << "an incomplete TIFF is left behind";
        for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "in.kavro" || name == "in.kavro.hdr") << "left behind: " << name;
        }
        if (c.header_stays) {
            EXPECT_EQ(read_file(in + ".hdr"), c.file.bytes().substr(0, 512));
        } else {
            EXPECT_FALSE(fs::exists(in + ".hdr"));
        }
    }
}

TEST(FaultRun, TiffHeaderBeyondAFileSizeLimit)
{
    // Even the 8-byte TIFF header does not fit: no empty file may stay, and an older TIFF
    // stays as it was. The limit holds for the captured standard error too, so only the start
    // of the messages can arrive.
    TempDir dir;
    write_file(dir / "in", chip_64().bytes());
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "replacing an existing TIFF" : "creating the TIFF");
        if (replacing) {
            write_file(dir / "out.tif", "an older image");
        }
        const RunResult r =
            run_kavro2tiff({"-i", dir / "in", "-o", dir / "out.tif"}, file_size_limit(4));
        expect_clean_end(r);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        if (replacing) {
            EXPECT_EQ(read_file(dir / "out.tif"), "an older image");
        } else {
            EXPECT_FALSE(fs::exists(dir / "out.tif"));
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
                  replacing ? 2 : 1)
            << "a temporary file is left behind";
    }
}

struct DeviceCase {
    const char* name;
    std::vector<std::string> args; // "DIR" stands for the test's folder
    std::string err;               // the end of standard error
};

TEST(FaultRun, OutputsOnDeviceNodes)
{
    // /dev/full stands in for a full disk: every write fails with ENOSPC. /dev/null takes
    // every byte but stays at offset 0, so libtiff cannot finish a TIFF there. Whatever
    // fails, the device nodes and the links to them stay.
    const std::vector<DeviceCase> cases = {
        {"header copy a link to /dev/full",
         {"-h", "-i", "DIR/full", "-o", "DIR/out.tif"},
         "Error: unable to write header file [DIR/full.hdr]!\n"},
        {"-o a link to /dev/full",
         {"-i", "DIR/in", "-o", "DIR/full.tif"},
         "Error: unable to open [DIR/full.tif] for writing\n\n"},
        {"-o /dev/full",
         {"-i", "DIR/in", "-o", "/dev/full"},
         "Error: unable to open [/dev/full] for writing\n\n"},
        {"-o /dev/null",
         {"-i", "DIR/in", "-o", "/dev/null"},
         "Error: unable to write TIFF file [/dev/null]!\n"},
    };
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string d = dir.path().string();
        const auto in_dir = [&d](const std::string& text) {
            const std::size_t at = text.find("DIR");
            return at == std::string::npos ? text : text.substr(0, at) + d + text.substr(at + 3);
        };
        write_file(dir / "in", chip_64().bytes());
        write_file(dir / "full", chip_64().bytes());
        fs::create_symlink("/dev/full", dir / "full.hdr");
        fs::create_symlink("/dev/full", dir / "full.tif");
        std::vector<std::string> args;
        for (const std::string& arg : c.args) {
            args.push_back(in_dir(arg));
        }
        const std::optional<DeviceRun> run = run_kavro2tiff_with_devices(args);
        if (!run) {
            GTEST_SKIP() << "no /dev here that a failing run could not damage";
        }
        EXPECT_EQ(run->result.status, 1);
        EXPECT_EQ(run->result.out, "");
        expect_ends_with(run->result.err, in_dir(c.err));
        EXPECT_EQ(run->nodes_after, device_nodes);
        EXPECT_TRUE(fs::is_symlink(dir / "full.hdr")) << "the link to /dev/full was removed";
        EXPECT_TRUE(fs::is_symlink(dir / "full.tif")) << "the link to /dev/full was removed";
        EXPECT_FALSE(fs::exists(dir / "out.tif"));
    }
}

struct PathCase {
    const char* name;
    std::string input;  // relative to the test's folder
    std::string output; // likewise
    std::string err;    // the whole text, or its end when `err_is_tail`
    bool err_is_tail;
};

TEST(FaultRun, PathsThatCannotBeUsed)
{
    const std::vector<PathCase> cases = {
        {"input is a folder", "folder", "out.tif",
         "\n\nError: Unable to open [DIR/folder] for reading!\n\n", false},
        {"input does not exist", "missing.kavro", "out.tif",
         "\n\nError: Unable to open [DIR/missing.kavro] for reading!\n\n", false},
        {"output is a folder", "in.kavro", "folder",
         "Error: unable to open [DIR/folder] for writing\n\n", true},
        {"output in a missing folder", "in.kavro", "missing/out.tif",
         "Error: unable to open [DIR/missing/out.tif] for writing\n\n", true},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string d = dir.path().string();
        write_file(dir / "in.kavro", chip_file(2, 2, {1, 2, 3, 4}).bytes());
        fs::create_directory(dir / "folder");
        const RunResult r = run_kavro2tiff({"-i", dir / c.input, "-o", dir / c.output});
        expect_clean_end(r);
        std::string err = c.err;
        err.replace(err.find("DIR"), 3, d);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        if (c.err_is_tail) {
            expect_ends_with(r.err, err);
        } else {
            EXPECT_EQ(r.err, err);
        }
        EXPECT_TRUE(fs::is_directory(dir / "folder"));
        EXPECT_TRUE(fs::is_empty(dir / "folder"));
        EXPECT_FALSE(fs::exists(dir / "out.tif"));
        EXPECT_FALSE(fs::exists(dir / "missing"));
    }
}

TEST(FaultRun, InputWithoutReadPermission)
{
    TempDir dir;
    const std::string in = dir / "in.kavro";
    write_file(in, chip_file(2, 2, {1, 2, 3, 4}).bytes());
    fs::permissions(in, fs::perms::none);
    if (std::FILE* probe = std::fopen(in.c_str(), "rb")) {
        (void)std::fclose(probe);
        GTEST_SKIP() << "permissions do not stop this user (root) from reading";
    }
    const RunResult r = run_kavro2tiff({"-h", "-i", in, "-o", dir / "out.tif"});
    expect_clean_end(r);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\n\nError: Unable to open [" + in + "] for reading!\n\n");
    EXPECT_FALSE(fs::exists(dir / "out.tif"));
    EXPECT_FALSE(fs::exists(in + ".hdr"));
}

// `text` padded with blanks so that `key` starts `before_end` bytes before the probe's limit.
std::string key_at_the_limit(std::string text, const std::string& key, std::size_t before_end)
{
    text.resize(2048 - before_end, ' ');
    return text + key;
}

struct HeaderCase {
    const char* name;
    std::string bytes;
    std::string err;
    bool header_copy; // with "-h": the header copy is made before the run stops
};

TEST(FaultRun, DamagedHeaders)
{
    const std::string size_error = "Error: unsupported KAVRO image size [";
    const std::string size_tail =
        "]: both must be positive and the data at most 2147483647 bytes!\n";
    const std::string first_four = "ValcrinHeaderLength= 4096\nnative_header_length= 0\n"
                                   "NumberOfColumns= 2\nNumberOfRows= 2\n";

    KavroFile split_key;
    split_key.header = key_at_the_limit(first_four, "RadarMode= 2\n", 5);
    split_key.header_length = 4096;
    split_key.chip = {1, 2, 3, 4};

    KavroFile zero_in_key = chip_file(2, 2, {1, 2, 3, 4});
    zero_in_key.header.replace(zero_in_key.header.find("OfRows"), 2, std::string("\0f", 2));

    // 46341 x 46341 is the smallest square whose sample count exceeds 32 bits.
    KavroFile huge_square = chip_file(46341, 46341, {});
    huge_square.header_length = 2048;

    // 32767 x 32767 passes the size check: 2 GiB of samples the 2 KiB file does not hold.
    KavroFile huge_scene = scene_file(32767, 32767, 1, {});
    huge_scene.header_length = 2048 - 256;
    huge_scene.header = header_text(2048 - 256, 256, 32767, 32767, 1);

    const std::vector<HeaderCase> cases = {
        {"empty file", "", "Can not determine Valcrin header length!\n", false},
        {"only zero bytes", std::string(4096, '\0'), "Can not determine Valcrin header length!\n",
         false},
        {"key across the 2048-byte limit", split_key.bytes(),
         "Error: Can not determine KAVRO image radar mode!\n\n", false},
        {"zero byte inside a key", zero_in_key.bytes(),
         "Error: Can not determine KAVRO image height!", false},
        {"46341 x 46341 in 2 KiB", huge_square.bytes(), size_error + "46341 x 46341" + size_tail,
         true},
        {"32767 x 32767 scene in 2 KiB", huge_scene.bytes(),
         "Error: KAVRO data in [IN] is too short: 1073676289 samples expected, 0 available!\n",
         true},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string in = dir / "in.kavro";
        write_file(in, c.bytes);
        // Far below what the claimed images would need: every check must come before any
        // buffer is obtained.
        const RunResult r = run_kavro2tiff({"-h", "-i", in, "-o", dir / "out.tif"},
                                           address_space_limit(256LL << 20));
        expect_clean_end(r);
        std::string err = c.err;
        if (const std::size_t at = err.find("[IN]"); at != std::string::npos) {
            err.replace(at + 1, 2, in);
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        EXPECT_FALSE(fs::exists(dir / "out.tif"));
        EXPECT_EQ(fs::exists(in + ".hdr"), c.header_copy);
    }
}

TEST(FaultRun, ValueCutByTheProbeLimit)
{
    // Only the first 2048 bytes are searched: "NumberOfColumns= 12" with its "2" at byte 2048
    // reads as 1 column, and the run converts a 1 x 2 image from the first two samples.
    KavroFile file;
    file.header = key_at_the_limit("ValcrinHeaderLength= 4096\nnative_header_length= 0\n"
                                   "NumberOfRows= 2\nRadarMode= 2\n",
                                   "NumberOfColumns= 12\n", 18);
    ASSERT_EQ(file.header.substr(2047, 2), "12");
    file.header_length = 4096;
    file.chip = ramp_floats(24);
    file.chip[1] = 200.0f;

    TempDir dir;
    write_file(dir / "in", file.bytes());
    const RunResult r = run_kavro2tiff({"-i", dir / "in", "-o", dir / "out.tif"});
    expect_clean_end(r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    expect_converter_tiff(dir / "out.tif", 1, 2, {0, 255});
}

TEST(FaultRun, HeaderCopyLargerThanTheMemoryLimit)
{
    // A 64 MiB header in a sparse file, copied by a run that may have 32 MiB of address space:
    // the copy goes through a bounded buffer, so it needs no memory of the header's size.
#ifdef KAVRO_SANITIZED
    GTEST_SKIP() << "no address-space limit in sanitizer builds";
#endif
    if (converter_command().size() > 1) {
        GTEST_SKIP() << "an emulator's guest memory is not bounded by the address-space limit";
    }
    constexpr std::int32_t header_length = 64 << 20;
    KavroFile file = chip_file(2, 2, {});
    file.header = header_text(header_length, 0, 2, 2, 2);
    file.header_length = 512; // the rest of the header is a hole
    TempDir dir;
    const std::string in = dir / "in";
    write_file(in, file.bytes());
    {
        std::FILE* stream = std::fopen(in.c_str(), "r+b");
        ASSERT_NE(stream, nullptr);
        const std::string samples = be_float32(1) + be_float32(2) + be_float32(3) + be_float32(4);
        const bool written = std::fseek(stream, header_length, SEEK_SET) == 0 &&
                             std::fwrite(samples.data(), 1, samples.size(), stream) == 16;
        ASSERT_EQ(std::fclose(stream), 0);
        ASSERT_TRUE(written);
    }
    const RunResult r =
        run_kavro2tiff({"-h", "-i", in, "-o", dir / "out.tif"}, address_space_limit(32LL << 20));
    expect_clean_end(r);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fs::file_size(in + ".hdr"), static_cast<std::uintmax_t>(header_length));
    EXPECT_EQ(read_file(in + ".hdr").substr(0, 512), file.bytes().substr(0, 512));
    expect_converter_tiff(dir / "out.tif", 2, 2, {0, 85, 170, 255});
}

TEST(FaultRun, InputThatCannotBePositioned)
{
    // A FIFO delivers its bytes once: after the probe has read the start of the header, the
    // file cannot be taken back to byte 0.
    TempDir dir;
    const std::string in = dir / "in.kavro";
    ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
    const std::string bytes = chip_64().bytes();
    std::thread writer([&] {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        (void)pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr); // a reader gone: EPIPE
        const int fd = open(in.c_str(), O_WRONLY);
        if (fd >= 0) {
            (void)!write(fd, bytes.data(), bytes.size());
            (void)close(fd);
        }
    });
    const RunResult r = run_kavro2tiff({"-h", "-i", in, "-o", dir / "out.tif"});
    // A converter that never opened the FIFO leaves the writer waiting for a reader.
    const int release = open(in.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (release >= 0) {
        (void)close(release);
    }
    expect_clean_end(r);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: unable to position in [" + in + "] at byte 0!\n");
    EXPECT_FALSE(fs::exists(in + ".hdr"));
    EXPECT_FALSE(fs::exists(dir / "out.tif"));
}

// An input FIFO that nobody writes to is opened without waiting for a writer: the run ends at
// once with the positioning message instead of hanging.
TEST(FaultRun, AnInputFifoWithoutWriterDoesNotHang)
{
    TempDir dir;
    const std::string in = dir / "in.kavro";
    ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
    const RunResult r = run_kavro2tiff({"-i", in, "-o", dir / "out.tif"});
    expect_clean_end(r);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: unable to position in [" + in + "] at byte 0!\n");
    EXPECT_FALSE(fs::exists(dir / "out.tif"));
}

} // namespace
} // namespace kavro::test
