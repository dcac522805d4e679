// The progress of a batch on standard error. On a terminal, one line redrawn in place, cut to
// the terminal's width so that it never wraps; anywhere else (a file, a cluster's log), whole
// lines at a steady pace, the first at the start, so that a log keeps one readable line each.
#pragma once

#include "base/fail.hpp"
#include "batch/batch.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

namespace kavro::batch {

class ProgressLine {
  public:
    enum class Mode { Off, Terminal, Lines };

    // `every`: the seconds between two lines in Lines mode.
    ProgressLine(Mode mode, double every) : mode_(mode), every_(every) {}

    // Called often (ten times a second); draws when its mode says so. A line without memory
    // for its text is not drawn: the next one may be.
    void draw(const Tally& so_far, std::size_t total, double seconds) noexcept
    {
        try {
            draw_line(so_far, total, seconds);
        } catch (const std::bad_alloc&) {
        }
    }

    // Wipes the line on a terminal, before the summary.
    void clear() noexcept
    {
        if (mode_ == Mode::Terminal && width_ > 0) {
            static constexpr std::string_view blanks = "                                ";
            write_text(stderr, "\r");
            for (std::size_t left = width_; left > 0;) {
                const std::size_t n = std::min(left, blanks.size());
                write_text(stderr, blanks.substr(0, n));
                left -= n;
            }
            write_text(stderr, "\r");
            (void)std::fflush(stderr);
        }
    }

  private:
    void draw_line(const Tally& so_far, std::size_t total, double seconds)
    {
        if (mode_ == Mode::Off) {
            return;
        }
        std::string line = progress_line(so_far, total, seconds);
        if (mode_ == Mode::Lines) {
            if (drawn_ && seconds < next_) {
                return;
            }
            drawn_ = true;
            while (next_ <= seconds) {
                next_ += every_;
            }
            write_text(stderr, line + "\n");
            (void)std::fflush(stderr);
            return;
        }
        // One column short of the width: a line that fills the last column wraps on some
        // terminals.
        winsize size{};
        const std::size_t columns =
            ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col : 80;
        line.resize(std::min(line.size(), columns - 1));
        const std::size_t length = line.size();
        line.resize(std::min(std::max(length, width_), columns - 1), ' '); // covers a longer one
        width_ = std::max(width_, length);
        write_text(stderr, "\r" + line);
        (void)std::fflush(stderr);
    }

    Mode mode_;
    double every_;
    double next_ = 0;
    bool drawn_ = false;
    std::size_t width_ = 0;
};

} // namespace kavro::batch
