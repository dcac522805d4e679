// The switch reader: what each call returns and what it leaves in the argument vector.
#include "base/fail.hpp"
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kavro {
namespace {

// An argument vector the reader may rewrite, as the process's own would be.
struct Args {
    // Takes its own copy of the words and moves it into `storage`, so the caller's list keeps its
    // contents whatever the reader does to the vector. The pointers lead into the strings of this
    // very object: a copy of an Args would still point into the one it was copied from.
    explicit Args(std::vector<std::string> words) : storage(std::move(words))
    {
        // By reference, since data() must point into the stored string; a pointer into a loop copy
        // would dangle after each step. Nothing may be added to `storage` from here on, as
        // regrowth can move the characters of short strings.
        for (std::string& w : storage) {
            pointers.push_back(w.data());
        }
        // The null entry that ends a process's own argv. `argc` doesn't count it: {"k", "-v"}
        // gives three pointers and an argc of 2.
        pointers.push_back(nullptr);
        argc = static_cast<int>(storage.size());
    }
    // Copies the first `argc` entries only, so it shows a removal only once the reader has lowered
    // `argc`. The bound also keeps the closing null out, from which no string may be built.
    std::vector<std::string> left() const { return {pointers.begin(), pointers.begin() + argc}; }

    // Owns the characters behind `pointers` and must live as long as they are used.
    std::vector<std::string> storage;
    std::vector<char*> pointers;
    int argc = 0;
};

// One call of read_switch with its result. An empty `expected` means that the switch was not found
// and no default was given, which differs from finding an empty string.
struct SwitchCase {
    const char* name;
    std::vector<std::string> argv;
    const char* switch_text;
    // How many words after the switch belong to it; with 0 the switch is a flag and its own text
    // is the result.
    int argument_count;
    std::optional<std::string> default_value;
    std::optional<std::string> expected;
    std::vector<std::string> left;
};

TEST(ReadSwitch, ReturnsAndRemovesWhatEachCallAsksFor)
{
    // A call consumes one occurrence: from "-i a -i b" it returns "a" and leaves "-i b". With
    // three arguments, "-s 1 2 3 x" loses four entries, gives "1 2 3" and keeps "x".
    const std::vector<SwitchCase> cases = {
        {"argument of a switch",
         {"k", "-i", "a.dat", "-o", "b.tif"},
         "-i",
         1,
         {},
         "a.dat",
         {"k", "-o", "b.tif"}},
        {"flag returns itself", {"k", "-v", "-e"}, "-e", 0, {}, "-e", {"k", "-v"}},
        {"absent switch gives the default",
         {"k", "-v"},
         "-i",
         1,
         "fallback",
         "fallback",
         {"k", "-v"}},
        {"absent switch without default", {"k", "-v"}, "-e", 0, {}, std::nullopt, {"k", "-v"}},
        {"first of two occurrences",
         {"k", "-i", "a", "-i", "b"},
         "-i",
         1,
         {},
         "a",
         {"k", "-i", "b"}},
        {"argument taken literally",
         {"k", "-i", "-v", "-o", "x"},
         "-i",
         1,
         {},
         "-v",
         {"k", "-o", "x"}},
        {"several arguments joined by blanks",
         {"k", "-s", "1", "2", "3", "x"},
         "-s",
         3,
         {},
         "1 2 3",
         {"k", "x"}},
        {"program name is never matched", {"-i", "-i", "a"}, "-i", 1, {}, "a", {"-i"}},
        {"whole entries only", {"k", "-hv", "-H"}, "-h", 0, {}, std::nullopt, {"k", "-hv", "-H"}},
        {"unasked words stay", {"k", "stray", "-x", "-e"}, "-e", 0, {}, "-e", {"k", "stray", "-x"}},
    };
    for (const SwitchCase& c : cases) {
        // All rows share the same two checks, so only this name tells which row failed.
        SCOPED_TRACE(c.name);
        // A new vector for each row, because the call rewrites the one it is given.
        Args args(c.argv);
        EXPECT_EQ(read_switch(args.argc, args.pointers.data(), c.switch_text, c.argument_count,
                              c.default_value),
                  c.expected);
        EXPECT_EQ(args.left(), c.left);
    }
}

TEST(ReadSwitch, TooFewArgumentsEndWithStatusTwo)
{
    // Each row is one word short: "-o" stands last though one argument is asked for, or has "one"
    // after it where two are.
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"k", "-i", "a", "-o"}, 1},
        {{"k", "-o", "one"}, 2},
    };
    for (const auto& [words, count] : cases) {
        Args args(words);
        try {
            (void)read_switch(args.argc, args.pointers.data(), "-o", count);
            // Without this line a call that returned normally would pass the test. It is not
            // fatal, so the next row still runs.
            ADD_FAILURE() << "no failure";
        } catch (const Failure& f) {
            EXPECT_EQ(f.text, "read_switch: Missing argument after \"-o\"\n");
            EXPECT_EQ(f.stream, Stream::Err);
            EXPECT_EQ(f.status, 2);
        }
    }
}

