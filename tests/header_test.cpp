// The header probe and the header dump, called in-process on fixture files.
#include "base/fail.hpp"
#include "input/input.hpp"
#include "kavro_fixture.hpp"
#include "pipeline/copy_header.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

namespace kavro {
namespace {

using test::header_text;
using test::KavroFile;
using test::TempDir;

// Both pointers are null, so the tests judge by returned values, written files and thrown failures
// rather than by printed text.
const Streams quiet{nullptr, nullptr};

// Writes `bytes` as a file and probes it. On a failure the record is returned instead, and the
// probe must have closed the input.
struct ProbeOutcome {
    // Exactly one of the two fields is set when probe_bytes returns.
    std::optional<HeaderInfo> info;
    std::optional<Failure> failure;
};

// The file and its folder are local to this call, so the outcome holds copies and stays valid
// after both are gone.
ProbeOutcome probe_bytes(const std::string& bytes)
{
    TempDir dir;
    test::write_file(dir / "in.kavro", bytes);
    // Opening stays outside the try block, so a failure to open ends the test instead of passing
    // for a probe failure.
    InputFile input = open_input(dir / "in.kavro");
    ProbeOutcome outcome;
    try {
        outcome.info = probe_header(input, quiet, false);
    } catch (const Failure& f) {
        outcome.failure = f;
        EXPECT_FALSE(input.fd) << "the input stays open after a probe failure";
    }
    return outcome;
}

// Checks what the probe failures have in common, the error stream and exit status 1, and returns
// the text for the caller to compare. The macros that abort a test need a void function, so a
// missing failure is reported with EXPECT_TRUE and then answered with an empty string, which
// matches none of the expected messages.
std::string failure_text(const ProbeOutcome& outcome)
{
    EXPECT_TRUE(outcome.failure.has_value());
    if (!outcome.failure) {
        return "";
    }
    EXPECT_EQ(outcome.failure->stream, Stream::Err);
    EXPECT_EQ(outcome.failure->status, 1);
    return outcome.failure->text;
}

// Changes the first occurrence only. A text without `from` is reported as a failure, since the
// case would otherwise run on an unchanged header and test nothing.
std::string replace(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(ParseDecimal, ReadsLikeAPercentDConversion)
{
    // Leading white space and one sign are accepted, and reading stops at the first character that
    // is not a digit, so "12abc" is 12. No digits directly after the sign, as in "- 5", gives no
    // value. One step beyond either 32-bit limit also gives no value rather than a wrapped one.
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
        {" 128", 128},
        {"\n\t\v\f\r 7\n", 7},
        {"+5", 5},
        {"-5", -5},
        {"12abc", 12},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"abc", std::nullopt},
        {"-", std::nullopt},
        {"- 5", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // The quotes make the empty and the blank inputs visible in a failure message.
        SCOPED_TRACE("\"" + text + "\"");
        EXPECT_EQ(parse_decimal(text), expected);
    }
}

TEST(ProbeHeader, FindsTheFiveValues)
{
    // The width comes first and differs from the height, so exchanging the two would be noticed.
    KavroFile file = test::chip_file(3, 2, {1, 2, 3, 4, 5, 6});
    const ProbeOutcome outcome = probe_bytes(file.bytes());
    ASSERT_TRUE(outcome.info.has_value());
    EXPECT_EQ(outcome.info->header_length, 512);
    EXPECT_EQ(outcome.info->native_header_length, 0);
    EXPECT_EQ(outcome.info->columns, 3);
    EXPECT_EQ(outcome.info->rows, 2);
    EXPECT_EQ(outcome.info->radar_mode, 2);
}

TEST(ProbeHeader, DecidesTheKind)
{
    struct Case {
        std::int32_t native_length;
        std::int32_t radar_mode;
        ImageKind kind;
    };
    // A native header length of 0 means a target chip whatever the radar mode. With any other
    // length tried here, mode 4 gives clutter and the remaining modes, 0 and -4 included, give a
    // target scene.
    for (const Case c :
         {Case{0, 4, ImageKind::TargetChip}, Case{0, 5, ImageKind::TargetChip},
          Case{512, 4, ImageKind::FullsceneClutter}, Case{512, 5, ImageKind::FullsceneTarget},
          Case{512, 0, ImageKind::FullsceneTarget}, Case{1, -4, ImageKind::FullsceneTarget}}) {
        SCOPED_TRACE(std::to_string(c.native_length) + " / " + std::to_string(c.radar_mode));
        const ProbeOutcome outcome =
            probe_bytes(header_text(512, c.native_length, 4, 4, c.radar_mode));
        // Stops before the next line would read an empty optional.
        ASSERT_TRUE(outcome.info.has_value());
        EXPECT_EQ(outcome.info->kind, c.kind);
    }
}

// Each case spoils a valid header in one way and compares the message byte for byte. The line
// endings differ from message to message, and some have none, so they are part of what is checked.
TEST(ProbeHeader, AnAbsentOrUnreadableKeyStopsWithItsMessage)
{
    const std::string good = header_text(512, 0, 4, 4, 2);
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // Keys match literally, including case and the space after the equals sign. The search ends at
    // the first zero byte and at byte 2048. 4294967300 is 2^32 + 4, so cutting it to 32 bits would
    // give back the valid 4 and hide the error. In the split case just 10 bytes of the header
    // precede byte 2048, too few for the 21 characters of "ValcrinHeaderLength= ". The one-byte
    // string is built with an explicit length because a plain literal would end at its zero.
    const std::vector<Case> cases = {
        {"no header length", replace(good, "ValcrinHeaderLength= ", "ValcrinHeaderLength = "),
         "Can not determine Valcrin header length!\n"},
        {"no native length", replace(good, "native_header_length= ", "native_header_length=\t"),
         "Can not determine native header length!\n"},
        {"no columns", replace(good, "NumberOfColumns= ", "numberofcolumns= "),
         "Error: Can not determine KAVRO image width"},
        {"no rows", replace(good, "NumberOfRows= ", "NumberOfRows: "),
         "Error: Can not determine KAVRO image height!"},
        {"no radar mode", replace(good, "RadarMode= ", "Radar Mode= "),
         "Error: Can not determine KAVRO image radar mode!\n\n"},
        {"first absent key wins", replace(replace(good, "NumberOfRows= ", "x"), "RadarMode= ", "y"),
         "Error: Can not determine KAVRO image height!"},
        {"value not a number", replace(good, "NumberOfColumns= 4", "NumberOfColumns= four"),
         "Error: Can not determine KAVRO image width"},
        {"value beyond 32 bits", replace(good, "NumberOfRows= 4", "NumberOfRows= 4294967300"),
         "Error: Can not determine KAVRO image height!"},
        {"key after the first zero byte",
         replace(good, "NumberOfRows= ", std::string("\0", 1) + "NumberOfRows= "),
         "Error: Can not determine KAVRO image height!"},
        {"zero byte inside a key", replace(good, "RadarMode= ", std::string("Radar\0Mode= ", 11)),
         "Error: Can not determine KAVRO image radar mode!\n\n"},
        {"keys beyond the first 2048 bytes", std::string(2048, ' ') + good,
         "Can not determine Valcrin header length!\n"},
        {"key split across byte 2048", std::string(2048 - 10, ' ') + good,
         "Can not determine Valcrin header length!\n"},
        {"only zero bytes", std::string(4096, '\0'), "Can not determine Valcrin header length!\n"},
        {"empty file", "", "Can not determine Valcrin header length!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure_text(probe_bytes(c.bytes)), c.message);
    }
}

TEST(ProbeHeader, TheFirstOccurrenceOfAKeyWins)
{
    // The second value follows the complete header text, so the result must be the 4 from the
    // header and not the later 99.
    const std::string text = header_text(512, 0, 4, 4, 2) + "NumberOfColumns= 99\n";
    const ProbeOutcome outcome = probe_bytes(text);
    ASSERT_TRUE(outcome.info.has_value());
    EXPECT_EQ(outcome.info->columns, 4);
}

TEST(ProbeHeader, RejectsLengthsThatCannotPlaceTheSamples)
{
    struct Case {
        std::int32_t header_length;
        std::int32_t native_length;
        const char* message;
    };
    // The literal 2147483648 does not fit a 32-bit int, so the smallest value is written as a
    // subtraction. In the last case both lengths are valid alone, but their sum is one more than
    // 2147483647 and has to be caught without wrapping to a negative number.
    for (const Case& c :
         {Case{-1, 0, "Error: Valcrin header length -1 is negative!\n"},
          Case{512, -2147483647 - 1, "Error: native header length -2147483648 is negative!\n"},
          Case{2147483647, 1, "Error: header lengths 2147483647 + 1 exceed 2147483647 bytes!\n"}}) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(failure_text(probe_bytes(header_text(c.header_length, c.native_length, 4, 4, 2))),
                  c.message);
    }
    // The largest sum that still fits is accepted.
    EXPECT_TRUE(probe_bytes(header_text(2147483646, 1, 4, 4, 2)).info.has_value());
}

// The dump runs on the same open input that the probe has already read, so the copy has to start
// at byte 0 wherever the probe stopped. The 512 is the header length the file declares.
TEST(HeaderDump, CopiesTheFirstHeaderLengthBytes)
{
    TempDir dir;
    KavroFile file = test::scene_file(2, 2, 3, {1, 2, 3, 4});
    test::write_file(dir / "scene.kavro", file.bytes());
    InputFile input = open_input(dir / "scene.kavro");
    const HeaderInfo info = probe_header(input, quiet, false);
    copy_header(input, info, named_path(dir / "scene.kavro.hdr"), quiet, false);
    EXPECT_EQ(test::read_file(dir / "scene.kavro.hdr"), file.bytes().substr(0, 512));
}

TEST(HeaderDump, AHeaderLongerThanTheFileCopiesTheWholeFile)
{
    TempDir dir;
    // The header claims 2^30 bytes, far more than the file holds. Reaching the end of the file
    // early is not an error: the copy keeps the bytes that exist.
    const std::string bytes = header_text(1 << 30, 0, 4, 4, 2);
    test::write_file(dir / "in", bytes);
    InputFile input = open_input(dir / "in");
    const HeaderInfo info = probe_header(input, quiet, false);
    copy_header(input, info, named_path(dir / "in.hdr"), quiet, false);
    EXPECT_EQ(test::read_file(dir / "in.hdr"), bytes);
}

TEST(HeaderDump, AnUnopenableHeaderFileClosesTheInput)
{
    TempDir dir;
    test::write_file(dir / "in", test::chip_file(1, 2, {1, 2}).bytes());
    InputFile input = open_input(dir / "in");
    const HeaderInfo info = probe_header(input, quiet, false);
    // The folder "missing" is never created, so the header file cannot be opened for writing.
    const std::string name = dir / "missing/in.hdr";
    try {
        copy_header(input, info, named_path(name), quiet, false);
        // Reached when copy_header returns normally; without it the test would pass with nothing
        // checked.
        ADD_FAILURE() << "no failure";
    } catch (const Failure& f) {
        EXPECT_EQ(f.text, "Error: unable to open header file [" + name + "] for writing!\n");
        EXPECT_EQ(f.status, 1);
        // As with a probe failure, the input must already be closed when the exception arrives.
        EXPECT_FALSE(input.fd);
    }
}

TEST(OpenInput, FailsOnMissingPathsAndFolders)
{
    TempDir dir;
    // An absent path is reported as empty brackets. Linux lets a folder be opened for reading, so
    // a successful open alone does not prove that the path is a usable file; the folder must give
    // the same message as a missing path.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "\n\nError: Unable to open [] for reading!\n\n"},
        {dir / "absent", "\n\nError: Unable to open [" + (dir / "absent") + "] for reading!\n\n"},
        {dir.path().string(),
         "\n\nError: Unable to open [" + dir.path().string() + "] for reading!\n\n"},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(message);
        try {
            (void)open_input(path);
            ADD_FAILURE() << "no failure";
        } catch (const Failure& f) {
            EXPECT_EQ(f.text, message);
            EXPECT_EQ(f.stream, Stream::Err);
            EXPECT_EQ(f.status, 1);
        }
    }
}

} // namespace
} // namespace kavro
