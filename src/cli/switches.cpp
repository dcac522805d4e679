// The switch reader: each call finds one switch, hands back what it carries and removes it from
// the argument vector, so later calls never see it. Words nobody asks for are left alone; what
// the program makes of them is the driver's decision.
#include "base/fail.hpp"
#include "cli/cli.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

namespace kavro {

std::optional<std::string> read_switch(int& argc, char** argv, std::string_view switch_text,
                                       int argument_count, std::optional<std::string> default_value)
{
    argument_count = std::max(argument_count, 0);
    int found = 0;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && switch_text == argv[i]) {
            found = i;
            break;
        }
    }
    if (found == 0) {
        return default_value;
    }
    if (argument_count >= argc - found) {
        fail(std::string("read_switch: Missing argument after \"") + argv[found] + "\"\n",
             Stream::Err, 2);
    }

    std::string result = argument_count > 0 ? argv[found + 1] : argv[found];
    for (int k = 2; k <= argument_count; ++k) {
        result += ' ';
        result += argv[found + k];
    }

    const int taken = argument_count + 1;
    std::move(argv + found + taken, argv + argc, argv + found);
    argc -= taken;
    argv[argc] = nullptr; // keep the vector null-terminated like the one the process got
    return result;
}

std::optional<std::string> read_long_switch(int& argc, char** argv, std::string_view switch_text)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) {
            continue;
        }
        const std::string_view word = argv[i];
        if (word == switch_text) {
            return read_switch(argc, argv, switch_text, 1); // the first whole word is this one
        }
        if (word.size() > switch_text.size() && word.starts_with(switch_text) &&
            word[switch_text.size()] == '=') {
            std::string value(word.substr(switch_text.size() + 1));
            std::move(argv + i + 1, argv + argc, argv + i);
            --argc;
            argv[argc] = nullptr;
            return value;
        }
    }
    return std::nullopt;
}

} // namespace kavro