TEST(ReadLongSwitch, TakesTheValueApartOrAfterAnEqualsSign)
{
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        // "--range=" must give an empty string here, while an absent switch gives no value at all.
        std::optional<std::string> expected;
        std::vector<std::string> left;
    };
    // The value starts after the first equals sign, so "--range==1" yields "=1". The name has to
    // match up to its end or that sign: "--ranges=1" and "--rangefinder" stay untouched.
    const std::vector<Case> cases = {
        {"value apart", {"k", "--range", "0:1", "x"}, "0:1", {"k", "x"}},
        {"value joined", {"k", "--range=0:1", "x"}, "0:1", {"k", "x"}},
        {"empty joined value", {"k", "--range=", "x"}, "", {"k", "x"}},
        {"joined value with an equals sign", {"k", "--range==1"}, "=1", {"k"}},
        {"the first of either form counts",
         {"k", "--range=1", "--range", "2"},
         "1",
         {"k", "--range", "2"}},
        {"also when it is apart", {"k", "--range", "2", "--range=1"}, "2", {"k", "--range=1"}},
        {"a longer name is another switch",
         {"k", "--ranges=1", "--rangefinder", "-i"},
         std::nullopt,
         {"k", "--ranges=1", "--rangefinder", "-i"}},
        {"program name is never matched", {"--range=1"}, std::nullopt, {"--range=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args args(c.argv);
        EXPECT_EQ(read_long_switch(args.argc, args.pointers.data(), "--range"), c.expected);
        EXPECT_EQ(args.left(), c.left);
    }
}

// The switches as one line, or the failure with its status.
std::string read_as_text(const std::vector<std::string>& words)
{
    Args args(words);
    try {
        const RunOptions o = read_options(args.argc, args.pointers.data());
        // An absent path prints as "(none)", so a row must not use that word as a real path.
        std::string text =
            "in=" + o.input_path.value_or("(none)") + " out=" + o.output_path.value_or("(none)");
        // The flags are appended in this fixed order, not in that of the command line, and the
        // expected lines must follow it. For range and clip only their presence shows, not their
        // values.
        text += o.dump_header ? " -h" : "";
        text += o.enhance ? " -e" : "";
        text += o.verbose ? " -v" : "";
        text += o.scaling.range ? " range" : "";
        text += o.scaling.clip ? " clip" : "";
        text += o.scaling.db ? " --db" : "";
        text += o.layout.mask ? " --mask" : "";
        text += o.info ? " --info" : "";
        return text;
    } catch (const Failure& f) {
        // The failure's text is kept whole, with its newline, which is why the expected failure
        // lines end in "\n".
        return "status " + std::to_string(f.status) +
               (f.stream == Stream::Err ? " err: " : " out: ") + f.text;
    }
}

TEST(ReadOptions, FirstOccurrencesAndWhatIsLeft)
{
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string expected;
    };
    // Each switch is searched in what the earlier ones left. In "-o -i -i x" the first "-i" takes
    // the second as its path, leaving "-o x": in=-i, out=x. A repeated "-i" or "-o" is left in
    // place, whereas a repeated "--clip" with another value ends in a failure.
    const std::vector<Case> cases = {
        {"the same value twice",
         {"k", "-i", "a", "-o", "b", "-i", "a", "-v", "-v", "-o", "b"},
         "in=a out=b -v"},
        {"every flag twice",
         {"k", "-h", "-e", "--db", "--mask", "-h", "-e", "--db", "--mask"},
         "in=(none) out=(none) -h -e --db --mask"},
        {"--info and -v twice",
         {"k", "--info", "-v", "--info", "-v"},
         "in=(none) out=(none) -v --info"},
        {"-i after -o is the output's path", {"k", "-i", "a", "-o", "-i"}, "in=a out=-i"},
        {"-i taken as the path of -i", {"k", "-o", "-i", "-i", "x"}, "in=-i out=x"},
        {"a path that starts with --", {"k", "-i", "--in", "-o", "--out"}, "in=--in out=--out"},
        {"joined values",
         {"k", "--range=0:1", "--db", "--range", "0:1"},
         "in=(none) out=(none) range --db"},
        {"-i with another path: the first wins", {"k", "-i", "a", "-i", "b"}, "in=a out=(none)"},
        {"-o with another path: the first wins",
         {"k", "-o", "b", "-v", "-o", "c"},
         "in=(none) out=b -v"},
        {"a second -i stays, and -v after it is found",
         {"k", "-i", "a", "-i", "-v"},
         "in=a out=(none) -v"},
        {"a second -o -e stays, and its -e is found",
         {"k", "-i", "a", "-o", "-e", "-o", "-e"},
         "in=a out=-e -e"},
        {"--clip with another value",
         {"k", "--clip", "1:2", "--clip=1:3"},
         "status 2 err: Error: --clip given twice with different values [1:2] and [1:3]!\n"},
        {"a repetition lacks its value",
         {"k", "--range", "0:1", "--range"},
         "status 2 err: read_switch: Missing argument after \"--range\"\n"},
        {"unknown long switch", {"k", "-i", "a", "--verbose"}, "in=a out=(none)"},
        {"--help with other words", {"k", "--help", "-i", "a"}, "in=a out=(none)"},
        {"our switches are read from what the five left",
         {"k", "-i", "--db", "-o", "--range", "--db"},
         "in=--db out=--range --db"},
        {"single-dash and bare words are ignored",
         {"k", "-x", "-", "stray", "-hv", "-i", "a"},
         "in=a out=(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_as_text(c.argv), c.expected);
    }
}

TEST(ReadOptions, ReadsTheFiveSwitchesInTheirOrder)
{
    // The words are deliberately not in reading order, and "extra" belongs to no switch, so it
    // must still be there after the call.
    Args args({"k", "-e", "-o", "out.tif", "-v", "-i", "in.dat", "extra"});
    const RunOptions options = read_options(args.argc, args.pointers.data());
    // Compares the optional itself, so a missing path fails the check instead of throwing.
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
