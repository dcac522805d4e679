// The switch reader: what each call returns and what it leaves in the argument vector.
#include "kavro2tiff/cli.hpp"
#include "kavro2tiff/fail.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavro {
namespace {

// An argument vector the reader may rewrite, as the process's own would be.
struct Args {
    explicit Args(std::vector<std::string> words) : storage(std::move(words))
    {
        for (std::string& w : storage) {
            pointers.push_back(w.data());
        }
        pointers.push_back(nullptr);
        argc = static_cast<int>(storage.size());
    }
    std::vector<std::string> left() const { return {pointers.begin(), pointers.begin() + argc}; }

    std::vector<std::string> storage;
    std::vector<char*> pointers;
    int argc = 0;
};

struct SwitchCase {
    const char* name;
    std::vector<std::string> argv;
    const char* switch_text;
    int argument_count;
    std::optional<std::string> default_value;
    std::optional<std::string> expected;
    std::vector<std::string> left;
};

TEST(ReadSwitch, ReturnsAndRemovesWhatEachCallAsksFor)
{
    const std::vector<SwitchCase> cases = {
        {"argument of a switch", {"k", "-i", "a.dat", "-o", "b.tif"}, "-i", 1, {}, "a.dat",
         {"k", "-o", "b.tif"}},
        {"flag returns itself", {"k", "-v", "-e"}, "-e", 0, {}, "-e", {"k", "-v"}},
        {"absent switch gives the default", {"k", "-v"}, "-i", 1, "fallback", "fallback",
         {"k", "-v"}},
        {"absent switch without default", {"k", "-v"}, "-e", 0, {}, std::nullopt, {"k", "-v"}},
        {"first of two occurrences", {"k", "-i", "a", "-i", "b"}, "-i", 1, {}, "a",
         {"k", "-i", "b"}},
        {"argument taken literally", {"k", "-i", "-v", "-o", "x"}, "-i", 1, {}, "-v",
         {"k", "-o", "x"}},
        {"several arguments joined by blanks", {"k", "-s", "1", "2", "3", "x"}, "-s", 3, {},
         "1 2 3", {"k", "x"}},
        {"program name is never matched", {"-i", "-i", "a"}, "-i", 1, {}, "a", {"-i"}},
        {"whole entries only", {"k", "-hv", "-H"}, "-h", 0, {}, std::nullopt, {"k", "-hv", "-H"}},
        {"unasked words stay", {"k", "stray", "-x", "-e"}, "-e", 0, {}, "-e",
         {"k", "stray", "-x"}},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.name);
        Args args(c.argv);
        EXPECT_EQ(read_switch(args.argc, args.pointers.data(), c.switch_text, c.argument_count,
                              c.default_value),
                  c.expected);
        EXPECT_EQ(args.left(), c.left);
    }
}

TEST(ReadSwitch, TooFewArgumentsEndWithStatusTwo)
{
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"k", "-i", "a", "-o"}, 1},
        {{"k", "-o", "one"}, 2},
    };
    for (const auto& [words, count] : cases) {
        Args args(words);
        try {
            (void)read_switch(args.argc, args.pointers.data(), "-o", count);
            ADD_FAILURE() << "no failure";
        } catch (const Failure& f) {
            EXPECT_EQ(f.text, "read_switch: Missing argument after \"-o\"\n");
            EXPECT_EQ(f.stream, Stream::Err);
            EXPECT_EQ(f.status, 2);
        }
    }
}

TEST(ReadOptions, ReadsTheFiveSwitchesInTheirOrder)
{
    Args args({"k", "-e", "-o", "out.tif", "-v", "-i", "in.dat", "extra"});
    const RunOptions options = read_options(args.argc, args.pointers.data());
    EXPECT_EQ(options.input_path, "in.dat");
    EXPECT_EQ(options.output_path, "out.tif");
    EXPECT_FALSE(options.dump_header);
    EXPECT_TRUE(options.enhance);
    EXPECT_TRUE(options.verbose);
    EXPECT_EQ(args.left(), (std::vector<std::string>{"k", "extra"}));

    // "-i" is read first, so it takes "-v" as its path and no verbose flag is left.
    Args literal({"k", "-i", "-v", "-o", "out.tif"});
    const RunOptions taken = read_options(literal.argc, literal.pointers.data());
    EXPECT_EQ(taken.input_path, "-v");
    EXPECT_FALSE(taken.verbose);
}

} // namespace
} // namespace kavro
