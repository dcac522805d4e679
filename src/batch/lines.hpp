// The one reader of the text files a batch is given or keeps: the lists of --files-from and
// --exclude-from, plans, the counts of --clip and the records of what was made. Each is read
// whole, with a bound on every line, and a wait for bytes that have not come yet (a FIFO, a
// terminal) gives way to a stop signal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::batch {

// The longest line any of these files may hold: room for the longest path (4096 bytes) several
// times over, escaped.
inline constexpr std::size_t line_limit = 65536;

// Where a line ends: at a newline, or in a list also at a NUL that ends a name. In a list, NUL
// bytes that end no name (at its start, or after another NUL) count with the line that
// follows, so a file of nothing but NUL bytes is one long line.
enum class LineEnds { Newline, NewlineOrNul };

// Every byte of `fd` up to its end. A line longer than line_limit fails with status 2 and its
// number, `shown` naming the file, and nothing more is read. While a FIFO, a pipe, a terminal or
// a device is read (they may keep the run waiting, or never end), a stop signal ends the run by
// that signal; a regular file is read to its end. Nothing, with errno, on a read error.
// With `first_line`, a file whose first bytes are not that line and its newline is read no
// further: what came so far is returned, for the caller to refuse.
std::optional<std::string> read_lines(int fd, std::string_view shown,
                                      LineEnds ends = LineEnds::Newline,
                                      std::string_view first_line = {});

// The file at `path`, opened as the user named it, read as above; status 2 when it cannot be
// opened or read.
std::string read_file_lines(const std::string& path, LineEnds ends = LineEnds::Newline,
                            std::string_view first_line = {});

} // namespace kavro::batch
